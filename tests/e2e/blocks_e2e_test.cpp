// The running program uploads a file's content: a library logged in to the
// fake cloud and connected imports a file through the create-entry action,
// and the pipeline cuts, seals and stores it and registers its block list.
#include <sqlite3.h>

#include "tests/e2e/cloud_fixture.h"
#include "tests/fakes/desktop_client.h"

namespace vellora::e2e {
namespace {

using namespace std::chrono_literals;

TEST_F(CloudTray, AnImportedFileIsUploadedAsSealedBlocks) {
    fakes::FakeCloud& cloud = fake_cloud();
    auto lib = root / "library";
    auto src = root / "src";
    fs::create_directories(src);
    std::string content(2097152 + 321, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(src / "clip.bin", std::ios::binary) << content;
    const CloudPeer peer = start_peer();
    ASSERT_TRUE(peer.port);
    const std::string login = log_in(peer);
    ASSERT_NE(login.find(R"("success?":true)"), std::string::npos) << login;

    fakes::WsClient c(peer.port);
    c.send(R"([64,"sync"])");
    // The first import after the login puts the library in service.
    c.send(R"([58,{"type":"import"}])");
    // The file is taken in once the cloud connection is up: one processed
    // before would wait for a later entry check to be uploaded.
    bool connected = false;
    for (int i = 0; i < 400 && !connected; ++i) {
        auto f = c.next(60s);
        if (!f) break;
        connected = f->find(R"("path":"/status/connection-state","value":"connected")") != std::string::npos ||
                    f->find(R"("connection-state":"connected")") != std::string::npos;
    }
    ASSERT_TRUE(connected) << "the library never connected to the cloud";
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[1,{"type":"create_entry","data":{"sources":[{"parent_id":null,"url":"file://)" +
           (src / "clip.bin").string() + R"(","conflict_action":"abort"}]}}]}}])");

    const auto db = lib / ".vellora" / "database";
    std::vector<std::string> hash;
    ASSERT_TRUE(eventually([&] {
        hash = column_rows(db / "main.db", "SELECT content_hash FROM entries WHERE name = 'clip.bin'");
        return hash.size() == 1 && !hash[0].empty();
    }, 60s));
    ASSERT_TRUE(eventually([&] { return cloud.objects().block_index(hash[0]).has_value(); }, 120s))
        << read_file(root / "tray.err").substr(0, 4000);
    // Two objects, both opened by the fake with the keys that were sent.
    const auto objects = cloud.objects().objects();
    ASSERT_EQ(objects.size(), 2u);
    for (const auto& o : objects) {
        EXPECT_TRUE(o.opened);
        EXPECT_EQ(o.plain_sha256, o.hash);
        EXPECT_EQ(o.raw_size, content.size());
    }
    // The same list is kept in blocks.db, which only its owner may read.
    EXPECT_EQ(column_rows(db / "blocks.db", "SELECT file_hash FROM block_indexes"), hash);
    struct stat st {};
    ASSERT_EQ(::stat((db / "blocks.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No object key in the program's logs.
    std::string logs = read_file(root / "tray.err");
    for (const auto& f : fs::directory_iterator(data() / "logs")) logs += read_file(f.path());
    for (const auto& o : objects) EXPECT_EQ(logs.find(o.secret), std::string::npos);
}

// Incompressible-looking bytes of the given size, different for each seed.
std::string made_content(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Stores the cloud's addresses, its buckets among them, as the library's hosts.
bool store_hosts(const fs::path& db, const fakes::FakeCloud& cloud) {
    const std::string base = cloud.base(), ws = cloud.ws_base();
    std::string buckets;
    for (const auto& [name, url] : cloud.objects().buckets())
        buckets += std::string(buckets.empty() ? "" : ",") + "\"" + name + "\":\"" + url + "\"";
    const std::string hosts = R"({"oauth":")" + base + R"(/oauth","api":")" + base + R"(/api/v1","ws":")" + ws +
                              R"(","release":")" + base + R"(/release","plugins":")" + base + R"(/plugins","buckets":{)" +
                              buckets + "}}";
    sqlite3* h = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "INSERT OR REPLACE INTO kvs (k, v) VALUES ('config.hosts', ?1)", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, hosts.c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(st) == SQLITE_DONE;
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return ok;
}

// A file added to one library's folder reaches the other library's folder
// with the same bytes, and so does a later change of its content.
TEST_F(CloudTray, AFileAndItsNewContentReachAnotherLibrary) {
    fakes::FakeCloud& cloud = fake_cloud();
    // One program with its own per-user folders and library, logged in and
    // set up as the desktop application sets it up.
    auto bring_up = [&](const std::string& name) {
        // The fake's buckets are on 127.0.0.1, which no hosts document may
        // name: the first start makes the library, and its stored hosts get them.
        CloudPeer first = start_peer(root / name);
        EXPECT_TRUE(first.port);
        ::kill(first.pid, SIGKILL);
        EXPECT_TRUE(wait_exit(first.pid));
        fs::remove(first.folders / "data" / "Vellora" / "server.port");
        EXPECT_TRUE(store_hosts(first.lib / ".vellora" / "database" / "main.db", cloud));
        CloudPeer p = start_peer(root / name);
        EXPECT_TRUE(p.port) << p.logs() << read_file(p.folders / "tray.err");
        if (!p.port) return p;
        const std::string login = log_in(p);
        EXPECT_NE(login.find(R"("success?":true)"), std::string::npos) << login;
        EXPECT_TRUE(import_until_ready(p)) << p.logs();
        return p;
    };
    const CloudPeer a = bring_up("a");
    ASSERT_FALSE(HasFailure());
    const CloudPeer b = bring_up("b");
    ASSERT_FALSE(HasFailure());

    // Two blocks, the second one short.
    const std::string first = made_content(2097152 + 4321, 1);
    {
        std::ofstream out(a.lib / "clip.bin.tmp", std::ios::binary);
        out << first;
    }
    fs::rename(a.lib / "clip.bin.tmp", a.lib / "clip.bin");
    ASSERT_TRUE(eventually([&] { return read_file(b.lib / "clip.bin") == first; }, 120s))
        << "A:\n" << a.logs() << "\nB:\n" << b.logs();
    const auto hash_of = [](const CloudPeer& p) {
        return column_rows(p.lib / ".vellora" / "database" / "main.db",
                             "SELECT content_hash FROM entries WHERE name = 'clip.bin'");
    };
    ASSERT_EQ(hash_of(a).size(), 1u);
    EXPECT_EQ(hash_of(b), hash_of(a));
    EXPECT_TRUE(cloud.objects().block_index(hash_of(a)[0]).has_value());

    // New content under the same name, written in place.
    const std::string second = made_content(1500000, 2);
    {
        std::ofstream out(a.lib / "clip.bin", std::ios::binary | std::ios::trunc);
        out << second;
    }
    ASSERT_TRUE(eventually([&] { return read_file(b.lib / "clip.bin") == second; }, 120s))
        << "A:\n" << a.logs() << "\nB:\n" << b.logs();
    EXPECT_EQ(hash_of(b), hash_of(a));
    // Nothing half-made is left beside it.
    for (const auto& f : fs::recursive_directory_iterator(b.lib)) EXPECT_NE(f.path().extension(), ".partial") << f.path();

    // Both sides change the file while B is stopped: A's content takes the
    // name, and B's own is kept beside it, never lost, though B uploaded it
    // before it heard of A's.
    ::kill(b.pid, SIGTERM);
    ASSERT_TRUE(wait_exit(b.pid));
    fs::remove(b.folders / "data" / "Vellora" / "server.port");
    const std::string theirs = made_content(800000, 3), mine = made_content(900000, 4);
    {
        std::ofstream out(a.lib / "clip.bin", std::ios::binary | std::ios::trunc);
        out << theirs;
    }
    ASSERT_TRUE(eventually([&] {
        const auto h = hash_of(a);
        return h.size() == 1 && h != hash_of(b) && cloud.objects().block_index(h[0]).has_value();
    }, 120s)) << a.logs();
    {
        std::ofstream out(b.lib / "clip.bin", std::ios::binary | std::ios::trunc);
        out << mine;
    }
    const CloudPeer b2 = start_peer(root / "b");
    ASSERT_TRUE(b2.port) << read_file(b2.folders / "tray.err");
    ASSERT_TRUE(eventually([&] { return read_file(b.lib / "clip.bin") == theirs; }, 120s)) << b2.logs();
    std::string kept;
    for (const auto& f : fs::directory_iterator(b.lib))
        if (f.is_regular_file() && f.path().filename() != "clip.bin" && read_file(f.path()) == mine)
            kept = f.path().filename().string();
    ASSERT_FALSE(kept.empty()) << b2.logs();
    // The copy kept aside is a file of the library like any other: it is
    // listed while the program runs, not only after its next start.
    EXPECT_TRUE(eventually([&] {
        return column_rows(b.lib / ".vellora" / "database" / "main.db",
                           "SELECT size FROM entries WHERE name = '" + kept + "' AND is_deleted = 0") ==
               std::vector<std::string>{std::to_string(mine.size())};
    }, 30s)) << b2.logs();
}

}  // namespace
}  // namespace vellora::e2e
