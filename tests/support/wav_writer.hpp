#pragma once
// Writing test audio: integer-PCM WAV files from per-channel samples, and
// the raw bytes of WAV files for tests of the reader itself.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrelune::testing {

// Writes a canonical RIFF/WAVE file: format tag 1, `bits` of 16, 24 or 32,
// samples in [-1, 1] scaled by 2^(bits-1) and rounded, clipped to the code
// range. Channels must have equal length.
void write_wav(const std::filesystem::path& path, const std::vector<std::vector<double>>& channels,
               int rate, int bits = 16);
// Writes a floating-point RIFF/WAVE file (format tag 3): `bits` 32 stores
// each sample as the nearest float, 64 as it is; nothing is scaled or
// clipped. Channels must have equal length.
void write_float_wav(const std::filesystem::path& path, const std::vector<std::vector<double>>& channels,
                     int rate, int bits = 32);

// Byte-level building blocks for hand-made WAV files.
std::string le16_bytes(std::uint16_t v);
std::string le32_bytes(std::uint32_t v);
// Little-endian IEEE bytes of a float and of a double.
std::string f32_bytes(float v);
std::string f64_bytes(double v);
// A chunk: id, little-endian size of `body`, body, and a pad byte when the
// body's size is odd (unless `pad` is false).
std::string wav_chunk(const std::string& id, const std::string& body, bool pad = true);
// The body of a plain format chunk.
std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                     std::uint16_t bits);
// "RIFF" <size> "WAVE" followed by the given chunks.
std::string riff_wave(const std::string& chunks);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kestrelune::testing
