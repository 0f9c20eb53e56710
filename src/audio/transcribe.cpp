// The Standard MIDI File reader and the run of the outside transcriber.
#include "audio/transcribe.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "audio/analyze.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace kestrelune::audio {

namespace fs = std::filesystem;

// The fallback used by transcriber_command when the caller gives no command or an empty one. The
// "transcribe" subcommand and its options are appended to these words.
const std::vector<std::string> DEFAULT_COMMAND = {"uvx", "muscriptor"};
const char* const INSTALL_HINT =
    "MuScriptor is not available. It transcribes audio into MIDI and runs as a separate tool: install uv "
    "(https://docs.astral.sh/uv/getting-started/installation/), then run `uvx muscriptor --help` once. The model "
    "weights are gated on Hugging Face — you must create an account, accept the licence yourself (CC-BY-NC 4.0, "
    "non-commercial) and authenticate with `hf auth login`. kestrelune neither ships nor accepts that licence on "
    "your behalf.";

namespace {

// --- MIDI reader ---------------------------------------------------------

using Bytes = std::string;

// Bounds-checked read for event bytes. Running out of file here is a MidiFormatError, while the
// same condition inside a length field is an AudioError thrown by vlq.
std::uint8_t byte_at(const Bytes& data, std::uint64_t pos) {
    if (pos >= data.size()) throw MidiFormatError("MIDI event runs past the end of the file");
    return static_cast<std::uint8_t>(data[pos]);
}

// Does no bounds check of its own: read_midi first makes sure that the bytes exist. The inner
// casts to uint8 stop a negative char from spreading its sign over the higher bits. The bytes 00
// 00 01 E0 give 480.
std::uint32_t be32(const Bytes& d, std::size_t at) {
    return std::uint32_t(std::uint8_t(d[at])) << 24 | std::uint32_t(std::uint8_t(d[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(d[at + 2])) << 8 | std::uint32_t(std::uint8_t(d[at + 3]));
}

// Reads a variable-length number of seven bits per byte, high bits first, where a set bit 7 means
// that another byte follows. The bytes 83 60 give 3 * 128 + 96 = 480. It leaves pos just after the
// number, and four bytes at most keep the result within 0x0FFFFFFF.
std::uint64_t vlq(const Bytes& data, std::uint64_t& pos) {
    std::uint64_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= data.size()) throw AudioError("truncated MIDI file (incomplete length field)");
        const std::uint8_t b = static_cast<std::uint8_t>(data[pos++]);
        value = value * 128 + (b & 0x7F);
        if (!(b & 0x80)) return value;
    }
    throw AudioError("malformed MIDI file (over-long length field)");
}

// Here 0x85 and 0xA0 are whole Latin-1 characters (next line, no-break space). is_space_char
// leaves them out because it looks at UTF-8 text, where those bytes can be the inside of another
// character.
bool is_name_space(std::uint8_t c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0; }

// The caller clamps `to` to the file size, since nothing is checked here. Trimming happens on the
// raw bytes, before any of them grows to two.
std::string latin1_trimmed(const Bytes& data, std::uint64_t from, std::uint64_t to) {
    while (from < to && is_name_space(std::uint8_t(data[from]))) ++from;
    while (to > from && is_name_space(std::uint8_t(data[to - 1]))) --to;
    std::string out;
    for (std::uint64_t i = from; i < to; ++i) {
        const std::uint8_t c = std::uint8_t(data[i]);
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            // Latin-1 codes equal the Unicode code points, so two UTF-8 bytes are enough: 0xE9
            // becomes C3 A9.
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Times are in beats, not seconds: ticks divided by the ticks per beat of the file header.
struct Note {
    int pitch;
    double start;  // rounded
    double duration;
    int velocity;
    int channel;
};

struct Track {
    // Holds the first name event of the track. An empty name still counts as set, so a later one
    // does not replace it.
    std::optional<std::string> name;
    std::vector<Note> notes;
};

// A data byte of a channel event: a byte with bit 7 set here is a status
// byte where data belongs, which would otherwise become a pitch or velocity
// above 127.
std::uint8_t data_byte(const Bytes& data, std::uint64_t& pos) {
    const std::uint8_t b = byte_at(data, pos++);
    if (b & 0x80) throw AudioError("malformed MIDI file (data byte above 127)");
    return b;
}

// Decodes the events of one track chunk into finished notes. `pos` is a copy, so the caller moves
// to the next chunk by the declared length, wherever decoding stopped. `end` only limits where an
// event may begin; the byte readers guard the end of the file.
Track read_track(const Bytes& data, std::uint64_t pos, std::uint64_t length, int ticks_per_beat) {
    const std::uint64_t end = pos + length;
    std::uint64_t tick = 0;
    // Zero means that no status byte has been seen yet; a real one has bit 7 set and so is never
    // zero.
    std::uint8_t status = 0;
    Track track;
    struct Open {
        bool open = false;
        double start = 0.0;
        int velocity = 0;
    };
    // One slot per channel and pitch: channel 9, pitch 36 is slot 9 * 128 + 36 = 1188. A note
    // enters the track only when it is closed.
    std::array<Open, 16 * 128> open{};
    // A double, so that the division of ticks below keeps its fraction.
    const double tpb = ticks_per_beat;
    while (pos < end) {
        // The time before an event counts even when the event itself is skipped; otherwise all
        // later notes would move earlier.
        tick += vlq(data, pos);
        if (pos >= end) break;
        const std::uint8_t b = byte_at(data, pos);
        // Running status: an event may leave out its status byte and reuse the last one. After 90
        // 3C 64, the bytes 3C 00 following the next delta time are again a note-on. In that case
        // pos stays put, as this byte is already the first data byte.
        if (b & 0x80) {
            status = b;
            ++pos;
        } else if (status == 0) {
            throw AudioError("malformed MIDI file (data byte before status)");
        }
        const int kind = status & 0xF0;
        // Compared as a whole byte, because the low half of an 0xF0 status selects the event and
        // not a channel.
        if (status == 0xFF) {
            const std::uint8_t type = byte_at(data, pos++);
            const std::uint64_t len = vlq(data, pos);
            // Type 3 is the track name. Its declared length may reach beyond the file, hence the
            // clamp.
            if (type == 3 && !track.name)
                track.name = latin1_trimmed(data, pos, std::min<std::uint64_t>(pos + len, data.size()));
            pos += len;
        } else if (status == 0xF0 || status == 0xF7) {
            // The right side of += is evaluated first, so vlq has already moved pos past the
            // length field when the payload length is added.
            pos += vlq(data, pos);
        } else if (kind == 0x80 || kind == 0x90) {
            const int channel = status & 0x0F;
            const int pitch = data_byte(data, pos);
            const int velocity = data_byte(data, pos);
            // data_byte has limited pitch to 127 and the mask limits channel to 15, so the index
            // stays inside the array.
            Open& slot = open[std::size_t(channel * 128 + pitch)];
            const double now = double(tick) / tpb;
            // A note-on with velocity 0 is by MIDI convention a note-off and falls through to the
            // branch below. A second note-on for a sounding pitch restarts the slot.
            if (kind == 0x90 && velocity > 0) {
                slot = {true, now, velocity};
            } else if (slot.open) {
                // A note-off without an open note does nothing. The length is taken from unrounded
                // times and raised to at least 1/32 beat: at 480 ticks per beat, 10 ticks would be
                // 0.0208 and become 0.03125.
                slot.open = false;
                track.notes.push_back({pitch, round_to(slot.start, 6),
                                       round_to(std::max(now - slot.start, 0.03125), 6), slot.velocity, channel});
            }
        } else if (kind == 0xA0 || kind == 0xB0 || kind == 0xE0) {
            // These events are not used, but their two data bytes must be consumed to reach the
            // next delta time. Program change and channel pressure, below, have only one.
            data_byte(data, pos);
            data_byte(data, pos);
        } else if (kind == 0xC0 || kind == 0xD0) {
            data_byte(data, pos);
        } else {
            throw AudioError(printf_format("unsupported MIDI status byte 0x%02X", unsigned(status)));
        }
    }
    return track;
}

// Velocity is written as a floating-point number, while pitch and channel stay integers.
json note_json(const Note& n) {
    return {{"pitch", n.pitch},
            {"start_time", n.start},
            {"duration", n.duration},
            {"velocity", double(n.velocity)},
            {"channel", n.channel}};
}

// --- the transcriber run -------------------------------------------------

bool is_space_char(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

// The last `n` characters of the trimmed text.
std::string tail_of(const std::string& raw, std::size_t n) {
    // Done before cutting, because the character count below relies on well-formed UTF-8.
    std::string text = utf8_replace_invalid(raw);
    std::size_t b = 0, e = text.size();
    while (b < e && is_space_char(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_space_char(static_cast<unsigned char>(text[e - 1]))) --e;
    text = text.substr(b, e - b);
    std::size_t count = 0, cut = text.size();
    while (cut > 0 && count < n) {
        --cut;
        // Continuation bytes (10xxxxxx) are not counted, so the loop stops on the first byte of a
        // character and never splits one. With n = 1, "aé" is cut before both bytes of "é".
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) ++count;
    }
    return text.substr(cut);
}

// Works byte by byte, which is enough for finding ASCII words in an error text; track names go
// through unicode_lower. The cast matters because tolower is undefined for negative values.
std::string ascii_lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string unicode_lower(const std::string& s) {
    std::string out;
    // The root locale keeps the result independent of the user's language, for instance of the
    // Turkish rules for the letter I.
    icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// Values from the client become words of the transcriber's command line:
// none of them may be taken as an option of its own.
void check_arguments(const TranscribeOptions& o) {
    // An absent or empty model passes, since transcribe then adds no --model option. Names are
    // compared exactly, including case.
    if (o.model && !o.model->empty() &&
        std::none_of(std::begin(TRANSCRIBER_MODELS), std::end(TRANSCRIBER_MODELS),
                     [&](const char* m) { return *o.model == m; }))
        throw AudioError("unknown MuScriptor model " + quote_text(*o.model) + " (use small, medium or large)");
    // Accepts "16", "1/16" and "1/8t", but not "1/". regex_match must cover the whole string, so a
    // text starting with "-" cannot pass.
    static const std::regex grid(R"([0-9]{1,3}(/[0-9]{1,3})?[tT]?)");
    if (o.quantize && !o.quantize->empty() && !std::regex_match(*o.quantize, grid))
        throw AudioError("quantize must be a note value such as '1/16', got " + quote_text(*o.quantize));
}

}  // namespace

json read_midi(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Opening a stream need not set errno, and code 0 would mean success, so EIO stands in.
    if (!in)
        throw fs::filesystem_error("cannot open MIDI file", fs::path(path),
                                   std::error_code(errno ? errno : EIO, std::generic_category()));
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The signature is tested before the header size, so a short file of another kind gets the
    // message meant for users.
    if (data.size() < 4 || data.compare(0, 4, "MThd") != 0) throw AudioError("not a Standard MIDI File: " + path);
    if (data.size() < 14) throw MidiFormatError("MIDI header cut short");
    const std::uint64_t header_length = be32(data, 4);
    // Ticks per beat as a signed number: 01 E0 is 480, while a set top bit marks SMPTE timing and
    // turns the value negative. Zero is refused too, as read_track divides by it.
    const auto division = static_cast<std::int16_t>(std::uint16_t(std::uint8_t(data[12])) << 8 | std::uint8_t(data[13]));
    if (division <= 0) throw AudioError("SMPTE-timed MIDI files are not supported");

    json tracks = json::array();
    // Uses the declared header length instead of the usual 6, so a longer header is skipped
    // correctly.
    std::uint64_t pos = 8 + header_length;
    // Fewer than eight bytes left cannot hold a chunk header and are ignored.
    while (pos + 8 <= data.size()) {
        const bool is_track = data.compare(pos, 4, "MTrk") == 0;
        const std::uint64_t length = be32(data, std::size_t(pos + 4));
        pos += 8;
        if (!is_track) {
            pos += length;
            continue;
        }
        Track t = read_track(data, pos, length, division);
        pos += length;
        if (t.notes.empty()) continue;
        // Notes were added in the order they ended. Sorting by the rounded start, then pitch,
        // gives the playing order; equal pairs, such as the same pitch on two channels, keep their
        // order.
        std::stable_sort(t.notes.begin(), t.notes.end(), [](const Note& a, const Note& b) {
            return a.start != b.start ? a.start < b.start : a.pitch < b.pitch;
        });
        json notes = json::array();
        for (const Note& n : t.notes) notes.push_back(note_json(n));
        // The number counts the tracks kept, not those in the file: a tempo track without notes
        // followed by two instruments yields 0 and 1.
        tracks.push_back({{"track", tracks.size()}, {"name", t.name.value_or("")}, {"notes", std::move(notes)}});
    }
    return tracks;
}

std::vector<std::string> transcriber_command(const std::optional<std::vector<std::string>>& command) {
    std::vector<std::string> words = command && !command->empty() ? *command : DEFAULT_COMMAND;
    // Only the first word is looked up. A directory of that name counts as not found, and the
    // words are returned as given, without the path found.
    const auto found = find_program(words[0]);
    std::error_code ec;
    if (!found || fs::is_directory(*found, ec)) throw AudioError(INSTALL_HINT);
    return words;
}

json transcribe(const std::string& path, const TranscribeOptions& o) {
    check_arguments(o);
    // The transcriber opens the path itself, with loaders that follow
    // playlists: it gets only a file that can make it open nothing else.
    check_audio_file(path);
    std::vector<std::string> argv = transcriber_command(o.command);

    // Must live until read_midi below has read the output, which lies inside this folder.
    const PrivateFolder folder("kestrelune-transcribe-");
    const fs::path output = folder.path() / "transcription.mid";
    argv.push_back("transcribe");
    // A name beginning with "-" would read as an option.
    argv.push_back(!path.empty() && path[0] == '-' ? "./" + path : path);
    argv.insert(argv.end(), {"--output", output.string()});
    if (o.model && !o.model->empty()) argv.insert(argv.end(), {"--model", *o.model});
    // Also reported as "grid_supplied" in the result, so a tempo of 0 counts as none in both
    // places.
    const bool with_bpm = o.bpm && *o.bpm != 0.0;
    if (with_bpm) argv.insert(argv.end(), {"--bpm", format_g(*o.bpm)});
    if (o.first_downbeat) argv.insert(argv.end(), {"--first-downbeat", format_g(*o.first_downbeat)});
    if (o.quantize && !o.quantize->empty()) argv.insert(argv.end(), {"--quantize", "--grid", *o.quantize});

    ProcessOptions opts;
    opts.timeout_seconds = o.timeout;
    const ProcessResult r = run_process(argv, opts);
    // Checked before the exit status, so that the user reads about the time limit and not about a
    // failed process.
    if (r.timed_out)
        throw AudioError("MuScriptor did not finish within " + format_fixed(o.timeout, 0) +
                         " s — the large model on CPU is slow; pass model='small' or raise the timeout");
    if (!r.ok()) {
        // Standard output is used only when the error stream is empty.
        const std::string tail = tail_of(!r.err.empty() ? r.err : r.out, 600);
        const std::string lower = ascii_lower(tail);
        if (lower.find("gated") != std::string::npos || tail.find("401") != std::string::npos ||
            lower.find("authenticate") != std::string::npos)
            throw AudioError(
                "MuScriptor could not load its weights — they are gated: accept the licence on Hugging Face and run "
                "`hf auth login`. Original error: " +
                tail);
        // Death by a signal is shown as a negative number, so signal 9 reads as "exit -9".
        const int status = r.signal ? -r.signal : r.exit_code;
        throw AudioError("MuScriptor failed (exit " + std::to_string(status) + "): " + tail);
    }
    std::error_code ec;
    // An exit status of success does not prove that there is output. With the error code argument,
    // a failing lookup is simply "no file" and does not throw.
    if (!fs::is_regular_file(output, ec))
        throw AudioError("MuScriptor reported success but wrote no MIDI file — nothing to import");
    json instruments = read_midi(output.string());

    // Counted before the tracks are moved into the result.
    std::size_t count = 0;
    for (const json& t : instruments) count += t["notes"].size();
    json result = json::object();
    result["file"] = path;
    result["instruments"] = std::move(instruments);
    result["note_count"] = count;
    result["engine"] = o.model && !o.model->empty() ? "muscriptor (" + *o.model + ")" : std::string("muscriptor");
    result["grid_supplied"] = with_bpm;
    result["limitations"] = {"the model does not predict velocity; every note carries a placeholder level",
                             "drums are onset-only (no note lengths)",
                             "instrument assignment uses a fixed 36-group taxonomy and can be wrong on unusual timbres",
                             "dense mixes and heavily processed audio transcribe worst"};
    return result;
}

json pick_instrument(const json& result, const std::optional<std::string>& wanted) {
    // Pointers into `result`, valid for this call only; the chosen track is returned as a copy.
    std::vector<const json*> candidates;
    if (result.contains("instruments") && result["instruments"].is_array())
        for (const json& t : result["instruments"])
            if (t.contains("notes") && !t["notes"].empty()) candidates.push_back(&t);
    if (candidates.empty()) throw AudioError("the transcription contains no notes");
    auto name_of = [](const json* t) {
        return t->contains("name") && (*t)["name"].is_string() ? (*t)["name"].get<std::string>() : std::string();
    };
    // The strict comparison keeps the earliest track on a tie: with 40, 52 and 52 notes the second
    // one wins.
    if (!wanted || wanted->empty()) {
        const json* best = candidates[0];
        for (const json* t : candidates)
            if ((*t)["notes"].size() > (*best)["notes"].size()) best = t;
        return *best;
    }
    // The first match in file order is taken, whatever its number of notes: "bass" finds "Electric
    // Bass". Tracks without a name are compared as empty text.
    const std::string needle = unicode_lower(*wanted);
    for (const json* t : candidates)
        if (unicode_lower(name_of(t)).find(needle) != std::string::npos) return *t;
    std::string found;
    for (const json* t : candidates) found += (found.empty() ? "" : ", ") + quote_text(name_of(t));
    throw AudioError("no transcribed instrument matches " + quote_text(*wanted) + " (found: " + found + ")");
}

}  // namespace kestrelune::audio
