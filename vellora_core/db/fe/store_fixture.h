// A library store on a real main.db in a fresh temporary folder, with the
// published change events collected for the test to look at.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include "vellora_core/db/errors.h"
#include "vellora_core/db/fe/fe_impl.h"

namespace vellora::core::db::fe::testing {

// Filled by the database's event sender and emptied by the test; both sides lock `mu` before
// touching `events`.
struct Published {
    std::mutex mu;
    std::vector<Event> events;
    // Leaves the list empty, so each event is handed out once.
    std::vector<Event> take() {
        std::lock_guard lock(mu);
        return std::exchange(events, {});
    }
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("vl_fe_" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_ / "root");
        std::filesystem::create_directories(dir_ / "trash");
        open();
    }
    // The store was opened on *db_, so it goes first, and both are closed before their folder is
    // deleted. The error_code form keeps a failed delete from throwing.
    void TearDown() override {
        store_.reset();
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Can be called again within a test to reopen the same folder, since dir_ does not change.
    void open() {
        store_.reset();
        db_.reset();
        // The sender holds its own share of the list, so it does not depend on the fixture through
        // `this`.
        auto sink = published_;
        auto db = Database::open(*vellora::platform::linux_file_system(), (dir_ / "main.db").string(), EventSender([sink](Event&& e) {
                                     std::lock_guard lock(sink->mu);
                                     sink->events.push_back(std::move(e));
                                     return true;
                                 }));
        ASSERT_TRUE(db.ok()) << db.error().message();
        db_.emplace(std::move(db).value());
        auto cache_dir = dir_ / "cache";
        auto store = FeStore::open(vellora::platform::linux_file_system(), [cache_dir] { return cache_dir; }, *db_, dir_ / "root", dir_ / "trash");
        ASSERT_TRUE(store.ok()) << store.error().message();
        store_.emplace(std::move(store).value());
        // Commit first, then discard: events from opening the store would otherwise show up in the
        // test's first committed().
        ASSERT_TRUE(db_->commit().ok());
        published_->take();
    }

    Entry make(std::int64_t id, std::int64_t parent, std::string name, EntryKind kind) {
        Entry e = Entry::make_new();
        e.id = id;
        e.parent_id = parent;
        e.name = std::move(name);
        e.kind = kind;
        return e;
    }
    // A failed create marks the test failed but lets it go on with a default Entry.
    Entry add(std::int64_t id, std::int64_t parent, std::string name, EntryKind kind = EntryKind::File) {
        auto r = fe_impl::create_entry(*store_, make(id, parent, std::move(name), kind));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
        return r.ok() ? *r : Entry{};
    }
    // Gives the events published since the last take, including those this commit releases.
    std::vector<Event> committed() {
        EXPECT_TRUE(db_->commit().ok());
        return published_->take();
    }
    // Commits first: a pooled connection sees only committed rows.
    std::optional<Entry> read(std::int64_t id) {
        EXPECT_TRUE(db_->commit().ok());
        auto r = db_->with_connection<std::optional<Entry>>(
            [&](sqlite::Connection& c) { return entries::fetch_entry_with_conn(c, id); });
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : std::nullopt;
    }
    // The callback ignores its event list, so raw SQL adds no change events itself.
    Result<SqlReply, Error> exec_raw(const std::string& sql) {
        return db_->execute<SqlReply>([sql](sqlite::Connection& c, EventList*) -> Result<SqlReply, Error> {
            auto r = c.exec(sql);
            if (!r.ok()) return err(sql_error(r.error()));
            return SqlReply(reply::Done{});
        });
    }

    std::filesystem::path dir_;
    std::shared_ptr<Published> published_ = std::make_shared<Published>();
    // Declared before store_, so that default destruction also ends the store before the database.
    std::optional<Database> db_;
    std::optional<FeStore> store_;
};

}  // namespace vellora::core::db::fe::testing
