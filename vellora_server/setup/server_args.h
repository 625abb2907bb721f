// The server's command line: ten options, each valued one falling back to its
// VL_ environment variable, parsed into ServerArgs with nothing defaulted yet.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vellora::server {

// What the parser matched: the raw value of each valued option given on the
// command line or through its environment variable, and the flags present.
struct ArgMatches {
    std::map<std::string, std::string, std::less<>> values;  // keyed by long option name
    std::set<std::string, std::less<>> flags;

    std::optional<std::string> value_of(std::string_view name) const;
    bool is_present(std::string_view name) const { return flags.count(name) != 0; }
};

struct ServerArgs {
    std::optional<std::string> path;
    std::optional<std::string> port;
    std::optional<std::filesystem::path> log_path;
    std::optional<std::string> log_level;
    std::optional<std::string> http_proxy;
    std::optional<bool> local_mode;
    std::optional<bool> dev_mode;
    bool agent_mode = false;
    bool updated = false;
    std::optional<std::string> tracing;

    static ServerArgs from_matches(const ArgMatches& matches);
    bool operator==(const ServerArgs&) const = default;
};

// Why parsing did not produce matches: a help or version request (code 0, the
// text in `out`) or a command-line error (code 2, the parser's message in `err`).
struct CommandLineExit {
    int code = 0;
    std::string out;
    std::string err;
};

inline constexpr int kCommandLineErrorCode = 2;

class CommandLine {
public:
    // `args` includes the program name first, as argv does. Reads the
    // environment for the fallbacks.
    Result<ArgMatches, CommandLineExit> parse(const std::vector<std::string>& args) const;
    // Prints the help, version or error text and ends the process when parsing stops.
    ArgMatches parse_or_exit(int argc, const char* const* argv) const;
};

CommandLine command_line();

}  // namespace vellora::server
