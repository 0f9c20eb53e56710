/*
 * Finds out what the local ffmpeg can do by running it and parsing its text listings. ffmpeg_lacks
 * looks each requested part up in a set that listed keeps per program path and kind; when no set
 * is stored yet, ffmpeg_listed_names builds it from the program's output. The parser runs nothing
 * itself, so it also works on a listing given as plain text.
 */
#include "support/ffmpeg_parts.hpp"

#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "common/process.hpp"

namespace kestrelune::testing {

namespace {

const char* kind_name(FfmpegPart::Kind kind) { return kind == FfmpegPart::encoder ? "encoder" : "demuxer"; }

bool is_dashes(const std::string& line) {
    const auto first = line.find_first_not_of(' ');
    return first != std::string::npos && line.find_first_not_of('-', first) == std::string::npos;
}

// What `program` lists for one kind of part, asked once per process.
const std::set<std::string>& listed(const std::string& program, FfmpegPart::Kind kind) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, FfmpegPart::Kind>, std::set<std::string>> asked;
    std::lock_guard lock(mutex);
    const auto key = std::make_pair(program, kind);
    // The returned reference outlives the lock: std::map does not move its elements on insertion,
    // and a stored set is not changed again.
    if (auto it = asked.find(key); it != asked.end()) return it->second;
    ProcessOptions opts;
    opts.timeout_seconds = 60.0;
    const std::string list = kind == FfmpegPart::encoder ? "-encoders" : "-demuxers";
    const ProcessResult r = run_process({program, "-hide_banner", list}, opts);
    // A failed run is stored as an empty set, so it is not retried and parts of that kind then
    // count as missing.
    return asked[key] = r.ok() ? ffmpeg_listed_names(r.out) : std::set<std::string>{};
}

}  // namespace

std::set<std::string> ffmpeg_listed_names(const std::string& listing) {
    std::set<std::string> names;
    std::istringstream in(listing);
    std::size_t flags_at = std::string::npos, flags_width = 0;
    bool entries = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!entries) {
            // A legend line, " D.. = Demuxing supported": where the flags stand.
            if (const auto eq = line.find(" = "); eq != std::string::npos && flags_at == std::string::npos) {
                // For " D.. = Demuxing supported" start is 1 and eq is 4, so the flags are 3 wide
                // and names are read from column 4 on.
                const auto start = line.find_first_not_of(' ');
                if (start < eq) {
                    flags_at = start;
                    flags_width = eq - start;
                }
            }
            entries = is_dashes(line) && flags_at != std::string::npos;
            continue;
        }
        // Short lines are dropped first, as substr throws when its start lies past the end.
        if (line.size() <= flags_at + flags_width) continue;
        std::istringstream rest(line.substr(flags_at + flags_width));
        std::string field;
        if (!(rest >> field)) continue;
        std::istringstream aliases(field);
        for (std::string name; std::getline(aliases, name, ',');)
            if (!name.empty()) names.insert(name);
    }
    return names;
}

std::optional<std::string> ffmpeg_lacks(const std::vector<FfmpegPart>& parts) {
    if (parts.empty()) return std::nullopt;
    const auto program = find_program("ffmpeg");
    if (!program) return "no ffmpeg found on PATH";
    for (const FfmpegPart& part : parts)
        if (!listed(program->string(), part.kind).count(part.name))
            return "ffmpeg at " + program->string() + " has no " + part.name + " " + kind_name(part.kind);
    return std::nullopt;
}

}  // namespace kestrelune::testing
