// The library's import through its real syncer worker and cloud steps, the
// cloud being the fake over TLS on 127.0.0.1: the status it records and the
// pull cursor it leaves.
#include <gtest/gtest.h>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/context/recording_services.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/http/client.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/syncer/apply/pull.h"
#include "vellora_core/syncer/records/remote_entry.h"
#include "vellora_core/syncer/worker/install.h"
#include "vellora_core/util/time.h"

#include <sqlite3.h>

#include <thread>

namespace vellora::core::syncer::remote {
namespace {

namespace stdfs = std::filesystem;
using fakes::FakeCloud;
using fakes::ScriptedReply;

const http::ClientCredential kImportCredential{"0123456789abcdef0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};
constexpr std::int64_t kImportUser = 42;

class ImportThroughWorker : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(tmp / "pem");
        cloud = std::make_unique<FakeCloud>(tmp / "pem", http::client::app_authorization(kImportCredential));
        ASSERT_TRUE(cloud->ok());
        cloud->add_user({"ann", "pw-s3cret", kImportUser, "555-0100", "Ann"});
        http::configure_client(false, cloud->ca_file().string());
        sink = std::make_shared<log::CaptureSink>();
        log::set_sinks({sink});
    }
    void TearDown() override {
        if (lib) lib->shutdown();
        lib.reset();
        log::set_sinks({});
        http::configure_client(false, std::nullopt);
    }
    // A library with the worker of the running program; `with_cloud` false
    // leaves it without a cloud client, so its remote import fails.
    void open(bool with_cloud = true) {
        stdfs::create_directories(tmp / "lib" / "local");
        library::Providers p;
        http::install(p);
        if (with_cloud) http::install_cloud(p, kImportCredential.client_id, kImportCredential.app_key);
        authenticator::install(p);
        syncer::install(p);
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        events.emplace(std::move(rx));
        library::LibraryOptions o;
        o.event_sender = tx;
        o.library_path = tmp / "lib";
        o.local_mode = false;
        auto opened = library::Library::open(std::move(o), p);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        lib.emplace(std::move(opened).value());
        if (!with_cloud) return;
        auto hosts = codec::read_text<config::Hosts>(cloud->hosts_json());
        ASSERT_TRUE(hosts.ok());
        ASSERT_TRUE(context_of(*lib).config.set_hosts(context_of(*lib).database(), *hosts).ok());
        auto auth = lib->login(records::grant::Password{"ann", "pw-s3cret"});
        ASSERT_TRUE(auth.ok()) << auth.error().message();
    }
    std::optional<std::int64_t> stored_cursor() {
        auto c = db::kv::get_i64(context_of(*lib).database(), event::pull::kPullCursorKey);
        EXPECT_TRUE(c.ok());
        return c.ok() ? *c : std::nullopt;
    }
    // The folder on disk reached the library: the FS import ran after the remote one.
    bool local_folder_imported() {
        auto e = db::fe::run_expect<db::fe::reply::MaybeEntry>(
            context_of(*lib).database(), db::fe::op::FetchEntry{db::fe::op::ByName{db::ROOT_ID, "local", true}});
        return e.ok() && e->has_value();
    }

    test_support::TempDir tmp;
    std::unique_ptr<FakeCloud> cloud;
    std::shared_ptr<log::CaptureSink> sink;
    std::optional<Receiver<records::LibraryEvent>> events;
    std::optional<library::Library> lib;
};

TEST_F(ImportThroughWorker, TheCursorIsTheCloudsLatestIdOrOne) {
    open();
    // An empty event log: the cloud names no latest cursor (404).
    lib->import();
    EXPECT_EQ(lib->status(), config::LibraryStatus::FinishImport);
    EXPECT_EQ(stored_cursor(), std::optional<std::int64_t>(1));
    EXPECT_TRUE(local_folder_imported());

    // Another device's events: the cursor is the latest id.
    const std::string op = R"({"type":"update_tag_name","data":{"id":"100","name":"x"}})";
    cloud->inject_event(kImportUser, 999, 1, op);
    cloud->inject_event(kImportUser, 999, 2, op);
    const auto latest = cloud->latest_event_id(kImportUser);
    ASSERT_TRUE(latest.has_value());
    ASSERT_NE(*latest, 1);
    lib->import();
    EXPECT_EQ(stored_cursor(), latest);
}

TEST_F(ImportThroughWorker, FailuresStillRecordFinishImportAndLeaveTheCursorUnset) {
    // The cloud answers 500 to every import route and to the latest cursor.
    open();
    for (const char* path : {"/tags/get-groups", "/tags/get-tags", "/files/count-entries", "/files/get-entries",
                             "/files/get-folders", "/files/list-media-metadata", "/events/pull/get-latest-cursor"})
        cloud->fault(path, ScriptedReply{500, {}, R"({"type":"internal","message":"x"})"});
    lib->import();
    EXPECT_EQ(lib->status(), config::LibraryStatus::FinishImport);
    EXPECT_EQ(stored_cursor(), std::nullopt);
    EXPECT_TRUE(local_folder_imported());
    EXPECT_GT(cloud->count("/events/pull/get-latest-cursor"), 0u);
    lib->shutdown();
    lib.reset();

    // The remote import itself fails: there is no cloud client.
    stdfs::remove_all(tmp / "lib");
    open(false);
    lib->import();
    EXPECT_TRUE(sink->contains("Failed to import remote"));
    EXPECT_EQ(lib->status(), config::LibraryStatus::FinishImport);
    EXPECT_EQ(stored_cursor(), std::nullopt);
    EXPECT_TRUE(local_folder_imported());
}

// A logout while the import waits for a page of entries: the import asks the
// cloud nothing more, the library keeps the logout's status and is not
// initialised. The same import without the logout is the control.
TEST_F(ImportThroughWorker, ALogoutDuringTheImportEndsIt) {
    for (const bool logout : {true, false}) {
        SCOPED_TRACE(logout ? "logout" : "no logout");
        if (lib) {
            lib->shutdown();
            lib.reset();
        }
        stdfs::remove_all(tmp / "lib");
        open();
        for (int i = 0; i < 1200; ++i) {
            RemoteEntry r;
            r.id = 20001 + i;
            r.parent_id = db::ROOT_ID;
            r.name = "f" + std::to_string(i);
            r.kind = db::EntryKind::Folder;
            r.content_type = "folder";
            r.created_at = util::time::parse_datetime("2024-03-01 08:30:00").value();
            r.updated_at = r.created_at;
            cloud->seed(kImportUser, FakeCloud::RecordKind::Entry, to_json(r));
        }
        auto scheduler = std::make_shared<core::testing::RecordingScheduler>();
        context_of(*lib).scheduler = scheduler;
        const std::vector<std::string> routes{"/files/get-entries", "/files/get-folders", "/files/list-media-metadata"};
        std::vector<std::size_t> before;
        for (const auto& r : routes) before.push_back(cloud->count(r));
        cloud->hold_reply("/files/get-entries", 2);
        std::thread importing([&] { lib->import(); });
        for (int i = 0; i < 500 && !cloud->reply_held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(cloud->reply_held());
        if (logout) {
            auto r = lib->logout();
            ASSERT_TRUE(r.ok()) << r.error().message();
        }
        cloud->release_reply();
        importing.join();

        // The page asked for before the logout is the last request.
        std::vector<std::size_t> asked;
        for (std::size_t i = 0; i < routes.size(); ++i) asked.push_back(cloud->count(routes[i]) - before[i]);
        const std::vector<std::size_t> expected = logout ? std::vector<std::size_t>{2, 0, 0} : std::vector<std::size_t>{3, 1, 1};
        EXPECT_EQ(asked, expected);
        bool initialize = false;
        for (auto& [kind, run] : scheduler->take()) initialize |= std::holds_alternative<job::Initialize>(run.job);
        if (logout) {
            EXPECT_EQ(lib->status(), config::LibraryStatus::Init);
            EXPECT_FALSE(initialize);
            EXPECT_EQ(stored_cursor(), std::nullopt);
            EXPECT_FALSE(local_folder_imported());
        } else {
            EXPECT_EQ(lib->status(), config::LibraryStatus::FinishImport);
            EXPECT_TRUE(initialize);
            EXPECT_TRUE(local_folder_imported());
        }
    }
}

// Another program (a shell, a backup) holding the write lock of main.db for
// a moment while a page of entries is on its way: the page waits for it and
// is stored whole, as are the pages before and after it.
TEST_F(ImportThroughWorker, APageWaitsForAnotherProgramsWriteLockOnTheDatabase) {
    struct Case {
        const char* what;
        std::size_t page;  // the call of /files/get-entries the lock is taken during
    };
    const Case cases[] = {{"the first page", 1}, {"the second page", 2}};
    constexpr int kEntries = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (lib) {
            lib->shutdown();
            lib.reset();
        }
        stdfs::remove_all(tmp / "lib");
        open();
        for (int i = 0; i < kEntries; ++i) {
            RemoteEntry r;
            r.id = 30001 + i;
            r.parent_id = db::ROOT_ID;
            r.name = "g" + std::to_string(i);
            r.kind = db::EntryKind::Folder;
            r.content_type = "folder";
            r.created_at = util::time::parse_datetime("2024-03-01 08:30:00").value();
            r.updated_at = r.created_at;
            if (c.page == 1) cloud->seed(kImportUser, FakeCloud::RecordKind::Entry, to_json(r));
        }
        sink->clear();
        cloud->hold_reply("/files/get-entries", c.page);
        std::thread importing([&] { lib->import(); });
        for (int i = 0; i < 500 && !cloud->reply_held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(cloud->reply_held());
        const std::string file = (tmp / "lib" / ".vellora" / "database" / "main.db").string();
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
        sqlite3_busy_timeout(other, 10000);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        cloud->release_reply();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        importing.join();

        EXPECT_FALSE(sink->contains("Import failed"));
        EXPECT_FALSE(sink->contains("Failed to import"));
        EXPECT_EQ(db::testing::column(file, "SELECT count(*) FROM entries WHERE id BETWEEN 30001 AND " +
                                                std::to_string(30000 + kEntries)),
                  std::vector<std::string>{std::to_string(kEntries)});
    }
}

}  // namespace
}  // namespace vellora::core::syncer::remote
