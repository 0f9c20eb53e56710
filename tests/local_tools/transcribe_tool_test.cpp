// The transcription tool against the simulated Live, with a fake `uvx` that
// records its arguments and writes a prepared MIDI file.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "audio/transcribe.hpp"
#include "connection.hpp"
#include "local_tools.hpp"
#include "support/beat_synth.hpp"
#include "support/fake_live.hpp"
#include "support/run_async.hpp"
#include "support/test_env.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune {
namespace {

using namespace kestrelune::testing;

// MIDI files store numbers with the high byte first: 384 becomes 0x01 0x80. The braces build the
// string from single chars, so zero bytes are kept, where a C string would end at the first one.
std::string be16(int v) { return {char((v >> 8) & 0xFF), char(v & 0xFF)}; }
std::string be32(std::uint32_t v) { return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)}; }
// Builds one MIDI track whose notes follow each other without gaps. The chunk's length field
// counts event bytes only, so the events are collected first and the header is put in front at the
// end.
std::string track_chunk(const std::string& name, int notes, int channel = 0) {
    std::string ev;
    // This is the track name event: delta time 0, 0xFF, type 3, length, text. The length is
    // written as one byte, which limits names to 127 characters. An empty name leaves the event
    // out, and the tool then reports "(unnamed)".
    if (!name.empty()) ev += std::string{0, char(0xFF), 3, char(name.size())} + name;
    for (int i = 0; i < notes; ++i) {
        // Wraps after 48 notes, so the pitch stays between 36 and 83 and remains a valid MIDI data
        // byte even for the 20001-note track.
        const int pitch = 36 + i % 48;
        // Delta time 0 starts the note at the moment the previous one ends, so note i starts at i
        // * 0.25 beats.
        ev += std::string{0, char(0x90 | channel), char(pitch), 100};
        ev += std::string{0x60, char(0x80 | channel), char(pitch), 0};  // 96 ticks: a quarter of 384
    }
    return "MTrk" + be32(std::uint32_t(ev.size())) + ev;
}
// The header body is 6 bytes long and ends with the 384 ticks per quarter note on which the note
// lengths in track_chunk rely.
std::string midi(const std::string& tracks) { return "MThd" + be32(6) + be16(1) + be16(2) + be16(384) + tracks; }

// Each call goes through the real tool: it starts the fake `uvx`, reads the MIDI file that the
// fake copies into place and writes the notes to the simulated Live over `conn`. Tests check both
// ends, the recorded command line and the requests that reached Live. Replacing out.mid before a
// call changes what is "transcribed".
class TranscribeTool : public ::testing::Test {
protected:
    FakeLive live;
    asio::io_context io;
    kestreluneConnection conn{io.get_executor(), "127.0.0.1", live.port()};
    TempDir dir;
    // Held by pointer because PATH is changed in SetUp, once the script exists. Declared after
    // `dir`, it is also destroyed before it.
    std::unique_ptr<PathPrepend> path;
    std::string audio = (dir / "loop.wav").string();

    // Runs before the members are destroyed, so the connection is closed while its event loop and
    // the simulated Live still exist.
    ~TranscribeTool() override { conn.close(); }

    void SetUp() override {
        // Gives the unnamed track the higher count, 5 notes against 3, so picking the busiest
        // instrument differs from picking the first or the named one.
        write_file(dir / "out.mid", midi(track_chunk("Bass", 3) + track_chunk("", 5, 9)));
        // Writes the arguments one to a line, then walks through them again and remembers the
        // previous one. The argument that follows --output is the path to which the prepared MIDI
        // file is copied. Recording first means the argument file exists even if the copy fails.
        write_script(dir / "bin", "uvx",
                     "printf '%s\\n' \"$@\" > '" + (dir / "args").string() +
                         "'\nprev=\"\"; for a in \"$@\"; do [ \"$prev\" = --output ] && cp '" + (dir / "out.mid").string() +
                         "' \"$a\"; prev=\"$a\"; done\n");
        path = std::make_unique<PathPrepend>(dir / "bin");
    }
    // Overwrites the audio file with a rendered 125 BPM groove. The other tests write two samples,
    // which is enough where no tempo has to be measured.
    void groove() {
        BeatSynth s(44100, 30.0, 5);
        Groove g;
        g.bpm = 125.0;
        render_groove(s, steady_beats(125.0, 0.3, 60), g);
        write_wav(audio, {s.samples()}, 44100);
    }
    // Fills in track 1 and scene 2 unless the test names its own, but always sets the file. The
    // tool is made anew for each call on the shared connection.
    json call(json args) {
        args["file"] = audio;
        if (!args.contains("track")) args["track"] = 1;
        if (!args.contains("scene")) args["scene"] = 2;
        return run_async(io, make_transcribe_audio_to_clip_tool(conn).handler(std::move(args)));
    }
    // Returns the WireError a call ends with. If the call succeeds, the test is marked as failed
    // and the placeholder code "NONE" lets the caller's checks carry on; other exception types
    // pass through.
    WireError failure(json args) {
        try {
            call(std::move(args));
        } catch (const WireError& e) {
            return e;
        }
        ADD_FAILURE() << "no WireError";
        return WireError("NONE", "");
    }
    std::vector<std::string> uvx_args() {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir / "args"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::vector<std::string> after_output() {
        auto a = uvx_args();
        // Drops the first five arguments and leaves the optional flags. The size check keeps
        // begin() + 5 inside the vector. An empty result therefore means that no optional flag was
        // passed, or that fewer arguments were recorded.
        return a.size() > 5 ? std::vector<std::string>(a.begin() + 5, a.end()) : std::vector<std::string>{};
    }
};

TEST_F(TranscribeTool, PinnedTempoWritesTheBusiestInstrument) {
    write_wav(audio, {{0.5, -0.5}}, 44100);  // never measured: the tempo is pinned
    const json r = call({{"bpm", 120}, {"quantize", "1/16"}, {"model", "small"}});
    // The number 120 must arrive as "120", without decimals, and the one `quantize` option turns
    // into two flags, --quantize and --grid with its value.
    EXPECT_EQ(after_output(), (std::vector<std::string>{"--model", "small", "--bpm", "120", "--quantize", "--grid", "1/16"}));
    EXPECT_EQ(r["notes_written"], 5);
    EXPECT_EQ(r["instrument"], "(unnamed)");
    EXPECT_EQ(r["instrument_written"], "(unnamed)");
    EXPECT_EQ(r["engine"], "muscriptor (small)");
    EXPECT_EQ(r["instruments_found"], (json{{{"name", "Bass"}, {"notes", 3}}, {{"name", "(unnamed)"}, {"notes", 5}}}));
    EXPECT_EQ(r["notes_transcribed"], 5);
    EXPECT_EQ(r["grid"], "tempo 120 supplied by the caller");
    EXPECT_EQ(r["verified"], "notes_written");
    EXPECT_EQ(r["source_file"], audio);
    const std::vector<std::string> tail = {"instruments_found", "instrument_written", "notes_transcribed", "grid",
                                           "limitations",       "verified",           "note"};
    std::vector<std::string> keys;
    for (auto& [k, v] : r.items()) keys.push_back(k);
    // Pins the order of the last seven keys, which come after the fields of the clip write itself,
    // such as notes_written.
    EXPECT_EQ(std::vector<std::string>(keys.end() - 7, keys.end()), tail);
    const auto sent = live.params_of("add_notes");
    ASSERT_EQ(sent.size(), 1u);
    // Traces the first MIDI note: pitch 36 + 0, start 0, and 96 of 384 ticks give a duration of
    // 0.25 beats.
    EXPECT_EQ(sent[0]["notes"][0], (json{{"pitch", 36}, {"start_time", 0.0}, {"duration", 0.25}, {"velocity", 100.0}}));
}

TEST_F(TranscribeTool, ZeroTempoAndNoGridLeaveTheTempoToTheTranscriber) {
    write_wav(audio, {{0.5, -0.5}}, 44100);
    // A tempo of 0 counts as none given, so no --bpm is passed. The track is named "Bass", and
    // asking for "BASS" does not end in an error.
    EXPECT_EQ(call({{"bpm", 0}, {"instrument", "BASS"}})["grid"], "MuScriptor estimated the tempo");
    EXPECT_EQ(after_output(), std::vector<std::string>{});
    // The caller's downbeat is passed on even with measuring switched off. `max_notes` limits what
    // is written, 2, while notes_transcribed still reports the 5 that were found.
    const json r = call({{"use_measured_grid", false}, {"first_downbeat_seconds", 0.25}, {"max_notes", 2}});
    EXPECT_EQ(r["grid"], "MuScriptor estimated the tempo");
    EXPECT_EQ(after_output(), (std::vector<std::string>{"--first-downbeat", "0.25"}));
    EXPECT_EQ(r["notes_written"], 2);
    EXPECT_EQ(r["notes_transcribed"], 5);
}

TEST_F(TranscribeTool, MeasuredGridFeedsTheTranscriber) {
    groove();
    const json r = call({{"first_downbeat_seconds", 0.3}});
    const auto a = after_output();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0], "--bpm");
    // The measured tempo is an estimate, so half a BPM either way is accepted.
    EXPECT_NEAR(std::stod(a[1]), 125.0, 0.5);
    EXPECT_EQ(a[2], "--first-downbeat");
    EXPECT_EQ(a[3], "0.3");  // the caller's downbeat wins
    const std::string grid = r["grid"];
    // Only the start is compared, because any tempo from 124.5 to 125.5 begins with "12". The next
    // check likewise stops before the confidence value.
    EXPECT_EQ(grid.rfind("tempo 12", 0), 0u) << grid;
    EXPECT_NE(grid.find(" and downbeat 0.300 s came from kestrelune's own analysis (downbeat confidence "),
              std::string::npos)
        << grid;
}

// The transcription goes through the clip writer's bar rule like the
// generators: five quarter-beat notes fill one bar of three beats. A bar
// that could never be written is refused before the transcriber runs.
TEST_F(TranscribeTool, BeatsPerBarShapesANewClipOrIsRefusedBeforeTheTranscriber) {
    write_wav(audio, {{0.5, -0.5}}, 44100);
    EXPECT_EQ(failure({{"bpm", 120}, {"beats_per_bar", -4}}).code(), "INVALID_PARAMS");
    // Has to come before the successful call below, which leaves an argument file and requests to
    // Live behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "args"));
    EXPECT_TRUE(live.arrivals().empty());
    EXPECT_EQ(call({{"bpm", 120}, {"beats_per_bar", 3}})["clip_length"], 3.0);
    EXPECT_EQ(live.params_of("create_clip").at(0)["length"], 3.0);
}

TEST_F(TranscribeTool, AudioErrorsAreUnsupportedAndTooManyNotesInvalid) {
    write_wav(audio, {{0.5, -0.5}}, 44100);
    // An empty track is a valid transcription without notes, which is reported as UNSUPPORTED and
    // not as a bad parameter.
    write_file(dir / "out.mid", midi(track_chunk("Piano", 0)));
    WireError none = failure({{"bpm", 100}});
    EXPECT_EQ(none.code(), "UNSUPPORTED");
    EXPECT_EQ(none.message(), "the transcription contains no notes");
    EXPECT_FALSE(none.hint().has_value());

    write_file(dir / "out.mid", midi(track_chunk("Keys", 20001)));
    WireError many = failure({{"bpm", 100}});
    EXPECT_EQ(many.code(), "INVALID_PARAMS");
    EXPECT_EQ(many.message(), "transcription has 20001 notes, more than the 20000 a single clip write accepts — pass "
                              "max_notes or transcribe a shorter excerpt");
    // A negative limit is refused; it does not mean "no limit".
    EXPECT_EQ(failure({{"bpm", 100}, {"max_notes", -1}}).code(), "INVALID_PARAMS");
    // Checked before the next call, the first in this test that writes notes.
    EXPECT_TRUE(live.params_of("add_notes").empty());
    // The same 20001-note file passes once it is cut to 20000, so the limit is inclusive and
    // applies after `max_notes`.
    EXPECT_EQ(call({{"bpm", 100}, {"max_notes", 20000}})["notes_written"], 20000);

    // Hides the fake `uvx` as well as a real one for the rest of the test, so this case must stay
    // last.
    ScopedEnv no_path("PATH", (dir / "nothing").string());
    WireError missing = failure({{"bpm", 100}});
    EXPECT_EQ(missing.code(), "UNSUPPORTED");
    EXPECT_EQ(missing.message(), audio::INSTALL_HINT);
}

}  // namespace
}  // namespace kestrelune
