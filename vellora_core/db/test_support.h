// Helpers shared by the database tests: a temporary folder, an event recorder
// and a database whose writer never commits on its own (tests commit).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
