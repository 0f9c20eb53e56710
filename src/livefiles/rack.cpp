// Copies of rack presets (.adg) with new macro display names and values.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "common/text.hpp"
#include "livefiles.hpp"

namespace kestrelune::livefiles {

namespace {

// Tags are tried in the order of GROUP_DEVICE_TAGS, and each try searches the whole tree below
// root. A rack with an earlier tag therefore wins over one with a later tag that stands before it
// in the file. The root itself is not tested, and nullptr means that no tag matched.
xmlNodePtr find_rack(xmlNodePtr root) {
    for (const char* tag : GROUP_DEVICE_TAGS) {
        if (xmlNodePtr rack = detail::find_descendant(root, tag)) return rack;
    }
    return nullptr;
}

std::string rack_names() {
    std::string names;
    for (const char* tag : GROUP_DEVICE_TAGS) {
        if (!names.empty()) names += ", ";
        names += tag;
    }
    return names;
}

// Values are written as text into the file; a text Live cannot read back as
// a number must not get there.
void check_values_finite(const MacroValues& macro_values) {
    for (const auto& [index, value] : macro_values) {
        if (!std::isfinite(value)) {
            throw LiveFileError("macro value for index " + std::to_string(index) +
                                " must be a finite number, got " + format_float(value));
        }
    }
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

}  // namespace

json RackEditResult::to_json() const {
    json out = json::object();
    out["rack_type"] = rack_type;
    out["macros_renamed"] = macros_renamed;
    out["macros_set"] = macros_set;
    return out;
}

// Edits the parsed tree in memory and returns its text; nothing is written to disk here. The node
// pointers belong to doc, so they must not outlive this call.
RackEdit edit_adg(const fs::path& source_path, const MacroNames& macro_names, const MacroValues& macro_values) {
    check_values_finite(macro_values);
    detail::XmlDoc doc = detail::parse_xml(read_gzip_xml(source_path));
    xmlNodePtr root = detail::root_element(doc.get());
    xmlNodePtr rack = find_rack(root);
    if (rack == nullptr) {
        throw LiveFileError(source_path.filename().string() + " contains no rack (expected one of: " +
                            rack_names() + ")");
    }

    RackEdit edit;
    edit.result.rack_type = detail::element_name(rack);
    // One setter has to serve all edits and the final serialising: it remembers a NUL seen in any
    // name, and document_text then refuses the whole text.
    detail::ValueSetter values;
    std::vector<std::string> missing;
    for (const auto& [index, name] : macro_names) {
        // The path has no leading ".//", so only direct children of the rack match and racks
        // nested inside it stay untouched.
        xmlNodePtr node = detail::find_path(rack, "MacroDisplayNames." + std::to_string(index));
        if (node == nullptr) {
            // Misses are gathered, not thrown at once, so that one error names them all: an absent
            // name 16 and value 17 give "name:16, value:17".
            missing.push_back("name:" + std::to_string(index));
            continue;
        }
        values.set(node, name);
        edit.result.macros_renamed.push_back(index);
    }
    for (const auto& [index, value] : macro_values) {
        // Two steps: index 3 looks for the child MacroControls.3 and then for its child Manual,
        // whose Value attribute is set.
        xmlNodePtr node = detail::find_path(rack, "MacroControls." + std::to_string(index) + "/Manual");
        if (node == nullptr) {
            missing.push_back("value:" + std::to_string(index));
            continue;
        }
        values.set(node, number_text(value));
        edit.result.macros_set.push_back(index);
    }
    // Thrown before the tree is serialised, so a request that fits only in part yields no text at
    // all.
    if (!missing.empty()) {
        throw LiveFileError("macro indices not present in this rack: " + join(missing) +
                            " \u2014 Live racks expose MacroDisplayNames.0..15 / MacroControls.0..15");
    }
    // The reported indices come out ascending, whatever order the arguments were walked in.
    std::sort(edit.result.macros_renamed.begin(), edit.result.macros_renamed.end());
    std::sort(edit.result.macros_set.begin(), edit.result.macros_set.end());
    edit.xml_text = values.document_text(root);
    return edit;
}

RackEditResult customize_adg(const fs::path& source_path, const fs::path& dest_path,
                             const MacroNames& macro_names, const MacroValues& macro_values) {
    // The source is fully read and the edit finished before the write starts, so a failed edit
    // leaves dest_path as it was, and dest_path may name the source itself.
    RackEdit edit = edit_adg(source_path, macro_names, macro_values);
    write_gzip_xml(edit.xml_text, dest_path);
    return edit.result;
}

}  // namespace kestrelune::livefiles
