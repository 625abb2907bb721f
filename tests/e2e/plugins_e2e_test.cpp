// Plugins, the browser page's sites and the open-with list on the running
// program, whose library points its plugin and release endpoints at a local
// HTTP server standing in for the cloud's hosts.
#include <sqlite3.h>

#include "libs/codec/json_text.h"
#include "libs/curl_http/client.h"
#include "tests/e2e/tray_fixture.h"
#include "tests/fakes/desktop_client.h"
#include "tests/fakes/http_listener.h"
#include "tests/support/png_file.h"
#include "tests/support/scoped_env.h"

namespace vellora::e2e {
namespace {

using namespace std::chrono_literals;

// Steps the statement to its end and gives false if the open, the prepare or a step fails. For
// queries, the first column of each row is appended to `rows`, which is not emptied first, so a
// caller that polls must clear it before each try.
bool plugin_sql(const fs::path& db, const std::string& statement, std::vector<std::string>* rows = nullptr) {
    sqlite3* h = nullptr;
    bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK;
    // The second use reads the database while the program runs, so a lock held by it is waited out
    // for up to five seconds instead of failing at once.
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(h, statement.c_str(), -1, &st, nullptr) == SQLITE_OK;
    while (ok) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) ok = false;
        else if (rows) rows->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    // Finalizing comes before closing, since sqlite3_close refuses a connection that still has
    // statements. After a failed prepare `st` is null, which finalize accepts.
    sqlite3_finalize(st);
    sqlite3_close(h);
    return ok;
}

// Writes a small Python script that builds the archive, runs it and returns the archive's bytes.
// Python's writestr keeps a member name such as "../x" as given, which the climbing archive below
// needs. `files` must not be empty, because a `with` block without a body is a syntax error, and
// `dir` must hold no single quote, because the paths are quoted for the shell.
std::string plugin_zip_of(const fs::path& dir, const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path script = dir / (name + ".py");
    std::string py = "import zipfile, sys\nwith zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n";
    // The JSON text of a string serves as a Python literal too, so the quotes inside a manifest
    // arrive escaped. The four leading spaces keep each call inside the `with` block.
    for (const auto& [member, content] : files) py += "    z.writestr(" + codec::to_text(codec::Value(member)) + ", " +
                                                      codec::to_text(codec::Value(content)) + ")\n";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python reads it.
    std::ofstream(script) << py;
    const fs::path zip = dir / name;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(std::system(("python3 '" + script.string() + "' '" + zip.string() + "'").c_str()), 0);
    return read_file(zip);
}

// The parts build on each other: the viewer install fills the plugin folder that the refused
// archive must leave as it is, and the site list must reach the page before a search tab can use
// it.
TEST_F(Tray, PluginsSitesAndOpenWithOnTheRunningProgram) {
    auto lib = root / "library";
    fs::create_directories(lib);
    // The first start makes the library; its hosts are stored before the second.
    auto first = start({"--agent-mode", "--port", "0", "--local-mode", "true", "--path", lib.string()}, root / "first.err");
    ASSERT_TRUE(running_port());
    const fs::path db = lib / ".vellora" / "database" / "main.db";
    ASSERT_TRUE(eventually([&] { return fs::exists(db); }));
    ASSERT_EQ(::kill(first, SIGINT), 0);
    ASSERT_TRUE(wait_exit(first));
    // Removed so that the wait after the second start cannot be met by the file the first run
    // left.
    fs::remove(data() / "server.port");

    fakes::HttpListener server;
    // Names under .invalid never resolve, so of these hosts just the release and plugin ones lead
    // to a server. The text holds no single quote, which lets it stand inside the SQL literal
    // below.
    const std::string hosts = R"({"oauth":"https://o.invalid","api":"https://a.invalid","ws":"wss://w.invalid","release":")" +
                              server.url("/release") + R"(","plugins":")" + server.url("/plugins") + R"(","buckets":{}})";
    ASSERT_TRUE(plugin_sql(db, "INSERT OR REPLACE INTO kvs (k, v) VALUES ('config.hosts', '" + hosts + "')"));
    // Served in the listing and packed into the viewer archive. Its version has to agree with the
    // archive's address, viewer-v1.0.0.zip, and its author is looked for in the install answer.
    const std::string manifest = R"({"name":"Viewer","description":"d","version":"1.0.0","author":"a","plugin_type":"viewer"})";
    server.reply("/plugins/manifest.json",
                 {200, {}, R"({"plugins":{"viewer":)" + manifest + R"(,"evil":)" + manifest + R"(},"association":{}})"});
    server.reply("/plugins/viewer-v1.0.0.zip",
                 {200, {}, plugin_zip_of(root, "viewer.zip", {{"viewer/manifest.json", manifest}, {"viewer/index.html", "<p>v</p>"}})});
    // An ordinary member stands before the climbing one, so unpacking member by member would
    // already have written something by the time "../x" is met.
    server.reply("/plugins/evil-v1.0.0.zip", {200, {}, plugin_zip_of(root, "evil.zip", {{"evil/index.html", "x"}, {"../x", "escaped"}})});
    server.reply("/release/sites/manifest.json",
                 {200, {}, R"({"sites":[{"id":"baidu","name":"B","home":"h","icon":"i","url":"https://b.invalid/s?word={query}",)"
                           R"("category":"general","need_ladder":false,"need_login":false}],"scripts":{"baidu":"b"}})"});
    server.reply("/release/sites/scripts/baidu", {200, {}, "collect();"});

    // Desktop entries for ".png" and their icon.
    test_support::write_png(root / "viewer-icon.png", 20, 10);
    fs::create_directories(root / "xdg" / "share" / "mime");
    fs::create_directories(root / "xdg" / "share" / "applications");
    // The glob ties "*.png" to image/png, and the MimeType line of the desktop entry ties
    // image/png to Png View; the open-with list needs both links.
    std::ofstream(root / "xdg" / "share" / "mime" / "globs2") << "50:image/png:*.png\n";
    std::ofstream(root / "xdg" / "share" / "applications" / "pngview.desktop")
        << "[Desktop Entry]\nType=Application\nName=Png View\nExec=/usr/bin/pngview %f\nIcon=" << (root / "viewer-icon.png").string()
        << "\nMimeType=image/png;\n";
    // All three folders lie under `root` and are set before the second start. Desktop entries
    // installed on the machine could otherwise join the list, which is expected to hold exactly
    // one application.
    test_support::ScopedEnv data_home("XDG_DATA_HOME", (root / "xdg" / "home").string());
    test_support::ScopedEnv data_dirs("XDG_DATA_DIRS", (root / "xdg" / "share").string());
    test_support::ScopedEnv config_home("XDG_CONFIG_HOME", (root / "xdg" / "config").string());

    start({"--agent-mode", "--port", "0", "--local-mode", "true", "--path", lib.string()}, root / "tray.err");
    auto port = running_port();
    ASSERT_TRUE(port);
    const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/request";
    // Posts `body` again while the request fails or the answer says "No library", as it may while
    // the library is still opening. The outcome of the wait is not checked: after a timeout the
    // last answer is returned, and the caller's expectations fail on it.
    auto ask = [&](const std::string& body) {
        codec::Value out;
        eventually([&] {
            auto r = curl_http::post_json(url, codec::parse(body).value());
            if (!r) return false;
            out = *r;
            return codec::to_text(out).find("No library") == std::string::npos;
        });
        return codec::to_text(out);
    };
    // Both sockets subscribe before the install is asked for, and each has its own text buffer, so
    // waiting on one does not use up frames of the other.
    fakes::WsClient commands(*port);
    commands.send(R"([64,"command"])");
    fakes::WsClient sync(*port);
    sync.send(R"([64,"sync"])");
    std::string seen_commands, seen_sync;

    // The plugin listing, an install, and the listing again.
    const std::string listed = ask(R"({"type":"get_plugins"})");
    auto listing = codec::parse(listed);
    ASSERT_TRUE(listing.ok()) << listed;
    // Taken from the program's own answer, so the file checks below look where it says it
    // installs.
    const fs::path plugins = listing->find("install_path")->as_string();
    const std::string installed = ask(R"({"type":"install_plugin","plugin_id":"viewer"})");
    EXPECT_NE(installed.find(R"("author":"a")"), std::string::npos) << installed;
    EXPECT_EQ(read_file(plugins / "viewer" / "index.html"), "<p>v</p>");
    EXPECT_TRUE(frame_with(commands, "reload_settings", seen_commands)) << seen_commands;
    std::string after;
    ASSERT_TRUE(eventually([&] {
        after = ask(R"({"type":"get_plugins"})");
        return after.find(R"("installed":true)") != std::string::npos;
    })) << after;
    EXPECT_NE(after.find(R"("installed_version":"1.0.0")"), std::string::npos) << after;
    EXPECT_NE(after.find("\"main\":\"file://" + (plugins / "viewer" / "index.html").string() + "\""), std::string::npos)
        << after;
    // An archive with a climbing member changes nothing.
    std::vector<std::string> before;
    // The snapshot covers paths at every depth, so a leftover temporary folder would show as well
    // as a new plugin. File contents are not compared.
    for (const auto& e : fs::recursive_directory_iterator(plugins)) before.push_back(e.path().string());
    const std::string evil = ask(R"({"type":"install_plugin","plugin_id":"evil"})");
    EXPECT_NE(evil.find("Plugin install failed"), std::string::npos) << evil;
    EXPECT_EQ(evil.find("PluginInstall"), std::string::npos) << evil;
    std::vector<std::string> now;
    for (const auto& e : fs::recursive_directory_iterator(plugins)) now.push_back(e.path().string());
    EXPECT_EQ(now, before);
    // From directly under the plugin folder "../x" would land here, outside what the recursive
    // walks above cover.
    EXPECT_FALSE(fs::exists(plugins.parent_path() / "x"));

    // The browser page: a search tab, then a site script asked twice.
    sync.send(R"([94,{"ns":"router","type":"push","data":{"route":{"id":9,"page":"browser","modal":false}}}])");
    ASSERT_TRUE(frame_with(sync, "all_site", seen_sync)) << seen_sync.substr(0, 2000);
    // The address comes from the site's template: "cat dog" takes the place of {query} with its
    // space as a plus, giving word=cat+dog.
    sync.send(R"([94,{"ns":"page","type":"browser_tab_new","data":{"url":"search://cat dog","reuse":true}}])");
    ASSERT_TRUE(frame_with(sync, "https://b.invalid/s?word=cat+dog", seen_sync)) << seen_sync.substr(0, 4000);
    for (int i = 0; i < 2; ++i) {
        const std::string script = ask(R"({"type":"get_browser_site_script","site_id":"baidu"})");
        EXPECT_NE(script.find(R"({"code":"collect();"})"), std::string::npos) << script;
    }
    std::size_t script_requests = 0;
    // Each comparison adds 0 or 1. A total of one for two equal answers means the second was given
    // without another request to the server.
    for (const auto& r : server.requests()) script_requests += r.path == "/release/sites/scripts/baidu";
    EXPECT_EQ(script_requests, 1u);

    // Open-with for an imported ".png".
    test_support::write_png(root / "photo.png", 8, 8);
    sync.send(R"([58,{"type":"action","action":{"type":"create","data":[1,{"type":"create_entry","data":{"sources":[)"
              R"({"parent_id":null,"url":"file://)" + (root / "photo.png").string() + R"(","conflict_action":"abort"}]}}]}}])");
    std::vector<std::string> ids;
    ASSERT_TRUE(eventually([&] {
        // Rows gathered by a try that then failed would otherwise be counted again in the next
        // one.
        ids.clear();
        return plugin_sql(db, "SELECT id FROM entries WHERE name = 'photo.png'", &ids) && ids.size() == 1;
    }));
    const std::string apps = ask(R"({"type":"get_assoc_apps","id":")" + ids[0] + R"("})");
    auto list = codec::parse(apps);
    ASSERT_TRUE(list.ok() && list->is_array() && list->as_array().size() == 1) << apps;
    const auto& app = list->as_array()[0];
    EXPECT_EQ(app.find("app_name")->as_string(), "Png View");
    // The Exec line is "/usr/bin/pngview %f"; the path reported is the program alone, without the
    // %f placeholder for the file.
    EXPECT_EQ(app.find("app_path")->as_string(), "/usr/bin/pngview");
    ASSERT_TRUE(app.find("icon_path")->is_string()) << apps;
    EXPECT_TRUE(fs::exists(app.find("icon_path")->as_string()));
}

// Lays out by hand what an interrupted install could leave, before the program has run at all: a
// folder with an archive and a half-unpacked tree, an empty folder, and a link. A finished plugin
// beside them has no staging prefix and must stay.
TEST_F(Tray, StagingFoldersOfAKilledInstallGoAtTheNextStart) {
    auto lib = root / "library";
    fs::create_directories(lib);
    // Spelled out because no program is running yet to ask for its install path; it has to be the
    // folder the program will use.
    const fs::path plugins = root / "config" / "Vellora" / "plugins";
    fs::create_directories(plugins / ".staging-Ab12Cd" / "tree" / "viewer");
    std::ofstream(plugins / ".staging-Ab12Cd" / "viewer-v1.0.0.zip") << std::string(4096, 'z');
    std::ofstream(plugins / ".staging-Ab12Cd" / "tree" / "viewer" / "index.html") << "half";
    fs::create_directories(plugins / ".staging-Ef34Gh");
    fs::create_directories(plugins / "viewer");
    std::ofstream(plugins / "viewer" / "manifest.json") << "{}";
    // A link of that name goes, never what it points at.
    fs::create_directories(root / "elsewhere");
    std::ofstream(root / "elsewhere" / "kept.txt") << "kept";
    fs::create_directory_symlink(root / "elsewhere", plugins / ".staging-link");
    const pid_t tray = start({"--agent-mode", "--local-mode", "true", "--port", "0", "--path", lib.string()}, root / "err");
    // The checks below do not poll, so the clearing must be over by the time the port is known.
    ASSERT_TRUE(running_port());
    EXPECT_FALSE(fs::exists(fs::symlink_status(plugins / ".staging-Ab12Cd")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(plugins / ".staging-Ef34Gh")));
    // symlink_status looks at the link itself. A plain exists follows it, and would report a link
    // as gone if its target had been deleted instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(plugins / ".staging-link")));
    EXPECT_EQ(read_file(plugins / "viewer" / "manifest.json"), "{}");
    EXPECT_EQ(read_file(root / "elsewhere" / "kept.txt"), "kept");
    ASSERT_EQ(::kill(tray, SIGINT), 0);
    EXPECT_EQ(wait_exit(tray), 0);
}

}  // namespace
}  // namespace vellora::e2e
