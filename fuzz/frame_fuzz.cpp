// The wire frame decoder: the whole input as one byte stream, decoded in one
// feed and again in chunks of fuzzer-chosen sizes; both must agree, and
// every decoded frame must survive encoding and decoding again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "protocol.hpp"

using namespace kestrelune;

namespace {

struct Outcome {
    std::vector<json> frames;
    bool failed = false;
};

Outcome decode_in_chunks(std::string_view stream, FuzzedDataProvider& sizes) {
    FrameDecoder decoder;
    Outcome out;
    std::size_t at = 0;
    while (at < stream.size()) {
        std::size_t n = sizes.remaining_bytes() ? sizes.ConsumeIntegralInRange<std::size_t>(1, 64)
                                                : stream.size() - at;
        n = std::min(n, stream.size() - at);
        FrameDecoder::Result r = decoder.feed(stream.substr(at, n));
        at += n;
        for (auto& f : r.frames) out.frames.push_back(std::move(f));
        if (!r) {
            out.failed = true;
            break;
        }
    }
    return out;
}

// Equal as decoded values; NaN, which equals nothing, counts as equal to
// itself here.
bool same(const json& a, const json& b) { return a == b || a.dump() == b.dump(); }

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // First byte: how many of the following bytes choose chunk sizes.
    if (size < 1) return 0;
    const std::size_t split_bytes = std::min<std::size_t>(data[0] % 16, size - 1);
    FuzzedDataProvider sizes(data + 1, split_bytes);
    const std::string_view stream = fuzz::as_text(data + 1 + split_bytes, size - 1 - split_bytes);

    if (stream.size() >= HEADER) {
        const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
        const std::uint32_t expected = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                                       std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
        check(read_frame_length(p) == expected, "read_frame_length is big-endian");
    }

    FrameDecoder whole;
    FrameDecoder::Result all = whole.feed(stream);
    const Outcome chunked = decode_in_chunks(stream, sizes);
    // Where the stream is cut into chunks must not matter.
    check(chunked.failed == !all, "chunking changes the failure");
    check(chunked.frames.size() == all.frames.size(), "chunking changes the frame count");
    for (std::size_t i = 0; i < all.frames.size(); ++i)
        check(same(chunked.frames[i], all.frames[i]), "chunking changes a frame");
    check(whole.buffered() < HEADER + MAX_FRAME_SIZE, "buffer holds more than a frame");

    try {
        FrameDecoder strict;
        (void)strict.feed_or_throw(stream);
    } catch (const std::exception&) {
    }

    for (const json& frame : all.frames) {
        std::string encoded;
        try {
            encoded = encode_frame(frame);
        } catch (const std::exception&) {
            continue;  // NaN and infinities have no JSON form
        }
        FrameDecoder again;
        std::vector<json> back = again.feed_or_throw(encoded);
        check(back.size() == 1 && again.buffered() == 0, "an encoded frame decodes to one frame");
        check(same(back[0], frame), "a frame survives encoding");
    }
    return 0;
}
