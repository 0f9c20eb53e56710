// The reader of Live's gzipped XML files and the rack editor on top of it.
// First input byte even: the rest is the file as it is (gzip fuzzing);
// odd: the rest is XML text that is gzipped here first, so the XML parser
// and the rack editor see mutated text rather than broken compression.
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "livefiles.hpp"

using namespace kestrelune;

namespace {

std::string gzip(std::string_view text) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view rest = fuzz::as_text(data + 1, size - 1);
    const bool compress_here = data[0] & 1;
    const auto path = fuzz::write_scratch("input.adg", compress_here ? gzip(rest) : std::string(rest));

    std::string text;
    try {
        text = livefiles::read_gzip_xml(path, 1 << 20);
    } catch (const Error&) {
        return 0;
    }
    if (compress_here && text != rest) std::abort();  // gzip must give back what went in
    try {
        (void)livefiles::detail::parse_xml(text);
    } catch (const XmlParseError&) {
        return 0;
    }
    try {
        const livefiles::MacroNames names = {{0, "Cutoff"}, {15, std::string("A\0B", 3)}};
        const livefiles::MacroValues values = {{1, 0.5}, {3, 1e300}};
        (void)livefiles::edit_adg(path, names, values);
    } catch (const Error&) {
    }
    try {
        (void)livefiles::edit_adg(path, {{0, "Drive & <Tone>"}}, {});
    } catch (const Error&) {
    }
    return 0;
}
