/*
 * Converts between JSON messages and length-prefixed frames. encode_frame writes a message to
 * text, checks its size and puts the prefix in front; FrameDecoder gathers chunks in a buffer and
 * parses each frame once all its bytes are there. A partial frame stays buffered between feeds, so
 * chunks may be cut anywhere but must arrive in order.
 */
#include "protocol.hpp"

#include <string>

namespace kestrelune {

namespace {

// Most significant byte first, whatever the host's byte order: 258 becomes 00 00 01 02.
std::string length_prefix(std::uint32_t n) {
    std::string p(HEADER, '\0');
    p[0] = static_cast<char>((n >> 24) & 0xFF);
    p[1] = static_cast<char>((n >> 16) & 0xFF);
    p[2] = static_cast<char>((n >> 8) & 0xFF);
    p[3] = static_cast<char>(n & 0xFF);
    return p;
}

}  // namespace

std::uint32_t read_frame_length(const unsigned char* prefix) noexcept {
    // Each byte is widened to unsigned 32 bits before shifting, so a top byte of 0x80 or more
    // cannot run into a sign bit.
    return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
           (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
}

std::string frame_payload(const json& message) { return dump_compact(message); }

std::string encode_frame(const json& message) {
    std::string payload = frame_payload(message);
    if (payload.size() > MAX_FRAME_SIZE) {
        throw InvalidArgumentError("frame too large: " + std::to_string(payload.size()) + " bytes");
    }
    std::string frame = length_prefix(static_cast<std::uint32_t>(payload.size()));
    frame += payload;
    return frame;
}

FrameDecoder::Result FrameDecoder::feed(std::string_view data) {
    Result result;
    buf_.append(data.data(), data.size());
    try {
        while (buf_.size() - start_ >= HEADER) {
            const auto* head = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
            const std::uint32_t length = read_frame_length(head);
            // Refused before any payload byte is collected, so a peer cannot
            // make us buffer more than one maximal frame.
            if (length > MAX_FRAME_SIZE) {
                throw InvalidArgumentError("incoming frame too large: " + std::to_string(length) +
                                           " bytes");
            }
            const std::size_t end = start_ + HEADER + length;
            if (buf_.size() < end) {
                // The full size is known by now, so later chunks of this frame append without
                // reallocating.
                buf_.reserve(end);
                break;
            }
            std::string_view payload(buf_.data() + start_ + HEADER, length);
            // The frame leaves the buffer before it is parsed: a bad payload
            // is dropped, the bytes behind it stay.
            start_ = end;
            result.frames.push_back(parse_json(payload, {.allow_nan_literals = true}));
        }
    } catch (...) {
        result.error = std::current_exception();
    }
    // Also runs after a failure. Consumed frames are erased once per feed, not once per frame,
    // which spares repeated moves of the remaining bytes.
    if (start_ > 0) {
        buf_.erase(0, start_);
        start_ = 0;
    }
    return result;
}

std::vector<json> FrameDecoder::feed_or_throw(std::string_view data) {
    Result r = feed(data);
    if (r.error) std::rethrow_exception(r.error);
    return std::move(r.frames);
}

}  // namespace kestrelune
