/*
 * Turns the process arguments and the VL_ environment variables into ArgMatches, then into
 * ServerArgs. The option tables drive registration: parse builds a fresh CLI11 app from them on
 * each call, runs it, and copies the raw strings out under the long option names. from_matches
 * looks the same names up again and converts them, so tables and lookups must agree on spelling.
 * Help, version and errors travel back as a CommandLineExit; parse_or_exit is the one place that
 * prints them and ends the process.
 */
#include "vellora_server/setup/server_args.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace vellora::server {

namespace {

// `name` is the key under which the value lands in ArgMatches, so it must match the string that
// from_matches asks for. `boolean` limits the accepted values to the exact words true and false.
struct ValuedOption {
    const char* flags;  // CLI11 form: long name, and the short one where there is one
    const char* name;
    const char* env;
    bool boolean;
    const char* help;
};

// Declaration order of the command line.
constexpr ValuedOption kValued[] = {
    {"--path", "path", "VL_LIBRARY_PATH", false, "Library folder to open; made when it does not exist"},
    {"-p,--port", "port", "VL_SERVER_PORT", false,
     "First port to try for the local server (default 22510, then upward); 0 or a non-number: any free port"},
    {"--log-path", "log-path", "VL_LOG_PATH", false, "Folder of the log files"},
    {"--log-level", "log-level", "VL_LOG_LEVEL", false,
     "Level of the log when none is configured: trace, debug, info, warn or error"},
    {"--http-proxy", "http-proxy", "VL_HTTP_PROXY", false,
     "Proxy address for outgoing requests, used while the proxy preference is on"},
    {"--local-mode", "local-mode", "VL_LOCAL_MODE", true,
     "true: the library stays off the cloud (no login, no sync, no cloud requests)"},
    {"--dev-mode", "dev-mode", "VL_DEV_MODE", true,
     "true: development mode (plugins beside the program, the whole log on the console)"},
};
// Flags have no environment variable; they count as present when given on the command line.
struct FlagOption {
    const char* name;
    const char* help;
};
constexpr FlagOption kFlags[] = {
    {"agent-mode", "Start in the background, without opening the main window"},
    {"updated", "Given by the updater after an update; changes nothing here"},
};
// Kept out of kValued so that it can be registered after the flags.
constexpr ValuedOption kTracing = {"--tracing", "tracing", "VL_TRACING", false, "File to write a profiling trace to"};

// The option is bound to no variable; parse reads its results through the returned pointer, which
// the app owns. Throw makes a repeated option an error instead of letting one value win.
CLI::Option* add_valued(CLI::App& app, const ValuedOption& o) {
    CLI::Option* opt = app.add_option(o.flags, o.help);
    opt->type_size(1)->expected(1)->envname(o.env)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    if (o.boolean) opt->check(CLI::IsMember({"true", "false"}));
    return opt;
}

// An absent value stays nullopt, so later layers can tell "not given" from false. Any text but
// "true" becomes false, which relies on the membership check made during parsing.
std::optional<bool> as_bool(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    return *v == "true";
}

}  // namespace

std::optional<std::string> ArgMatches::value_of(std::string_view name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// A name misspelt here would raise no error: value_of would return nullopt and the option would
// seem not given. The port stays text, so "abc" passes through unchanged.
ServerArgs ServerArgs::from_matches(const ArgMatches& m) {
    ServerArgs a;
    a.path = m.value_of("path");
    a.port = m.value_of("port");
    if (auto p = m.value_of("log-path")) a.log_path = std::filesystem::path(*p);
    a.log_level = m.value_of("log-level");
    a.http_proxy = m.value_of("http-proxy");
    a.local_mode = as_bool(m.value_of("local-mode"));
    a.dev_mode = as_bool(m.value_of("dev-mode"));
    a.agent_mode = m.is_present("agent-mode");
    a.updated = m.is_present("updated");
    a.tracing = m.value_of("tracing");
    return a;
}

CommandLine command_line() { return CommandLine(); }

Result<ArgMatches, CommandLineExit> CommandLine::parse(const std::vector<std::string>& args) const {
    // The usage names the program as it was started.
    std::string program = args.empty() ? std::string() : std::filesystem::path(args.front()).filename().string();
    // The file name is empty for an empty argument list, an empty first argument or a path ending
    // in a slash.
    if (program.empty()) program = "vellora-tray";
    CLI::App app{"Vellora server", program};
    app.set_version_flag("-V,--version", program + " 0.5.2");
    std::vector<std::pair<const char*, CLI::Option*>> valued;
    for (const auto& o : kValued) valued.emplace_back(o.name, add_valued(app, o));
    std::vector<std::pair<const char*, CLI::Option*>> flags;
    for (const auto& f : kFlags)
        flags.emplace_back(f.name, app.add_flag(std::string("--") + f.name, f.help)->disable_flag_override());
    valued.emplace_back(kTracing.name, add_valued(app, kTracing));

    // These pointers borrow from `args` and `program`, which both outlive the parse call. CLI11
    // skips the first entry as the program name, so an empty list still needs one.
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    if (argv.empty()) argv.push_back(program.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        int code = app.exit(e, out, err);
        // CLI11 has a different nonzero code for each kind of error; all of them become
        // kCommandLineErrorCode, while help and version keep 0.
        CommandLineExit exit{code == 0 ? 0 : kCommandLineErrorCode, out.str(), err.str()};
        return vellora::err(std::move(exit));
    }

    ArgMatches m;
    // The count includes a value taken from the environment, so both sources look alike from here
    // on.
    for (auto& [name, opt] : valued)
        if (opt->count() > 0 && !opt->results().empty()) m.values.emplace(name, opt->results().front());
    for (auto& [name, opt] : flags)
        if (opt->count() > 0) m.flags.emplace(name);
    return m;
}

ArgMatches CommandLine::parse_or_exit(int argc, const char* const* argv) const {
    std::vector<std::string> args(argv, argv + argc);
    auto r = parse(args);
    if (r.ok()) return std::move(r).value();
    std::cout << r.error().out << std::flush;
    std::cerr << r.error().err << std::flush;
    std::exit(r.error().code);
}

}  // namespace vellora::server
