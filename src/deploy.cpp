// Setup: remote-script installation and MCP client registration.
#include "deploy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <variant>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "spec_loader.hpp"

namespace kestrelune::deploy {

namespace fs = std::filesystem;

namespace {

const char* const CLAUDE_DESKTOP_DOWNLOAD = "https://claude.ai/download";
const char* const STAGING_PREFIX = ".kestrelune-install-";
const char* const RETIRED_PREFIX = ".kestrelune-old-";

// ---------------------------------------------------------------------------
// Files

[[noreturn]] void throw_os_error(int err, const fs::path& path) {
    std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                       quote_text(path.string());
    if (err == ENOENT) throw FileNotFoundError(text);
    throw OSError(text);
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_os_error(errno, path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw_os_error(errno ? errno : EIO, path);
    return bytes;
}

// Permission bits and access/modification times of src onto dst.
void copy_stat(const fs::path& src, const fs::path& dst) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) throw_os_error(errno, src);
    if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) throw_os_error(errno, dst);
#ifdef __APPLE__
    const struct timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
#endif
    if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) throw_os_error(errno, dst);
}

// Copies a file's content, permission bits and times. Whatever stood at dst
// is removed first, so a link there is replaced, never written through.
void copy_file_with_times(const fs::path& src, const fs::path& dst) {
    std::error_code ignored;
    if (fs::is_symlink(dst, ignored) || fs::is_regular_file(dst, ignored)) fs::remove(dst, ignored);
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
    copy_stat(src, dst);
}

void write_all(int fd, const std::string& text, const fs::path& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, path);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Writes text to a temporary file beside the target and renames it over the
// target, so readers see the old file or the new one, never half of it. A
// target that is a symbolic link is written where it points. The file keeps
// the permission bits of the file it replaces; a new file is private to the
// user, since client configurations may carry other servers' secrets.
void write_atomically(const fs::path& target, const std::string& text) {
    fs::path real = target;
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) real = resolved;
    }
    std::string tmp = (real.parent_path() / ("." + real.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw_os_error(errno, real.parent_path());
    try {
        write_all(fd, text, tmp);
        struct stat st {};
        if (::stat(real.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0)
            throw_os_error(errno, tmp);
        if (::fsync(fd) != 0) throw_os_error(errno, tmp);
        int fd_closed = fd;
        fd = -1;
        if (::close(fd_closed) != 0) throw_os_error(errno, tmp);
        if (::rename(tmp.c_str(), real.c_str()) != 0) throw_os_error(errno, real);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
}

// ---------------------------------------------------------------------------
// Payload tree

// One entry of the tree to install: where its content is read (for a link,
// the file or folder it leads to) and its place below the installed folder.
struct PayloadEntry {
    fs::path source;
    fs::path relative;
    fs::file_type type;
};

// A link that the install cannot follow, with the reason in words.
struct BadLink {
    fs::path link;
    std::string reason;
};

// The payload as it is installed: links followed, "__pycache__" left out.
struct PayloadTree {
    std::vector<PayloadEntry> entries;  // every folder before its contents
    std::vector<std::string> unreadable;
    std::vector<BadLink> bad_links;
};

std::string copy_failure(const fs::path& src, const fs::path& dst, const std::string& why) {
    return quote_text(src.string()) + " -> " + quote_text(dst.string()) + ": " + why;
}

// Whether p is root or lies below it, compared name by name so that
// "/a/payload-x" is not taken for a part of "/a/payload".
bool lies_within(const fs::path& root, const fs::path& p) {
    return std::mismatch(root.begin(), root.end(), p.begin(), p.end()).first == root.end();
}

// Where a link of the payload finally leads, or why the install will not
// follow it: only targets inside the payload are copied, so the install
// neither drags in other files nor depends on the app after it is done.
std::variant<fs::path, std::string> follow_link(const fs::path& link, const fs::path& root) {
    std::error_code ec;
    fs::path target = fs::canonical(link, ec);
    if (ec == std::errc::too_many_symbolic_link_levels) return std::string("bildet eine Schleife");
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        return std::string("Ziel fehlt");
    if (ec) return "nicht auflösbar: " + ec.message();
    if (!lies_within(root, target)) return std::string("führt aus dem Payload heraus");
    return target;
}

void add_bad_link(PayloadTree& tree, const fs::path& link, std::string reason) {
    for (const auto& known : tree.bad_links)
        if (known.link == link) return;  // the same link reached along another way
    tree.bad_links.push_back({link, std::move(reason)});
}

// Walks one folder of the payload. `open` holds the folders being walked,
// outermost first: a link into one of them would copy a folder into itself
// without end. Checking at links alone suffices, since the real tree is finite.
void walk_folder(const fs::path& root, const fs::path& folder, const fs::path& relative,
                 std::vector<fs::path>& open, PayloadTree& tree) {
    std::error_code ec;
    std::vector<fs::path> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename());
    if (ec) tree.unreadable.push_back(quote_text(folder.string()) + ": " + ec.message());
    std::sort(names.begin(), names.end());
    open.push_back(folder);
    for (const auto& name : names) {
        if (name == "__pycache__") continue;
        fs::path source = folder / name;
        fs::file_status st = fs::symlink_status(source, ec);
        if (ec) {
            tree.unreadable.push_back(quote_text(source.string()) + ": " + ec.message());
            continue;
        }
        if (fs::is_symlink(st)) {
            std::variant<fs::path, std::string> followed = follow_link(source, root);
            if (const std::string* why = std::get_if<std::string>(&followed)) {
                add_bad_link(tree, source, *why);
                continue;
            }
            fs::path target = std::get<fs::path>(followed);
            st = fs::status(target, ec);
            if (fs::is_directory(st) && std::find(open.begin(), open.end(), target) != open.end()) {
                add_bad_link(tree, source, "bildet eine Schleife");
                continue;
            }
            source = std::move(target);
        }
        tree.entries.push_back({source, relative / name, st.type()});
        if (fs::is_directory(st)) walk_folder(root, source, relative / name, open, tree);
    }
    open.pop_back();
}

// Reads the whole payload before anything on disk is changed.
PayloadTree read_payload(const fs::path& payload) {
    PayloadTree tree;
    std::vector<fs::path> open;
    walk_folder(payload, payload, fs::path(), open, tree);
    return tree;
}

// Copies the tree into the existing folder dst; failures are collected so
// that all of them can be reported.
void copy_tree_into(const PayloadTree& tree, const fs::path& payload, const fs::path& dst,
                    std::vector<std::string>& errors) {
    errors.insert(errors.end(), tree.unreadable.begin(), tree.unreadable.end());
    std::vector<fs::path> failed_folders;
    for (const auto& entry : tree.entries) {
        const fs::path target = dst / entry.relative;
        bool below_failed = std::any_of(failed_folders.begin(), failed_folders.end(),
                                        [&](const fs::path& f) { return lies_within(f, entry.relative); });
        if (below_failed) continue;
        try {
            if (entry.type == fs::file_type::directory) {
                fs::create_directory(target);
            } else if (entry.type == fs::file_type::regular) {
                copy_file_with_times(entry.source, target);
            } else {
                errors.push_back(copy_failure(entry.source, target, "weder Datei noch Ordner"));
            }
        } catch (const std::exception& e) {
            if (entry.type == fs::file_type::directory) failed_folders.push_back(entry.relative);
            errors.push_back(copy_failure(entry.source, target, e.what()));
        }
    }
    // Folder times last: every file written into a folder changes its time.
    for (auto it = tree.entries.rbegin(); it != tree.entries.rend(); ++it) {
        if (it->type != fs::file_type::directory) continue;
        const fs::path target = dst / it->relative;
        std::error_code ec;
        if (!fs::is_directory(target, ec)) continue;
        try {
            copy_stat(it->source, target);
        } catch (const std::exception& e) {
            errors.push_back(copy_failure(it->source, target, e.what()));
        }
    }
    try {
        copy_stat(payload, dst);
    } catch (const std::exception& e) {
        errors.push_back(copy_failure(payload, dst, e.what()));
    }
}

// ---------------------------------------------------------------------------
// Installation

// An empty path names the current folder, as everywhere else on the system.
fs::path absolute_resolved(const fs::path& p) {
    return fs::weakly_canonical(fs::absolute(p.empty() ? fs::path(".") : p));
}

bool has_package_marker(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("__init__", 0) == 0) return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

// A folder of ours beside the install that could not be removed.
struct Leftover {
    fs::path folder;
    std::string why;
};

void remove_ours(const fs::path& folder, std::vector<Leftover>& leftovers) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) leftovers.push_back({folder, ec.message()});
}

// Leftovers of an install that was interrupted (staging copies, retired old
// installs) are ours to remove.
void remove_leftovers(const fs::path& parent, std::vector<Leftover>& leftovers) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind(STAGING_PREFIX, 0) == 0 || name.rfind(RETIRED_PREFIX, 0) == 0)
            stale.push_back(it->path());
    }
    for (const auto& p : stale) remove_ours(p, leftovers);
}

fs::path make_staging_folder(const fs::path& parent) {
    std::string tmpl = (parent / (std::string(STAGING_PREFIX) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw_os_error(errno, parent);
    return tmpl;
}

std::string remote_script_config(int port) {
    json config = json::object();
    config["host"] = "127.0.0.1";
    config["port"] = port;
    return dump_indented(config);
}

// Fills the staging folder: payload tree, command spec, port configuration.
void fill_staging(const PayloadTree& tree, const fs::path& payload, const fs::path& spec, int port,
                  const fs::path& staging) {
    std::vector<std::string> errors;
    copy_tree_into(tree, payload, staging, errors);
    if (!errors.empty()) throw OSError(joined(errors, "; "));
    std::error_code ec;
    fs::remove_all(staging / "commands.json", ec);
    copy_file_with_times(spec, staging / "commands.json");
    fs::remove_all(staging / "config.json", ec);
    std::ofstream out(staging / "config.json", std::ios::binary | std::ios::trunc);
    out << remote_script_config(port);
    out.close();
    if (!out) throw_os_error(errno ? errno : EIO, staging / "config.json");
}

// Puts the complete staging folder in place of the destination; the old
// install is moved aside first and restored when the swap fails.
void swap_into_place(const fs::path& staging, const fs::path& dest, std::vector<Leftover>& leftovers) {
    std::error_code ec;
    bool had_old = fs::exists(fs::symlink_status(dest, ec));
    std::string suffix = staging.filename().string().substr(std::strlen(STAGING_PREFIX));
    fs::path retired = dest.parent_path() / (RETIRED_PREFIX + suffix);
    if (had_old) fs::rename(dest, retired);
    try {
        fs::rename(staging, dest);
    } catch (...) {
        if (had_old) fs::rename(retired, dest, ec);
        throw;
    }
    if (had_old) remove_ours(retired, leftovers);
}

// Installs the tree at dest; returns the folders of ours that stay behind.
std::vector<Leftover> copy_into(const PayloadTree& tree, const fs::path& payload, const fs::path& spec, int port,
                                const fs::path& dest) {
    std::vector<Leftover> leftovers;
    fs::create_directories(dest.parent_path());
    remove_leftovers(dest.parent_path(), leftovers);
    fs::path staging = make_staging_folder(dest.parent_path());
    try {
        fill_staging(tree, payload, spec, port, staging);
        swap_into_place(staging, dest, leftovers);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        throw;
    }
    return leftovers;
}

std::string two_lines(const std::string& first, const std::string& second) {
    return first + "\n" + second;
}

// Every link in the payload must lead to a file or folder inside it, without
// a loop, before the old install is touched.
void require_followable_links(const fs::path& payload, const PayloadTree& tree) {
    if (tree.bad_links.empty()) return;
    std::vector<std::string> items;
    for (const auto& bad : tree.bad_links) {
        std::error_code ec;
        fs::path target = fs::read_symlink(bad.link, ec);
        items.push_back(bad.link.string() + " -> " + target.string() + " (" + bad.reason + ")");
    }
    throw DeployError(two_lines(
        "Ungültige Links im Payload " + payload.string() + ": " + joined(items, "; "),
        "Nächster Schritt: kestrelune.app neu installieren — oder die genannten Links so ändern, dass sie "
        "auf Dateien oder Ordner innerhalb des Payloads zeigen."));
}

// A folder of ours that stays beside the install is named, so that it can be
// removed by hand; the new install itself is complete.
void warn_leftovers(const std::vector<Leftover>& leftovers) {
    for (const auto& left : leftovers) {
        fail("Reste einer früheren Installation konnten nicht entfernt werden: " + left.folder.string() + " (" +
             left.why + ")");
        say("    Nächster Schritt: diesen Ordner von Hand löschen (das neue Remote Script ist vollständig "
            "installiert).");
    }
}

// The command spec must be a readable file before the old install is touched.
void require_spec_file(const fs::path& spec) {
    if (fs::is_regular_file(spec)) return;
    throw DeployError(two_lines(
        "commands.json nicht gefunden: " + absolute_resolved(spec).string(),
        "Nächster Schritt: KESTRELUNE_SPEC prüfen oder kestrelune.app neu installieren "
        "(die Installation ist unvollständig)."));
}

// ---------------------------------------------------------------------------
// Registration

// Equality of JSON values with objects compared regardless of key order and
// numbers compared by value.
bool same_value(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            if (a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0) return false;
            if (b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0) return false;
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_value(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// Reads a client configuration; nothing when it is not valid JSON (reported).
std::optional<json> read_config(const fs::path& path) {
    if (!fs::is_regular_file(path)) return json::object();
    std::string bytes = read_bytes(path);
    try {
        return parse_json(bytes);
    } catch (const JsonError&) {
        fail(path.string() + " ist kein gültiges JSON — übersprungen (bitte prüfen)");
        return std::nullopt;
    }
}

void save_config(const fs::path& path, const json& data) {
    if (fs::is_regular_file(path)) copy_file_with_times(path, fs::path(path.string() + ".bak"));
    fs::create_directories(path.parent_path());
    write_atomically(path, dump_indented(data) + "\n");
}

// Writes spec as our member of the file's "mcpServers", or removes it.
bool merge_json_config(const fs::path& path, const json& spec, bool remove) {
    std::optional<json> loaded = read_config(path);
    if (!loaded) return false;
    json data = std::move(*loaded);
    if (!data.is_object()) throw JsonError(path.string() + ": oberste Ebene ist kein JSON-Objekt");
    if (!data.contains("mcpServers")) data["mcpServers"] = json::object();
    json& servers = data["mcpServers"];
    if (remove) {
        if (!servers.is_object() || !servers.contains(SERVER_NAME)) return false;
        servers.erase(SERVER_NAME);
    } else {
        if (!servers.is_object()) throw JsonError(path.string() + ": mcpServers ist kein JSON-Objekt");
        if (servers.contains(SERVER_NAME) && same_value(servers[SERVER_NAME], spec)) {
            ok(path.filename().string() + ": bereits aktuell");
            return true;
        }
        servers[SERVER_NAME] = spec;
    }
    save_config(path, data);
    ok(std::string(remove ? "entfernt aus " : "registriert in ") + path.string());
    return true;
}

std::string exit_description(const ProcessResult& r) {
    if (r.signal != 0) return "durch Signal " + std::to_string(r.signal) + " beendet";
    return "Exit-Status " + std::to_string(r.exit_code);
}

ProcessResult run_claude(const fs::path& claude, std::vector<std::string> args) {
    args.insert(args.begin(), claude.string());
    ProcessOptions opts;
    opts.inherit_stdin = true;
    return run_process(args, opts);
}

// The file named by the first word of our command line when it names one
// (a bare name found on PATH does not), else the executable the process
// reports; absolute, links resolved.
fs::path own_executable(const std::optional<fs::path>& started_as) {
    if (started_as && !started_as->empty()) {
        std::error_code ec;
        fs::path p = fs::weakly_canonical(fs::absolute(*started_as, ec), ec);
        if (!ec && fs::is_regular_file(p, ec)) return p;
    }
    return absolute_resolved(executable_path());
}

void append_u_escape(std::string& out, unsigned unit) {
    static const char* const hex = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

// Length of the UTF-8 sequence that starts with lead byte c (1 to 4).
std::size_t utf8_length(unsigned char c) {
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

// Decodes one UTF-8 sequence of the given length (the text is valid UTF-8).
unsigned decode_utf8(const std::string& s, std::size_t i, std::size_t len) {
    static const unsigned lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    unsigned cp = static_cast<unsigned char>(s[i]) & lead_mask[len];
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

}  // namespace

// ---------------------------------------------------------------------------

void say(const std::string& msg) { std::cout << msg << "\n" << std::flush; }
void ok(const std::string& msg) { say("  ✓ " + msg); }
void fail(const std::string& msg) { say("  ✗ " + msg); }

std::vector<fs::path> remote_script_dirs() {
    const fs::path home = home_dir();
    std::vector<fs::path> candidates{home / "Music" / "Ableton" / "User Library" / "Remote Scripts"};
    std::error_code ec;
    const fs::path prefs = home / "Library" / "Preferences" / "Ableton";
    for (fs::directory_iterator it(prefs, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("Live ", 0) != 0) continue;
        fs::path candidate = it->path() / "User Remote Scripts";
        if (fs::exists(fs::symlink_status(candidate, ec))) candidates.push_back(candidate);
    }
    std::vector<fs::path> result;
    for (const auto& c : candidates) {
        bool usable = fs::is_directory(c, ec) || fs::is_directory(c.parent_path(), ec);
        if (usable && std::find(result.begin(), result.end(), c) == result.end()) result.push_back(c);
    }
    return result;
}

std::vector<std::string> detect_live_versions() {
    const char* seam = std::getenv(APPLICATIONS_DIR_ENV);
    const fs::path root = (seam && *seam) ? fs::path(seam) : fs::path("/Applications");
    const std::string prefix = "Ableton Live", suffix = ".app";
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name.substr(0, name.size() - suffix.size()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

fs::path find_commands_json(const fs::path& payload) {
    for (const fs::path& folder : {payload, payload.parent_path(), payload.parent_path().parent_path()}) {
        fs::path candidate = folder / "commands.json";
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    try {
        return spec_path();
    } catch (const FileNotFoundError&) {
        throw DeployError(two_lines(
            "commands.json nicht gefunden — weder neben dem Payload noch im Serverpaket.",
            "Nächster Schritt: kestrelune.app neu installieren (die Installation ist unvollständig)."));
    }
}

std::vector<fs::path> install_remote_script(const std::string& payload_text, int port) {
    const fs::path payload = absolute_resolved(expand_user(payload_text));
    if (!fs::is_directory(payload)) {
        throw DeployError(two_lines(
            "Payload-Ordner nicht gefunden: " + payload.string(),
            "Erwartet wird das kompilierte Remote Script (Ordner 'kestrelune', in der App unter "
            "Contents/Resources/payload/kestrelune)."));
    }
    if (!has_package_marker(payload)) {
        throw DeployError(two_lines(
            payload.string() + " enthält kein importierbares Paket (kein __init__.*) — das ist kein "
                               "gültiger kestrelune-Payload.",
            "Nächster Schritt: kestrelune.app neu installieren."));
    }
    const PayloadTree tree = read_payload(payload);
    require_followable_links(payload, tree);
    const fs::path spec = find_commands_json(payload);
    require_spec_file(spec);
    const std::vector<fs::path> dirs = remote_script_dirs();
    if (dirs.empty()) {
        throw DeployError(two_lines(
            "Abletons 'Remote Scripts'-Ordner wurde nicht gefunden.",
            "Nächster Schritt: Ableton Live einmal starten (legt die User Library an) und den Befehl "
            "erneut ausführen — oder manuell kopieren: " + payload.string() +
                " -> Ableton User Library/Remote Scripts/" + SCRIPT_NAME));
    }
    const std::vector<std::string> versions = detect_live_versions();
    if (!versions.empty()) ok("Gefundene Ableton-Installationen: " + joined(versions, ", "));

    const fs::path dest = dirs.front() / SCRIPT_NAME;
    std::vector<Leftover> leftovers;
    try {
        leftovers = copy_into(tree, payload, spec, port, dest);
    } catch (const std::exception& e) {
        throw DeployError(two_lines(
            "Kopieren nach " + dest.string() + " fehlgeschlagen: " + e.what(),
            "Nächster Schritt: Schreibrechte prüfen (Systemeinstellungen → Datenschutz & Sicherheit "
            "→ Dateien und Ordner)."));
    }
    ok("Remote Script installiert: " + dest.string());
    warn_leftovers(leftovers);
    return {dest};
}

json server_spec(int port, const std::optional<fs::path>& started_as) {
    json spec = json::object();
    spec["command"] = own_executable(started_as).string();
    spec["args"] = json::array({"serve"});
    spec["env"] = json::object({{"KESTRELUNE_PORT", std::to_string(port)}});
    return spec;
}

std::string claude_json_argument(const json& spec) {
    const std::string compact = dump_compact(spec);
    std::string out;
    out.reserve(compact.size());
    for (std::size_t i = 0; i < compact.size();) {
        unsigned char c = static_cast<unsigned char>(compact[i]);
        if (c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Outside ASCII only occurs inside strings: one escape per UTF-16 unit.
        std::size_t len = std::min(utf8_length(c), compact.size() - i);
        unsigned cp = decode_utf8(compact, i, len);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        i += len;
    }
    return out;
}

bool connect_claude_desktop(const json& spec, bool remove) {
    const fs::path folder = home_dir() / "Library" / "Application Support" / "Claude";
    if (!remove && !fs::is_directory(folder)) {
        fail("Claude Desktop wurde nicht gefunden (Konfig-Ordner fehlt).");
        say(std::string("    Nächster Schritt: Claude Desktop installieren (") + CLAUDE_DESKTOP_DOWNLOAD +
            ") und den Befehl erneut ausführen.");
        return false;
    }
    return merge_json_config(folder / "claude_desktop_config.json", spec, remove);
}

bool connect_claude_code(const json& spec, bool remove) {
    if (std::optional<fs::path> claude = find_program("claude")) {
        if (remove) {
            ProcessResult r = run_claude(*claude, {"mcp", "remove", "-s", "user", SERVER_NAME});
            if (!r.ok()) {
                fail("Claude Code: Entfernen fehlgeschlagen (claude mcp remove, " + exit_description(r) + ")");
                return false;
            }
            ok("Claude Code: Registrierung entfernt");
            return true;
        }
        ProcessResult r =
            run_claude(*claude, {"mcp", "add-json", "-s", "user", SERVER_NAME, claude_json_argument(spec)});
        if (r.ok()) {
            ok("Claude Code: registriert (claude mcp add-json)");
            return true;
        }
    }
    const fs::path file = home_dir() / ".claude.json";
    std::error_code ec;
    if (remove && !fs::exists(file, ec)) return false;
    return merge_json_config(file, spec, remove);
}

}  // namespace kestrelune::deploy
