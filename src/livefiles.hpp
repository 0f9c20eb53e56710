#pragma once
// Ableton Live files in the user's library: where they go and under which
// name, the gzipped XML they are made of, clip files (.alc) built from a
// skeleton, and copies of rack presets (.adg) with new macro names and values.
//
// Every failure this module detects itself is a LiveFileError; errors of the
// file system pass as they are, and XML that cannot be parsed is an
// XmlParseError.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

struct _xmlDoc;
struct _xmlNode;

namespace kestrelune {

// Text that is not well-formed XML where a document was expected to be read.
class XmlParseError : public Error {
public:
    explicit XmlParseError(const std::string& what) : Error(what) {}
    const char* kind_name() const noexcept override { return "XmlParseError"; }
};

namespace livefiles {

namespace fs = std::filesystem;

// ---- user library and file names ----------------------------------------

// The User Library folder for the running operating system (one path).
std::vector<fs::path> user_library_candidates();
// The first candidate that is a folder (a link to one counts), or none.
std::optional<fs::path> find_user_library();

// The folder a write goes to, created with its parents: a non-empty dest_dir
// (leading "~" expanded) as it is, else User Library/kestrelune/<subfolder>.
fs::path resolve_dest(const std::optional<std::string>& dest_dir, const std::string& subfolder);

// A name every file system accepts: reserved and control characters become
// "_", white space and then dots are stripped from both ends; "Untitled" when
// nothing is left.
std::string safe_filename(std::string_view name);

// The first free path among dest, "<stem> 2<suffix>" ... "<stem> 999<suffix>",
// and whether it differs from dest. Any entry counts as taken, a dangling
// symbolic link included. Creates nothing.
std::pair<fs::path, bool> unique_path(const fs::path& dest);

// ---- gzipped XML -----------------------------------------------------------

// The first line of every file written here.
inline constexpr std::string_view XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Reading stops with a LiveFileError past this many decompressed bytes, so a
// small hostile file cannot fill the memory.
inline constexpr std::size_t MAX_XML_BYTES = std::size_t{256} << 20;

// The whole decompressed content of a gzip file as UTF-8 text (not parsed).
std::string read_gzip_xml(const fs::path& path, std::size_t max_bytes = MAX_XML_BYTES);

// Tests that xml_text is well-formed, then writes it gzip-compressed to dest,
// replacing what is there; the file appears whole or not at all.
fs::path write_gzip_xml(const std::string& xml_text, const fs::path& dest);

// Like write_gzip_xml, but never replaces anything: the text goes to `first`
// when nothing is there when the file is created, else to the next free name
// for `wanted` (see unique_path). Returns the path written and whether it
// differs from `wanted`.
std::pair<fs::path, bool> write_gzip_xml_new(const std::string& xml_text, const fs::path& first,
                                             const fs::path& wanted);

// The six-digit general form of numbers written into Live files
// (16 -> "16", 1/3 -> "0.333333", 1234567 -> "1.23457e+06").
std::string number_text(double value);

// ---- clip files --------------------------------------------------------------

// One MIDI clip to write: notes are NoteEvent records (pitch, start_time,
// duration, optional velocity and mute; other keys are ignored).
struct ClipSpec {
    std::string name;
    json notes = json::array();
    double length_beats = 0.0;
    std::pair<std::int64_t, std::int64_t> signature{4, 4};
    std::int64_t color_index = 13;
    bool loop = true;
};

// The clip skeleton beside the program: package_dir()/data/alc_midi_skeleton.xml.
fs::path skeleton_path();

// The XML text of a clip file: the declaration line and the filled skeleton.
std::string build_alc_midi_clip_xml(const ClipSpec& clip, const fs::path& skeleton = skeleton_path());

// Builds the clip file and writes it to dest (replacing what is there).
fs::path write_alc_midi_clip(const fs::path& dest, const ClipSpec& clip);

// ---- rack presets ------------------------------------------------------------

// Rack element names in the order they are looked for.
inline constexpr const char* GROUP_DEVICE_TAGS[] = {
    "InstrumentGroupDevice", "AudioEffectGroupDevice", "MidiEffectGroupDevice", "DrumGroupDevice"};

using MacroNames = std::vector<std::pair<std::int64_t, std::string>>;
using MacroValues = std::vector<std::pair<std::int64_t, double>>;

struct RackEditResult {
    std::string rack_type;
    std::vector<std::int64_t> macros_renamed;  // ascending
    std::vector<std::int64_t> macros_set;      // ascending
    json to_json() const;  // {rack_type, macros_renamed, macros_set}
};

// The edited copy of a rack preset as XML text (declaration line first),
// without writing anything.
struct RackEdit {
    std::string xml_text;
    RackEditResult result;
};
RackEdit edit_adg(const fs::path& source_path, const MacroNames& macro_names,
                  const MacroValues& macro_values);

// Copies the rack preset at source_path to dest_path with the macro display
// names and values changed. Any index the rack lacks fails the whole edit and
// nothing is written.
RackEditResult customize_adg(const fs::path& source_path, const fs::path& dest_path,
                             const MacroNames& macro_names = {}, const MacroValues& macro_values = {});

// ---- inside the module -----------------------------------------------------
// The XML tree work shared by the clip writer and the rack editor.
namespace detail {

struct XmlDocFree {
    void operator()(_xmlDoc* doc) const;
};
using XmlDoc = std::unique_ptr<_xmlDoc, XmlDocFree>;

// Parses a whole document strictly: no DTD loading, no entity expansion, no
// network. Throws XmlParseError with the parser's message and position.
XmlDoc parse_xml(std::string_view text);
_xmlNode* root_element(_xmlDoc* doc);

// The first element at an element path below `start` ("a/b/c": children
// step by step; a leading ".//" lets the first step match at any depth).
_xmlNode* find_path(_xmlNode* start, std::string_view path);
// The first element of that name at any depth below `start`.
_xmlNode* find_descendant(_xmlNode* start, std::string_view name);
// The element's name.
std::string element_name(_xmlNode* node);

// Sets `Value` attributes. A text holding U+0000 cannot live in the tree; it
// is remembered and reported as not well-formed when the text is made.
class ValueSetter {
public:
    void set(_xmlNode* node, const std::string& value);
    // The declaration line and the element with everything it contains.
    std::string document_text(_xmlNode* root) const;

private:
    bool saw_nul_ = false;
};

}  // namespace detail

}  // namespace livefiles
}  // namespace kestrelune
