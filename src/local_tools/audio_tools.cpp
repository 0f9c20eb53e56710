// The audio-analysis tool: one file's loudness, levels, spectrum, stereo
// image or chords, or the overview with verdicts. The engine runs on a worker
// thread and its report comes back unchanged; its failures pass to the
// server core. The work captures the handler's locals by reference: they
// live in the coroutine frame until the work has finished.
#include <optional>
#include <string>

#include "audio/analyze.hpp"
#include "common/workers.hpp"
#include "local_tools.hpp"

namespace kestrelune {

LocalTool make_analyze_audio_tool() {
    json schema = {
        {"type", "object"},
        {"properties",
         {{"file", {{"type", "string"}, {"description", "Absolute path to the audio file"}}},
          {"kind",
           {{"type", "string"},
            {"enum", {"overview", "loudness", "spectrum", "stereo", "chords"}},
            {"default", "overview"}}},
          {"tempo_bpm",
           {{"type", "number"},
            {"description",
             "Optional: song tempo \u2014 chord segments then also carry beat positions (kind=chords only)"}}}}},
        {"required", {"file"}},
    };
    return LocalTool{
        "analyze_audio",
        "Offline analysis of an audio file (wav/aiff/flac/mp3): loudness (LUFS-style, peak, RMS, crest), spectrum "
        "(band energies, centroid), stereo (width, correlation), chords (chord timeline + key estimate, "
        "template-based) or a full overview. Lets you 'hear' bounces and check mixes/masters.",
        std::move(schema),
        [](json args) -> asio::awaitable<json> {
            const std::string path = args.at("file").get<std::string>();
            const auto kind_it = args.find("kind");
            const std::string kind = kind_it == args.end() ? "overview" : kind_it->get<std::string>();
            const auto tempo_it = args.find("tempo_bpm");
            const std::optional<double> tempo =
                tempo_it == args.end() ? std::nullopt : std::optional<double>(tempo_it->get<double>());
            json report = co_await run_blocking([&] { return audio::analyze_file(path, kind, tempo); });
            co_return report;
        },
    };
}

}  // namespace kestrelune
