/*
 * Runs loading and saving of settings against real files in a temporary folder tree. A typical
 * test prepares the global file and the library's file, calls `load_app_config`, changes or saves
 * the result, then reads the files or loads again. `SettingsEnv` comes first in each test, because
 * the paths depend on its fake folders and a `Settings` that is still dirty saves when it is
 * destroyed. Folders that a save should write to are made beforehand, as a save does not make
 * them. The last test loads through a file system that fails on request, and its saves go through
 * it too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "libs/settings/app_dirs.h"
#include "libs/settings/settings.h"
#include "libs/settings/test_support.h"

using namespace vellora::settings;
using namespace vellora::settings::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Declared before a test's `Settings`, it is destroyed after it, so a last save still finds the
// folders. `root` stands before `folders`, whose initialiser uses it: members are built in the
// order they are declared. The four `VL_` variables are given no value, so that those of the shell
// running the tests do not join the merge.
struct SettingsEnv {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders{root.root()};
    ScopedEnv a{"VL_LOCAL_MODE", std::nullopt}, b{"VL_PREFERENCES", std::nullopt},
        c{"VL_LIBRARY_PATH", std::nullopt}, d{"VL_TRACING", std::nullopt};
    fs::path lib() const { return root.root() / "lib"; }
};

}  // namespace

TEST(Settings, DefaultsWithoutFiles) {
    SettingsEnv env;
    auto s = load_app_config(std::nullopt, vellora::platform::linux_file_system());
    ASSERT_TRUE(s.ok());
    // With no path given and no `library_path` in a global file, the last choice is
    // `roaming_dir()`.
    EXPECT_EQ(s->library_path, roaming_dir());
    EXPECT_TRUE(s->libraries.empty());
    EXPECT_EQ(s->preferences, Preferences());
    EXPECT_EQ(s->log_path, logs_dir());
    EXPECT_FALSE(s->dirty);
}

TEST(Settings, AGivenRelativeLibraryPathIsTakenFromTheCurrentFolderAndSavedWhole) {
    SettingsEnv env;
    fs::create_directories(env.lib() / ".vellora");
    fs::create_directories(settings_file().parent_path());
    // The current folder belongs to the whole process. It is put back before the first assertion,
    // because a failing ASSERT_TRUE returns at once and would leave later tests in the temporary
    // folder.
    const fs::path here = fs::current_path();
    fs::current_path(env.root.root());
    auto s = load_app_config(fs::path("lib"), vellora::platform::linux_file_system());
    fs::current_path(here);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->library_path, env.lib());
    // A load leaves `dirty` false, and a save without force would then return before writing.
    s->dirty = true;
    ASSERT_TRUE(save(*s, false).ok());
    EXPECT_EQ(json::parse(read_file(settings_file()))["library_path"], env.lib().string());
}

TEST(Settings, SaveWritesExactFormAndRoundTrips) {
    SettingsEnv env;
    fs::create_directories(env.lib() / ".vellora");
    fs::create_directories(settings_file().parent_path());
    auto s = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(s.ok());
    add_library(*s, env.lib().string());
    add_library(*s, "/other/\"q\"\xe4\xb8\xad");
    // Changing preferences does not set `dirty`; the save below goes ahead because `add_library`
    // did.
    s->preferences.apply_json(R"({"cache_path": "/cache", "cell_space": 7, "locale": "zh-tw"})");
    ASSERT_TRUE(save(*s, false).ok());
    EXPECT_FALSE(s->dirty);

    std::string global = read_file(settings_file());
    EXPECT_EQ(global.rfind("{\n  \"libraries\": [\n    ", 0), 0u) << global;
    EXPECT_NE(global.back(), '\n');
    // Quotes are escaped, but characters beyond ASCII are written as their plain UTF-8 bytes.
    EXPECT_NE(global.find("\"/other/\\\"q\\\"\xe4\xb8\xad\""), std::string::npos);
    json g = json::parse(global);
    std::vector<std::string> keys;
    for (auto& [k, v] : g.items()) keys.push_back(k);
    // There was no global file before, so it holds just the three keys a save sets, with nothing
    // older to keep.
    EXPECT_EQ(keys, (std::vector<std::string>{"libraries", "library_path", "preferences"}));
    EXPECT_EQ(g["preferences"].size(), 25u);
    EXPECT_EQ(g["preferences"].begin().key(), "alpha_background");
    EXPECT_EQ(std::prev(g["preferences"].end()).key(), "zoom_on_wheel");
    EXPECT_NE(global.find("\n    \"alpha_background\": true,\n"), std::string::npos);
    // Of the preferences, the library's file gets `cache_path` alone; the other 24 are saved in
    // the global file.
    EXPECT_EQ(read_file(library_settings_file(env.lib())),
              "{\n  \"preferences\": {\n    \"cache_path\": \"/cache\"\n  }\n}");
    EXPECT_FALSE(fs::exists(settings_file().string() + ".tmp"));

    auto again = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->libraries, s->libraries);
    EXPECT_EQ(again->preferences, s->preferences);
}

TEST(Settings, MergeOrderAndLenientReads) {
    SettingsEnv env;
    write_file(settings_file(), R"({
        "library_path": "/from/global",
        "libraries": ["/a", 5, true, {}],
        "preferences": {"cache_path": "/g", "cell_space": 30, "locale": "EN"},
        "dev_mode": "on", "log_levels": ["vellora_core=debug", 3],
        "allowed_origins": ["http://localhost:5173"]})");
    write_file(library_settings_file("/from/global"), "");  // not used: the path argument wins
    write_file(library_settings_file(env.lib()), R"({"preferences": {"cache_path": "/lib"}})");
    auto s = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(s.ok()) << s.error().message();
    // An unreadable entry of `libraries` keeps its place as an empty text, while in `log_levels`
    // or `allowed_origins` it would be left out.
    EXPECT_EQ(s->libraries, (std::vector<std::string>{"/a", "5", "true", ""}));
    // The merge goes into the nested object: the library's `cache_path` replaces the global one,
    // while `cell_space` and `locale` beside it remain.
    EXPECT_EQ(s->preferences.cache_path(), fs::path("/lib"));
    EXPECT_EQ(s->preferences.cell_space(), 30u);
    EXPECT_EQ(s->preferences.locale(), Locale::En);
    EXPECT_TRUE(s->dev_mode);
    EXPECT_EQ(s->log_levels, (std::vector<std::string>{"vellora_core=debug", "3"}));
    EXPECT_EQ(s->allowed_origins, (std::vector<std::string>{"http://localhost:5173"}));
}

TEST(Settings, ALibraryFileCannotSetWhatProtectsTheProcess) {
    SettingsEnv env;
    // A different letter for each source tells them apart: a for the user's file, b for the
    // library's, and c below for the environment.
    const std::string own_key(64, 'a'), foreign_key(64, 'b');
    write_file(library_settings_file(env.lib()),
               R"({"allowed_origins": ["https://page.example"], "keystore_key": ")" + foreign_key +
                   R"(", "dev_mode": true, "preferences": {"cache_path": "/lib"}})");
    // Nothing from the user's side: the library file adds nothing either.
    auto bare = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(bare.ok()) << bare.error().message();
    // The loader erases these names from the library's object before merging it, so they stay
    // unset even when no other source gives a value.
    EXPECT_TRUE(bare->allowed_origins.empty());
    EXPECT_EQ(bare->keystore_key, std::nullopt);
    EXPECT_TRUE(bare->dev_mode);  // the library file still takes part in the merge
    EXPECT_EQ(bare->preferences.cache_path(), fs::path("/lib"));

    // The global file and the environment set them; the library file replaces neither.
    write_file(settings_file(), R"({"allowed_origins": ["http://localhost:5173"], "keystore_key": ")" + own_key + R"("})");
    auto global = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(global.ok());
    EXPECT_EQ(global->allowed_origins, (std::vector<std::string>{"http://localhost:5173"}));
    EXPECT_EQ(global->keystore_key, own_key);
    // The loader drops `VL_` and lower-cases the rest, which gives `keystore_key`. The environment
    // is merged last and so replaces the value of the global file.
    ScopedEnv key("VL_KEYSTORE_KEY", std::string(64, 'c'));
    auto env_key = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(env_key.ok());
    EXPECT_EQ(env_key->keystore_key, std::string(64, 'c'));
}

TEST(Settings, TheCloudCredentialAndTrustAnchorsComeOnlyFromTheUsersSide) {
    SettingsEnv env;
    write_file(library_settings_file(env.lib()),
               R"({"client_id": "lib-id", "app_key": "LIBKEY", "ca_file": "/lib/ca.pem"})");
    auto bare = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(bare.ok()) << bare.error().message();
    EXPECT_EQ(bare->client_id, std::nullopt);
    EXPECT_EQ(bare->app_key, std::nullopt);
    EXPECT_EQ(bare->ca_file, std::nullopt);
    write_file(settings_file(), R"({"client_id": "own-id", "app_key": "OWNKEY", "ca_file": "/own/ca.pem"})");
    auto global = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(global.ok());
    EXPECT_EQ(global->client_id, "own-id");
    EXPECT_EQ(global->app_key, "OWNKEY");
    EXPECT_EQ(global->ca_file, "/own/ca.pem");
    ScopedEnv id("VL_CLIENT_ID", "env-id"), key("VL_APP_KEY", "ENVKEY"), ca("VL_CA_FILE", "/env/ca.pem");
    auto from_env = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(from_env.ok());
    EXPECT_EQ(from_env->client_id, "env-id");
    EXPECT_EQ(from_env->app_key, "ENVKEY");
    EXPECT_EQ(from_env->ca_file, "/env/ca.pem");
    // Never written back.
    ASSERT_TRUE(save(*from_env, true).ok());
    std::ifstream in(settings_file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // A save starts from the object in the global file and sets `libraries`, `library_path` and
    // `preferences`, so "own-id" stays there and the values from the environment have no way in.
    EXPECT_EQ(text.find("ENVKEY"), std::string::npos);
    EXPECT_EQ(text.find("env-id"), std::string::npos);
}

TEST(Settings, LibraryPathComesFromGlobalFileNotEnvironment) {
    SettingsEnv env;
    write_file(settings_file(), R"({"library_path": ")" + env.lib().string() + R"("})");
    write_file(library_settings_file(env.lib()), R"({"preferences": {"cache_path": "/x"}})");
    // The variable does reach the merged configuration, but by then the library folder has been
    // chosen: its file must be found and read before the environment is merged.
    ScopedEnv lp("VL_LIBRARY_PATH", "/elsewhere");
    auto s = load_app_config(std::nullopt, vellora::platform::linux_file_system());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->preferences.cache_path(), fs::path("/x"));
    EXPECT_EQ(s->library_path, env.lib());
}

TEST(Settings, BrokenFiles) {
    SettingsEnv env;
    write_file(settings_file(), "{\"libraries\": [\"/a\"");  // torn global file: skipped
    auto s = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(s.ok());
    // A file that fails to parse gives nothing at all, not even the complete entry "/a" before the
    // break.
    EXPECT_TRUE(s->libraries.empty());
    write_file(settings_file(), "");
    EXPECT_TRUE(load_app_config(env.lib(), vellora::platform::linux_file_system()).ok());

    write_file(library_settings_file(env.lib()), "{not json");
    auto bad = load_app_config(env.lib(), vellora::platform::linux_file_system());
    // A broken library file fails the load, unlike a broken global file, which is skipped.
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, SettingsErrorKind::Config);
}

// Files no settings file should be: nested without end (a copy of it would
// recurse as deep), a pipe (reading it waits for ever), a folder. The user's
// file is skipped, a library's refused; the program neither crashes nor waits.
TEST(Settings, FilesNoSettingsFileShouldBeAreNotTaken) {
    // The brackets are balanced and "/a" is a proper entry, so depth is the one thing wrong with
    // this text. The parse callback throws once the depth passes 64, long before the innermost
    // list.
    const std::string deep = "{\"libraries\": [\"/a\"], \"zzz\": " + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    for (const Case& c : {Case{"nested 100000 deep", [&](const fs::path& p) { write_file(p, deep); }},
                          Case{"a pipe", [](const fs::path& p) {
                                   // The pipe has no writer, so opening it for reading would
                                   // block. The loader checks the file type first and returns
                                   // without opening it.
                                   fs::create_directories(p.parent_path());
                                   ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
                               }},
                          Case{"a folder", [](const fs::path& p) { fs::create_directories(p); }}}) {
        SCOPED_TRACE(c.what);
        {
            SettingsEnv env;
            c.make(settings_file());
            auto s = load_app_config(env.lib(), vellora::platform::linux_file_system());
            ASSERT_TRUE(s.ok()) << s.error().message();
            EXPECT_TRUE(s->libraries.empty());
            // For the pipe and the folder the refusal comes from `kept_keys_of`, which accepts
            // only a regular file as the start of a save.
            EXPECT_FALSE(save(*s, true).ok()) << "what stands there is not written over";
        }
        {
            SettingsEnv env;
            c.make(library_settings_file(env.lib()));
            auto s = load_app_config(env.lib(), vellora::platform::linux_file_system());
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().kind, SettingsErrorKind::Config);
        }
    }
}

// A library folder can come from someone else: its settings file, when a
// link, is not followed, and a save puts the library's own keys in its place.
TEST(Settings, ALibrarysSettingsFileThatIsALinkIsNotFollowed) {
    SettingsEnv env;
    const fs::path target = env.root.root() / "private.json";
    // Were the link followed, the load would bring in "/other" and the save would carry `app_key`
    // into the library folder.
    const std::string held = R"({"app_key": "SECRET", "libraries": ["/other"], "preferences": {"theme": "dark"}})";
    write_file(target, held);
    fs::create_directories(library_settings_file(env.lib()).parent_path());
    fs::create_symlink(target, library_settings_file(env.lib()));
    fs::create_directories(settings_file().parent_path());
    auto s = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(s->libraries.empty());
    EXPECT_EQ(s->preferences, Preferences());
    ASSERT_TRUE(save(*s, true).ok());
    // On seeing a link the save starts from an empty object, and the new file takes the link's own
    // name, so the target keeps its text.
    EXPECT_FALSE(fs::is_symlink(library_settings_file(env.lib())));
    const std::string written = read_file(library_settings_file(env.lib()));
    EXPECT_TRUE(json::parse(written).contains("preferences"));
    EXPECT_EQ(written.find("SECRET"), std::string::npos);
    EXPECT_EQ(read_file(target), held);
}

// A settings file that no longer parses is not lost to the first save: what
// it held (the key stores' key among it) is kept beside it for the user.
TEST(Settings, AFileThatDoesNotParseIsKeptAsideBeforeASaveReplacesIt) {
    SettingsEnv env;
    fs::create_directories(env.lib() / ".vellora");
    fs::create_directories(settings_file().parent_path());
    // The text is cut off inside a key name: it cannot be parsed, though the key store's key in it
    // is still whole.
    const std::string torn = R"({"keystore_key":")" + std::string(64, 'a') + R"(","client_id":"c1","libra)";
    write_file(settings_file(), torn);
    fs::permissions(settings_file(), fs::perms::owner_read | fs::perms::owner_write);  // it holds a key
    auto s = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(save(*s, true).ok());
    // The new file starts from nothing and lacks the key; the copy beside it still has it.
    EXPECT_TRUE(json::parse(read_file(settings_file())).is_object());
    fs::path aside = settings_file();
    aside += ".broken";
    EXPECT_EQ(read_file(aside), torn);
    EXPECT_EQ(fs::status(aside).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << "the copy of a file that holds a key is as closed as the file";

    // Broken again: the first copy stays as it was.
    write_file(settings_file(), "{");
    // `s` is not loaded again: a save reads the file on disk anew. It finds "{", which does not
    // parse, and as `.broken` is taken it goes on to `.broken-2`.
    ASSERT_TRUE(save(*s, true).ok());
    EXPECT_EQ(read_file(aside), torn);
    fs::path second = settings_file();
    second += ".broken-2";
    EXPECT_EQ(read_file(second), "{");
}

TEST(Settings, EnvironmentVariables) {
    struct Case {
        const char* name;
        const char* value;
        bool local_mode;
    };
    // Prefix and name are matched without regard to case, so `vl_Local_Mode` means `local_mode`.
    // "maybe" cannot be read as a switch and gives false.
    for (const Case& c : {Case{"VL_LOCAL_MODE", "Yes", true}, Case{"VL_LOCAL_MODE", "maybe", false},
                          Case{"vl_Local_Mode", "1", true}}) {
        SettingsEnv env;
        // Set after `env`, which holds `VL_LOCAL_MODE` without a value; in the other order the
        // value would be gone before the load.
        ScopedEnv v(c.name, c.value);
        auto s = load_app_config(env.lib(), vellora::platform::linux_file_system());
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(s->local_mode, c.local_mode) << c.name << "=" << c.value;
    }
    SettingsEnv env;
    write_file(settings_file(), R"({"preferences": {"cell_space": 9}})");
    ScopedEnv p("VL_PREFERENCES", "anything"), t("VL_TRACING", "");
    auto s = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(s.ok());
    // The text from `VL_PREFERENCES` replaces the whole object of the global file, its 9 included.
    // As the text is not an object, the defaults stay.
    EXPECT_EQ(s->preferences, Preferences());
    EXPECT_EQ(s->tracing, std::optional<std::string>(""));
}

TEST(Settings, SaveRules) {
    SettingsEnv env;
    fs::create_directories(settings_file().parent_path());
    auto capture = std::make_shared<vellora::log::CaptureSink>();
    vellora::log::set_sinks({capture});
    auto s = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(s.ok());
    // Neither dirty nor forced, the save returns success before it logs or touches a file.
    ASSERT_TRUE(save(*s, false).ok());
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_FALSE(capture->contains("saving settings"));

    add_library(*s, "/a");
    add_library(*s, "/b");
    EXPECT_TRUE(s->dirty);
    // The library's .vellora folder is missing: the global file is written, then Io.
    auto r = save(*s, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SettingsErrorKind::Io);
    // `dirty` is cleared only after both files are written, so a later save tries again although
    // the global file already holds the change.
    EXPECT_TRUE(s->dirty);
    EXPECT_TRUE(fs::exists(settings_file()));
    EXPECT_TRUE(capture->contains("saving settings"));
    vellora::log::set_sinks({vellora::log::stderr_sink()});

    // Reset by hand, so that the next calls show whether they set it themselves.
    s->dirty = false;
    add_library(*s, "/a");
    EXPECT_FALSE(s->dirty);
    // Pushed directly, because `add_library` refuses a duplicate. The list is now /a, /b, /a, and
    // one removal takes out both equal entries.
    s->libraries.push_back("/a");
    remove_library(*s, "/a");
    EXPECT_EQ(s->libraries, std::vector<std::string>{"/b"});
    EXPECT_TRUE(s->dirty);
    s->dirty = false;
    remove_library(*s, "/zzz");
    EXPECT_FALSE(s->dirty);
}

TEST(Settings, SavingKeepsWhatTheProgramDoesNotWrite) {
    SettingsEnv env;
    fs::create_directories(env.lib() / ".vellora");
    fs::create_directories(settings_file().parent_path());
    const std::string key(64, 'a');
    {
        std::ofstream(settings_file()) << R"({"keystore_key":")" << key
                                       << R"(","client_id":"c1","dev_mode":true,"libraries":["/old"],"zz":{"x":1}})";
        std::ofstream(library_settings_file(env.lib())) << R"({"tracing":"debug","preferences":{"cache_path":"/c"}})";
        // The user closed the file that holds the key; a crash left a wide ".tmp".
        std::ofstream(settings_file().string() + ".tmp") << "{}";
    }
    fs::permissions(settings_file(), fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(settings_file().string() + ".tmp", fs::perms::all);
    auto s = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(s.ok());
    add_library(*s, "/new");
    ASSERT_TRUE(save(*s, false).ok());
    // The mode comes from the file being replaced, not from the leftover `.tmp` with its wide
    // permissions.
    EXPECT_EQ(fs::status(settings_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    json g = json::parse(read_file(settings_file()));
    EXPECT_EQ(g["keystore_key"], key);
    EXPECT_EQ(g["client_id"], "c1");
    EXPECT_EQ(g["dev_mode"], true);
    // Even a key the program does not know survives, since the save starts from the object already
    // in the file.
    EXPECT_EQ(g["zz"], json::parse(R"({"x":1})"));
    // A key the program does write is replaced whole; "/old" is still there because the load had
    // read it into the list.
    EXPECT_EQ(g["libraries"], json::parse(R"(["/old","/new"])"));
    json l = json::parse(read_file(library_settings_file(env.lib())));
    EXPECT_EQ(l["tracing"], "debug");
    // `preferences` is rewritten from memory, where "/c" came from this same file.
    EXPECT_EQ(l["preferences"], json::parse(R"({"cache_path":"/c"})"));

    // The next load still finds the key: the key stores stay readable.
    auto again = load_app_config(env.lib(), vellora::platform::linux_file_system());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->keystore_key, key);
}

TEST(Settings, DirtyValueSavesWhenDestroyed) {
    SettingsEnv env;
    fs::create_directories(settings_file().parent_path());
    fs::create_directories(env.lib() / ".vellora");
    {
        auto s = load_app_config(env.lib(), vellora::platform::linux_file_system());
        ASSERT_TRUE(s.ok());
        // Moving clears `dirty` in the source, so the emptied object writes nothing; `moved` saves
        // at the end of the block.
        Settings moved = std::move(s).value();
        add_library(moved, "/kept");
    }
    // The destructor drops the result of its save, so success has to be read from the file.
    EXPECT_NE(read_file(settings_file()).find("/kept"), std::string::npos);
}

// Each file call of a save failing in turn (EIO, ENOSPC), then a power cut:
// the save reports it, both files still parse, and the key the program never
// writes is still there. A read of the old file failing used to let the save
// start from nothing and write the key away.
TEST(Settings, EveryFailingCallOfASaveKeepsBothFilesAndTheKey) {
    SettingsEnv env;
    fs::create_directories(env.lib() / ".vellora");
    fs::create_directories(settings_file().parent_path());
    const std::string key(64, 'b');
    std::ofstream(settings_file()) << R"({"keystore_key":")" << key << R"(","libraries":[]})";
    auto faulty = std::make_shared<vellora::platform::FaultyFileSystem>();
    // The settings keep this file system, so the saves below run through it as well.
    auto s = load_app_config(env.lib(), faulty);
    ASSERT_TRUE(s.ok());
    add_library(*s, "/first");
    // Leaves out the calls made by the load, so that the list taken below covers one save.
    faulty->reset();
    ASSERT_TRUE(save(*s, true).ok());
    const auto calls = faulty->calls();
    // With an empty list the loops below would pass without testing anything.
    ASSERT_FALSE(calls.empty());
    int round = 0;
    for (int error : {EIO, ENOSPC}) {
        for (std::size_t n = 1; n <= calls.size(); ++n) {
            // A new name each round: a repeated one would be ignored, and a lost write could not
            // be told from a kept one.
            add_library(*s, "/lib" + std::to_string(round++));
            faulty->reset();
            faulty->fail_call(n, error);
            auto r = save(*s, true);
            const bool hit = faulty->failures() > 0;
            faulty->reset();
            faulty->crash();
            const std::string where = calls[n - 1] + " failing with " + std::to_string(error);
            // A save may fail only if the planned failure was reached; a round that does not get
            // as far as call `n` has to succeed.
            EXPECT_TRUE(r.ok() || hit) << where;
            auto again = load_app_config(env.lib(), vellora::platform::linux_file_system());
            ASSERT_TRUE(again.ok()) << where;
            EXPECT_EQ(again->keystore_key, key) << where;
            json lib_file;
            EXPECT_NO_THROW(lib_file = json::parse(read_file(library_settings_file(env.lib())))) << where;
            if (r.ok()) {
                // A save that reports success must outlast the power cut. After a failed one the
                // global file may hold the old list or already the new one, so the lists are not
                // compared.
                EXPECT_EQ(again->libraries, s->libraries) << where;
            }
        }
    }
}
