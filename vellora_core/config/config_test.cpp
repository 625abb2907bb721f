// Config against a real main.db: defaults, the setters' write-then-set order,
// what load takes over and what it ignores; the ignore patterns; the proxy choice.
#include "vellora_core/config/config.h"

#include <gtest/gtest.h>

#include "vellora_core/db/kv.h"
#include "vellora_core/db/test_support.h"

namespace vellora::core::config {
namespace {

using db::Database;
using db::testing::TempDir;

// The fixed settings the tests compare against: a send limit of 100, no receive limit, pinned
// folders and a cache limit of 1 << 20 = 1048576. Only the proxy and the ignore rules vary between
// tests.
Config make_config(std::optional<std::string> proxy = std::nullopt, std::vector<std::string> rules = {}) {
    return Config::make(false, Locale::En, std::move(proxy), 100, std::nullopt, true, "/tmp/cache", 1 << 20, rules);
}

// Reads the raw text of a key through the kv layer, past Config, so a test sees what was written
// and not the field in memory. A failed read is recorded as a test failure and then returned as no
// value, since dereferencing a failed result must not happen.
std::optional<std::string> stored(Database& db, std::string_view key) {
    auto r = vellora::core::db::kv::get_text(db, std::string(key));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
}

TEST(Config, FirstOpenHasTheBuiltInValues) {
    TempDir dir;
    auto db = Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), std::nullopt);
    ASSERT_TRUE(db.ok());
    Config c = make_config();
    // The database is new, so none of the persisted keys is there and load has to leave the values
    // from make in place.
    c.load(*db);
    EXPECT_TRUE(c.sync_mode());
    EXPECT_EQ(c.shutdown_status(), ShutdownStatus::Graceful);
    EXPECT_EQ(c.import_status(), ImportStatus{});
    EXPECT_EQ(c.hosts(), Hosts::defaults());
    EXPECT_EQ(c.locale(), Locale::En);
    // Settings handed to make come through load unchanged, because load takes over persisted
    // fields only.
    EXPECT_EQ(c.max_send_speed(), 100u);
    EXPECT_EQ(c.cache_path(), "/tmp/cache");
}

TEST(Config, SettersStoreThenLoadBringsThemBack) {
    TempDir dir;
    // The members are filled in declared order: oauth, api, ws, release, plugins, then the one
    // bucket b with base URL u.
    Hosts hosts{"o", "a", "w", "r", "p", {{"b", "u"}}};
    // The first pair is the remote progress, total 5 and done 2; the second is fs, whose unknown
    // total has to be stored as null and not as 0.
    ImportStatus import{{5, 2}, {std::nullopt, 0}};
    {
        auto db = Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), std::nullopt);
        ASSERT_TRUE(db.ok());
        Config c = make_config();
        // Each value set here differs from what make gives, so neither the checks in this block
        // nor those after the second open can pass on defaults.
        ASSERT_TRUE(c.set_sync_mode(*db, false).ok());
        ASSERT_TRUE(c.set_hosts(*db, hosts).ok());
        ASSERT_TRUE(c.set_shutdown_status(*db, ShutdownStatus::Crashed).ok());
        ASSERT_TRUE(c.set_import_status(*db, import).ok());
        EXPECT_FALSE(c.sync_mode());
        EXPECT_EQ(c.hosts(), hosts);
        EXPECT_EQ(c.shutdown_status(), ShutdownStatus::Crashed);
        EXPECT_EQ(c.import_status(), import);
        // The switch is stored as a bare JSON literal, while the other three values are objects.
        // These exact texts matter because later opens have to read them.
        EXPECT_EQ(stored(*db, kSyncModeKey), "false");
        EXPECT_EQ(stored(*db, kHostsKey),
                  R"({"oauth":"o","api":"a","ws":"w","release":"r","plugins":"p","buckets":{"b":"u"}})");
        EXPECT_EQ(stored(*db, kShutdownKey), R"({"status":"crashed"})");
        EXPECT_EQ(stored(*db, kImportKey), R"({"remote":{"total":5,"done":2},"fs":{"total":null,"done":0}})");
    }
    // Committed at once: another connection and a later open see them.
    EXPECT_EQ(db::testing::column(dir.file("main.db"), "SELECT v FROM kvs WHERE k = 'config.sync_mode'"),
              std::vector<std::string>{"false"});
    auto db = Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), std::nullopt);
    ASSERT_TRUE(db.ok());
    // A new Config starts with sync on and a graceful shutdown again, so the values checked below
    // can only come from load.
    Config c = make_config();
    c.load(*db);
    EXPECT_FALSE(c.sync_mode());
    EXPECT_EQ(c.hosts(), hosts);
    EXPECT_EQ(c.shutdown_status(), ShutdownStatus::Crashed);
    EXPECT_EQ(c.import_status(), import);
}

TEST(Config, LoadIgnoresValuesThatDoNotRead) {
    TempDir dir;
    auto db = Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), std::nullopt);
    ASSERT_TRUE(db.ok());
    // Each stored value is of the wrong form; every field keeps its value.
    ASSERT_TRUE(db::kv::set_json_value(*db, "config.sync_mode", "1").ok());
    // The record lacks plugins, and one missing field refuses all of it: the readable oauth value
    // "o" is not merged into the defaults.
    ASSERT_TRUE(db::kv::set_json_value(*db, "config.hosts",
                                       R"({"oauth":"o","api":"a","ws":"w","release":"r","buckets":{}})")
                    .ok());
    // This is valid JSON of the right shape, but "killed" is not a status name the reader accepts.
    ASSERT_TRUE(db::kv::set_json_value(*db, "config.library.shutdown", R"({"status":"killed"})").ok());
    // There is no fs part, so the done count of 1 under remote is dropped with the rest.
    ASSERT_TRUE(db::kv::set_json_value(*db, "config.library.import", R"({"remote":{"done":1}})").ok());
    Config c = make_config();
    // Load returns nothing, so unreadable values show only in the fields that stay as they were.
    c.load(*db);
    EXPECT_TRUE(c.sync_mode());
    EXPECT_EQ(c.hosts(), Hosts::defaults());
    EXPECT_EQ(c.shutdown_status(), ShutdownStatus::Graceful);
    EXPECT_EQ(c.import_status(), ImportStatus{});

    // The array form of the import record is one of its forms.
    ASSERT_TRUE(db::kv::set_json_value(*db, "config.library.import", "[[5,2],[null,1]]").ok());
    // A second load on the same Config picks up the value that has since become readable. The
    // outer array is remote then fs, and each inner one is total then done, so [null,1] means an
    // unknown total with 1 done.
    c.load(*db);
    EXPECT_EQ(c.import_status(), (ImportStatus{{5, 2}, {std::nullopt, 1}}));
}

TEST(Config, FailedWriteLeavesTheField) {
    TempDir dir;
    auto db = Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), std::nullopt);
    ASSERT_TRUE(db.ok());
    Config c = make_config();
    // Stored before the trigger exists, so there is both a field that differs from its default and
    // a row that the refused write below could overwrite.
    ASSERT_TRUE(c.set_shutdown_status(*db, ShutdownStatus::Crashed).ok());
    {
        // The trigger is installed over a separate connection, which closes at the end of this
        // block before the setters run. It fires on INSERT, including one that resolves a conflict
        // by updating; were kvs written with a plain UPDATE, the shutdown write to its existing
        // row would get through.
        auto conn = db::sqlite::Connection::open(dir.file("main.db"));
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse BEFORE INSERT ON kvs BEGIN SELECT RAISE(ABORT, 'refused'); END")
                        .ok());
    }
    // Every value passed here differs from what its field holds, so a setter that assigned before
    // or despite the failed write would be caught by the checks that follow.
    EXPECT_FALSE(c.set_sync_mode(*db, false).ok());
    EXPECT_FALSE(c.set_hosts(*db, Hosts{}).ok());
    EXPECT_FALSE(c.set_shutdown_status(*db, ShutdownStatus::Graceful).ok());
    EXPECT_FALSE(c.set_import_status(*db, ImportStatus{{1, 1}, {}}).ok());
    EXPECT_TRUE(c.sync_mode());
    EXPECT_EQ(c.hosts(), Hosts::defaults());
    EXPECT_EQ(c.shutdown_status(), ShutdownStatus::Crashed);
    EXPECT_EQ(c.import_status(), ImportStatus{});
    // The aborted statement changed nothing, so the earlier row is still there and agrees with the
    // field.
    EXPECT_EQ(stored(*db, kShutdownKey), R"({"status":"crashed"})");
}

TEST(Config, IgnoresAndUpdate) {
    // Vectors compare element by element, so order counts as well as content. A directory takes
    // two patterns, one for itself and one for what it holds. The last pattern spells out six
    // character classes because a glob has no repeat count: ".vl-copy-a1B2c3" matches, a name with
    // five characters after the dash does not.
    const std::vector<std::string> builtin = {"**/.vellora",      "**/.vellora/**",    "**/.vellora.cache",
                                              "**/.vellora.cache/**", "**/[Dd]esktop.ini", "**/Thumbs.db",
                                              "**/lost+found", "**/lost+found/**", "**/$RECYCLE.BIN",
                                              "**/$RECYCLE.BIN/**", "**/System Volume Information",
                                              "**/System Volume Information/**",
                                              "**/.vl-copy-[0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z]"};
    EXPECT_EQ(make_config().ignores(), builtin);

    // The second rule is already built in. Rules are appended without a search for repeats, so the
    // list has 13 + 2 = 15 entries.
    Config c = make_config(std::nullopt, {"*.tmp", "**/Thumbs.db"});
    auto expect = builtin;
    expect.insert(expect.end(), {"*.tmp", "**/Thumbs.db"});  // repeats kept
    EXPECT_EQ(c.ignores(), expect);

    // Copies share one record.
    Config shared = c;
    // The update goes in through the copy and is read back through c. It replaces the settings as
    // a whole: passing no send limit clears the earlier 100 instead of keeping it.
    shared.update("proxy:1", std::nullopt, 7, false, "/other", 9, {"x"});
    EXPECT_EQ(c.http_proxy(), "proxy:1");
    EXPECT_EQ(c.max_send_speed(), std::nullopt);
    EXPECT_EQ(c.max_recv_speed(), 7u);
    EXPECT_FALSE(c.pin_folders());
    EXPECT_EQ(c.cache_path(), "/other");
    EXPECT_EQ(c.max_cache_size(), 9u);
    // The list is rebuilt from the built-in patterns, so the rules given to make are gone and 13 +
    // 1 = 14 entries remain.
    expect = builtin;
    expect.push_back("x");
    EXPECT_EQ(c.ignores(), expect);
    // Locale and sync mode are not parameters of update and must come out of it untouched.
    EXPECT_EQ(c.locale(), Locale::En);
    EXPECT_TRUE(c.sync_mode());
}

// Answers one fixed proxy and remembers what it was asked.
class FakeSystemProxy : public SystemProxy {
public:
    explicit FakeSystemProxy(std::optional<std::string> answer) : answer_(std::move(answer)) {}
    std::optional<std::string> proxy_for(const std::string& url) const override {
        asked.push_back(url);
        return answer_;
    }
    // Mutable because proxy_for is const in the interface yet has to record its calls.
    mutable std::vector<std::string> asked;

private:
    std::optional<std::string> answer_;
};

TEST(Config, ResolveProxy) {
    // The rows follow the order of decisions in resolve_proxy: host, loopback, user, system. The
    // upper-case LOCALHOST row depends on url_host lowering the host, since the loopback check
    // compares exact text. A numeric host whose first byte is 128 is not loopback, and a name that
    // merely begins like a loopback address does not parse as one. The system is asked with scheme
    // and host alone, so login, port, path and query are dropped, and a missing scheme becomes
    // http.
    struct Case {
        const char* url;
        std::optional<std::string> user;
        std::optional<std::string> system;
        std::optional<std::string> expect;
        const char* asked;  // what the system was asked, or nullptr
    } cases[] = {
        {"http://localhost:8080/x", "p:1", "s:2", std::nullopt, nullptr},
        {"https://LOCALHOST/", std::nullopt, "s:2", std::nullopt, nullptr},
        {"http://127.9.8.7/", "p:1", "s:2", std::nullopt, nullptr},
        {"http://[::1]:80/", "p:1", "s:2", std::nullopt, nullptr},
        {"http://[0:0:0:0:0:0:0:1]/", "p:1", "s:2", std::nullopt, nullptr},
        {"file:///etc/passwd", "p:1", "s:2", std::nullopt, nullptr},  // no host
        {"", "p:1", "s:2", std::nullopt, nullptr},
        {"https://api.example.com/v1?q=1", "p:1", "s:2", "PROXY p:1", nullptr},
        {"https://user:pw@api.example.com:8443/v1", std::nullopt, "s:2", "PROXY s:2", "https://api.example.com"},
        {"api.example.com/v1", std::nullopt, "s:2", "PROXY s:2", "http://api.example.com"},
        {"wss://[2001:db8::1]:9/ws", std::nullopt, "s:2", "PROXY s:2", "wss://[2001:db8::1]"},
        {"http://127.1/", "p:1", "s:2", std::nullopt, nullptr},
        {"http://0x7f.0.0.1/", "p:1", "s:2", std::nullopt, nullptr},
        {"http://128.0.0.1/", std::nullopt, std::nullopt, std::nullopt, "http://128.0.0.1"},
        {"http://127.0.0.1.example/", std::nullopt, "s:2", "PROXY s:2", "http://127.0.0.1.example"},
        // The user's text is one address: blanks around it go, and what the
        // list text would split it at goes percent-encoded.
        {"http://example.com/", " 127.0.0.1:3128", "s:2", "PROXY 127.0.0.1:3128", nullptr},
        {"http://example.com/", "\thttp://u:p@h:1 \n", std::nullopt, "PROXY http://u:p@h:1", nullptr},
        {"http://example.com/", "http://u:a;b@h:1", std::nullopt, "PROXY http://u:a%3Bb@h:1", nullptr},
        {"http://example.com/", "http://u:a b@h:1", std::nullopt, "PROXY http://u:a%20b@h:1", nullptr},
        {"http://example.com/", "h :1", std::nullopt, "PROXY h%20:1", nullptr},
    };
    for (const auto& c : cases) {
        // A new fake for each row keeps its list of questions to that row alone.
        FakeSystemProxy system(c.system);
        Config config = make_config(c.user);
        EXPECT_EQ(config.resolve_proxy(c.url, system), c.expect) << c.url;
        // Comparing with a one-element list also proves the system was asked exactly once. Rows
        // with nullptr demand that it was not asked at all, even where the result would have been
        // the same.
        if (c.asked)
            EXPECT_EQ(system.asked, std::vector<std::string>{c.asked}) << c.url;
        else
            EXPECT_TRUE(system.asked.empty()) << c.url;
    }
}

}  // namespace
}  // namespace vellora::core::config
