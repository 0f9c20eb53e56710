// The audio tools: the analysis of one file (loudness, levels, spectrum,
// stereo image, chords, or the overview with verdicts) and its transcription
// into a session clip. Engines run on worker threads; the work captures the
// handler's locals by reference: they live in the coroutine frame until the
// work has finished.
#include <optional>
#include <string>

#include "audio/analyze.hpp"
#include "audio/beatgrid.hpp"
#include "audio/transcribe.hpp"
#include "common/text.hpp"
#include "common/workers.hpp"
#include "local_tools.hpp"

namespace kestrelune {

// Builds the tool record: name, description, schema and a handler that reads three arguments,
// hands one audio::analyze_file call to a worker thread and returns its report unchanged. The
// handler needs no connection to Live, so this factory takes none.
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
            // The schema's default is repeated here because the handler reads the raw arguments:
            // an absent kind still has to become "overview". Only absence selects it; a present
            // value must convert to a string.
            const std::string kind = kind_it == args.end() ? "overview" : kind_it->get<std::string>();
            const auto tempo_it = args.find("tempo_bpm");
            // An absent tempo stays nullopt instead of becoming a number such as 0, so
            // analyze_file can tell "not given" from a given tempo.
            const std::optional<double> tempo =
                tempo_it == args.end() ? std::nullopt : std::optional<double>(tempo_it->get<double>());
            // This handler catches nothing, so an engine error leaves it as thrown, unlike in
            // measure_and_transcribe, which turns AudioError into a WireError.
            json report = co_await run_blocking([&] { return audio::analyze_file(path, kind, tempo); });
            co_return report;
        },
    };
}

namespace {

// Stands in for a missing, non-string or empty instrument name, both in instruments_found and in
// instrument_written.
const char* const UNNAMED = "(unnamed)";

// Reads an optional argument and treats an explicit null like an absent key, so callers can supply
// one fallback with value_or. A value of the wrong type is not taken as absent: get<T>() throws.
template <class T>
std::optional<T> arg(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

std::string name_or_unnamed(const json& track) {
    // The contains test must come first: operator[] on a const json must not be used with a key
    // that does not exist.
    const json name = track.contains("name") ? track["name"] : json(nullptr);
    return name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>() : UNNAMED;
}

// Starts from the clip target properties shared with the other note-writing tools and adds the
// transcription ones, because the same args object is later passed whole to write_notes_to_clip.
// Of the shared properties, only track and scene become required, next to file.
json transcribe_schema() {
    json props = clip_target_properties();
    props["file"] = {{"type", "string"}, {"description", "Absolute path of the audio file to transcribe"}};
    props["instrument"] = {{"type", "string"},
                           {"description",
                            "Which transcribed instrument to write (substring of its name); default: the one with the "
                            "most notes"}};
    props["bpm"] = {{"type", "number"}, {"description", "Pin the tempo instead of measuring it"}};
    props["first_downbeat_seconds"] = {{"type", "number"}, {"description", "Pin the first downbeat"}};
    props["use_measured_grid"] = {{"type", "boolean"},
                                  {"default", true},
                                  {"description", "Measure tempo/downbeat with kestrelune first and pass them in"}};
    props["quantize"] = {{"type", "string"}, {"description", "Snap notes to a grid, e.g. '1/16'"}};
    props["model"] = {{"type", "string"},
                      {"enum", {"small", "medium", "large"}},
                      {"description", "MuScriptor size; small is the CPU-friendly one"}};
    props["max_notes"] = {{"type", "integer"}, {"description", "Write at most this many notes"}};
    props["timeout_seconds"] = {{"type", "number"}, {"default", 900}};
    return {{"type", "object"}, {"properties", std::move(props)}, {"required", {"file", "track", "scene"}}};
}

// The tempo, downbeat and transcription of one call; an AudioError on the
// way is the user's to read and becomes UNSUPPORTED.
struct Transcribed {
    // The tempo handed to the engine: the caller's bpm, else the measured one, else empty when
    // measuring was switched off.
    std::optional<double> bpm;
    // Set only when the tempo was measured here; grid_text relies on that to tell a measured tempo
    // from a supplied one.
    std::optional<std::string> grid_note;
    // The whole transcription, kept beside the chosen instrument because the report also lists the
    // other instruments, the engine and the limitations.
    json result;
    json chosen;
};

// Settles the tempo first, then transcribes, then picks one instrument, since each step feeds the
// next. It holds args by reference across its suspensions, so the caller must keep args alive
// until the await ends; the handler does so by awaiting it directly.
asio::awaitable<Transcribed> measure_and_transcribe(const json& args) {
    const std::string path = args.at("file").get<std::string>();
    Transcribed t;
    t.bpm = arg<double>(args, "bpm");
    std::optional<double> downbeat = arg<double>(args, "first_downbeat_seconds");
    const bool measure = arg<bool>(args, "use_measured_grid").value_or(true);
    const double timeout_arg = arg<double>(args, "timeout_seconds").value_or(0.0);
    try {
        // A supplied bpm skips the measurement altogether, and with it the measured downbeat. With
        // bpm 120 and no first_downbeat_seconds, the engine gets the tempo and an empty downbeat.
        // A bpm of 0 also counts as supplied here.
        if (!t.bpm && measure) {
            // The third argument switches sections off, as only the tempo and downbeat are used;
            // both nullopt values leave the tempo hint and the downbeat phase open.
            const json grid = co_await run_blocking(
                [&] { return beatgrid::analyze_beatgrid(path, std::nullopt, false, std::nullopt); });
            t.bpm = grid.at("bpm").get<double>();
            // A downbeat pinned by the caller wins over the measured one, even when the tempo
            // itself is measured.
            if (!downbeat && grid.contains("downbeat_sec") && !grid["downbeat_sec"].is_null())
                downbeat = grid["downbeat_sec"].get<double>();
            const json confidence = grid.contains("downbeat_confidence") ? grid["downbeat_confidence"] : json(nullptr);
            t.grid_note = "tempo " + format_fixed(*t.bpm, 3) + " and downbeat " + format_fixed(downbeat.value_or(0.0), 3) +
                          " s came from kestrelune's own analysis (downbeat confidence " +
                          (confidence.is_number() ? format_float(confidence.get<double>()) : text_form(confidence)) + ")";
        }
        audio::TranscribeOptions options;
        options.bpm = t.bpm;
        options.first_downbeat = downbeat;
        options.quantize = arg<std::string>(args, "quantize");
        options.model = arg<std::string>(args, "model");
        // A timeout that is absent, null or 0 falls back to the engine's default constant, so 0
        // does not mean "give up at once".
        options.timeout = timeout_arg != 0.0 ? timeout_arg : audio::TRANSCRIBE_DEFAULT_TIMEOUT;
        t.result = co_await run_blocking([&] { return audio::transcribe(path, options); });
        t.chosen = audio::pick_instrument(t.result, arg<std::string>(args, "instrument"));
    } catch (const AudioError& e) {
        // Only AudioError is translated; other exceptions, such as a wrong argument type, pass
        // through unchanged.
        throw WireError(codes::UNSUPPORTED, e.what());
    }
    co_return t;
}

// Says where the tempo came from, testing in order: a note means it was measured, a nonzero bpm
// without a note can only be the caller's, and the rest is left to MuScriptor. That order is what
// makes args.at("bpm") valid, because without a note t.bpm was read from that very key.
json grid_text(const json& args, const Transcribed& t) {
    if (t.grid_note) return *t.grid_note;
    if (t.bpm && *t.bpm != 0.0) return "tempo " + text_form(args.at("bpm")) + " supplied by the caller";
    return "MuScriptor estimated the tempo";
}

}  // namespace

// The handler keeps a reference to conn, so the connection must outlive the tool. Its steps run
// from cheap to costly: argument checks, transcription, size check, and only then the write to
// Live.
LocalTool make_transcribe_audio_to_clip_tool(kestreluneConnection& conn) {
    return LocalTool{
        "transcribe_audio_to_clip",
        "Transcribe an audio file into MIDI notes and write them into a session clip \u2014 a sample, loop or "
        "reference track becomes editable notes in Live. Uses MuScriptor (separate install, non-commercial model "
        "licence you accept yourself) and feeds it kestrelune's own measured tempo and downbeat. Reports every "
        "instrument it found and writes one of them; the model predicts no velocity.",
        transcribe_schema(),
        [&conn](json args) -> asio::awaitable<json> {
            const std::optional<std::int64_t> max_notes = arg<std::int64_t>(args, "max_notes");
            // A negative count would keep "all but the last n" notes: refused.
            if (max_notes && *max_notes < 0)
                throw WireError(codes::INVALID_PARAMS,
                                "max_notes must be 0 or more, got " + std::to_string(*max_notes));
            // A bar the clip writer would refuse fails now, not after the transcription.
            check_clip_length_arguments(args);
            const Transcribed t = co_await measure_and_transcribe(args);
            // A reference into t.chosen, valid because t lives in the coroutine frame to the end
            // of the handler.
            const json& transcribed = t.chosen.at("notes");
            std::size_t count = transcribed.size();
            // Keeps the first notes in transcription order. From 500 notes, max_notes 200 leaves
            // 200, 800 leaves 500, and 0 sets no cap and also leaves 500. The cap comes before the
            // MAX_NOTES check, so max_notes can bring an oversized transcription within the limit.
            if (max_notes && *max_notes > 0 && count > std::size_t(*max_notes)) count = std::size_t(*max_notes);
            if (count > audio::MAX_NOTES)
                throw WireError(codes::INVALID_PARAMS,
                                printf_format("transcription has %zu notes, more than the %zu a single clip write "
                                              "accepts \u2014 pass max_notes or transcribe a shorter excerpt",
                                              count, audio::MAX_NOTES));
            // Copies just the four keys a note needs for the write; at() throws if the engine left
            // one out, which happens before Live is touched.
            json notes = json::array();
            for (std::size_t i = 0; i < count; ++i) {
                const json& n = transcribed[i];
                notes.push_back({{"pitch", n.at("pitch")},
                                 {"start_time", n.at("start_time")},
                                 {"duration", n.at("duration")},
                                 {"velocity", n.at("velocity")}});
            }
            // write_notes_to_clip copies these entries into its report, so they reach the client
            // next to the write's own results.
            const json meta = {{"source_file", args.at("file")},
                               {"instrument", name_or_unnamed(t.chosen)},
                               {"engine", t.result.at("engine")}};
            // An empty note list is refused inside this call, before the slot is probed or a clip
            // created.
            json report = co_await write_notes_to_clip(conn, args, notes, meta);
            json found = json::array();
            for (const json& track : t.result.at("instruments"))
                found.push_back({{"name", name_or_unnamed(track)}, {"notes", track.at("notes").size()}});
            report["instruments_found"] = std::move(found);
            report["instrument_written"] = name_or_unnamed(t.chosen);
            // The full count before max_notes is applied; notes_written in the same report is the
            // count after it, so a difference shows that notes were cut.
            report["notes_transcribed"] = transcribed.size();
            report["grid"] = grid_text(args, t);
            report["limitations"] = t.result.at("limitations");
            report["verified"] = "notes_written";
            report["note"] =
                "The notes are what MuScriptor heard, not ground truth \u2014 check them against the audio before "
                "building on them.";
            co_return report;
        },
    };
}

}  // namespace kestrelune
