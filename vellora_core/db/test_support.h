// Helpers shared by the database tests: a temporary folder, an event recorder
// and a database whose writer never commits on its own (tests commit).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/db/database.h"

namespace vellora::core::db::testing {

using test_support::TempDir;

struct Recorder {
    std::mutex mu;
    std::vector<Event> events;
    EventSender sender() {
        return [this](Event&& e) {
            std::lock_guard lock(mu);
            events.push_back(std::move(e));
            return true;
        };
    }
    std::vector<Event> take() {
        std::lock_guard lock(mu);
        return std::exchange(events, {});
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return events.size();
    }
};

inline DatabaseOptions manual_commit() {
    DatabaseOptions o;
    o.writer.idle_commit = std::chrono::hours(1);
    o.writer.idle_wake = std::chrono::hours(1);
    return o;
}

// Captures log records for the life of the object.
struct LogCapture {
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    LogCapture() {
        log::set_sinks({sink});
        log::set_filter(log::Filter(log::Level::debug));
    }
    ~LogCapture() {
        log::set_sinks({log::stderr_sink()});
        log::set_filter(log::Filter(log::Level::info));
    }
    std::vector<std::string> messages(const std::string& target_prefix) const {
        std::vector<std::string> out;
        for (const auto& r : sink->records())
            if (r.target.rfind(target_prefix, 0) == 0) out.push_back(r.message);
        return out;
    }
};

// A store file as a first open stopped before its schema was committed leaves
// it: only its header, with the journal mode set (`header_only`), or empty.
inline void leave_without_schema(const std::string& path, bool header_only) {
    for (const char* side : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + side);
    if (!header_only) {
        std::ofstream{path};
        return;
    }
    auto c = sqlite::Connection::open(path);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->exec("PRAGMA journal_mode = WAL;").ok());
}

inline std::string whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A WAL another database wrote (never copied into its own file), as a backup
// or a copy may leave beside a store's file: SQLite then reads the file as
// that database.
struct OtherWal {
    const char* name;
    const char* sql;
    int page_size;
};

inline std::vector<OtherWal> other_wals() {
    return {
        {"tables of another kind",
         "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes (body) VALUES ('a'), ('b');"
         "CREATE INDEX idx_notes_body ON notes (body);",
         4096},
        {"last commit leaves no table", "CREATE TABLE t (x INT); INSERT INTO t VALUES (1); DROP TABLE t;", 4096},
        {"larger pages", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, 'a');",
         8192},
    };
}

// Places `wal` beside `path`, whose own WAL and index must be gone.
inline void place_other_wal(const std::string& path, const OtherWal& wal) {
    ASSERT_FALSE(std::filesystem::exists(path + "-wal")) << path;
    const std::string other = path + ".other";
    {
        auto conn = sqlite::Connection::open(other);
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->exec("PRAGMA page_size = " + std::to_string(wal.page_size) +
                               "; PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;")
                        .ok());
        ASSERT_TRUE(conn->exec(wal.sql).ok());
        std::filesystem::copy_file(other + "-wal", path + "-wal");
        conn->skip_checkpoint_on_close();
    }
    std::filesystem::remove(path + "-shm");
    for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(other + side);
}

// What a kill leaves of a store while it is open: the file and its WAL as
// they are now, copied to `to` (the index beside them is rebuilt from the WAL).
inline void copy_as_a_kill_leaves(const std::string& from, const std::string& to) {
    for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(to + side);
    std::filesystem::copy_file(from, to);
    if (std::filesystem::exists(from + "-wal")) std::filesystem::copy_file(from + "-wal", to + "-wal");
}

// Writes into the file at `path` the last committed version of every page
// up to `last_page` that the WAL beside it holds, as a checkpoint stopped
// part way leaves it (the WAL itself stays whole).
inline void cut_short_checkpoint(const std::string& path, std::uint32_t last_page) {
    const std::string wal = whole_file(path + "-wal");
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{static_cast<unsigned char>(wal[at])} << 24) |
               (std::uint32_t{static_cast<unsigned char>(wal[at + 1])} << 16) |
               (std::uint32_t{static_cast<unsigned char>(wal[at + 2])} << 8) | static_cast<unsigned char>(wal[at + 3]);
    };
    ASSERT_GE(wal.size(), 32u);
    const std::uint32_t page_size = be32(8);
    std::map<std::uint32_t, std::string> latest, pending;
    for (std::size_t at = 32; at + 24 + page_size <= wal.size(); at += 24 + page_size) {
        if (be32(at + 8) != be32(16) || be32(at + 12) != be32(20)) break;  // another generation's frame
        if (be32(at) <= last_page) pending[be32(at)] = wal.substr(at + 24, page_size);
        if (be32(at + 4) != 0) {
            for (auto& [page, bytes] : pending) latest[page] = std::move(bytes);
            pending.clear();
        }
    }
    ASSERT_FALSE(latest.empty());
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [page, bytes] : latest) {
        file.seekp(static_cast<std::streamoff>(page - 1) * page_size);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}


// Runs `sql` on a fresh connection and gives the first column of every row.
inline std::vector<std::string> column(const std::string& path, const std::string& sql) {
    auto conn = sqlite::Connection::open(path);
    EXPECT_TRUE(conn.ok());
    std::vector<std::string> out;
    auto st = conn->prepare(sql);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text);
    if (!st.ok()) return out;
    while (true) {
        auto row = st->step();
        EXPECT_TRUE(row.ok());
        if (!row.ok() || !*row) break;
        out.push_back(st->is_null(0) ? "NULL" : st->get_text(0));
    }
    return out;
}

}  // namespace vellora::core::db::testing
