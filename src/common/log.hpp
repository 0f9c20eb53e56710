#pragma once
// Logging to standard error, one line per entry:
//   "YYYY-MM-DD HH:MM:SS,mmm <logger> <LEVEL> <message>"  (local time)
// An entry logged with a failure is followed by its trace lines.
#include <exception>
#include <string>
#include <string_view>

namespace kestrelune {

enum class LogLevel : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// Level names in upper case: DEBUG, INFO, WARNING (or WARN), ERROR,
// CRITICAL (or FATAL), NOTSET. Anything else throws InvalidArgumentError.
LogLevel parse_log_level(std::string_view name);

// Sets the process-wide level (default before any call: WARNING).
void configure_logging(LogLevel level);
bool log_enabled(LogLevel level);

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    void log(LogLevel level, std::string_view message) const;
    void debug(std::string_view m) const { log(LogLevel::DEBUG, m); }
    void info(std::string_view m) const { log(LogLevel::INFO, m); }
    void warning(std::string_view m) const { log(LogLevel::WARNING, m); }
    void error(std::string_view m) const { log(LogLevel::ERROR, m); }
    // Error entry followed by the failure's trace lines.
    void exception(std::string_view message, const std::exception& e) const;
    void exception(std::string_view message, std::exception_ptr e) const;
    // The same at another level (a failure that is only worth a debug entry).
    void exception_at(LogLevel level, std::string_view message, const std::exception& e) const;

private:
    std::string name_;
};

}  // namespace kestrelune
