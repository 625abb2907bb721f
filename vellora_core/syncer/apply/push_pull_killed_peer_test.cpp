// A library of its own program (sync_peer) killed while the fake cloud holds
// the reply of its push, of its pull or of a page of its remote import: after
// a restart the libraries hold every change exactly once and the databases
// are sound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "vellora_core/api/create_folder.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/http/client.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/syncer/apply/pull.h"
#include "vellora_core/syncer/apply/push.h"
#include "vellora_core/syncer/records/remote_entry.h"
#include "vellora_core/util/time.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vellora::core::syncer::remote {
namespace {

namespace stdfs = std::filesystem;

const http::ClientCredential kPeerCredential{"0123456789abcdef0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};
constexpr std::int64_t kPeerUser = 42;

bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string read_file(const stdfs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class KilledPeer : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(tmp / "pem");
        stdfs::create_directories(tmp / "libs");
        cloud = std::make_unique<fakes::FakeCloud>(tmp / "pem", http::client::app_authorization(kPeerCredential));
        ASSERT_TRUE(cloud->ok());
        cloud->add_user({"ann", "pw-s3cret", kPeerUser, "555-0100", "Ann"});
        std::ofstream(tmp / "hosts.json") << cloud->hosts_json();
        http::configure_client(false, cloud->ca_file().string());
        log::set_sinks({});
    }
    void TearDown() override {
        for (pid_t p : started) stop(p);
        close_library();
        http::configure_client(false, std::nullopt);
    }

    // The peer on the library folder `name`, with its script.
    pid_t start(const std::string& name, std::vector<std::string> steps) {
        stdfs::remove(tmp / (name + ".status"));
        std::vector<std::string> args{VL_SYNC_PEER_PROGRAM,
                                      (tmp / "libs" / name).string(),
                                      (tmp / "hosts.json").string(),
                                      cloud->ca_file().string(),
                                      kPeerCredential.client_id,
                                      kPeerCredential.app_key,
                                      "ann",
                                      "pw-s3cret",
                                      (tmp / (name + ".status")).string()};
        args.insert(args.end(), steps.begin(), steps.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string err = (tmp / (name + ".err")).string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        started.push_back(pid);
        return pid;
    }
    // A child reaped already is left alone: its number may be another process's by now.
    static void stop(pid_t pid) {
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool idle(const std::string& name) {
        return eventually([&] { return read_file(tmp / (name + ".status")).rfind("idle", 0) == 0; });
    }

    // The library folder `name` opened in this process (logged in when asked).
    Context& open(const std::string& name, bool log_in) {
        close_library();
        stdfs::create_directories(tmp / "libs" / name);
        library::Providers p;
        http::install(p);
        http::install_cloud(p, kPeerCredential.client_id, kPeerCredential.app_key);
        authenticator::install(p);
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        events.emplace(std::move(rx));
        library::LibraryOptions o;
        o.event_sender = tx;
        o.library_path = tmp / "libs" / name;
        o.local_mode = true;
        auto opened = library::Library::open(std::move(o), p);
        EXPECT_TRUE(opened.ok()) << opened.error().message();
        lib.emplace(std::move(opened).value());
        auto hosts = codec::read_text<config::Hosts>(cloud->hosts_json());
        EXPECT_TRUE(context_of(*lib).config.set_hosts(context_of(*lib).database(), *hosts).ok());
        if (log_in) {
            EXPECT_TRUE(lib->login(records::grant::Password{"ann", "pw-s3cret"}).ok());
        }
        return context_of(*lib);
    }
    void close_library() {
        if (lib) lib->shutdown();
        lib.reset();
        events.reset();
    }

    // What a library holds: its entries as the cloud sees them, its folders
    // on disk, its queued changes and whether its database is sound.
    struct Held {
        std::vector<std::string> entries;
        std::set<std::string> disk;
        std::size_t queued = 0;
        std::string integrity;
    };
    Held held(const std::string& name) {
        Context& c = open(name, false);
        Held h;
        auto all = db::fe::scan_entries(c.database(), 100000, std::nullopt, false);
        EXPECT_TRUE(all.ok());
        for (auto& e : *all)
            if (e.id > db::RESERVE_ID) h.entries.push_back(to_json(RemoteEntry::from_entry(e)));
        std::sort(h.entries.begin(), h.entries.end());
        const stdfs::path root = tmp / "libs" / name;
        for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
            const auto rel = it->path().lexically_relative(root).string();
            if (rel.rfind(".vellora", 0) == 0) {
                it.disable_recursion_pending();
                continue;
            }
            h.disk.insert(rel + (it->is_directory() ? "/" : ""));
        }
        auto q = db::fe::run_expect<db::fe::reply::RemoteEvents>(c.database(), db::fe::op::FetchRemoteEvents{1000});
        h.queued = q.ok() ? q->size() : 99999;
        auto ok = c.database().with_connection<std::string>([](db::sqlite::Connection& conn) -> Result<std::string, Error> {
            auto st = conn.prepare("PRAGMA integrity_check");
            if (!st.ok() || !st.value().step().ok()) return err(Error::user("integrity_check"));
            return st.value().get_text(0);
        });
        h.integrity = ok.ok() ? *ok : "unread";
        close_library();
        return h;
    }
    // The library folders' parent holds only what the test made.
    std::set<std::string> beside_libraries() {
        std::set<std::string> out;
        for (const auto& e : stdfs::directory_iterator(tmp / "libs")) out.insert(e.path().filename().string());
        return out;
    }

    test_support::TempDir tmp;
    std::unique_ptr<fakes::FakeCloud> cloud;
    std::optional<Receiver<records::LibraryEvent>> events;
    std::optional<library::Library> lib;
    std::vector<pid_t> started;
};

TEST_F(KilledPeer, AStoredPushWhoseReplyNeverCameIsSentAgainAndHeldOnce) {
    cloud->hold_reply("/events/push", 1);
    pid_t a = start("a", {"folder:one", "folder:two", "folder:three"});
    ASSERT_TRUE(eventually([&] { return cloud->reply_held(); })) << read_file(tmp / "a.err");
    stop(a);
    cloud->release_reply();
    // Every change the peer made went into the one batch.
    const std::size_t batch = cloud->event_data(kPeerUser).size();
    ASSERT_GE(batch, 3u);
    ASSERT_LT(batch, 50u);

    // Restarted, the peer sends the batch it still holds: the cloud logs it twice.
    a = start("a", {});
    ASSERT_TRUE(idle("a")) << read_file(tmp / "a.err");
    stop(a);
    EXPECT_EQ(cloud->event_data(kPeerUser).size(), 2 * batch);

    // Another device pulls both copies and holds each folder once.
    pid_t b = start("b", {});
    ASSERT_TRUE(idle("b")) << read_file(tmp / "b.err");
    stop(b);
    const Held ha = held("a"), hb = held("b");
    EXPECT_EQ(ha.entries.size(), 3u);
    EXPECT_EQ(hb.entries, ha.entries);
    EXPECT_EQ(hb.disk, (std::set<std::string>{"one/", "three/", "two/"}));
    EXPECT_EQ(ha.disk, hb.disk);
    EXPECT_EQ(ha.queued, 0u);
    EXPECT_EQ(hb.queued, 0u);
    EXPECT_EQ(ha.integrity, "ok");
    EXPECT_EQ(hb.integrity, "ok");
    EXPECT_EQ(beside_libraries(), (std::set<std::string>{"a", "b"}));
}

TEST_F(KilledPeer, APullKilledOnItsSecondPageResumesFromTheSavedCursor) {
    // 120 folders made here go out in more changes than one pull page takes.
    {
        Context& c = open("a", true);
        for (int i = 0; i < 120; ++i) ASSERT_TRUE(api::create_folder(c, db::ROOT_ID, "f" + std::to_string(i)).ok());
        for (int i = 0; i < 20; ++i) {
            auto r = event::push::push_events(c, c, 50);
            ASSERT_TRUE(r.ok());
            if (*r == 0) break;
        }
        close_library();
    }
    ASSERT_GT(cloud->event_data(kPeerUser).size(), 100u);
    cloud->hold_reply("/events/pull", 2);
    pid_t b = start("b", {});
    ASSERT_TRUE(eventually([&] { return cloud->reply_held(); })) << read_file(tmp / "b.err");
    stop(b);
    cloud->release_reply();

    b = start("b", {});
    ASSERT_TRUE(idle("b")) << read_file(tmp / "b.err");
    stop(b);
    const Held ha = held("a"), hb = held("b");
    EXPECT_EQ(ha.entries.size(), 120u);
    EXPECT_EQ(hb.entries, ha.entries);
    EXPECT_EQ(hb.disk, ha.disk);
    EXPECT_EQ(hb.disk.size(), 120u);
    EXPECT_EQ(hb.queued, 0u);
    EXPECT_EQ(hb.integrity, "ok");
    {
        Context& c = open("b", false);
        EXPECT_EQ(db::kv::get_i64(c.database(), event::pull::kPullCursorKey).value(), cloud->latest_event_id(kPeerUser));
        close_library();
    }
    EXPECT_EQ(beside_libraries(), (std::set<std::string>{"a", "b"}));
}

TEST_F(KilledPeer, AnImportKilledOnItsSecondPageEndsWholeWhenRunAgain) {
    for (int i = 0; i < 520; ++i) {
        RemoteEntry r;
        r.id = 20001 + i;
        r.parent_id = db::ROOT_ID;
        r.name = "f" + std::to_string(i);
        r.kind = db::EntryKind::Folder;
        r.content_type = "folder";
        r.created_at = util::time::parse_datetime("2024-03-01 08:30:00").value();
        r.updated_at = r.created_at;
        cloud->seed(kPeerUser, fakes::FakeCloud::RecordKind::Entry, to_json(r));
    }
    cloud->hold_reply("/files/get-entries", 2);
    pid_t b = start("b", {"import"});
    ASSERT_TRUE(eventually([&] { return cloud->reply_held(); })) << read_file(tmp / "b.err");
    stop(b);
    cloud->release_reply();
    {
        // The first page is in, its folders not yet on disk.
        const Held part = held("b");
        EXPECT_EQ(part.entries.size(), 500u);
        EXPECT_EQ(part.integrity, "ok");
    }

    b = start("b", {"import"});
    ASSERT_TRUE(idle("b")) << read_file(tmp / "b.err");
    stop(b);
    const Held hb = held("b");
    EXPECT_EQ(hb.entries.size(), 520u);
    EXPECT_EQ(std::set<std::string>(hb.entries.begin(), hb.entries.end()).size(), 520u);
    EXPECT_EQ(hb.disk.size(), 520u);
    EXPECT_TRUE(hb.disk.count("f0/") && hb.disk.count("f519/"));
    EXPECT_EQ(hb.queued, 0u);
    EXPECT_EQ(hb.integrity, "ok");
    EXPECT_EQ(beside_libraries(), (std::set<std::string>{"b"}));
}

}  // namespace
}  // namespace vellora::core::syncer::remote
