#pragma once
// Reads a written Live file back with Python's gzip and xml modules, so
// that our writer is never checked only by our own reader.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace kestrelune::testing {

struct LiveFileContent {
    std::string text;  // the decompressed UTF-8 text
    json root;         // {"tag", "attrib": [[name, value], ...], "children": [...]}
};

// Fails the calling test (and throws) when Python cannot read the file.
LiveFileContent read_live_file(const std::filesystem::path& path);

// The first element at a "/"-separated path of tags below `node` (children
// step by step; a leading ".//" matches the first step at any depth), or
// nullptr.
const json* xml_find(const json& node, std::string_view path);
// Every element of that tag at any depth, in document order.
std::vector<const json*> xml_find_all(const json& node, std::string_view tag);
// An attribute's value; nullopt-like empty json when it is absent.
json xml_attr(const json& node, std::string_view name);
// Attribute names of an element in their order.
std::vector<std::string> xml_attr_names(const json& node);

// Writes bytes gzip-compressed with Python (to make inputs independently).
void write_gzip_with_python(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kestrelune::testing
