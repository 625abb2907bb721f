// Confirmed means kept, against the real program: uploads from several
// clients while the program is killed at random moments and started again,
// and a library folder removed under the running program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include "libs/codec/json_text.h"
#include "libs/curl_http/client.h"
#include "tests/e2e/tray_fixture.h"
#include "tests/e2e/upload_client.h"
#include "tests/fakes/desktop_client.h"

namespace vellora {
namespace {

using namespace e2e;

// Names of the entries in a library's main.db (opened for writing, so that
// the write-ahead log of a killed program is taken in), and its integrity.
std::set<std::string> entry_names(const fs::path& db, std::string& integrity) {
    std::set<std::string> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT name FROM entries", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            integrity = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

// Killed at random moments while four clients upload, twenty times over: no
// upload whose reply said it succeeded is missing afterwards.
TEST_F(Tray, ConfirmedUploadsSurviveKill9) {
    auto lib = root / "library";
    fs::create_directories(lib);
    const auto db = lib / ".vellora" / "database" / "main.db";
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::set<std::string> kept;  // every upload confirmed so far
    std::size_t confirmed_total = 0;
    for (int round = 0; round < 20; ++round) {
        fs::remove(data() / "server.port");
        // A port the system picks: twenty starts beside other programs that
        // search from 22510 up would otherwise race them for their port.
        pid_t tray = start({"--agent-mode", "--port", "0", "--path", lib.string()}, root / ("err" + std::to_string(round)));
        auto port = running_port();
        ASSERT_TRUE(port) << "round " << round;

        std::mutex mu;
        std::atomic<bool> stop{false};
        std::atomic<bool> killed{false};
        std::atomic<int> in_round{0};
        std::vector<std::thread> clients;
        // Joined on every way out of the round, a failed assertion included.
        struct Joiner {
            std::atomic<bool>& stop;
            std::vector<std::thread>& threads;
            ~Joiner() {
                stop = true;
                for (auto& t : threads)
                    if (t.joinable()) t.join();
            }
        } joiner{stop, clients};
        for (int c = 0; c < 4; ++c)
            clients.emplace_back([&, c] {
                for (int i = 0; !stop; ++i) {
                    const std::string name = "r" + std::to_string(round) + "-c" + std::to_string(c) + "-" +
                                             std::to_string(i) + ".bin";
                    auto reply = upload(*port, name, "bytes of " + name, &killed);
                    if (!confirmed(reply)) continue;
                    std::lock_guard lock(mu);
                    kept.insert(name);
                    ++in_round;
                }
            });
        // Kill once the library takes uploads, at a random moment after that.
        ASSERT_TRUE(eventually([&] { return in_round.load() > 0; })) << read_file(root / ("err" + std::to_string(round)));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
        killed = true;
        ASSERT_EQ(::kill(tray, SIGKILL), 0);
        ::waitpid(tray, nullptr, 0);
        stop = true;
        for (auto& t : clients) t.join();

        std::string integrity;
        const auto names = entry_names(db, integrity);
        EXPECT_EQ(integrity, "ok") << "round " << round;
        std::size_t lost = 0, without_file = 0;
        std::string which;
        for (const auto& n : kept) {
            const bool no_row = names.count(n) == 0;
            // Each confirmed upload has its file in the library folder, whole.
            const bool no_file = read_file(lib / n) != "bytes of " + n;
            lost += no_row;
            without_file += no_file;
            if (no_row || no_file) which += " " + n + (no_row ? " (no row)" : "") + (no_file ? " (no file)" : "");
        }
        EXPECT_EQ(lost, 0u) << "round " << round << ": confirmed uploads missing:" << which;
        EXPECT_EQ(without_file, 0u) << "round " << round << ": confirmed uploads without their file:" << which;
        confirmed_total = kept.size();
    }
    EXPECT_GT(confirmed_total, 20u);
}

// The library's folder removed under the running program: uploads get an
// error naming it, nothing makes the folder again, the program keeps serving.
TEST_F(Tray, RemovedLibraryFolderTakesNoWritesAndIsNotRecreated) {
    auto lib = root / "library";
    fs::create_directories(lib);
    pid_t tray = start({"--agent-mode", "--port", "0", "--path", lib.string()}, root / "err");
    auto port = running_port();
    ASSERT_TRUE(port);
    ASSERT_TRUE(eventually([&] { return confirmed(upload(*port, "before.bin", "bytes")); }));

    // The running program may make or drop a file in the folder while it goes.
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        fs::remove_all(lib, ec);
        return !fs::exists(lib);
    }));
    auto after = upload(*port, "after.bin", "bytes");
    ASSERT_TRUE(after);
    EXPECT_NE(after->find("\"ok\":false"), std::string::npos) << *after;
    // Before the engine's periodic check the folder is named; after it, no library is open.
    const bool named = after->find(lib.string()) != std::string::npos;
    const bool none_open = after->find("\"error\":\"") != std::string::npos;
    EXPECT_TRUE(named || none_open) << *after;
    EXPECT_FALSE(confirmed(upload(*port, "later.bin", "bytes")));

    auto log_text = [&] {
        std::string log;
        for (const auto& e : fs::directory_iterator(data() / "logs")) log += read_file(e.path());
        return log;
    };
    ASSERT_TRUE(eventually([&] { return log_text().find("no library is open after the library was lost") != std::string::npos; }));
    codec::Value body = codec::parse(R"({"sequence":"action","count":1})").value();
    auto range = curl_http::post_json("http://127.0.0.1:" + std::to_string(*port) + "/sequence", body);
    ASSERT_TRUE(range) << range.error().message();
    EXPECT_NE(range->find("min"), nullptr) << "still serving";

    ASSERT_EQ(::kill(tray, SIGINT), 0);
    wait_exit(tray);
    EXPECT_FALSE(fs::exists(lib)) << "nothing re-created the folder";
}

// The library's folder removed while four clients keep uploading and the
// desktop application asks for folders: no write in flight at that moment,
// and none after it, makes the folder again.
TEST_F(Tray, RemovedLibraryFolderIsNotRecreatedByWritesInFlight) {
    auto lib = root / "library";
    fs::create_directories(lib / "inner");
    pid_t tray = start({"--agent-mode", "--local-mode", "true", "--port", "0", "--path", lib.string()}, root / "err");
    auto port = running_port();
    ASSERT_TRUE(port);
    ASSERT_TRUE(eventually([&] { return confirmed(upload(*port, "before.bin", "bytes")); }));
    const fs::path main_db = lib / ".vellora" / "database" / "main.db";
    std::string inner;
    ASSERT_TRUE(eventually([&] {
        auto id = column_rows(main_db, "SELECT id FROM entries WHERE name = 'inner'");
        if (!id.empty()) inner = id[0];
        return !id.empty();
    }));

    std::atomic<bool> removed{false};
    std::atomic<int> confirmed_after{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            // Uploads until 60 of this writer's have been sent after the removal.
            for (int i = 0, after = 0; after < 60; ++i) {
                const bool late = removed.load();
                // Half of them into the folder below the root.
                auto reply = upload(*port, "w" + std::to_string(t) + "-" + std::to_string(i) + ".bin",
                                    std::string(20000, 'x'), nullptr, t % 2 ? inner : "1");
                if (late) {
                    ++after;
                    if (confirmed(reply)) ++confirmed_after;
                }
            }
        });
    // Removed while the uploads come and go.
    ASSERT_TRUE(eventually([&] {
        auto n = column_rows(main_db, "SELECT count(*) FROM entries WHERE name LIKE 'w%'");
        return !n.empty() && std::stoi(n[0]) >= 8;
    }));
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        fs::remove_all(lib, ec);
        return !fs::exists(lib);
    }));
    removed = true;
    // Folders asked for by the desktop application right after, at the root and below it.
    fakes::WsClient c(*port);
    c.send(R"([64,"sync"])");
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[10,{"type":"create_folder","data":{"name":"top","parent_id":null}}]}}])");
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[11,{"type":"create_folder","data":{"name":"below","parent_id":")" +
           inner + R"("}}]}}])");
    std::string seen;
    const auto lost = [&] {
        std::string log;
        for (const auto& e : fs::directory_iterator(data() / "logs")) log += read_file(e.path());
        return log.find("no library is open after the library was lost") != std::string::npos;
    };
    // An action is over once its record goes, or once the library that was
    // lost took every record with it: its actions are stopped by then, and
    // one that was made and removed between two patches never shows at all.
    for (const std::string id : {"10", "11"}) {
        const auto ended = [&] {
            return seen.find(R"({"type":"dissoc","path":"/actions/~i)" + id + R"("})") != std::string::npos ||
                   seen.find(R"({"type":"assoc","path":"/actions","value":{}})") != std::string::npos ||
                   (seen.find("/actions/~i" + id) == std::string::npos && lost());
        };
        bool over = ended();
        for (int i = 0; i < 60 && !over; ++i) {
            if (auto f = c.next(std::chrono::seconds(2))) seen += *f;
            over = ended();
        }
        EXPECT_TRUE(over) << "action " << id;
    }
    EXPECT_EQ(seen.find("成功创建文件夹"), std::string::npos);
    for (auto& w : writers) w.join();
    EXPECT_FALSE(fs::exists(lib)) << "a write made the folder again";
    EXPECT_EQ(confirmed_after.load(), 0);
    ASSERT_EQ(::kill(tray, SIGINT), 0);
    wait_exit(tray);
    EXPECT_FALSE(fs::exists(lib)) << "the stop made the folder again";
}

}  // namespace
}  // namespace vellora
