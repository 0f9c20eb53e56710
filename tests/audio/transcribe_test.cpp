/*
 * Exercises MIDI reading, the transcriber run and the choice of an instrument, without the real
 * transcriber. MIDI files are put together byte by byte from small helpers, written to a temporary
 * folder and compared with the JSON that read_midi returns, or with the error it throws. For the
 * run, a shell script named uvx is placed first on PATH; it records its arguments and then plays a
 * success, a failure or a hang. The fixture points TMPDIR at a folder of its own, so that each
 * test can check that no run folder stays behind. The last tests give pick_instrument hand-made
 * results.
 */
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "audio/audio_test_util.hpp"
#include "audio/transcribe.hpp"
#include "support/test_env.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune::audio {
namespace {

using namespace kestrelune::testing;
namespace fs = std::filesystem;

// High byte first, as MIDI files store numbers. Negative values work too: -25 * 256 + 40 is -6360,
// which gives the bytes 0xE7 and 0x28.
std::string be16(int v) { return {char((v >> 8) & 0xFF), char(v & 0xFF)}; }
std::string be32(std::uint32_t v) { return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)}; }
// The three 16-bit fields take 6 bytes, and a greater length is filled up with zero bytes. The
// length must not be below 6, because the unsigned subtraction would wrap round. The track count
// always says 1, even in cases that append several MTrk chunks and expect them all to be read.
std::string header(int division, std::uint32_t length = 6) {
    return "MThd" + be32(length) + be16(1) + be16(1) + be16(division) + std::string(length - 6, '\0');
}
// The length always fits the events. Cases that need a wrong length write "MTrk" and be32 by hand.
std::string mtrk(const std::string& events) { return "MTrk" + be32(std::uint32_t(events.size())) + events; }
std::string b(std::initializer_list<int> bytes) {
    std::string s;
    for (int x : bytes) s.push_back(char(x));
    return s;
}
// Delta time 0, then meta event 3, the track name. The length is a single byte of a
// variable-length number, so a name can have at most 127 bytes.
std::string name_event(const std::string& name) { return b({0, 0xFF, 3, int(name.size())}) + name; }

// Start and duration are in quarter notes, that is ticks divided by the header's division: 240
// ticks at 480 give 0.5.
json note(int pitch, double start, double dur, double vel, int ch) {
    return {{"pitch", pitch}, {"start_time", start}, {"duration", dur}, {"velocity", vel}, {"channel", ch}};
}

struct MidiCase {
    const char* name;
    std::string bytes;
    json tracks;
};

class ReadMidi : public ::testing::TestWithParam<MidiCase> {};

TEST_P(ReadMidi, Tracks) {
    TempDir dir;
    write_file(dir / "t.mid", GetParam().bytes);
    EXPECT_EQ(read_midi(tmp_path(dir, "t.mid")), GetParam().tracks);
}

// Delta times carry 7 bits per byte: 0x81 0x70 is 1 * 128 + 112 = 240 ticks, and the longest, 0xFF
// 0xFF 0xFF 0x7F, is 268435455. A note that ends on its own tick gets the length 0.03125. A second
// note-on drops the first, and a note-off without an open note is ignored, as is a note that never
// ends. The first name event counts even when it is blank, so " " before "Late" gives "". Notes
// after an end-of-track event are still read.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadMidi,
    ::testing::Values(
        MidiCase{"ticks_480_and_zero_length",
                 header(480) + mtrk(b({0x81, 0x70, 0x90, 60, 100, 0x81, 0x70, 0x80, 60, 0, 0, 0x91, 62, 90, 0, 0x81, 62, 0})),
                 json::array({{{"track", 0}, {"name", ""},
                               {"notes", {note(60, 0.5, 0.5, 100.0, 0), note(62, 1.0, 0.03125, 90.0, 1)}}}})},
        MidiCase{"ticks_240_running_status_velocity_zero",
                 header(240) + mtrk(name_event("  Bass\t") + b({0, 0x90, 40, 80, 0x81, 0x70, 40, 0, 0, 43, 70, 0x78, 43, 0})),
                 json::array({{{"track", 0}, {"name", "Bass"},
                               {"notes", {note(40, 0.0, 1.0, 80.0, 0), note(43, 1.0, 0.5, 70.0, 0)}}}})},
        MidiCase{"repeated_note_on_replaces",
                 header(480) + mtrk(b({0, 0x90, 60, 100, 0x81, 0x70, 0x90, 60, 50, 0x81, 0x70, 0x80, 60, 0, 0, 0x80, 60, 0})),
                 json::array({{{"track", 0}, {"name", ""}, {"notes", {note(60, 0.5, 0.5, 50.0, 0)}}}})},
        MidiCase{"empty_tracks_take_no_number_and_other_chunks_skipped",
                 header(480, 10) + mtrk(name_event("Keys") + b({0, 0x90, 60, 1, 0x60, 0x80, 60, 0})) + "JUNK" + be32(3) +
                     "xyz" + mtrk(b({0, 0xFF, 0x2F, 0})) +
                     mtrk(name_event(" ") + name_event("Late") + b({0, 0xFF, 0x2F, 0, 0, 0x90, 64, 2, 0x60, 64, 0})),
                 json::array({{{"track", 0}, {"name", "Keys"}, {"notes", {note(60, 0.0, 0.2, 1.0, 0)}}},
                              {{"track", 1}, {"name", ""}, {"notes", {note(64, 0.0, 0.2, 2.0, 0)}}}})},
        MidiCase{"notes_sorted_by_start_then_pitch_tempo_ignored",
                 header(96) + mtrk(b({0, 0xFF, 0x51, 3, 7, 0xA1, 0x20, 0, 0x90, 67, 9, 0, 64, 9, 0, 60, 9, 96, 0x80, 67, 0,
                                      0, 60, 0, 0, 64, 0})),
                 json::array({{{"track", 0}, {"name", ""},
                               {"notes", {note(60, 0.0, 1.0, 9.0, 0), note(64, 0.0, 1.0, 9.0, 0),
                                          note(67, 0.0, 1.0, 9.0, 0)}}}})},
        MidiCase{"longest_delta_time",
                 header(1) + mtrk(b({0, 0x90, 1, 1, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 1, 0})),
                 json::array({{{"track", 0}, {"name", ""}, {"notes", {note(1, 0.0, 268435455.0, 1.0, 0)}}}})},
        MidiCase{"no_notes", header(480) + mtrk(b({0, 0x90, 60, 100})), json::array()}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadMidi {
    const char* name;
    std::string bytes;
    const char* message;  // null: not an AudioError
};

class ReadMidiRefuses : public ::testing::TestWithParam<BadMidi> {};

TEST_P(ReadMidiRefuses, WithTheRightMessage) {
    TempDir dir;
    write_file(dir / "t.mid", GetParam().bytes);
    const std::string path = tmp_path(dir, "t.mid");
    // These files pass as MIDI at first and then end too early, which read_midi reports by a type
    // of its own.
    if (!GetParam().message) {
        EXPECT_THROW(read_midi(path), MidiFormatError);
        return;
    }
    try {
        read_midi(path);
        FAIL();
    } catch (const AudioError& e) {
        std::string expect = GetParam().message;
        // The path is known only at run time, so the table holds just the start of this message.
        if (expect == "not a Standard MIDI File: ") expect += path;
        EXPECT_EQ(std::string(e.what()), expect);
    }
}

// The division -25 * 256 + 40 has its top bit set, which marks SMPTE time; a division of 0 gets
// the same message. A length field may have four bytes, so a fourth one that still announces
// another is refused. In data_before_status the first track leaves 0x90 as its running status, and
// the second must not inherit it. The last two rows promise more bytes than they hold: a header of
// 6 with only 2 present, and a track of 10 with only 3.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadMidiRefuses,
    ::testing::Values(
        BadMidi{"not_midi", "RIFF....", "not a Standard MIDI File: "},
        BadMidi{"too_short", "MT", "not a Standard MIDI File: "},
        BadMidi{"smpte", header(-25 * 256 + 40), "SMPTE-timed MIDI files are not supported"},
        BadMidi{"division_zero", header(0), "SMPTE-timed MIDI files are not supported"},
        BadMidi{"over_long_vlq", header(480) + mtrk(b({0x80, 0x80, 0x80, 0x80, 0})), "malformed MIDI file (over-long length field)"},
        BadMidi{"truncated_vlq", header(480) + "MTrk" + be32(10) + b({0x81}), "truncated MIDI file (incomplete length field)"},
        BadMidi{"data_before_status", header(480) + mtrk(b({0, 0x90, 60, 100})) + mtrk(b({0, 60, 0})),
                "malformed MIDI file (data byte before status)"},
        BadMidi{"timing_clock", header(480) + mtrk(b({0, 0xF8})), "unsupported MIDI status byte 0xF8"},
        BadMidi{"data_byte_above_127", header(480) + mtrk(b({0, 0x90, 0xC8, 100})), "malformed MIDI file (data byte above 127)"},
        BadMidi{"header_cut_short", "MThd" + be32(6) + be16(1), nullptr},
        BadMidi{"event_past_the_end", header(480) + "MTrk" + be32(10) + b({0, 0x90, 60}), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the transcriber run -------------------------------------------------

const std::string ONE_NOTE_MIDI = header(480) + mtrk(name_event("Piano") + b({0, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0}));

// The order of the members matters: audio is built from dir and tmpdir from tmp, so both folders
// must exist first. Destruction runs the other way, so PATH and TMPDIR are restored before the
// folders go.
class Transcribe : public ::testing::Test {
protected:
    TempDir dir;
    TempDir tmp;  // the runs' temporary folders land here
    std::string audio = tmp_path(dir, "take.wav");
    ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    // Null until the first fake_uvx call, so a test without a fake runs with the PATH it was
    // started with.
    std::unique_ptr<PathPrepend> path;

    void SetUp() override {
        write_wav(audio, {{0.5, -0.5}}, 44100);
        write_file(dir / "out.mid", ONE_NOTE_MIDI);
    }
    // A fake uvx: records its arguments, then runs `body`; $OUT is the
    // --output path it was given.
    void fake_uvx(const std::string& body) {
        // The arguments go to the file "args", one per line, and each run replaces those of the
        // run before. The loop keeps the previous argument in prev, so when that is --output the
        // current one is the path for OUT.
        write_script(dir / "bin", "uvx",
                     "printf '%s\\n' \"$@\" > '" + tmp_path(dir, "args") +
                         "'\nOUT=\"\"; prev=\"\"; for a in \"$@\"; do [ \"$prev\" = --output ] && OUT=\"$a\"; prev=\"$a\"; done\n" +
                         body);
        // A later call only rewrites the script. The folder is already on PATH and must not be
        // added twice.
        if (!path) path = std::make_unique<PathPrepend>(dir / "bin");
    }
    std::vector<std::string> args() {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir / "args"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Looks only for names with the run folder's prefix, so other entries in tmp do not count.
    bool no_run_folder_left() {
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (e.path().filename().string().rfind("kestrelune-transcribe-", 0) == 0) return false;
        return true;
    }
    // Gives the message of the AudioError, or a marker text that no expected message equals, so
    // that an unexpected success shows up in the comparison. Other exceptions pass through and
    // fail the test.
    std::string failure(const TranscribeOptions& o = {}) {
        try {
            transcribe(audio, o);
        } catch (const AudioError& e) {
            return e.what();
        }
        return "(no AudioError)";
    }
};

// An unset option adds no argument, and neither does a bpm of 0, an empty quantize or an empty
// model. A first downbeat of 0 is a real position and is passed on as "0". Numbers are written
// with six significant digits, so 123.456789 becomes 123.457. A bpm alone is enough for
// grid_supplied, while the row with only a downbeat reports false.
TEST_F(Transcribe, ArgumentVectorsAndResult) {
    fake_uvx("cp '" + tmp_path(dir, "out.mid") + "' \"$OUT\"\n");
    struct Case {
        TranscribeOptions options;
        std::vector<std::string> tail;  // after the output path
        std::string engine;
        bool grid;
    } cases[] = {
        {{}, {}, "muscriptor", false},
        {{.bpm = 128.0, .first_downbeat = 0.5, .quantize = "1/16", .model = "small"},
         {"--model", "small", "--bpm", "128", "--first-downbeat", "0.5", "--quantize", "--grid", "1/16"},
         "muscriptor (small)", true},
        {{.bpm = 0.0, .first_downbeat = 0.0, .quantize = "", .model = ""}, {"--first-downbeat", "0"}, "muscriptor", false},
        {{.bpm = 123.456789}, {"--bpm", "123.457"}, "muscriptor", true},
    };
    for (const Case& c : cases) {
        const json r = transcribe(audio, c.options);
        const auto a = args();
        // Stops here if arguments are missing, since the iterators below reach begin() + 5.
        ASSERT_GE(a.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 3),
                  (std::vector<std::string>{"muscriptor", "transcribe", audio}));
        EXPECT_EQ(a[3], "--output");
        EXPECT_EQ(fs::path(a[4]).filename(), "transcription.mid");
        EXPECT_EQ(fs::path(a[4]).parent_path().filename().string().rfind("kestrelune-transcribe-", 0), 0u);
        EXPECT_EQ(std::vector<std::string>(a.begin() + 5, a.end()), c.tail);
        EXPECT_EQ(r["engine"], c.engine);
        EXPECT_EQ(r["grid_supplied"], c.grid);
        EXPECT_EQ(r["file"], audio);
        EXPECT_EQ(r["note_count"], 1);
        EXPECT_EQ(r["instruments"][0]["name"], "Piano");
        EXPECT_EQ(r["limitations"].size(), 4u);
        EXPECT_TRUE(no_run_folder_left());
    }
}

// A value that starts with a dash could be taken by the transcriber as an option. The model and
// the note value are therefore refused, while a file name, which may well start with a dash, gets
// "./" in front.
TEST_F(Transcribe, ClientValuesNeverBecomeOptions) {
    fake_uvx("cp '" + tmp_path(dir, "out.mid") + "' \"$OUT\"\n");
    EXPECT_EQ(failure({.model = "--help"}), "unknown MuScriptor model '--help' (use small, medium or large)");
    EXPECT_EQ(failure({.quantize = "--x"}), "quantize must be a note value such as '1/16', got '--x'");
    const fs::path old = fs::current_path();
    // Only a relative path can start with a dash, so the test has to work from inside the folder.
    fs::current_path(dir.path());
    write_wav(dir / "-take.wav", {{0.5}}, 44100);
    transcribe("-take.wav");
    // The working directory belongs to the whole process, so it is put back for the checks and
    // tests that follow.
    fs::current_path(old);
    EXPECT_EQ(args()[2], "./-take.wav");
}

TEST_F(Transcribe, FailuresInTheirOrder) {
    // Missing audio first, then the missing command, before any folder.
    try {
        // Both the file and the command are missing here, and the message must name the file.
        transcribe(tmp_path(dir, "missing.wav"), {.command = std::vector<std::string>{"no-such-transcriber-here"}});
        FAIL();
    } catch (const AudioError& e) {
        EXPECT_EQ(std::string(e.what()), "file not found: " + tmp_path(dir, "missing.wav"));
    }
    EXPECT_EQ(failure({.command = std::vector<std::string>{"no-such-transcriber-here"}}), INSTALL_HINT);
    EXPECT_TRUE(no_run_folder_left());
}

// The transcriber reads the path itself: only a file that the decoder's
// checks pass reaches it.
TEST_F(Transcribe, AFileTheDecoderRefusesNeverReachesTheTranscriber) {
    // This fake would succeed if it were started, so a refusal can only come from the checks
    // before it.
    fake_uvx("cp '" + tmp_path(dir, "out.mid") + "' \"$OUT\"\n");
    // The playlist's entry is a real, readable WAV file. The refusal is thus about the list itself
    // and not about a missing entry.
    write_file(dir / "inner.wav", read_file(audio));
    const struct {
        const char* file;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"list.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ninner.wav\n#EXT-X-ENDLIST\n",
         "cannot read " + tmp_path(dir, "list.mp3") +
             ": ffmpeg finds the format 'hls' — playlists and lists that open other files are not read"},
        // The same playlist by a WAV name: no WAV container.
        {"list.wav", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ninner.wav\n#EXT-X-ENDLIST\n",
         "cannot read " + tmp_path(dir, "list.wav") + ": not a RIFF/WAVE or RF64 file"},
    };
    for (const auto& c : cases) {
        write_file(dir / c.file, c.bytes);
        try {
            transcribe(tmp_path(dir, c.file));
            ADD_FAILURE() << c.file;
        } catch (const AudioError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The fake writes "args" as its first step, so the absence of the file shows that it never
        // ran.
        EXPECT_FALSE(fs::exists(dir / "args")) << c.file;
        EXPECT_TRUE(no_run_folder_left());
    }
}

// Standard error supplies the text and standard output steps in only when standard error is empty.
// A lone blank on standard error still counts as output, so 'ignored' is not shown and the trimmed
// text is empty. A byte that is not UTF-8 becomes U+FFFD, and death by signal 9 is reported as
// exit -9. An exit status of 0 is not enough: the MIDI file must exist and be readable.
TEST_F(Transcribe, ExitStatusMessages) {
    // 2000 characters, of which the message keeps the last 600: just the y part, since the end of
    // an error output tells the most.
    const std::string long_err = std::string(1400, 'x') + std::string(600, 'y');
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {"echo 'HTTP 401 Unauthorized' >&2; exit 1\n",
         "MuScriptor could not load its weights — they are gated: accept the licence on Hugging Face and run `hf auth "
         "login`. Original error: HTTP 401 Unauthorized"},
        {"echo 'please Authenticate first' >&2; exit 1\n",
         "MuScriptor could not load its weights — they are gated: accept the licence on Hugging Face and run `hf auth "
         "login`. Original error: please Authenticate first"},
        {"echo '  went wrong  '; exit 2\n", "MuScriptor failed (exit 2): went wrong"},
        {"echo ' ' >&2; echo 'ignored'; exit 3\n", "MuScriptor failed (exit 3): "},
        {"printf '%s' '" + long_err + "' >&2; exit 1\n", "MuScriptor failed (exit 1): " + std::string(600, 'y')},
        {"printf 'bad \\377 byte' >&2; exit 4\n", "MuScriptor failed (exit 4): bad \xEF\xBF\xBD byte"},
        {"kill -9 $$\n", "MuScriptor failed (exit -9): "},
        {"exit 0\n", "MuScriptor reported success but wrote no MIDI file — nothing to import"},
        {"printf 'RIFF' > \"$OUT\"\n", "not a Standard MIDI File: "},
    };
    for (const Case& c : cases) {
        fake_uvx(c.body);
        std::string got = failure();
        // The rest of this message is a path inside the run's own folder, whose name the test
        // cannot know.
        if (c.message == "not a Standard MIDI File: ") got = got.substr(0, c.message.size());
        EXPECT_EQ(got, c.message) << c.body;
        EXPECT_TRUE(no_run_folder_left()) << c.body;
    }
}

TEST_F(Transcribe, TimeLimitKillsTheRunAndCleansUp) {
    // The shell waits for a child of its own, so the limit is tested on a run that has more than
    // one process.
    fake_uvx("sleep 30 & wait\n");
    EXPECT_EQ(failure({.timeout = 1.0}),
              "MuScriptor did not finish within 1 s — the large model on CPU is slow; pass model='small' or raise the "
              "timeout");
    EXPECT_TRUE(no_run_folder_left());
}

// A readable file without notes is a success with an empty list, unlike a run that writes no file
// at all.
TEST_F(Transcribe, NoNotesIsAnEmptyResult) {
    write_file(dir / "empty.mid", header(480) + mtrk(b({0, 0xFF, 0x2F, 0})));
    fake_uvx("cp '" + tmp_path(dir, "empty.mid") + "' \"$OUT\"\n");
    const json r = transcribe(audio);
    EXPECT_EQ(r["instruments"], json::array());
    EXPECT_EQ(r["note_count"], 0);
}

// Makes notes of one beat each, end to end. All the tracks get the number 0, so the tests tell
// them apart by name.
json track(const std::string& name, int notes) {
    json n = json::array();
    for (int i = 0; i < notes; ++i) n.push_back(note(60, i, 1.0, 100.0, 0));
    return {{"track", 0}, {"name", name}, {"notes", n}};
}

// A name matches any part of an instrument's name, whatever the case. Without a name, or with an
// empty one, the most notes win and a tie goes to the earlier entry. Instruments without notes are
// left out, even from the list in the error message, where 'Empty' does not appear.
TEST(PickInstrument, ChoosesByNameOrByCount) {
    const json result = {{"instruments", {track("Piano", 3), track("Bass Guitar", 5), track("", 5), track("Empty", 0)}}};
    EXPECT_EQ(pick_instrument(result, "BASS")["name"], "Bass Guitar");
    EXPECT_EQ(pick_instrument(result)["name"], "Bass Guitar");  // first of the two with five
    EXPECT_EQ(pick_instrument(result, "")["name"], "Bass Guitar");
    try {
        pick_instrument(result, "drums");
        FAIL();
    } catch (const AudioError& e) {
        EXPECT_EQ(std::string(e.what()), "no transcribed instrument matches 'drums' (found: 'Piano', 'Bass Guitar', '')");
    }
    try {
        pick_instrument({{"instruments", {track("Empty", 0)}}});
        FAIL();
    } catch (const AudioError& e) {
        EXPECT_EQ(std::string(e.what()), "the transcription contains no notes");
    }
    // Case is ignored beyond ASCII as well, which a bytewise tolower would not manage for É.
    EXPECT_EQ(pick_instrument({{"instruments", {track("ÉCHO", 1)}}}, "écho")["name"], "ÉCHO");
}

}  // namespace
}  // namespace kestrelune::audio
