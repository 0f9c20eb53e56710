/*
 * Builds WAV files as byte strings, little-endian whatever the host's order, and writes each in
 * one go. Both writers interleave samples frame by frame, then wrap them in a format chunk and a
 * data chunk under one RIFF header. Only the writers check their arguments; the building blocks
 * take values as given.
 */
#include "support/wav_writer.hpp"

#include "support/test_env.hpp"

#include <bit>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace kestrelune::testing {

std::string le16_bytes(std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

std::string le32_bytes(std::uint32_t v) {
    std::string s;
    // Lowest byte first: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

std::string f32_bytes(float v) { return le32_bytes(std::bit_cast<std::uint32_t>(v)); }

std::string f64_bytes(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    return le32_bytes(static_cast<std::uint32_t>(bits)) + le32_bytes(static_cast<std::uint32_t>(bits >> 32));
}

std::string wav_chunk(const std::string& id, const std::string& body, bool pad) {
    // The size leaves out the header and the pad byte: a 3-byte body with a 4-character id records
    // 3 but takes 12 bytes.
    std::string s = id + le32_bytes(static_cast<std::uint32_t>(body.size())) + body;
    if (pad && body.size() % 2 == 1) s.push_back('\0');
    return s;
}

std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                     std::uint16_t bits) {
    // Bytes per frame, with samples rounded up to whole bytes: 2 channels of 20 bits take 3 bytes
    // each, so 6.
    const std::uint16_t align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
    return le16_bytes(tag) + le16_bytes(channels) + le32_bytes(rate) + le32_bytes(rate * align) +
           le16_bytes(align) + le16_bytes(bits);
}

std::string riff_wave(const std::string& chunks) {
    // The 4 stands for "WAVE"; the first 8 bytes of the file are not counted.
    return "RIFF" + le32_bytes(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) { write_file(path, bytes); }

void write_wav(const std::filesystem::path& path, const std::vector<std::vector<double>>& channels,
               int rate, int bits) {
    if (channels.empty() || (bits != 16 && bits != 24 && bits != 32))
        throw std::invalid_argument("write_wav: need channels and 16/24/32 bits");
    const std::size_t frames = channels[0].size();
    const int width = bits / 8;
    const double scale = std::ldexp(1.0, bits - 1);
    std::string data;
    data.reserve(frames * channels.size() * width);
    for (std::size_t i = 0; i < frames; ++i) {
        for (const auto& ch : channels) {
            // The first channel sets the length; at() throws if another is shorter.
            double v = std::nearbyint(ch.at(i) * scale);
            // The positive side has one code less: at 16 bits, 1.0 scales to 32768 and is clipped
            // to 32767, while -1.0 stays -32768.
            v = std::fmin(std::fmax(v, -scale), scale - 1);
            // Goes through a signed integer because converting a negative double straight to
            // unsigned is undefined. -1 becomes 0xFFFFFFFF, whose low bytes are right for every
            // width.
            auto code = static_cast<std::uint32_t>(static_cast<std::int64_t>(v));
            for (int b = 0; b < width; ++b) data.push_back(static_cast<char>((code >> (8 * b)) & 0xFF));
        }
    }
    write_bytes(path, riff_wave(wav_chunk("fmt ", fmt_body(1, static_cast<std::uint16_t>(channels.size()),
                                                            static_cast<std::uint32_t>(rate),
                                                            static_cast<std::uint16_t>(bits))) +
                                wav_chunk("data", data)));
}

void write_float_wav(const std::filesystem::path& path, const std::vector<std::vector<double>>& channels,
                     int rate, int bits) {
    if (channels.empty() || (bits != 32 && bits != 64))
        throw std::invalid_argument("write_float_wav: need channels and 32/64 bits");
    std::string data;
    for (std::size_t i = 0; i < channels[0].size(); ++i)
        for (const auto& ch : channels) data += bits == 32 ? f32_bytes(static_cast<float>(ch.at(i))) : f64_bytes(ch.at(i));
    write_bytes(path, riff_wave(wav_chunk("fmt ", fmt_body(3, static_cast<std::uint16_t>(channels.size()),
                                                            static_cast<std::uint32_t>(rate),
                                                            static_cast<std::uint16_t>(bits))) +
                                wav_chunk("data", data)));
}

}  // namespace kestrelune::testing
