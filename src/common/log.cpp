/*
 * Writes log entries to standard error, filtered by one level that all loggers share. Each entry
 * is built completely as one string and then written under a single lock, so entries and their
 * trace lines from different threads of the process do not mix. The level is atomic and is read
 * without that lock.
 */
#include "common/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/errors.hpp"

namespace kestrelune {
namespace {

// The process-wide log level, set once by the serve start-up.
std::atomic<int>& level_setting() {
    static std::atomic<int> level{static_cast<int>(LogLevel::WARNING)};
    return level;
}

// A function-local static is made on first use, so logging also works from the constructors of
// other static objects.
std::mutex& write_lock() {
    static std::mutex m;
    return m;
}

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARNING: return "WARNING";
        case LogLevel::ERROR: return "ERROR";
        case LogLevel::CRITICAL: return "CRITICAL";
        default: return "NOTSET";
    }
}

// Seconds and milliseconds come from one reading of the clock. localtime_r fills our own tm, where
// localtime would share one between threads.
std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

// Text must bring its own final newline.
void write_lines(const std::string& text) {
    std::lock_guard lock(write_lock());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Only our own Error type carries frames; for other exceptions the heading is followed directly by
// the description.
std::string trace_lines(const std::exception& e) {
    std::string out = "Traceback (innermost first):\n";
    if (auto* ours = dynamic_cast<const Error*>(&e)) {
        for (const auto& frame : ours->trace()) out += "  " + frame + "\n";
    }
    out += describe(e) + "\n";
    return out;
}

}  // namespace

LogLevel parse_log_level(std::string_view name) {
    if (name == "DEBUG") return LogLevel::DEBUG;
    if (name == "INFO") return LogLevel::INFO;
    if (name == "WARNING" || name == "WARN") return LogLevel::WARNING;
    if (name == "ERROR") return LogLevel::ERROR;
    if (name == "CRITICAL" || name == "FATAL") return LogLevel::CRITICAL;
    if (name == "NOTSET") return LogLevel::NOTSET;
    throw InvalidArgumentError("Unknown level: '" + std::string(name) + "'");
}

void configure_logging(LogLevel level) { level_setting().store(static_cast<int>(level)); }

// With the level at WARNING (30), INFO (20) is dropped and ERROR (40) passes. NOTSET (0) as the
// level lets everything through.
bool log_enabled(LogLevel level) { return static_cast<int>(level) >= level_setting().load(); }

void Logger::log(LogLevel level, std::string_view message) const {
    if (!log_enabled(level)) return;
    write_lines(timestamp() + " " + name_ + " " + level_name(level) + " " + std::string(message) + "\n");
}

void Logger::exception(std::string_view message, const std::exception& e) const {
    exception_at(LogLevel::ERROR, message, e);
}

void Logger::exception_at(LogLevel level, std::string_view message, const std::exception& e) const {
    if (!log_enabled(level)) return;
    write_lines(timestamp() + " " + name_ + " " + level_name(level) + " " + std::string(message) + "\n" +
                trace_lines(e));
}

// An exception_ptr can only be inspected by rethrowing it. A null pointer logs the message alone,
// and something not derived from std::exception is noted as an unknown failure.
void Logger::exception(std::string_view message, std::exception_ptr e) const {
    try {
        if (e) std::rethrow_exception(e);
        error(message);
    } catch (const std::exception& ex) {
        exception(message, ex);
    } catch (...) {
        error(std::string(message) + "\nunknown failure");
    }
}

}  // namespace kestrelune
