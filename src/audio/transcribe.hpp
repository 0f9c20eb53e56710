#pragma once
// Transcription of an audio file into instrument tracks of notes through the
// outside transcriber MuScriptor, and our own reader of the Standard MIDI
// File that it writes.
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace kestrelune::audio {

// A MIDI file that ends where an event still needs bytes (not a message for
// the user: the transcriber wrote something broken).
class MidiFormatError : public Error {
public:
    explicit MidiFormatError(const std::string& what) : Error(what) {}
    const char* kind_name() const noexcept override { return "MidiFormatError"; }
};

inline constexpr double TRANSCRIBE_DEFAULT_TIMEOUT = 900.0;
inline constexpr std::size_t MAX_NOTES = 20000;
extern const std::vector<std::string> DEFAULT_COMMAND;  // "uvx", "muscriptor"
extern const char* const INSTALL_HINT;
// The model names the transcriber is asked for.
inline constexpr const char* TRANSCRIBER_MODELS[] = {"small", "medium", "large"};

// The tracks that hold notes, in file order: [{"track", "name", "notes":
// [{"pitch", "start_time", "duration", "velocity", "channel"}, ...]}, ...].
// Throws AudioError for the malformed files a user should hear about,
// MidiFormatError when an event runs past the end of the file.
json read_midi(const std::string& path);

// The words that start the transcriber; AudioError(INSTALL_HINT) when the
// first one is not an executable program.
std::vector<std::string> transcriber_command(const std::optional<std::vector<std::string>>& command = std::nullopt);

struct TranscribeOptions {
    std::optional<double> bpm;             // not passed when absent or 0
    std::optional<double> first_downbeat;  // seconds; 0 is passed
    std::optional<std::string> quantize;   // a note value such as "1/16"
    std::optional<std::string> model;      // one of TRANSCRIBER_MODELS
    std::optional<std::vector<std::string>> command;
    double timeout = TRANSCRIBE_DEFAULT_TIMEOUT;
};

// Runs the transcriber on `path`, once the file has passed check_audio_file
// (analyze.hpp), and returns {"file", "instruments",
// "note_count", "engine", "grid_supplied", "limitations"}. Every failure a
// user should read is an AudioError; the temporary folder is always removed.
json transcribe(const std::string& path, const TranscribeOptions& options = {});

// The track named like `wanted` (substring, case ignored), or without it the
// one with the most notes.
json pick_instrument(const json& result, const std::optional<std::string>& wanted = std::nullopt);

}  // namespace kestrelune::audio
