#pragma once
// Where the program's data files live.
#include <filesystem>
#include <optional>
#include <string>

namespace kestrelune {

// The running executable, symbolic links resolved.
std::filesystem::path executable_path();

// The package folder "kestrelune_server" beside the executable; it holds the
// installed data: commands.json, recipes/ (built-in recipe files) and
// data/ (the clip skeleton). Computed once.
const std::filesystem::path& package_dir();

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();

// Expands a leading "~" or "~/" to the home folder.
std::filesystem::path expand_user(const std::string& path);

// A fresh folder in the system's folder for temporary files (/tmp when that
// one cannot be used), named `prefix` and a unique random part, that only our
// user may enter; removed with its contents on every way out.
class PrivateFolder {
public:
    // Throws OSError, naming every folder tried, when none can be made.
    explicit PrivateFolder(const std::string& prefix);
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// For the end of the server: removes every PrivateFolder that still exists
// and makes every later one fail.
void remove_all_private_folders();

}  // namespace kestrelune
