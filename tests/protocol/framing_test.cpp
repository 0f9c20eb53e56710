/*
 * Checks the wire format, a four-byte big-endian length followed by that many bytes of UTF-8 JSON,
 * in both directions. The encoder is compared with known bytes, and its output is then fed to
 * decoders in whole, split or joined chunks. A decoder keeps incomplete bytes between feeds, and
 * each feed returns the finished frames together with an error, if there was one. Hand-built
 * frames cover input the encoder would not produce.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "protocol.hpp"

namespace kestrelune {
namespace {

// Built from a list of characters, because a C string would end at the first zero byte and most
// prefixes here begin with one.
std::string prefix(unsigned a, unsigned b, unsigned c, unsigned d) {
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// Bypasses the encoder, so the payload may be invalid JSON while the length stays right. The
// shifts put the high byte first: 300 bytes give 0, 0, 1, 44.
std::string raw_frame(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    return prefix(n >> 24 & 0xFF, n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF) + payload;
}

// The pointer must not be null, as rethrowing a null one is undefined. The assertions that stream
// this text evaluate it on failure alone, when an error is set.
std::string error_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    }
    return {};
}

TEST(EncodeFrame, PingRequestIsTheKnown38Bytes) {
    json request = json::object();
    request["id"] = 1;
    request["cmd"] = "ping";
    request["params"] = json::object();
    const std::string frame = encode_frame(request);
    // 0x26 is 38, which counts the spaces after colons and commas; a denser JSON style would
    // change the prefix too. The members must also stay in insertion order, as sorting would put
    // "cmd" before "id".
    EXPECT_EQ(frame.substr(0, 4), prefix(0, 0, 0, 0x26));
    EXPECT_EQ(frame.substr(4), R"({"id": 1, "cmd": "ping", "params": {}})");
    EXPECT_EQ(frame.size(), 4u + 38u);
}

TEST(EncodeFrame, NonAsciiIsWrittenAsUtf8AndThePrefixCountsBytes) {
    const std::string frame = encode_frame(json{{"name", "é"}});
    // The letter takes two bytes, so the payload is 14 bytes for 13 characters, and a prefix
    // counting characters would cut off the closing brace.
    EXPECT_EQ(frame.substr(4), "{\"name\": \"\xC3\xA9\"}");
    EXPECT_EQ(read_frame_length(reinterpret_cast<const unsigned char*>(frame.data())), frame.size() - 4);
}

TEST(EncodeFrame, RefusesNonFiniteNumbers) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        // The bad number sits one level down, so checking top-level values would not be enough.
        // The decoder is more lenient and does read such literals.
        EXPECT_ANY_THROW(encode_frame(json{{"params", json{{"value", bad}}}}));
    }
}

// A string payload of exactly n bytes once written as JSON (quotes included).
json payload_of_size(std::size_t n) { return json(std::string(n - 2, 'a')); }

TEST(EncodeFrame, SizeLimitIsInclusive) {
    const std::string frame = encode_frame(payload_of_size(MAX_FRAME_SIZE));
    // The limit is 0x02000000, or 33554432 bytes, and covers the payload without the four prefix
    // bytes.
    EXPECT_EQ(frame.substr(0, 4), prefix(0x02, 0, 0, 0));

    FrameDecoder decoder;
    auto result = decoder.feed(frame);
    ASSERT_TRUE(result) << error_text(result.error);
    ASSERT_EQ(result.frames.size(), 1u);
    // The two quotes count towards the frame size but are not part of the decoded string.
    EXPECT_EQ(result.frames[0].get_ref<const std::string&>().size(), MAX_FRAME_SIZE - 2);

    try {
        encode_frame(payload_of_size(MAX_FRAME_SIZE + 1));
        FAIL() << "no error";
    } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "frame too large: 33554433 bytes");
    }
}

// A length prefix above the limit and the error it must cause; no payload is needed, since the
// length alone decides.
struct OversizedPrefix {
    const char* name;
    std::string bytes;
    std::string message;
};

// Found by the test framework through argument-dependent lookup, so a failure shows the case name
// instead of raw bytes.
void PrintTo(const OversizedPrefix& p, std::ostream* os) { *os << p.name; }

class FrameDecoderOversized : public ::testing::TestWithParam<OversizedPrefix> {};

TEST_P(FrameDecoderOversized, IsRefusedAtTheFourthByteAndForEver) {
    FrameDecoder decoder;
    const auto& p = GetParam();
    // Three bytes can't settle the length, so this feed must succeed; the fourth completes it and
    // the refusal comes without waiting for a payload.
    auto first = decoder.feed(p.bytes.substr(0, 3));
    ASSERT_TRUE(first);
    auto second = decoder.feed(p.bytes.substr(3));
    ASSERT_FALSE(second);
    EXPECT_EQ(error_text(second.error), p.message);
    // The error is sticky: even an empty feed reports it again, because after a refused length the
    // start of the next frame is unknown.
    auto again = decoder.feed("");
    ASSERT_FALSE(again);
    EXPECT_EQ(error_text(again.error), p.message);
}

// The names become part of the test names, so they are limited to letters, digits and underscores.
// The all-ones case would read as -1 in a signed integer and slip under the limit.
INSTANTIATE_TEST_SUITE_P(Prefixes, FrameDecoderOversized,
                         ::testing::Values(OversizedPrefix{"limit_plus_one", prefix(0x02, 0, 0, 0x01),
                                                           "incoming frame too large: 33554433 bytes"},
                                           OversizedPrefix{"all_ones_is_unsigned", prefix(0xFF, 0xFF, 0xFF, 0xFF),
                                                           "incoming frame too large: 4294967295 bytes"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameDecoder, FrameFedByteByByte) {
    const std::string frame = encode_frame(json{{"id", 7}, {"ok", true}});
    FrameDecoder decoder;
    // The bound leaves out the last byte, so no frame may appear inside the loop, neither during
    // the prefix nor during the payload.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        auto r = decoder.feed(frame.substr(i, 1));
        ASSERT_TRUE(r);
        ASSERT_TRUE(r.frames.empty()) << "at byte " << i;
    }
    auto last = decoder.feed(frame.substr(frame.size() - 1));
    ASSERT_EQ(last.frames.size(), 1u);
    EXPECT_EQ(last.frames[0], (json{{"id", 7}, {"ok", true}}));
    EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(FrameDecoder, ThreeFramesAndAPartialOneInOneChunk) {
    const std::string fourth = encode_frame(json{{"n", 4}});
    // Six bytes of the fourth frame are its whole prefix and two payload bytes. They stay
    // buffered, prefix included, until the next feed supplies the rest.
    const std::string chunk = encode_frame(json{{"n", 1}}) + encode_frame(json::array({2})) + encode_frame(json(3)) +
                              fourth.substr(0, 6);
    FrameDecoder decoder;
    auto r = decoder.feed(chunk);
    ASSERT_TRUE(r);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[0], (json{{"n", 1}}));
    EXPECT_EQ(r.frames[1], json::array({2}));
    EXPECT_EQ(r.frames[2], json(3));
    EXPECT_EQ(decoder.buffered(), 6u);
    auto rest = decoder.feed(fourth.substr(6));
    ASSERT_EQ(rest.frames.size(), 1u);
    EXPECT_EQ(rest.frames[0], (json{{"n", 4}}));
}

TEST(FrameDecoder, Utf8CharacterSplitBetweenChunks) {
    const std::string frame = encode_frame(json{{"t", "é"}});
    // Cuts between the two bytes of the letter. UTF-8 can therefore be checked on the complete
    // payload, not chunk by chunk.
    const std::size_t split = frame.find('\xC3') + 1;
    FrameDecoder decoder;
    EXPECT_TRUE(decoder.feed(frame.substr(0, split)).frames.empty());
    auto r = decoder.feed(frame.substr(split));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0]["t"], "é");
}

struct BadPayload {
    const char* name;
    std::string payload;
};

void PrintTo(const BadPayload& p, std::ostream* os) { *os << p.name; }

class FrameDecoderBadPayload : public ::testing::TestWithParam<BadPayload> {};

TEST_P(FrameDecoderBadPayload, FailsAndLeavesTheBytesBehindBuffered) {
    FrameDecoder decoder;
    // Five bytes, a prefix and one payload byte, are too few for a frame. Finding exactly those
    // buffered shows that the bad frame was consumed and nothing behind it was.
    const std::string behind = encode_frame(json{{"after", 1}}).substr(0, 5);
    auto r = decoder.feed(raw_frame(GetParam().payload) + behind);
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(decoder.buffered(), behind.size());
}

// A zero length is within the limit but holds no JSON value, and "1 2" starts with a valid value
// that must not be accepted with a remainder. The byte order mark is refused although the object
// after it is valid.
INSTANTIATE_TEST_SUITE_P(Payloads, FrameDecoderBadPayload,
                         ::testing::Values(BadPayload{"empty", ""}, BadPayload{"not_json", "{nope"},
                                           BadPayload{"two_values", "1 2"},
                                           BadPayload{"invalid_utf8", "\"\xFF\xFE\""},
                                           BadPayload{"byte_order_mark", "\xEF\xBB\xBF{}"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameDecoder, FramesBeforeABadFrameAreStillDelivered) {
    FrameDecoder decoder;
    auto r = decoder.feed(encode_frame(json{{"id", 1}, {"ok", true}}) + raw_frame("{broken"));
    EXPECT_FALSE(r);
    // A caller has to handle the frames even when the result reports an error, or it would lose
    // good messages that arrived in the same chunk.
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0]["id"], 1);

    FrameDecoder strict;
    // The throwing variant has no result to return here, so the good frame before the bad one
    // doesn't reach the caller.
    EXPECT_ANY_THROW(strict.feed_or_throw(encode_frame(json{{"id", 1}}) + raw_frame("{broken")));
}

TEST(FrameDecoder, ReadsNanLiteralsAndSurroundingWhiteSpace) {
    FrameDecoder decoder;
    // NaN and the infinities are extensions to JSON accepted on input, and the white space around
    // the value counts towards the payload length.
    auto r = decoder.feed(raw_frame(" [NaN, Infinity, -Infinity] \n"));
    ASSERT_TRUE(r) << error_text(r.error);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_TRUE(std::isnan(r.frames[0][0].get<double>()));
    EXPECT_EQ(r.frames[0][2].get<double>(), -std::numeric_limits<double>::infinity());
}

TEST(FrameDecoder, EmptyFeedChangesNothing) {
    FrameDecoder decoder;
    auto r = decoder.feed("");
    // With no earlier error an empty feed succeeds, in contrast to a decoder that has refused a
    // prefix.
    EXPECT_TRUE(r);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(FrameDecoder, KeyOrderSurvivesTheRoundTrip) {
    json request = json::object();
    request["id"] = 3;
    request["cmd"] = "b";
    // "z" before "a" would be swapped by a sorting map, so this checks order in nested objects as
    // well as at the top.
    request["params"] = json{{"z", 1}, {"a", 2}};
    FrameDecoder decoder;
    auto r = decoder.feed(encode_frame(request));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(dump_compact(r.frames[0]), R"({"id": 3, "cmd": "b", "params": {"z": 1, "a": 2}})");
}

}  // namespace
}  // namespace kestrelune
