// The decoder front: opens the file, checks what was opened, and picks the
// reader by the file name's suffix (our own for WAV, ffmpeg for the rest).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "audio/analyze.hpp"

namespace kestrelune::audio {

namespace fs = std::filesystem;

namespace {

// Errors of opening a path that name no file: it is missing, a component on
// the way is none or no folder, links loop, or it is something that cannot be
// opened for reading as a file (a socket).
bool names_no_file(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG || error == ENXIO ||
           error == ENODEV || error == EOPNOTSUPP || error == EISDIR;
}

AudioError not_found(const std::string& path) { return AudioError("file not found: " + path); }

bool is_wav_name(const std::string& path) {
    std::string suffix = file_suffix(path);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return suffix == ".wav";
}

// The sink of the first decoders: keeps the channels whole.
template <class Decoder>
DecodedAudio collect(const std::string& path, Decoder decoder) {
    ChannelCollector channels;
    decoder(AudioFile::open(path), channels);
    return std::move(channels).finish();
}

}  // namespace

AudioFile AudioFile::open(const std::string& path) {
    // The system would read such a name only up to its NUL: it names no file.
    if (path.find('\0') != std::string::npos) throw not_found(path);
    // Opened without waiting: a pipe or a device would otherwise hold the
    // open itself until a writer comes. What was opened is judged on the
    // descriptor, so a path swapped after any earlier look cannot slip by.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (names_no_file(error)) throw not_found(path);
        throw fs::filesystem_error("cannot open audio file", fs::path(path), std::error_code(error, std::generic_category()));
    }
    AudioFile file(path, fd, 0);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw fs::filesystem_error("cannot check audio file", fs::path(path), std::error_code(errno, std::generic_category()));
    if (!S_ISREG(st.st_mode)) throw not_found(path);
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    // A regular file reads the same either way; blocking is what every
    // reader expects.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

AudioFile::AudioFile(AudioFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

AudioFile::~AudioFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string file_suffix(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

void decode(const std::string& path, SampleSink& sink) {
    const AudioFile file = AudioFile::open(path);
    // No AIFF reader of our own: AIFF goes to ffmpeg like every other format.
    if (is_wav_name(path)) return decode_wav(file, sink);
    decode_ffmpeg(file, sink);
}

void check_audio_file(const std::string& path) {
    const AudioFile file = AudioFile::open(path);
    if (is_wav_name(path)) return check_wav_container(file);
    check_ffmpeg(file);
}

DecodedAudio decode_wav(const std::string& path) {
    return collect(path, [](const AudioFile& f, SampleSink& s) { decode_wav(f, s); });
}
DecodedAudio decode_ffmpeg(const std::string& path) {
    return collect(path, [](const AudioFile& f, SampleSink& s) { decode_ffmpeg(f, s); });
}
DecodedAudio decode(const std::string& path) {
    ChannelCollector channels;
    decode(path, channels);
    return std::move(channels).finish();
}

}  // namespace kestrelune::audio
