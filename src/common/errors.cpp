/*
 * Builds the program's own errors and turns any exception into the kind name and text that users
 * read. Each Error records its call stack while it is constructed, as a list of demangled symbols.
 * A WireError also composes its full text from code, message and hint, and can be rebuilt from a
 * JSON error object. For exceptions of other types the kind name is found by testing their dynamic
 * type.
 */
#include "common/errors.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "common/text.hpp"

namespace kestrelune {
namespace {

constexpr int kMaxFrames = 48;

std::string demangle_frame(const char* symbol) {
    // glibc gives "binary(mangled+0xoff) [0xaddr]".
    std::string s(symbol);
    // A frame without a function name, such as "prog(+0x1a2) [0x55d0]", is returned unchanged, as
    // is a name that cannot be demangled.
    auto open = s.find('(');
    auto plus = s.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
    std::string mangled = s.substr(open + 1, plus - open - 1);
    int status = 0;
    // The demangler allocates its result with malloc, hence free as the deleter.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
    if (status != 0 || !name) return s;
    return name.get();
}

std::vector<std::string> capture_trace() {
    void* frames[kMaxFrames];
    int n = ::backtrace(frames, kMaxFrames);
    std::vector<std::string> out;
    // glibc returns one block holding both the pointers and the strings, so a single free releases
    // everything.
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
    if (!symbols) return out;
    // Skip the frames of the error constructors themselves.
    for (int i = 2; i < n; ++i) out.push_back(demangle_frame(symbols.get()[i]));
    return out;
}

std::string wire_text(const std::string& code, const std::string& message, const std::optional<std::string>& hint) {
    std::string s = "[" + code + "] " + message;
    if (hint && !hint->empty()) s += " \u2014 " + *hint;
    return s;
}

// The text of a member of an error object that is not a string.
std::string member_text(const json& v) { return v.is_string() ? v.get<std::string>() : text_form(v); }

}  // namespace

Error::Error(const std::string& what) : std::runtime_error(what), trace_(capture_trace()) {}

// The base class is initialised first, so wire_text reads the three arguments before they are
// moved into the members.
WireError::WireError(std::string code, std::string message, std::optional<std::string> hint)
    : Error(wire_text(code, message, hint)), code_(std::move(code)), message_(std::move(message)), hint_(std::move(hint)) {}

WireError WireError::from_error(const json& err) {
    std::string code = "INTERNAL";
    std::string message = "unknown error";
    std::optional<std::string> hint;
    // Anything but an object keeps both defaults. A null hint counts as absent, whereas a null
    // code or message is turned into text.
    if (err.is_object()) {
        if (err.contains("code")) code = member_text(err["code"]);
        if (err.contains("message")) message = member_text(err["message"]);
        if (err.contains("hint") && !err["hint"].is_null()) hint = member_text(err["hint"]);
    }
    return WireError(std::move(code), std::move(message), std::move(hint));
}

std::string kind_name_of(const std::exception& e) {
    // Our own kinds come first, as they name themselves. The rest are tested in order, and a type
    // not listed ends as "RuntimeError".
    if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind_name();
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
    if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "JsonError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "InvalidArgumentError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "OutOfRangeError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "RuntimeError";
}

std::string describe(const std::exception& e) { return kind_name_of(e) + ": " + e.what(); }

}  // namespace kestrelune
