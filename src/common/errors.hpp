#pragma once
// The failure kinds of the program. Every kind has a stable name: at the tool
// boundary a failure that is not a WireError is reported as
// "<kind name>: <text>", and the command line prints the kind name of an
// unexpected error, so the names are part of what users read.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace kestrelune {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& what);
    virtual const char* kind_name() const noexcept = 0;
    // Call stack at the point the error was made, one symbol per line.
    const std::vector<std::string>& trace() const noexcept { return trace_; }

private:
    std::vector<std::string> trace_;
};

#define KESTRELUNE_ERROR_KIND(Name)                                        \
    class Name : public Error {                                            \
    public:                                                                \
        explicit Name(const std::string& what) : Error(what) {}            \
        const char* kind_name() const noexcept override { return #Name; }  \
    }

KESTRELUNE_ERROR_KIND(AudioError);
KESTRELUNE_ERROR_KIND(LiveFileError);
KESTRELUNE_ERROR_KIND(RecipeError);
KESTRELUNE_ERROR_KIND(DeployError);
// A bad argument of an engine (unknown style, bad key, ...).
KESTRELUNE_ERROR_KIND(InvalidArgumentError);
// JSON that cannot be read or written.
KESTRELUNE_ERROR_KIND(JsonError);
// A file or program that is not there.
KESTRELUNE_ERROR_KIND(FileNotFoundError);
// Any other operating-system failure (with the system's text).
KESTRELUNE_ERROR_KIND(OSError);
#undef KESTRELUNE_ERROR_KIND

// Failure of a tool call: an error code, a message and an optional hint.
// Its text is "[code] message", plus " — hint" when the hint is not empty.
class WireError : public Error {
public:
    WireError(std::string code, std::string message,
              std::optional<std::string> hint = std::nullopt);
    const char* kind_name() const noexcept override { return "WireError"; }

    // Builds the error described by an error object from the wire:
    // code (default "INTERNAL"), message (default "unknown error"), hint.
    // A member that is present is used whatever its value.
    static WireError from_error(const json& err);

    const std::string& code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const std::optional<std::string>& hint() const noexcept { return hint_; }

private:
    std::string code_;
    std::string message_;
    std::optional<std::string> hint_;
};

// Error codes shared across the program.
namespace codes {
inline constexpr const char* NOT_CONNECTED = "NOT_CONNECTED";
inline constexpr const char* TIMEOUT = "TIMEOUT";
inline constexpr const char* LIVE_ERROR = "LIVE_ERROR";
inline constexpr const char* INTERNAL = "INTERNAL";
inline constexpr const char* UNKNOWN_COMMAND = "UNKNOWN_COMMAND";
inline constexpr const char* INVALID_PARAMS = "INVALID_PARAMS";
inline constexpr const char* UNSUPPORTED = "UNSUPPORTED";
inline constexpr const char* NO_CLIP = "NO_CLIP";
}  // namespace codes

// Stable kind name of any failure: our kinds by their names, standard ones
// mapped to readable names (std::filesystem errors -> "OSError", ...).
std::string kind_name_of(const std::exception& e);
// "<kind name>: <text>"
std::string describe(const std::exception& e);

}  // namespace kestrelune
