// The command line: a small table-driven argument parser and the five
// subcommand handlers.
#include "appcli.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "deploy.hpp"
#include "main.hpp"

namespace kestrelune {

namespace {

// Usage mistakes have a status of their own, so a calling script can tell a wrong command line (2)
// from a command that failed (1).
constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR = 1;
constexpr int EXIT_USAGE = 2;

constexpr const char* PROG = "kestrelune-server";
constexpr const char* DESCRIPTION = "kestrelune — MCP-Server-Binary und Setup-Werkzeuge.";
constexpr int PORT_MIN = 1;
constexpr int PORT_MAX = 65535;

// ---------------------------------------------------------------------------
// Parsed arguments and the parser's table

struct Args;
using Handler = int (*)(const Args&);

// The initial values are the defaults of the command line: the parser overwrites a field only when
// its option is given. All subcommands share this struct, and each handler reads just the fields
// it needs.
struct Args {
    std::string command;
    Handler func = nullptr;
    std::string payload;
    int port = deploy::DEFAULT_PORT;
    std::string target;
    bool remove = false;
    std::string host = "127.0.0.1";
    double timeout = 5.0;
    // The first word of our command line, when there is one.
    std::optional<std::filesystem::path> started_as;
};

// The kind decides whether a dashed option takes a value and which alternative of Value convert()
// returns: bool, string, int or double in this order. The option's store function must std::get
// that same alternative, or it throws std::bad_variant_access.
enum class Kind { Flag, Text, Port, Seconds };
using Value = std::variant<bool, std::string, int, double>;

// One row of the parser's table, used for parsing as well as for the usage and help texts. For
// positionals the parser checks choices and ignores kind; for dashed options it converts by kind
// and does not look at choices.
struct Option {
    std::string name;  // "--port", or the name of a positional argument
    bool positional = false;
    Kind kind = Kind::Text;
    bool required = false;
    std::string help;                  // empty: none
    std::vector<std::string> choices;  // empty: any value
    // A plain function pointer, so the lambdas in the table cannot capture anything; they reach
    // their field through the Args they are given.
    void (*store)(Args&, const Value&) = nullptr;
};

struct Command {
    std::string name;
    std::string help;
    Handler func = nullptr;
    std::vector<Option> options;
};

// The parser reports the outcomes that end the run before any handler.
struct UsageError {
    std::string usage;
    std::string prefix;  // "kestrelune-server" or "kestrelune-server connect"
    std::string message;
};
// Thrown like an error to leave the parser from any depth, but appcli_main prints it to standard
// output and ends with status 0.
struct HelpRequest {
    std::string text;
};

// Declared ahead because build_parser() takes the handlers' addresses before their definitions.
int cmd_serve(const Args&);
int cmd_install_remote_script(const Args&);
int cmd_connect(const Args&);
int cmd_status(const Args&);
int cmd_version(const Args&);

using ConnectFn = bool (*)(const json&, bool);
// Sorted by name: its keys are the allowed targets.
const std::map<std::string, ConnectFn>& connect_targets() {
    static const std::map<std::string, ConnectFn> targets{
        {"claude-code", &deploy::connect_claude_code},
        {"claude-desktop", &deploy::connect_claude_desktop},
    };
    return targets;
}

// Feeds the choices of "connect" from the map that cmd_connect searches, so a new target needs
// only a new map entry to be both accepted and shown in the help.
std::vector<std::string> target_names() {
    std::vector<std::string> names;
    for (const auto& [name, fn] : connect_targets()) names.push_back(name);
    return names;
}

// Shared by the subcommands that take a port; only the help text differs. The default is not set
// here but in Args.
Option port_option(std::string help) {
    return {"--port", false, Kind::Port, false, std::move(help), {},
            [](Args& a, const Value& v) { a.port = std::get<int>(v); }};
}

// The order of the rows is the order in the help, and positionals are filled in the order they
// have here. A new subcommand needs a row and a handler; an option also needs a field in Args for
// its store function.
std::vector<Command> build_parser() {
    const std::string port_text = std::to_string(deploy::DEFAULT_PORT);
    return {
        {"serve", "MCP-Server starten (stdio)", &cmd_serve, {}},
        {"install-remote-script",
         "kompiliertes Remote Script in Abletons User Library installieren",
         &cmd_install_remote_script,
         {{"--payload", false, Kind::Text, true,
           "Pfad zum kompilierten Remote-Script-Ordner 'kestrelune' (in der App: "
           "Contents/Resources/payload/kestrelune)",
           {},
           [](Args& a, const Value& v) { a.payload = std::get<std::string>(v); }},
          port_option("TCP-Port für das Remote Script (Default: " + port_text + ")")}},
        {"connect",
         "diese Binary bei einem KI-Assistenten als MCP-Server registrieren",
         &cmd_connect,
         {{"target", true, Kind::Text, true, "", target_names(),
           [](Args& a, const Value& v) { a.target = std::get<std::string>(v); }},
          port_option("Port, mit dem das Remote Script erreichbar ist (Default: " + port_text + ")"),
          {"--remove", false, Kind::Flag, false, "Registrierung entfernen statt anlegen", {},
           [](Args& a, const Value& v) { a.remove = std::get<bool>(v); }}}},
        {"status",
         "Verbindung zu Ableton Live prüfen (TCP-Ping, JSON-Ausgabe)",
         &cmd_status,
         {{"--host", false, Kind::Text, false, "", {},
           [](Args& a, const Value& v) { a.host = std::get<std::string>(v); }},
          port_option(""),
          {"--timeout", false, Kind::Seconds, false, "Timeout in Sekunden (Default: 5.0)", {},
           [](Args& a, const Value& v) { a.timeout = std::get<double>(v); }}}},
        {"version", "Version ausgeben", &cmd_version, {}},
    };
}

// ---------------------------------------------------------------------------
// Usage and help texts

std::string braced(const std::vector<std::string>& names) {
    std::string out = "{";
    // The separator goes before each name but the first, so the two connect targets give
    // {claude-code,claude-desktop}.
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
    return out + "}";
}

std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out;
}

std::vector<std::string> command_names(const std::vector<Command>& commands) {
    std::vector<std::string> names;
    for (const auto& c : commands) names.push_back(c.name);
    return names;
}

// The placeholder for a value: "--port" becomes PORT, while a positional shows its choices or its
// own name. Dropping two characters relies on the names of dashed options starting with "--".
std::string metavar(const Option& o) {
    if (o.positional) return o.choices.empty() ? o.name : braced(o.choices);
    std::string m;
    // std::toupper is undefined for negative values other than EOF, hence the step through
    // unsigned char.
    for (char c : o.name.substr(2)) m += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return m;
}

std::string invocation(const Option& o) {
    if (o.positional) return metavar(o);
    return o.kind == Kind::Flag ? o.name : o.name + " " + metavar(o);
}

std::string top_usage(const std::vector<Command>& commands) {
    return std::string("Aufruf: ") + PROG + " [-h] " + braced(command_names(commands)) + " ...";
}

// Dashed options come first and positionals last, whatever their order in the table; what is not
// required stands in brackets. For connect the line ends in "[-h] [--port PORT] [--remove]
// {claude-code,claude-desktop}".
std::string command_usage(const Command& c) {
    std::string out = std::string("Aufruf: ") + PROG + " " + c.name + " [-h]";
    for (const auto& o : c.options)
        if (!o.positional) out += " " + (o.required ? invocation(o) : "[" + invocation(o) + "]");
    for (const auto& o : c.options)
        if (o.positional) out += " " + invocation(o);
    return out;
}

// One help row: the name in a column of its own, the text beside it (or on
// the next line when the name is too long).
std::string help_row(const std::string& name, const std::string& text) {
    // At least two blanks separate name and text. "install-remote-script" has 21 characters, 23
    // with the indent, so it just fits beside its text; one character more would move the text to
    // the next line.
    constexpr std::size_t column = 25;
    std::string row = "  " + name;
    if (text.empty()) return row + "\n";
    if (row.size() + 2 > column) return row + "\n" + std::string(column, ' ') + text + "\n";
    return row + std::string(column - row.size(), ' ') + text + "\n";
}

const char* const HELP_ROW_TEXT = "diese Hilfe anzeigen und beenden";

std::string top_help(const std::vector<Command>& commands) {
    std::string out = top_usage(commands) + "\n\n" + DESCRIPTION + "\n\nUnterbefehle:\n";
    for (const auto& c : commands) out += help_row(c.name, c.help);
    out += "\nOptionen:\n" + help_row("-h, --help", HELP_ROW_TEXT);
    return out;
}

std::string command_help(const Command& c) {
    std::string out = command_usage(c) + "\n\n" + c.help + "\n";
    std::string positionals;
    for (const auto& o : c.options)
        if (o.positional) positionals += help_row(invocation(o), o.help);
    // The rows are collected first so that a command without positionals gets no empty heading.
    if (!positionals.empty()) out += "\nArgumente:\n" + positionals;
    out += "\nOptionen:\n" + help_row("-h, --help", HELP_ROW_TEXT);
    for (const auto& o : c.options)
        if (!o.positional) out += help_row(invocation(o), o.help);
    return out;
}

// ---------------------------------------------------------------------------
// Parsing

bool looks_like_negative_number(const std::string& token) {
    // The text after the minus must be a number to its very end: "-5" and "-0.5" qualify, "-5x"
    // and a lone "-" do not.
    if (token.size() < 2 || token[0] != '-') return false;
    double ignored;
    auto [end, ec] = float_from_chars(token.data() + 1, token.data() + token.size(), ignored);
    return ec == std::errc() && end == token.data() + token.size();
}

// Negative numbers count as values, so "--timeout -5" reaches to_seconds() and is refused for its
// range rather than for a missing value. A lone "-" is no option either, but "--" is one here, so
// both parsing loops test for it themselves.
bool looks_like_option(const std::string& token) {
    return token.size() > 1 && token[0] == '-' && !looks_like_negative_number(token);
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    // A character that is not blank was found above, so the search from the end succeeds as well.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Reads a whole number with optional blanks around it. std::from_chars takes no leading plus, so
// that is removed first: " +9000 " gives 9000. Text left over, as in "80x", or a number too large
// for long long gives nullopt.
std::optional<long long> parse_integer(const std::string& raw) {
    std::string t = trimmed(raw);
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    long long value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return value;
}

// Works like parse_integer() but for decimals. It judges only the form; to_seconds() refuses
// negative and non-finite values.
std::optional<double> parse_seconds(const std::string& raw) {
    std::string t = trimmed(raw);
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    double value = 0;
    auto [end, ec] = float_from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return value;
}

// Works in two stages: parse() finds the subcommand, then parse_command() reads the words after it
// against that command's table. Help and usage errors leave as exceptions, so an Args that is
// returned is complete and has its handler set.
class Parser {
public:
    explicit Parser(std::vector<Command> commands) : commands_(std::move(commands)) {}

    Args parse(const std::vector<std::string>& tokens) {
        std::size_t i = 0;
        // Before the subcommand only help and "--" are accepted; another option ends in an error,
        // so options of a subcommand must follow its name.
        for (; i < tokens.size() && looks_like_option(tokens[i]); ++i) {
            if (tokens[i] == "-h" || tokens[i] == "--help") throw HelpRequest{top_help(commands_)};
            if (tokens[i] == "--") {
                // The break skips the loop's own increment, so the index is moved past "--" here.
                ++i;
                break;
            }
            top_error("unbekanntes Argument: '" + tokens[i] + "'");
        }
        // Reached with an empty command line and also when "--" is its only word.
        if (i == tokens.size())
            top_error("ein Unterbefehl ist erforderlich (" + listed(command_names(commands_)) + ")");
        const Command* command = find_command(tokens[i]);
        if (!command)
            top_error("ungültiger Unterbefehl: '" + tokens[i] + "' (möglich: " +
                      listed(command_names(commands_)) + ")");
        Args args;
        args.command = command->name;
        // The handler is copied out of the table, so Args stays usable after the parser and its
        // commands are gone.
        args.func = command->func;
        parse_command(*command, std::vector<std::string>(tokens.begin() + i + 1, tokens.end()), args);
        return args;
    }

private:
    std::vector<Command> commands_;

    // As this does not return, callers can use what they tested, such as the command pointer,
    // without a branch of their own.
    [[noreturn]] void top_error(const std::string& message) const {
        throw UsageError{top_usage(commands_), PROG, message};
    }

    [[noreturn]] static void command_error(const Command& c, const std::string& message) {
        throw UsageError{command_usage(c), std::string(PROG) + " " + c.name, message};
    }

    // The pointer leads into commands_ and is valid only as long as the parser lives.
    const Command* find_command(const std::string& name) const {
        for (const auto& c : commands_)
            if (c.name == name) return &c;
        return nullptr;
    }

    // Names must match exactly: an abbreviation such as "--por" is unknown. Positionals are left
    // out because they are filled by place and not by name.
    static const Option* find_option(const Command& c, const std::string& name) {
        for (const auto& o : c.options)
            if (!o.positional && o.name == name) return &o;
        return nullptr;
    }

    // Turns the raw text into the alternative that the option's store function expects. A flag has
    // no text; its presence alone means true.
    static Value convert(const Command& c, const Option& o, const std::string& raw) {
        switch (o.kind) {
            case Kind::Flag: return true;
            case Kind::Text: return raw;
            case Kind::Port: return to_port(c, o, raw);
            case Kind::Seconds: return to_seconds(c, o, raw);
        }
        // The switch covers all kinds; this return keeps the function from ending without a value
        // should one be added without a case.
        return raw;
    }

    // A port outside 1-65535 can never work, so it is refused here instead
    // of being written into a configuration.
    static int to_port(const Command& c, const Option& o, const std::string& raw) {
        std::optional<long long> value = parse_integer(raw);
        if (!value) command_error(c, "ungültiger Wert für " + o.name + ": '" + raw + "' (ganze Zahl erwartet)");
        // The check runs on the long long, before narrowing: 70000 is read correctly and refused
        // by range, and the cast to int below cannot lose anything.
        if (*value < PORT_MIN || *value > PORT_MAX)
            command_error(c, "ungültiger Port für " + o.name + ": " + trimmed(raw) + " (erlaubt: " +
                                 std::to_string(PORT_MIN) + " bis " + std::to_string(PORT_MAX) + ")");
        return static_cast<int>(*value);
    }

    static double to_seconds(const Command& c, const Option& o, const std::string& raw) {
        std::optional<double> value = parse_seconds(raw);
        // NaN is not below zero by comparison, so the finite test has to exclude it, along with
        // infinity.
        if (!value || !std::isfinite(*value) || *value < 0)
            command_error(c, "ungültiger Wert für " + o.name + ": '" + raw +
                                 "' (Anzahl Sekunden ≥ 0 erwartet)");
        return *value;
    }

    static void check_choice(const Command& c, const Option& o, const std::string& value) {
        if (o.choices.empty()) return;
        for (const auto& choice : o.choices)
            if (choice == value) return;
        std::string allowed;
        for (const auto& choice : o.choices) allowed += (allowed.empty() ? "'" : ", '") + choice + "'";
        command_error(c, "ungültige Auswahl für " + o.name + ": '" + value + "' (möglich: " + allowed + ")");
    }

    // Walks the words once, storing options and positionals in any mix, and checks for missing
    // ones at the end. Since help is thrown during the walk, "connect --help" works without a
    // target.
    static void parse_command(const Command& c, const std::vector<std::string>& tokens, Args& args) {
        // Names seen so far, used for the check of required ones. A repeated option is no error:
        // store overwrites the field, so the last value wins.
        std::vector<std::string> given;
        std::vector<const Option*> positionals;
        for (const auto& o : c.options)
            if (o.positional) positionals.push_back(&o);
        std::size_t next_positional = 0;
        bool options_done = false;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const std::string& token = tokens[i];
            if (!options_done && token == "--") {
                // From here on words starting with a dash are positionals too.
                options_done = true;
                continue;
            }
            if (!options_done && looks_like_option(token)) {
                if (token == "-h" || token == "--help") throw HelpRequest{command_help(c)};
                std::size_t eq = token.find('=');
                // "--port=9000" is split into "--port" and "9000"; without "=" the position is
                // npos and the whole word is the name. Only the first "=" splits, so a path may
                // contain more of them.
                std::string name = token.substr(0, eq);
                const Option* o = find_option(c, name);
                if (!o) command_error(c, "unbekanntes Argument: '" + token + "'");
                std::string raw;
                if (o->kind == Kind::Flag) {
                    if (eq != std::string::npos) command_error(c, o->name + " erwartet keinen Wert");
                } else if (eq != std::string::npos) {
                    // An empty value, as in "--payload=", is passed on as an empty string and
                    // counts as given.
                    raw = token.substr(eq + 1);
                } else if (i + 1 < tokens.size() && !looks_like_option(tokens[i + 1])) {
                    // Moving the index consumes the value; otherwise the next round would take it
                    // for a positional.
                    raw = tokens[++i];
                } else {
                    command_error(c, o->name + " erwartet einen Wert");
                }
                o->store(args, convert(c, *o, raw));
                given.push_back(o->name);
                continue;
            }
            // Negative numbers and a lone "-" arrive here as well, since they do not count as
            // options.
            if (next_positional == positionals.size()) command_error(c, "unerwartetes Argument: '" + token + "'");
            const Option* o = positionals[next_positional++];
            check_choice(c, *o, token);
            // The word is stored as a string without convert(), so a positional's store function
            // must expect a std::string.
            o->store(args, token);
            given.push_back(o->name);
        }
        // All missing names are gathered so that one message can list them together, in table
        // order.
        std::vector<std::string> missing;
        for (const auto& o : c.options) {
            if (!o.required) continue;
            bool present = false;
            for (const auto& g : given) present = present || g == o.name;
            if (!present) missing.push_back(o.name);
        }
        if (!missing.empty()) command_error(c, "erforderlich: " + listed(missing));
    }
};

// ---------------------------------------------------------------------------
// Handlers

void out_line(const std::string& text) { std::cout << text << "\n" << std::flush; }
// Messages for people go to standard error, which keeps the JSON of status and version alone on
// standard output.
void err_line(const std::string& text) { std::cerr << text << "\n" << std::flush; }

// The failures cmd_connect reports as a problem with the configuration file; it passes others on
// to run_handler().
bool is_os_error(const std::exception& e) {
    return dynamic_cast<const OSError*>(&e) || dynamic_cast<const FileNotFoundError*>(&e) ||
           dynamic_cast<const std::system_error*>(&e);
}

// The server core is set up here alone; a start-up failure is unexpected.
int cmd_serve(const Args&) {
    serve_main();
    return EXIT_OK;
}

// Only DeployError is answered here; other exceptions go on to run_handler(). An empty list
// without an exception counts as a failure too, so success means that at least one folder was
// reported.
int cmd_install_remote_script(const Args& args) {
    std::vector<std::filesystem::path> installed;
    try {
        installed = deploy::install_remote_script(args.payload, args.port);
    } catch (const DeployError& e) {
        err_line(std::string("Fehler: ") + e.what());
        return EXIT_ERROR;
    }
    if (installed.empty()) {
        err_line("Fehler: Remote Script wurde nicht installiert.");
        return EXIT_ERROR;
    }
    for (const auto& folder : installed) out_line("Installiert: " + folder.string());
    out_line("");
    out_line("Nächster Schritt in Ableton Live:");
    out_line("  Einstellungen -> Link, Tempo & MIDI -> Control Surface: 'kestrelune'");
    out_line("  (Input und Output: None), danach Ableton neu starten.");
    return EXIT_OK;
}

int cmd_connect(const Args& args) {
    auto target = connect_targets().find(args.target);
    // The parser has already checked the target against the same map; this guards the dereference
    // below if Args is ever filled another way.
    if (target == connect_targets().end()) {
        err_line("Fehler: unbekanntes Ziel '" + args.target + "'.");
        return EXIT_USAGE;
    }
    const json spec = deploy::server_spec(args.port, args.started_as);
    bool done = false;
    try {
        done = target->second(spec, args.remove);
    } catch (const std::exception& e) {
        // A bare throw passes on the original object with its full type, which run_handler() needs
        // to name the kind of error.
        if (!is_os_error(e)) throw;
        err_line(std::string("Fehler: Registrierung fehlgeschlagen: ") + e.what());
        err_line("Nächster Schritt: Schreibrechte der Konfigurationsdatei prüfen und erneut versuchen.");
        return EXIT_ERROR;
    }
    // A target can also fail by returning false without an exception; the message then refers to
    // what was printed before.
    if (!done) {
        err_line(std::string("Fehler: ") + (args.remove ? "Entfernen" : "Registrieren") + " bei '" +
                 args.target + "' ist fehlgeschlagen oder wurde übersprungen (siehe Meldungen oben).");
        err_line("Nächster Schritt: den Client (Claude Desktop/Code) installiert lassen und den Befehl "
                 "erneut ausführen.");
        return EXIT_ERROR;
    }
    return EXIT_OK;
}

// The report is printed whether or not Live answered; the exit status repeats the result for
// scripts.
int cmd_status(const Args& args) {
    const json report = check_connection(args.host, args.port, args.timeout);
    std::cout << dump_indented(report) << "\n" << std::flush;
    const auto connected = report.find("connected");
    // A missing "connected" key, or a value other than true, counts as not connected. The end test
    // must come first, before the iterator is dereferenced.
    return connected != report.end() && *connected == true ? EXIT_OK : EXIT_ERROR;
}

int cmd_version(const Args&) {
    json info = json::object();
    info["kestrelune_server"] = SERVER_VERSION;  // the package version
    info["compiled"] = true;
    std::cout << dump_indented(info) << "\n" << std::flush;
    return EXIT_OK;
}

// An interrupt from the terminal ends the run with status 1 and no message;
// everything written before has been flushed line by line.
extern "C" void on_interrupt(int) { ::_exit(EXIT_ERROR); }

// The empty braces zero the structure, so no flags are set and the one-argument handler is the one
// in use.
void set_action(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
}

// The signals as every subcommand needs them, before its handler runs.
void take_signals() {
    // A parent that ignores SIGCHLD would have the system reap our children
    // itself, and their exit statuses could never be read.
    set_action(SIGCHLD, SIG_DFL);
    // An interrupt that whoever started us ignores (a background job of a
    // non-interactive shell) stays ignored.
    struct sigaction before {};
    // With a null new action sigaction only reports the current one. The SA_SIGINFO flag is tested
    // before sa_handler because the two handler fields may share storage.
    if (::sigaction(SIGINT, nullptr, &before) == 0 && !(before.sa_flags & SA_SIGINFO) &&
        before.sa_handler == SIG_IGN)
        return;
    set_action(SIGINT, on_interrupt);
}

// The last catch for everything a handler lets through: it becomes a message and status 1 instead
// of terminating the program. Otherwise the handler's return value is the exit status.
int run_handler(const Args& args) {
    take_signals();
    try {
        return args.func(args);
    } catch (const std::exception& e) {
        err_line("Unerwarteter Fehler (" + kind_name_of(e) + "): " + e.what());
    } catch (...) {
        err_line("Unerwarteter Fehler (unknown): unknown failure");
    }
    err_line("Nächster Schritt: 'kestrelune-server version' prüfen und ggf. kestrelune.app neu installieren.");
    return EXIT_ERROR;
}

}  // namespace

int appcli_main(int argc, char** argv) {
    // The minimum keeps the range valid when argc is 0, as it is then empty; with argc 3 it covers
    // the two words after the program name.
    std::vector<std::string> tokens(argv + std::min(argc, 1), argv + argc);
    Args args;
    try {
        // The temporary parser is gone after this line; Args holds copies and a function pointer,
        // nothing that refers into it.
        args = Parser(build_parser()).parse(tokens);
    } catch (const HelpRequest& help) {
        std::cout << help.text << std::flush;
        return EXIT_OK;
    } catch (const UsageError& e) {
        std::cerr << e.usage << "\n" << e.prefix << ": Fehler: " << e.message << "\n" << std::flush;
        return EXIT_USAGE;
    }
    // Set only after parsing, because parse() returns a fresh Args that would overwrite it.
    // cmd_connect hands it to server_spec().
    if (argc > 0 && argv[0] != nullptr) args.started_as = std::filesystem::path(argv[0]);
    return run_handler(args);
}

}  // namespace kestrelune
