/*
 * Checks the tag cache and its shortcut count, the values built for the interface, the log entry
 * of a failed save, and the texts and reply forms of errors. Many checks compare whole JSON texts,
 * so a change in member order or in a default shows up as a failure. The save test works below a
 * temporary folder and changes the log sinks and an environment variable for the whole process, so
 * it puts stderr logging back and unsets the variable before its last check.
 */
#include "vellora_uix/state/app_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "libs/codec/json_text.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/util/http_api_error.h"
#include "vellora_uix/state/error.h"
#include "vellora_uix/state/reply_text.h"

namespace vellora::uix::state {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// The counts start at 9, a number no tag cache here reaches, so a count that was never written can
// be told from one that was.
AppState with_shortcuts() {
    AppState app;
    for (std::uint8_t id = 1; id <= 4; ++id) app.sidebar.shortcuts.push_back(Shortcut{id, "", {}, false, 9});
    return app;
}

std::uint64_t tags_count(const AppState& app) {
    for (const auto& s : app.sidebar.shortcuts)
        if (s.id == kTagsShortcut) return s.count;
    return 99;
}

TEST(AppStateTest, TagCacheKeepsTheTagsShortcutCount) {
    AppState app = with_shortcuts();
    app.remove_tag(5);  // not cached: the count is still set from the cache
    EXPECT_EQ(tags_count(app), 0u);
    EXPECT_EQ(codec::to_text(app.tags_value()), "{}");
    app.upsert_tag(core::db::Tag{5, 1, std::nullopt, "a", "a", "a"});
    // The same id again: the tag is replaced and not added, so with id 6 the count is 2 and the
    // name under 5 is "b".
    app.upsert_tag(core::db::Tag{5, 2, std::nullopt, "b", "b", "b"});
    app.upsert_tag(core::db::Tag{6, 1, std::nullopt, "c", "c", "c"});
    EXPECT_EQ(tags_count(app), 2u);
    EXPECT_EQ(app.tags.at(5).name, "b");
    app.remove_tag(5);
    EXPECT_EQ(tags_count(app), 1u);
    EXPECT_EQ(app.sidebar.shortcuts[0].count, 9u);  // other shortcuts untouched
    app.upsert_tag_group(core::db::TagGroup{1, 1, "x", "", std::nullopt, 3});
    app.upsert_tag_group(core::db::TagGroup{1, 2, "y", "", std::nullopt, 3});
    EXPECT_EQ(app.tag_groups.size(), 1u);
    EXPECT_EQ(app.tag_groups.at(1).name, "y");
}

TEST(AppStateTest, SettingsValue) {
    AppState app;
    app.settings.library_path = "/lib/\xff";  // not valid Unicode
    app.settings.log_path = "/logs/\xfe";
    app.settings.dev_mode = true;
    // Both paths hold a byte that never occurs in UTF-8 and so must come out as null, while their
    // members stay present and the count of ten holds.
    codec::Value v = app.settings_value();
    EXPECT_EQ(v.as_object().size(), 10u);
    EXPECT_TRUE(v.find("auth")->is_null());
    EXPECT_TRUE(v.find("log_path")->is_null());
    EXPECT_EQ(codec::to_text(*v.find("library")), R"({"path":null,"status":"init"})");
    EXPECT_TRUE(v.find("dev_mode")->as_bool());
    EXPECT_TRUE(app.auth_value().is_null());
    app.status = core::config::LibraryStatus::FinishImport;
    EXPECT_EQ(codec::to_text(*app.settings_value().find("library")->find("status")), R"("finish_import")");
    app.connection_state = core::records::ConnectionState::Disconnected;
    EXPECT_EQ(codec::to_text(app.connection_state_value()), R"("disconnected")");
}

TEST(AppStateTest, EntryCacheAndRecords) {
    AppState app;
    EXPECT_FALSE(app.entry_value(3).has_value());
    core::records::UiEntry e;
    e.id = 3;
    e.name = "a.png";
    app.entries[3] = e;
    auto v = app.entry_value(3);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(codec::to_text(*v->find("name")), R"("a.png")");
    // Members sorted, whatever the record declares.
    std::string prev;
    // Strictly less, starting from the empty text, so an empty key or a repeated one fails as well
    // as a wrong order.
    for (const auto& m : v->as_object()) {
        EXPECT_LT(prev, m.key);
        prev = m.key;
    }

    core::records::Updates u;
    u.current_version = "0.5.2";
    EXPECT_EQ(codec::to_text(updates_value(u)),
              R"({"current_version":"0.5.2","force":false,"new_releases":[],"new_version":null})");
    // The fields are given in the record's order and the text shows them by key; the buckets go in
    // as b2, a1 and come out as a1, b2.
    core::config::Hosts h{"o", "a", "w", "r", "p", {{"b2", "https://b"}, {"a1", "https://a"}}};
    EXPECT_EQ(codec::to_text(hosts_value(h)),
              R"({"api":"a","buckets":{"a1":"https://a","b2":"https://b"},"oauth":"o","plugins":"p","release":"r","ws":"w"})");
}

TEST(AppStateTest, SaveSettingsLogsItsFailure) {
    TempDir root;
    ::setenv("VELLORA_FOLDERS_ROOT", root.root().c_str(), 1);
    // The temporary stream is closed at the end of the statement, so a plain file is on disk for
    // the failing save below.
    std::ofstream(root.root() / "file") << "x";
    // Held by a local pointer too, so that the records can still be read once the sinks are put
    // back.
    auto sink = std::make_shared<log::CaptureSink>();
    log::set_sinks({sink});
    {
        AppState app;
        app.settings.library_path = root.root() / "lib";
        fs::create_directories(root.root() / "config" / "Vellora");
        fs::create_directories(root.root() / "lib" / ".vellora");
        app.save_settings(true);
        EXPECT_TRUE(fs::exists(root.root() / "lib" / ".vellora" / "config.json"));
        EXPECT_FALSE(sink->contains("Failed to save settings")) << (sink->records().empty() ? "" : log::format_line(sink->records().back()));
        app.settings.library_path = root.root() / "file" / "lib";  // below a plain file
        app.save_settings(true);
        app.settings.dirty = false;
    }
    log::set_sinks({log::stderr_sink()});
    ::unsetenv("VELLORA_FOLDERS_ROOT");
    // The record must also carry the reason, as a first field named "error".
    bool found = false;
    for (const auto& r : sink->records())
        if (r.target == "vellora_uix::app::app_state" && r.message == "Failed to save settings" && r.level == log::Level::error)
            found = !r.fields.empty() && r.fields[0].key == "error";
    EXPECT_TRUE(found);
}

// A library error is wrapped with its own text inside, whereas http and image errors show the
// given text as it stands. The message is the plain text, and debug names the kind around the
// inner one.
TEST(ErrorTest, TextsOfEachKind) {
    core::Error folder = core::Error::with_text(core::ErrorKind::FolderAlreadyExists, "a");
    Error lib = folder;  // the automatic conversion
    EXPECT_EQ(lib.kind(), ErrorKind::Library);
    EXPECT_EQ(lib.message(), "Library error: " + folder.message());
    EXPECT_EQ(lib.debug(), "Library(" + folder.debug() + ")");

    Error http = Error::http({"error sending request", "Http { kind: Request }"});
    EXPECT_EQ(http.message(), "error sending request");
    EXPECT_EQ(http.debug(), "Http(Http { kind: Request })");
    EXPECT_EQ(Error::plugin_install().message(), "Plugin install failed");
    EXPECT_EQ(Error::plugin_install().debug(), "PluginInstall");
    EXPECT_EQ(Error::peer_disconnected().message(), "Peer disconnected");
    EXPECT_EQ(Error::peer_disconnected().debug(), "PeerDisconnected");
    Error io = Error::io(std::make_error_code(std::errc::no_such_file_or_directory));
    // Searching backwards from position 0 can match only at the start, so the rest of the text is
    // left unchecked.
    EXPECT_EQ(io.message().rfind("IO error No such file or directory", 0), 0u);
    EXPECT_EQ(io.debug().rfind("Io(system error 2: ", 0), 0u);
    Error json = codec::custom("expected value at line 1 column 1");
    EXPECT_EQ(json.message(), "Invalid json expected value at line 1 column 1");
    Error sys = system_api::SystemError::pasteboard();
    EXPECT_EQ(sys.message(), system_api::SystemError::pasteboard().message());
    EXPECT_EQ(sys.debug(), "System(" + system_api::SystemError::pasteboard().debug() + ")");
    EXPECT_EQ(Error::image({"bad image", "Decoding"}).message(), "bad image");
}

// Only some errors tell the interface more than "unknown": a JSON error keeps its message, and a
// cloud reply keeps its code and kind.
TEST(ErrorTest, AsValueAndAsReply) {
    auto text = [](Error e) { return codec::to_text(error_to_value(std::move(e))); };
    EXPECT_EQ(text(Error::io(std::make_error_code(std::errc::io_error))), R"({"kind":"unknown"})");
    EXPECT_EQ(text(Error::http({"x", "y"})), R"({"kind":"unknown"})");
    EXPECT_EQ(text(core::Error::make(core::ErrorKind::AccessDenied)), R"({"kind":"unknown"})");
    EXPECT_EQ(text(codec::custom("bad at line 2 column 3")), R"({"kind":"json","message":"bad at line 2 column 3"})");
    // An HttpApi error without the cloud client's error is told as unknown;
    // with the cloud's error reply, as that reply's own form.
    EXPECT_EQ(text(core::Error::with_text(core::ErrorKind::HttpApi, "quota")), R"({"kind":"unknown"})");
    core::ApiError reply;
    reply.code = 401;
    reply.kind = "invalid_grant";
    reply.message = "Invalid password";
    // Set beside `message` to show which one wins: the reply carries this text and the other does
    // not appear.
    reply.user_message = "密码错误";
    EXPECT_EQ(text(core::Error::from_http_api(core::HttpApiError{core::http_api_error::Api{reply}})),
              R"({"code":401,"data":null,"kind":"invalid_grant","message":"密码错误"})");
    // The inner "timed out" is not passed on; a fixed text takes its place.
    EXPECT_EQ(text(core::Error::from_http_api(core::HttpApiError{core::http_api_error::Io{"timed out"}})),
              R"({"kind":"unknown","message":"请求失败"})");

    // A user error is shown in its own words, the other one by its debug text.
    EXPECT_EQ(reply_text::library_failure(core::Error::user("名称不能为空")), "名称不能为空");
    core::Error other = core::Error::with_text(core::ErrorKind::FolderNotExists, "x");
    EXPECT_EQ(reply_text::library_failure(other), other.debug());
    EXPECT_EQ(reply_text::folder_exists("a"), "文件夹 'a' 已经存在");
}

}  // namespace
}  // namespace vellora::uix::state
