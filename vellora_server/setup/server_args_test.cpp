/*
 * Checks the command line by itself and then together with the settings file. The CommandLine
 * tests feed argument lists and environment values to parse and compare the resulting ServerArgs,
 * or the exit code and text. The LoadSettings tests write a settings file under a temporary root,
 * pass the parsed or hand-built arguments to try_load_settings and look at the merged result.
 * Environment variables are state shared by the whole process, so each case sets up its own Env
 * before parsing and drops it at the end of its scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "libs/settings/app_dirs.h"
#include "libs/settings/test_support.h"
#include "vellora_server/setup/load_settings.h"
#include "vellora_server/setup/server_args.h"

using namespace vellora::server;
using vellora::settings::testing::ScopedEnv;
using vellora::settings::testing::TempRoot;

namespace {

// Must list the variable of every valued option in the tables. One left out would let a value from
// the surrounding shell reach the parser and change the results.
constexpr const char* kEnvNames[] = {"VL_LIBRARY_PATH", "VL_SERVER_PORT", "VL_LOG_PATH", "VL_LOG_LEVEL",
                                     "VL_HTTP_PROXY",   "VL_LOCAL_MODE",  "VL_DEV_MODE", "VL_TRACING"};

// Clears every fallback variable, then sets the given ones, for the object's lifetime.
class Env {
public:
    // Walks kEnvNames, not `set`, so a key that is missing from kEnvNames is ignored without a
    // message.
    explicit Env(const std::map<std::string, std::string>& set) {
        for (const char* n : kEnvNames) {
            auto it = set.find(n);
            vars_.emplace_back(std::make_unique<ScopedEnv>(
                n, it == set.end() ? std::nullopt : std::optional<std::string>(it->second)));
        }
    }

private:
    // Held by pointer so that growth of the vector moves the pointers and leaves each ScopedEnv
    // where it was built.
    std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// Puts a program name in front, because the parser skips the first entry; without it the first
// real argument would be lost.
std::vector<std::string> argv_of(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "vellora-tray");
    return rest;
}

}  // namespace

// ServerArgs compares all its fields, so each case also proves that options not given stay nullopt
// or false.
TEST(CommandLine, ParsesOptionsAndEnvironmentFallbacks) {
    ServerArgs all;
    all.path = "/lib";
    all.port = "23000";
    all.log_path = std::filesystem::path("/logs");
    all.log_level = "debug";
    all.http_proxy = "http://proxy:8080";
    all.local_mode = true;
    all.dev_mode = false;
    all.agent_mode = true;
    all.updated = true;
    all.tracing = "/t.folded";
    ServerArgs port_only;
    port_only.port = "23000";
    ServerArgs dev_false;
    dev_false.dev_mode = false;
    ServerArgs from_env;
    from_env.path = "/env-lib";
    // Not a number on purpose: parsing keeps the port as text and does not refuse it.
    from_env.port = "abc";
    from_env.log_path = std::filesystem::path("/env-logs");
    from_env.log_level = "warn";
    from_env.http_proxy = "env-proxy";
    from_env.local_mode = false;
    from_env.dev_mode = true;
    from_env.tracing = "/env.folded";
    // Starts from the environment's values and changes what the "mixed" case gives on the command
    // line, so the other fields show that the fallback works option by option.
    ServerArgs cli_over_env = from_env;
    cli_over_env.port = "1";
    cli_over_env.log_level = "error";
    cli_over_env.agent_mode = true;
    std::map<std::string, std::string> full_env = {
        {"VL_LIBRARY_PATH", "/env-lib"}, {"VL_SERVER_PORT", "abc"},   {"VL_LOG_PATH", "/env-logs"},
        {"VL_LOG_LEVEL", "warn"},        {"VL_HTTP_PROXY", "env-proxy"}, {"VL_LOCAL_MODE", "false"},
        {"VL_DEV_MODE", "true"},         {"VL_TRACING", "/env.folded"}};

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        ServerArgs want;
    };
    const Case cases[] = {
        {"nothing given", {}, {}, ServerArgs{}},
        {"every option",
         {"--path", "/lib", "--port", "23000", "--log-path", "/logs", "--log-level", "debug", "--http-proxy",
          "http://proxy:8080", "--local-mode", "true", "--dev-mode", "false", "--agent-mode", "--updated",
          "--tracing", "/t.folded"},
         {},
         all},
        {"short port", {"-p", "23000"}, {}, port_only},
        {"long port", {"--port", "23000"}, {}, port_only},
        {"command line beats environment", {"--dev-mode", "false"}, {{"VL_DEV_MODE", "true"}}, dev_false},
        {"environment only", {}, full_env, from_env},
        {"mixed", {"-p", "1", "--log-level", "error", "--agent-mode"}, full_env, cli_over_env},
    };
    for (const auto& c : cases) {
        // Has to exist before parse, which reads the environment during the call.
        Env env(c.env);
        auto r = command_line().parse(argv_of(c.args));
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().err;
        EXPECT_EQ(ServerArgs::from_matches(*r), c.want) << c.name;
    }
}

TEST(CommandLine, RefusesWhatTheParserDoesNotAccept) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    // The words for the boolean options are case-sensitive, so TRUE fails, and the same check
    // covers values from the environment. -p and --port are two spellings of one option, so giving
    // both counts as a repeat.
    const Case cases[] = {
        {"local-mode yes", {"--local-mode", "yes"}, {}},
        {"dev-mode TRUE", {"--dev-mode", "TRUE"}, {}},
        {"local-mode 1 from the environment", {}, {{"VL_LOCAL_MODE", "1"}}},
        {"dev-mode 1 from the environment", {}, {{"VL_DEV_MODE", "1"}}},
        {"unknown option", {"--colour", "red"}, {}},
        {"missing value", {"--port"}, {}},
        {"repeated option", {"--port", "1", "--port", "2"}, {}},
        {"repeated across forms", {"-p", "1", "--port", "2"}, {}},
        {"positional argument", {"library"}, {}},
        {"value on a flag", {"--updated=yes"}, {}},
    };
    for (const auto& c : cases) {
        Env env(c.env);
        auto r = command_line().parse(argv_of(c.args));
        ASSERT_FALSE(r.ok()) << c.name;
        // One code is expected whatever the kind of error, since parse folds the parser's own
        // codes into it.
        EXPECT_EQ(r.error().code, kCommandLineErrorCode) << c.name;
        EXPECT_FALSE(r.error().err.empty()) << c.name;
    }
}

TEST(CommandLine, HelpAndVersionEndWithTheirText) {
    Env env({});
    // Help and version also come back as a failed Result, because there are no matches to return;
    // code 0 is what sets them apart from an error.
    auto help = command_line().parse(argv_of({"--help"}));
    ASSERT_FALSE(help.ok());
    EXPECT_EQ(help.error().code, 0);
    EXPECT_NE(help.error().out.find("Vellora server"), std::string::npos) << help.error().out;
    EXPECT_NE(help.error().out.find("--log-level"), std::string::npos);
    auto version = command_line().parse(argv_of({"--version"}));
    ASSERT_FALSE(version.ok());
    EXPECT_EQ(version.error().code, 0);
    EXPECT_NE(version.error().out.find("0.5.2"), std::string::npos) << version.error().out;
}

namespace {

// Member order matters: `folders` is built from `root`, so `root` must come first and is destroyed
// after it. VL_PREFERENCES is unset here because kEnvNames does not contain it.
struct SettingsHome {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders{root.root()};
    ScopedEnv prefs{"VL_PREFERENCES", std::nullopt};
    void write_config(const std::string& json) {
        vellora::settings::testing::write_file(vellora::settings::settings_file(), json);
    }
};

std::vector<std::string_view> targets() { return {kModuleTargets.begin(), kModuleTargets.end()}; }

// Builds one "target=level" directive per module target, in the order of kModuleTargets. The tests
// compare whole vectors, so the order counts as well as the content.
std::vector<std::string> five(const std::string& level) {
    std::vector<std::string> out;
    for (auto t : kModuleTargets) out.push_back(std::string(t) + "=" + level);
    return out;
}

}  // namespace

// Command line over environment over the settings file, and the default directives.
TEST(LoadSettings, LayersAndDefaultDirectives) {
    struct Case {
        const char* name;
        std::string config;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        bool dev_mode;
        bool local_mode;
        std::vector<std::string> log_levels;
        std::optional<std::string> tracing;
    };
    // In "command line over environment" the file and the variable both say false for dev mode and
    // the argument says true, so the result is true and the default level becomes trace. In
    // "log-level wins over dev mode" the level would be trace too, but the explicit debug replaces
    // it. "Configured directives stay" shows the limit: once the file has log_levels, --log-level
    // adds and changes nothing.
    const Case cases[] = {
        {"defaults", "{}", {}, {}, false, false, five("info"), std::nullopt},
        {"dev mode from the file", R"({"dev_mode": true})", {}, {}, true, false, five("trace"), std::nullopt},
        {"environment over file", R"({"dev_mode": true, "local_mode": true})",
         {{"VL_DEV_MODE", "false"}, {"VL_LOCAL_MODE", "false"}}, {}, false, false, five("info"), std::nullopt},
        {"command line over environment", R"({"dev_mode": false})", {{"VL_DEV_MODE", "false"}},
         {"--dev-mode", "true", "--local-mode", "true"}, true, true, five("trace"), std::nullopt},
        {"log-level wins over dev mode", "{}", {}, {"--dev-mode", "true", "--log-level", "debug"}, true, false,
         five("debug"), std::nullopt},
        {"log-level copied unchecked", "{}", {{"VL_LOG_LEVEL", "loud"}}, {}, false, false, five("loud"),
         std::nullopt},
        {"configured directives stay", R"({"log_levels": ["vellora_core=warn"]})", {}, {"--log-level", "debug"},
         false, false, {"vellora_core=warn"}, std::nullopt},
        {"tracing replaces the file's", R"({"tracing": "/from/file"})", {}, {"--tracing", "/from/cli"}, false,
         false, five("info"), "/from/cli"},
        {"tracing from the environment", R"({"tracing": "/from/file"})", {{"VL_TRACING", "/from/env"}}, {},
         false, false, five("info"), "/from/env"},
    };
    for (const auto& c : cases) {
        SettingsHome home;
        home.write_config(c.config);
        Env env(c.env);
        // Goes through the real parser instead of a hand-built ServerArgs, so the cases cover the
        // whole path from argument or variable to setting.
        auto parsed = command_line().parse(argv_of(c.args));
        ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().err;
        auto s = try_load_settings(vellora::platform::linux_file_system(), ServerArgs::from_matches(*parsed), targets());
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
        EXPECT_EQ(s->dev_mode, c.dev_mode) << c.name;
        EXPECT_EQ(s->local_mode, c.local_mode) << c.name;
        EXPECT_EQ(s->log_levels, c.log_levels) << c.name;
        EXPECT_EQ(s->tracing, c.tracing) << c.name;
    }
}

// The argument replaces the stored address but leaves the enabled switch as the file has it. With
// the switch off, "new:2" is stored and the effective proxy is still nullopt.
TEST(LoadSettings, ProxyAddressStoredButUsedOnlyWhenEnabled) {
    SettingsHome home;
    home.write_config(R"({"preferences": {"http_proxy_enabled": false, "http_proxy": "old:1"}})");
    Env env({});
    ServerArgs args;
    args.http_proxy = "new:2";
    auto off = try_load_settings(vellora::platform::linux_file_system(), args, targets());
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(off->preferences.effective_http_proxy(), std::nullopt);
    // Looks into the JSON text because the effective proxy is empty here and could not show that
    // the address was taken over. The match depends on output without spaces around the colon.
    EXPECT_NE(off->preferences.to_json().find("\"http_proxy\":\"new:2\""), std::string::npos);
    EXPECT_NE(off->preferences.to_json().find("\"http_proxy_enabled\":false"), std::string::npos);

    // Same arguments, with just the switch changed in the file: the effective address is now
    // "new:2" and not the file's "old:1".
    home.write_config(R"({"preferences": {"http_proxy_enabled": true, "http_proxy": "old:1"}})");
    auto on = try_load_settings(vellora::platform::linux_file_system(), args, targets());
    ASSERT_TRUE(on.ok());
    EXPECT_EQ(on->preferences.effective_http_proxy(), "new:2");
}

// Loads the same file twice, with and without the two flags, and compares the results with each
// other, so the test does not depend on what the defaults are.
TEST(LoadSettings, FlagsChangeNothing) {
    SettingsHome home;
    home.write_config("{}");
    Env env({});
    ServerArgs plain;
    ServerArgs flagged;
    flagged.agent_mode = true;
    flagged.updated = true;
    auto a = try_load_settings(vellora::platform::linux_file_system(), plain, targets());
    auto b = try_load_settings(vellora::platform::linux_file_system(), flagged, targets());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->log_levels, b->log_levels);
    EXPECT_EQ(a->preferences, b->preferences);
    EXPECT_EQ(a->dev_mode, b->dev_mode);
}

// The server reads its settings through the file system it is handed, which
// the loaded settings keep for their saves.
TEST(LoadSettings, ReadsThroughTheFileSystemItIsHanded) {
    SettingsHome home;
    home.write_config(R"({"dev_mode": true})");
    Env env({});
    // The test keeps its own shared pointer, to compare identity with the loaded settings and to
    // read the recorded calls afterwards.
    auto files = std::make_shared<vellora::platform::FaultyFileSystem>();
    auto s = try_load_settings(files, ServerArgs{}, targets());
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(s->dev_mode);
    EXPECT_EQ(s->files, files);
    const auto calls = files->calls();
    // The value of dev_mode alone would not prove which file system was used; the recorded "open"
    // entry for the settings path does.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "open " + settings::settings_file().string()), calls.end());
}
