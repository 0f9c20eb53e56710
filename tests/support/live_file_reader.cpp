/*
 * Leaves gzip and XML work to short python3 scripts and lets tests query the result.
 * read_live_file gets the element tree back as nested json, which the xml_ functions walk.
 * xml_find and xml_find_all return pointers into the tree they are given, so it must outlive them
 * unchanged.
 */
#include "support/live_file_reader.hpp"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "common/process.hpp"

namespace kestrelune::testing {

namespace {

// The tree carries tags, attributes and children only; character data between tags is found in
// "text" alone.
constexpr const char* READER = R"PY(
import gzip, json, sys
import xml.etree.ElementTree as ET
with gzip.open(sys.argv[1], 'rb') as f:
    raw = f.read()
text = raw.decode('utf-8')
def conv(e):
    return {"tag": e.tag, "attrib": [[k, v] for k, v in e.attrib.items()],
            "children": [conv(c) for c in e]}
json.dump({"text": text, "root": conv(ET.fromstring(raw))}, sys.stdout)
)PY";

constexpr const char* GZIPPER = R"PY(
import gzip, sys
data = open(sys.argv[1], 'rb').read()
with gzip.open(sys.argv[2], 'wb') as f:
    f.write(data)
)PY";

// A match is added before its descendants are searched, which gives document order and also finds
// same-named elements nested in it. The starting node itself is not tested.
void collect(const json& node, std::string_view tag, std::vector<const json*>& out) {
    for (const json& child : node["children"]) {
        if (child["tag"] == tag) out.push_back(&child);
        collect(child, tag, out);
    }
}

}  // namespace

LiveFileContent read_live_file(const std::filesystem::path& path) {
    ProcessResult r = run_process({"python3", "-c", READER, path.string()}, {.timeout_seconds = 60.0});
    if (!r.ok()) throw std::runtime_error("python could not read " + path.string() + ": " + r.err);
    json parsed = parse_json(r.out);
    return {parsed["text"].get<std::string>(), parsed["root"]};
}

const json* xml_find(const json& node, std::string_view path) {
    bool any_depth = path.substr(0, 3) == ".//";
    if (any_depth) path.remove_prefix(3);
    std::vector<const json*> current{&node};
    bool first = true;
    while (true) {
        auto slash = path.find('/');
        std::string_view step = path.substr(0, slash);
        std::vector<const json*> next;
        // A step carries on all its matches: for "A/B" with two A elements, of which only the
        // second holds a B, that B is still found.
        for (const json* n : current) {
            if (first && any_depth) {
                collect(*n, step, next);
            } else {
                for (const json& child : (*n)["children"]) {
                    if (child["tag"] == step) next.push_back(&child);
                }
            }
        }
        if (next.empty()) return nullptr;
        current = std::move(next);
        first = false;
        // Must come before the remove_prefix below: npos + 1 wraps to 0, which would leave the
        // path unchanged and repeat the last step.
        if (slash == std::string_view::npos) return current.front();
        path.remove_prefix(slash + 1);
    }
}

std::vector<const json*> xml_find_all(const json& node, std::string_view tag) {
    std::vector<const json*> out;
    collect(node, tag, out);
    return out;
}

json xml_attr(const json& node, std::string_view name) {
    for (const json& pair : node["attrib"]) {
        if (pair[0] == name) return pair[1];
    }
    return nullptr;
}

std::vector<std::string> xml_attr_names(const json& node) {
    std::vector<std::string> names;
    for (const json& pair : node["attrib"]) names.push_back(pair[0].get<std::string>());
    return names;
}

void write_gzip_with_python(const std::filesystem::path& path, const std::string& bytes) {
    auto plain = path.string() + ".plain";
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before Python opens the file.
    std::ofstream(plain, std::ios::binary) << bytes;
    ProcessResult r = run_process({"python3", "-c", GZIPPER, plain, path.string()}, {.timeout_seconds = 60.0});
    std::filesystem::remove(plain);
    if (!r.ok()) throw std::runtime_error("python could not write " + path.string() + ": " + r.err);
}

}  // namespace kestrelune::testing
