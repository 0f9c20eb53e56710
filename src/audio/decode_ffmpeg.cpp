// ffmpeg as the source of every format we do not read ourselves, and the
// policy of what it may open: the one file the caller opened, through the
// file protocol, in one of the formats of FFMPEG_FORMATS.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "audio/analyze.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace kestrelune::audio {

namespace {

namespace fs = std::filesystem;

// What ffmpeg is told to read: the descriptor the caller opened and
// checked, handed to it as PASSED_FD, so a path swapped meanwhile changes
// nothing. ffmpeg opens it through a link named "audio" plus the file's own
// suffix in a private folder: its format probe weighs the suffix, and short
// raw files (GSM, ADTS, AC-3) are not recognised without it. The name is
// ours, so it can never be read as an option, a URL or another protocol.
class FfmpegInput {
public:
    explicit FfmpegInput(const std::string& path) : folder_("kestrelune-decode-") {
        const fs::path link = folder_.path() / ("audio" + plain_suffix(path));
        fs::create_symlink("/dev/fd/" + std::to_string(PASSED_FD), link);
        name_ = "file:" + link.string();
    }
    const std::string& name() const { return name_; }

private:
    // The suffix when it is a plain word, else none.
    static std::string plain_suffix(const std::string& path) {
        const std::string suffix = file_suffix(path);
        const bool plain = suffix.size() <= 16 && std::all_of(suffix.begin() + (suffix.empty() ? 0 : 1), suffix.end(),
                                                              [](unsigned char c) { return std::isalnum(c); });
        return plain ? suffix : "";
    }

    PrivateFolder folder_;
    std::string name_;
};

std::vector<std::string> ffmpeg_command(const FfmpegInput& input, std::initializer_list<const char*> output) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-protocol_whitelist", "file", "-format_whitelist",
                                     FFMPEG_FORMATS, "-i", input.name()};
    argv.insert(argv.end(), output.begin(), output.end());
    return argv;
}

void require_ffmpeg(const std::string& path) {
    if (find_program("ffmpeg")) return;
    const std::string suffix = file_suffix(path);
    throw AudioError("cannot decode " + (suffix.empty() ? std::string("this format") : suffix) +
                     " without ffmpeg — install it (brew install ffmpeg) or export as WAV/AIFF");
}

std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++count;
    }
    return text.substr(0, std::min(i, text.size()));
}

// The names of one ffmpeg demuxer: "hls,applehttp" in ffmpeg 4, "hls" later.
std::vector<std::string> aliases_of(const std::string& format) {
    std::vector<std::string> names;
    std::istringstream in(format);
    for (std::string name; std::getline(in, name, ',');)
        if (!name.empty()) names.push_back(name);
    return names;
}

// Why a format that ffmpeg found is not read, by the demuxer's names;
// nothing when it is simply not on the list.
std::optional<std::string> why_refused(const std::vector<std::string>& names) {
    static const std::array<std::string_view, 12> LISTS = {"hls", "applehttp", "dash", "concat", "imf", "mlv",
                                                           "vobsub", "sdp", "rtp", "rtsp", "sap",
                                                           "webm_dash_manifest"};
    static const std::array<std::string_view, 3> MODULES = {"libopenmpt", "libgme", "libmodplug"};
    const auto named = [&names](auto pred) { return std::any_of(names.begin(), names.end(), pred); };
    const auto among = [](const auto& list) {
        return [&list](const std::string& n) { return std::find(list.begin(), list.end(), n) != list.end(); };
    };
    if (named(among(LISTS))) return "playlists and lists that open other files are not read";
    if (named([](const std::string& n) {
            return (n.size() > 5 && n.compare(n.size() - 5, 5, "_pipe") == 0) || n.rfind("image2", 0) == 0 ||
                   n == "gif" || n == "apng";
        }))
        return "pictures and image sequences are not read";
    if (named([](const std::string& n) { return n == "sbg" || n == "lavfi"; }))
        return "scripts that synthesize sound are not read";
    if (named(among(MODULES))) return "sound synthesized from a score or module is not read";
    return std::nullopt;
}

// A log line without the terminal colour codes (ESC [ … letter) that ffmpeg
// adds when told to colour its output.
std::string without_colour(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] != '\x1b' || i + 1 >= line.size() || line[i + 1] != '[') {
            out += line[i++];
            continue;
        }
        i += 2;
        while (i < line.size() && static_cast<unsigned char>(line[i]) >= 0x20 && static_cast<unsigned char>(line[i]) <= 0x3F)
            ++i;
        if (i < line.size()) ++i;  // the final letter
    }
    return out;
}

// The demuxer named as the log context before `at`: "[hls @ 0x…] Format …".
std::string log_context(const std::string& line, std::size_t at) {
    const std::size_t sep = line.rfind(" @ ", at);
    if (sep == std::string::npos) return "";
    const std::size_t open = line.rfind('[', sep);
    if (open == std::string::npos) return "";
    const std::string name = line.substr(open + 1, sep - open - 1);
    return name.find_first_of(" []") == std::string::npos ? name : "";
}

// ffmpeg's line for a format it found but may not read names the demuxer
// as its log context. Gives the refusal for the user, or nothing when
// ffmpeg failed otherwise.
std::optional<AudioError> format_refusal(const std::string& err, const std::string& path) {
    std::istringstream lines(err);
    for (std::string raw; std::getline(lines, raw);) {
        const std::string line = without_colour(raw);
        const std::size_t at = line.find("Format not on whitelist");
        if (at == std::string::npos) continue;
        const std::vector<std::string> names = aliases_of(log_context(line, at));
        if (names.empty())
            return AudioError("cannot read " + path + ": its format is not one of the audio containers read here");
        const std::string format = quote_text(names.front());
        if (const auto why = why_refused(names))
            return AudioError("cannot read " + path + ": ffmpeg finds the format " + format + " — " + *why);
        return AudioError("cannot read " + path + ": the format " + format + " is not among those read here");
    }
    return std::nullopt;
}

void check_ffmpeg_run(const ProcessResult& r, const std::string& path, const FfmpegInput& input) {
    if (r.timed_out)
        throw DecodeTimeoutError("ffmpeg did not finish within " + format_fixed(FFMPEG_TIMEOUT_SECONDS, 0) + " s");
    if (r.ok()) return;
    const std::string err = utf8_replace_invalid(r.err);
    if (auto refusal = format_refusal(err, path)) throw *refusal;
    // ffmpeg names its input as it was given; the user knows the file by
    // the path they gave.
    throw AudioError("ffmpeg failed: " + first_chars(replace_all(err, input.name(), path), 300));
}

// Opening /dev/fd/N gives a fresh reading position on Linux and a shared
// one on macOS, so the position is set to the start before each run.
ProcessResult run_ffmpeg(const AudioFile& file, const std::vector<std::string>& argv, ProcessOptions opts) {
    ::lseek(file.fd(), 0, SEEK_SET);
    opts.timeout_seconds = FFMPEG_TIMEOUT_SECONDS;
    opts.pass_fd = file.fd();
    return run_process(argv, opts);
}

}  // namespace

void check_ffmpeg(const AudioFile& file) {
    require_ffmpeg(file.path());
    // ffmpeg opens the file as the decoder would and stops before the
    // first sample; a file without audio fails as it would in decoding.
    const FfmpegInput input(file.path());
    const ProcessResult r =
        run_ffmpeg(file, ffmpeg_command(input, {"-vn", "-sn", "-dn", "-t", "0", "-f", "null", "-"}), {});
    check_ffmpeg_run(r, file.path(), input);
}

void decode_ffmpeg(const AudioFile& file, SampleSink& sink) {
    require_ffmpeg(file.path());
    SampleEntry entry(sink, true);
    entry.begin({2, FFMPEG_RATE, false, 0, true});
    StereoHandoff samples(entry);
    ProcessOptions opts;
    opts.on_output = [&samples](std::string_view bytes) { samples.add(bytes); };
    // Without -flush_packets 0 ffmpeg writes every decoded packet (about 10 kB)
    // to the pipe at once; in 32 kB pieces the pipe costs far less.
    const std::string rate = std::to_string(FFMPEG_RATE);
    const FfmpegInput input(file.path());
    const ProcessResult r =
        run_ffmpeg(file,
                   ffmpeg_command(input, {"-flush_packets", "0", "-f", "f32le", "-acodec", "pcm_f32le", "-ac", "2", "-ar",
                                   rate.c_str(), "-"}),
                   opts);
    const std::uint64_t frames = samples.finish();
    check_ffmpeg_run(r, file.path(), input);
    if (frames == 0) throw AudioError("ffmpeg decoded no audio samples from " + file.path());
    entry.refuse_non_finite(file.path());
}

}  // namespace kestrelune::audio
