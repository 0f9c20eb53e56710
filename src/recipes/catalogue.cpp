// Recipe files: the two folders, loading them into one catalogue, listing.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "recipes/engine.hpp"

namespace kestrelune::recipes {

namespace fs = std::filesystem;

namespace {

// Loads the recipe files of two folders into one map and builds the listing from it. all_recipes
// calls load_dir for the built-in folder and then for the user folder; load_dir gets a sorted file
// list from recipe_files and turns each file into an entry through load_file. A file that fails to
// read or parse becomes an entry with "_broken", and list_recipes picks the summary shape by that
// key. Later entries replace earlier ones of the same name, so the order of files and folders
// decides which recipe wins.
std::string os_failure(int err, const fs::path& path) {
    return std::string(std::strerror(err)) + ": " + quote_text(path.string());
}

// Reads a whole recipe file. Only regular files are read: a pipe or device
// named *.json in the user's folder must not stall the server.
std::string read_recipe_file(const fs::path& path) {
    // Without O_NONBLOCK, opening a pipe for reading waits until a writer appears, and the file
    // type is only known once fstat has run on the descriptor. O_CLOEXEC keeps the descriptor out
    // of programs the server starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw OSError(os_failure(errno, path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close, which may set errno itself and so replace the real cause.
        const int err = errno;
        ::close(fd);
        throw OSError(os_failure(err, path));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // errno says nothing here: fstat succeeded.
        if (S_ISDIR(st.st_mode)) throw OSError(os_failure(EISDIR, path));
        throw OSError("not a regular file: " + quote_text(path.string()));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt read before it has delivered data; that is no failure, so the
        // read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw OSError(os_failure(err, path));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

json broken_entry(const std::string& name, const std::string& failure, const std::string& source) {
    return json{{"name", name}, {"_broken", failure}, {"_source", source}};
}

// The catalogue entry of one file, stored under its recipe name.
std::pair<std::string, json> load_file(const fs::path& path, const std::string& source) {
    // The stem goes into JSON text as a name, while a file name may hold bytes that are not valid
    // UTF-8.
    const std::string stem = utf8_replace_invalid(path.stem().string());
    json doc;
    try {
        doc = parse_json(read_recipe_file(path));
    } catch (const std::exception& e) {
        // A failure becomes data instead of an exception, so one bad file does not keep the others
        // from loading.
        return {stem, broken_entry(stem, e.what(), source)};
    }
    // The catalogue is keyed by a text name and every reader expects an
    // object, so files of any other shape are listed as unreadable.
    if (!doc.is_object()) {
        return {stem, broken_entry(stem, "the file does not hold a JSON object", source)};
    }
    // Filled in before the type check: lofi.json without a "name" is called "lofi", whereas a name
    // of null or 7 is present and fails the check below.
    if (!doc.contains("name")) doc["name"] = stem;
    if (!doc["name"].is_string()) {
        return {stem, broken_entry(stem, "'name' is not a text", source)};
    }
    doc["_source"] = source;
    std::string name = doc["name"].get<std::string>();
    return {std::move(name), std::move(doc)};
}

std::vector<fs::path> recipe_files(const fs::path& directory) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test comes first, since size() - 5 would wrap around for shorter names.
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
            files.push_back(it->path());
        }
    }
    // Directory iteration has no defined order; sorting makes it predictable which file wins when
    // two share a recipe name.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    return files;
}

json readable_summary(const std::string& name, const json& entry) {
    return json{
        {"name", name},
        {"description", entry.contains("description") ? entry["description"] : json("")},
        {"params", entry.contains("params") ? entry["params"] : json::object()},
        {"source", entry["_source"]},
        {"steps", count_steps(entry.contains("steps") ? entry["steps"] : json::array())},
    };
}

json unreadable_summary(const std::string& name, const json& entry) {
    return json{
        {"name", name},
        {"source", entry["_source"]},
        {"error", "unreadable recipe file: " + text_form(entry["_broken"])},
    };
}

}  // namespace

const Folders& default_folders() {
    static const Folders folders = [] {
        std::error_code ec;
        fs::path builtin = fs::weakly_canonical(package_dir() / "recipes", ec);
        // If the links cannot be resolved, the plain path is used as it is.
        if (ec) builtin = package_dir() / "recipes";
        return Folders{builtin, home_dir() / ".kestrelune" / "recipes"};
    }();
    return folders;
}

Catalogue load_dir(const fs::path& directory, const std::string& source) {
    Catalogue catalogue;
    std::error_code ec;
    // A missing folder counts as empty, so a user without a recipe folder gets no error.
    if (!fs::is_directory(directory, ec)) return catalogue;
    for (const fs::path& file : recipe_files(directory)) {
        auto [name, entry] = load_file(file, source);
        // With a.json and b.json both naming their recipe "x", the entry from b.json stays.
        catalogue.insert_or_assign(std::move(name), std::move(entry));
    }
    return catalogue;
}

Catalogue all_recipes(const Folders& folders) {
    Catalogue catalogue = load_dir(folders.builtin, "builtin");
    // A broken user file takes part too: its entry is stored under the file's stem and replaces a
    // built-in recipe of that name.
    for (auto& [name, entry] : load_dir(folders.user, "user")) {
        catalogue.insert_or_assign(name, std::move(entry));
    }
    return catalogue;
}

json list_recipes(const Folders& folders) {
    json listing = json::array();
    for (const auto& [name, entry] : all_recipes(folders)) {
        listing.push_back(entry.contains("_broken") ? unreadable_summary(name, entry)
                                                    : readable_summary(name, entry));
    }
    return listing;
}

}  // namespace kestrelune::recipes
