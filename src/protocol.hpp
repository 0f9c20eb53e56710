#pragma once
// Framing of the wire to the remote script: every message is one frame, a
// 4-byte big-endian unsigned payload length followed by one JSON text in
// UTF-8. The same framing serves both directions, so the prefix, the limit
// and the encoding must match the remote script's exactly.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace kestrelune {

// Size of the length prefix in bytes.
inline constexpr std::size_t HEADER = 4;
// Largest payload, in bytes without the prefix, that is sent or accepted.
inline constexpr std::uint32_t MAX_FRAME_SIZE = 32u * 1024u * 1024u;

// The payload of the frame that carries `message`: its compact JSON text,
// exactly as encode_frame writes it. Lets a sender measure a message against
// MAX_FRAME_SIZE before it commits to anything. Throws the JSON writer's
// error for a value without a JSON form.
std::string frame_payload(const json& message);

// The prefix followed by the compact JSON text of `message`. Throws
// InvalidArgumentError "frame too large: N bytes" when the payload exceeds
// MAX_FRAME_SIZE, and the JSON writer's error for a value without a JSON
// form (NaN, infinities).
std::string encode_frame(const json& message);

// Cuts one byte stream into messages. One decoder per stream, fed every
// chunk read from it, in order; the bytes of an unfinished frame simply go
// away with the decoder.
class FrameDecoder {
public:
    // Result of one feed: every frame completed by it, in arrival order, and
    // the failure that stopped decoding, if any. Frames decoded before a bad
    // frame are kept, so an answer that arrived is never lost to a malformed
    // neighbour; the stream is unusable after a failure.
    struct Result {
        std::vector<json> frames;
        std::exception_ptr error;
        explicit operator bool() const noexcept { return error == nullptr; }
    };

    // Appends `data` and decodes every complete frame. Failures:
    //  - a prefix announcing more than MAX_FRAME_SIZE: InvalidArgumentError
    //    "incoming frame too large: N bytes", tested as soon as the prefix is
    //    complete; the prefix stays buffered, so every later feed fails alike;
    //  - a payload that is not valid UTF-8 or not one JSON text (an empty
    //    payload included): JsonError; the bad frame has left the buffer.
    Result feed(std::string_view data);

    // Like feed, but throws the failure after handing nothing back: the
    // frames decoded before it are lost. For callers that treat any bad
    // frame as fatal to the whole read.
    std::vector<json> feed_or_throw(std::string_view data);

    // Bytes currently buffered (the start of at most one frame).
    std::size_t buffered() const noexcept { return buf_.size() - start_; }

private:
    std::string buf_;
    std::size_t start_ = 0;  // consumed bytes at the front of buf_
};

// Reads the big-endian length of a 4-byte prefix.
std::uint32_t read_frame_length(const unsigned char* prefix) noexcept;

// The error object on the wire inside a failed response or job status:
// code (default "INTERNAL"), message (default "unknown error"), optional hint.
// WireError::from_error builds the error it describes.
using WireErrorInfo = json;

}  // namespace kestrelune
