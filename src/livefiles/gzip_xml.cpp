// Live's file form: one gzip member holding UTF-8 XML text.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <system_error>

#include <zlib.h>

#include "common/text.hpp"
#include "livefiles.hpp"

namespace kestrelune::livefiles {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;

std::error_code last_errno() { return {errno, std::generic_category()}; }

LiveFileError not_gzipped(const fs::path& path, const std::string& why) {
    return LiveFileError(path.filename().string() + " is not a gzipped Ableton XML file: " + why);
}

// Inflates gzip members one after the other from a file stream.
class GzipReader {
public:
    GzipReader() {
        if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    ~GzipReader() { inflateEnd(&z_); }
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Returns an empty text when the stream is fine, else what is wrong.
    std::string read_all(std::istream& in, std::size_t max_bytes, std::string& out) {
        std::array<char, CHUNK> input{};
        std::array<unsigned char, CHUNK> output{};
        bool member_done = false;
        while (true) {
            if (z_.avail_in == 0) {
                in.read(input.data(), input.size());
                if (in.bad()) return std::strerror(errno);
                if (in.gcount() == 0) {
                    return member_done ? std::string() : "the compressed data is cut short";
                }
                z_.next_in = reinterpret_cast<Bytef*>(input.data());
                z_.avail_in = static_cast<uInt>(in.gcount());
            }
            if (member_done) {
                // Another member may follow; anything else is not gzip data.
                if (z_.next_in[0] != 0x1f) return "unexpected data after the gzip stream";
                inflateReset(&z_);
                member_done = false;
            }
            z_.next_out = output.data();
            z_.avail_out = static_cast<uInt>(output.size());
            int rc = inflate(&z_, Z_NO_FLUSH);
            out.append(reinterpret_cast<const char*>(output.data()), output.size() - z_.avail_out);
            if (out.size() > max_bytes) {
                return "the decompressed content is larger than " + std::to_string(max_bytes) + " bytes";
            }
            if (rc == Z_STREAM_END) {
                member_done = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return z_.msg != nullptr ? z_.msg : "corrupt compressed data";
            }
        }
    }

private:
    z_stream z_{};
};

std::string gzip_compress(const std::string& text) {
    if (text.size() > std::numeric_limits<uInt>::max()) throw std::length_error("XML text too large to compress");
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    std::string out;
    std::array<unsigned char, CHUNK> buffer{};
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        rc = deflate(&z, Z_FINISH);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    }
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
    return out;
}

void check_well_formed(const std::string& xml_text) {
    try {
        detail::parse_xml(xml_text);
    } catch (const XmlParseError& e) {
        throw LiveFileError(std::string("generated XML is not well-formed: ") + e.what());
    }
}

void write_all(int fd, const std::string& bytes, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("cannot write file", path, last_errno());
        }
        done += static_cast<std::size_t>(n);
    }
}

// Writes the bytes into a file just created, flushes and closes it; on any
// failure the file is removed again, so no cut-short file stays behind.
void fill_new_file(int fd, const std::string& bytes, const fs::path& created, const fs::path& dest) {
    try {
        write_all(fd, bytes, dest);
        if (::fsync(fd) != 0) throw fs::filesystem_error("cannot write file", dest, last_errno());
    } catch (...) {
        ::close(fd);
        ::unlink(created.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        auto ec = last_errno();
        ::unlink(created.c_str());
        throw fs::filesystem_error("cannot write file", dest, ec);
    }
}

// The compressed file written beside its destination under a name of its
// own, so that the destination only ever shows a whole file. Removed again
// unless it was moved into place.
class TempFile {
public:
    TempFile(const fs::path& dest, const std::string& bytes) {
        std::random_device seed;
        std::mt19937_64 rng(seed());
        int fd = -1;
        for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            // A short name of its own: a destination name near the length
            // limit must not make the temporary one too long.
            path_ = dest.parent_path() / (".kestrelune-" + std::to_string(rng() % 1000000000) + ".tmp");
            fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) throw fs::filesystem_error("cannot create file", dest, last_errno());
        fill_new_file(fd, bytes, path_, dest);
    }
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const fs::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

// File systems without hard links: create the file exclusively and fill it;
// a failed fill removes it again.
bool create_by_copy(const std::string& bytes, const fs::path& dest) {
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw fs::filesystem_error("cannot create file", dest, last_errno());
    }
    fill_new_file(fd, bytes, dest, dest);
    return true;
}

// Puts the finished temporary file at dest unless something is there.
// Returns false when dest is taken.
bool publish_new(TempFile& temp, const std::string& bytes, const fs::path& dest) {
    if (::link(temp.path().c_str(), dest.c_str()) == 0) return true;
    switch (errno) {
        case EEXIST:
            return false;
        case EPERM:
        case ENOTSUP:
        case EMLINK:
        case ENOSYS:
            return create_by_copy(bytes, dest);
        default:
            throw fs::filesystem_error("cannot create file", dest, last_errno());
    }
}

}  // namespace

std::string read_gzip_xml(const fs::path& path, std::size_t max_bytes) {
    std::error_code ec;
    // A name with a NUL in it would be read only up to the NUL: it names no file.
    if (path.native().find('\0') != std::string::npos || !fs::is_regular_file(path, ec))
        throw LiveFileError("file not found: " + path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw not_gzipped(path, std::strerror(errno));
    // zlib would pass anything that is not gzip through unchanged, so the
    // magic number decides first.
    char magic[2] = {};
    in.read(magic, 2);
    if (in.gcount() < 2 || static_cast<unsigned char>(magic[0]) != 0x1f ||
        static_cast<unsigned char>(magic[1]) != 0x8b) {
        throw not_gzipped(path, "not a gzip stream (wrong magic number)");
    }
    in.seekg(0);
    std::string text;
    GzipReader reader;
    if (std::string why = reader.read_all(in, max_bytes, text); !why.empty()) throw not_gzipped(path, why);
    if (!is_valid_utf8(text)) throw not_gzipped(path, "the content is not valid UTF-8 text");
    return text;
}

fs::path write_gzip_xml(const std::string& xml_text, const fs::path& dest) {
    check_well_formed(xml_text);
    TempFile temp(dest, gzip_compress(xml_text));
    if (::rename(temp.path().c_str(), dest.c_str()) != 0) {
        throw fs::filesystem_error("cannot write file", dest, last_errno());
    }
    temp.release();
    return dest;
}

std::pair<fs::path, bool> write_gzip_xml_new(const std::string& xml_text, const fs::path& first,
                                             const fs::path& wanted) {
    check_well_formed(xml_text);
    const std::string bytes = gzip_compress(xml_text);
    TempFile temp(first, bytes);
    fs::path target = first;
    // Each lost race makes the name that appeared count as taken, so the
    // names run out after at most 999 tries.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (publish_new(temp, bytes, target)) return {target, target != wanted};
        target = unique_path(wanted).first;
    }
    throw LiveFileError("cannot find a free filename next to " + wanted.string());
}

std::string number_text(double value) { return format_g(value); }

}  // namespace kestrelune::livefiles
