#pragma once
// Finding and reading the command spec (commands.json): the list of wire
// commands of the remote script, each of which becomes one MCP tool.
#include <filesystem>

#include "common/json.hpp"

namespace kestrelune {

// The message of the failure when no place holds the file.
inline constexpr const char* SPEC_NOT_FOUND_MESSAGE =
    "commands.json not found — set KESTRELUNE_SPEC or run from the repo";

// Where the spec file is, tried in this order:
//   1. $KESTRELUNE_SPEC when set and not empty (returned as it stands);
//   2. <parent of the executable's folder>/spec/commands.json (source tree);
//   3. <package folder>/commands.json (installed layout).
// Places 2 and 3 count when something exists there (links followed).
// Throws FileNotFoundError(SPEC_NOT_FOUND_MESSAGE) when none qualifies.
std::filesystem::path spec_path();

// spec_path with places 2 and 3 formed from the given package folder.
std::filesystem::path spec_path_for(const std::filesystem::path& pkg_dir);

// Reads and parses the file that spec_path names, without checking its
// shape. Throws FileNotFoundError / OSError for a file that cannot be read
// and JsonError for text that is not UTF-8 or not one JSON document.
json load_spec();

// Reads and parses one spec file (the loading step of load_spec).
json load_spec_file(const std::filesystem::path& path);

}  // namespace kestrelune
