#pragma once
// What the local ffmpeg was built with. Builds differ in the parts that
// come from outside libraries (Homebrew's has no libgsm, libvorbis,
// libopenmpt or libgme): a test case that needs such a part asks for it
// and skips, naming the part, where it is missing.
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace kestrelune::testing {

struct FfmpegPart {
    enum Kind { encoder, demuxer };
    Kind kind;
    std::string name;
};

inline FfmpegPart ffmpeg_encoder(std::string name) { return {FfmpegPart::encoder, std::move(name)}; }
inline FfmpegPart ffmpeg_demuxer(std::string name) { return {FfmpegPart::demuxer, std::move(name)}; }

// A file that a test case has ffmpeg write from a WAV of its own.
struct FfmpegOutput {
    const char* name;  // of the case
    const char* file;
    const char* options;  // ffmpeg output options
    std::vector<FfmpegPart> needs = {};
};

inline void PrintTo(const FfmpegOutput& c, std::ostream* os) { *os << c.file; }

// Why a case that needs these parts cannot run with the ffmpeg found on
// PATH (the first part missing, or no ffmpeg at all); nothing when it has
// them all. Each ffmpeg program is asked once per list in a process.
std::optional<std::string> ffmpeg_lacks(const std::vector<FfmpegPart>& parts);

// The names that a listing of `ffmpeg -encoders` or `-demuxers` holds, each
// alias of a line on its own ("mov,mp4,m4a" gives three). The flag column
// is as wide as the legend above the dashes says, whatever the version.
std::set<std::string> ffmpeg_listed_names(const std::string& listing);

}  // namespace kestrelune::testing
