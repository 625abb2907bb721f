#include <gtest/gtest.h>

#include <sched.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "vellora_core/db/errors.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/db/test_support.h"

namespace vellora::core::db {
namespace {

using testing::LogCapture;
using testing::Recorder;
using testing::TempDir;

// Bulk work: answered once run, before the batch commits.
constexpr Confirm kQueued = Confirm::WhenRun;

// A write that stores key=value and reports it as a LogFlag event.
auto put(std::string key, std::int64_t value) {
    return [key = std::move(key), value](sqlite::Connection& conn, EventList* events) -> Result<std::int64_t, Error> {
        VL_TRY(kv::set_with_conn(conn, key, std::to_string(value)));
        if (events) events->push_back(event::LogFlag{key, value});
        return value;
    };
}

// A write that does some work, records an event, then fails on a primary-key clash.
auto put_then_fail(std::string key) {
    return [key = std::move(key)](sqlite::Connection& conn, EventList* events) -> Result<std::int64_t, Error> {
        VL_TRY(kv::set_with_conn(conn, key, "1"));
        if (events) events->push_back(event::LogFlag{key, 1});
        auto st = conn.prepare("INSERT INTO kvs (k, v) VALUES (?, ?)");
        if (!st.ok()) return err(sql_error(st.error()));
        st->bind_all(key, "2");
        auto r = st->execute();
        if (!r.ok()) return err(sql_error(r.error()));
        return std::int64_t{0};
    };
}

// The first `n` results of a stream whose `failed`-th operation clashes on
// its key: that one fails alone, every other answers its own index.
void expect_each_result_its_own(const std::vector<Result<std::int64_t, Error>>& results, int n, int failed) {
    ASSERT_GE(results.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (i == failed) {
            ASSERT_FALSE(results[i].ok());
            EXPECT_TRUE(results[i].error().is_unique_violation()) << results[i].error().message();
        } else {
            ASSERT_TRUE(results[i].ok()) << i;
            EXPECT_EQ(*results[i], i);
        }
    }
}

std::vector<std::string> flag_names(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(std::get<event::LogFlag>(e).name);
    return out;
}

class WriterTest : public ::testing::Test {
protected:
    TempDir dir;
    Recorder rec;
    Database open() {
        auto db = Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), rec.sender(), testing::manual_commit());
        EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
        return std::move(db).value();
    }
};

TEST_F(WriterTest, BatchesOf500AndPublishesOnlyAfterCommit) {
    LogCapture logs;
    Database db = open();
    for (int i = 0; i < 1200; ++i) {
        auto r = db.execute<std::int64_t>(put("k" + std::to_string(i), i), kQueued);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, i);
        if (i == 499) {
            EXPECT_EQ(rec.size(), 0u) << "answered before the commit, nothing published";
        }
    }
    // The 501st and 1001st operations committed the batches before them.
    EXPECT_EQ(rec.size(), 1000u);
    ASSERT_FALSE(vellora::core::db::kv::get_text(db, "k1100")->has_value()) << "pooled reads see only committed data";
    ASSERT_TRUE(db.commit().ok());
    EXPECT_EQ(*vellora::core::db::kv::get_text(db, "k1100").value(), "1100");

    std::vector<std::string> counts;
    for (const auto& r : logs.sink->records())
        if (r.message == "Committing transaction")
            for (const auto& f : r.fields)
                if (f.key == "transactions") counts.push_back(f.value);
    EXPECT_EQ(counts, (std::vector<std::string>{"500", "500", "200"}));

    auto events = rec.take();
    ASSERT_EQ(events.size(), 1200u);
    for (int i = 0; i < 1200; ++i) EXPECT_EQ(std::get<event::LogFlag>(events[i]).value, i);
}

TEST_F(WriterTest, FailedOperationInBatchIsRolledBackAlone) {
    LogCapture logs;
    Database db = open();
    ASSERT_TRUE(db.execute<std::int64_t>(put("before", 1)).ok());
    auto bad = db.execute<std::int64_t>(put_then_fail("bad"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::Sql);
    EXPECT_TRUE(bad.error().is_unique_violation()) << "the caller gets the real error: " << bad.error().message();
    EXPECT_TRUE(logs.sink->contains("Transaction failed"));
    ASSERT_TRUE(db.execute<std::int64_t>(put("after", 2)).ok());
    ASSERT_TRUE(db.commit().ok());

    EXPECT_EQ(flag_names(rec.take()), (std::vector<std::string>{"before", "after"}));
    EXPECT_TRUE(vellora::core::db::kv::get_text(db, "before")->has_value());
    EXPECT_TRUE(vellora::core::db::kv::get_text(db, "after")->has_value());
    EXPECT_FALSE(vellora::core::db::kv::get_text(db, "bad")->has_value()) << "no partial rows of the failed operation";
}

TEST_F(WriterTest, AttachedConnectionRunsAtOnceWithoutEvents) {
    Database db = open();
    ASSERT_TRUE(db.attach_connection().ok());
    ASSERT_TRUE(db.attach_connection().ok()) << "a second attach keeps the connection";
    ASSERT_TRUE(db.execute<std::int64_t>(put("attached", 7)).ok());
    EXPECT_EQ(*vellora::core::db::kv::get_text(db, "attached").value(), "7") << "the thread sees its own write";
    auto bad = db.execute<std::int64_t>(put_then_fail("attached-bad"));
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().is_unique_violation());
    EXPECT_FALSE(vellora::core::db::kv::get_text(db, "attached-bad")->has_value());
    db.detach_connection();
    db.detach_connection();
    ASSERT_TRUE(db.commit().ok());
    EXPECT_EQ(rec.size(), 0u);
    EXPECT_EQ(*vellora::core::db::kv::get_text(db, "attached").value(), "7");
}

TEST_F(WriterTest, EventSwitchIsReadAtCommitAndLogFlagKeepsItsPlace) {
    Database db = open();
    ASSERT_TRUE(db.execute<std::int64_t>(put("a", 1), kQueued).ok());
    db.disable_events();
    ASSERT_TRUE(db.execute<std::int64_t>(put("b", 2), kQueued).ok());
    ASSERT_TRUE(db.commit().ok());
    EXPECT_EQ(rec.size(), 0u) << "events of a commit while disabled are dropped";
    ASSERT_TRUE(db.execute<std::int64_t>(put("c", 3), kQueued).ok());
    db.enable_events();
    auto flag = db.log_flag("app-skip-events", 1);
    ASSERT_TRUE(flag.ok());
    EXPECT_EQ(*flag, 1);
    ASSERT_TRUE(db.execute<std::int64_t>(put("d", 4), kQueued).ok());
    ASSERT_TRUE(db.commit().ok());
    EXPECT_EQ(flag_names(rec.take()), (std::vector<std::string>{"c", "app-skip-events", "d"}));
    ASSERT_TRUE(db.commit().ok()) << "nothing open answers Done";
}

TEST_F(WriterTest, TransactionEndedByTheDatabaseDropsItsEvents) {
    LogCapture logs;
    Database db = open();
    ASSERT_TRUE(db.execute<std::int64_t>(put("lost", 1), kQueued).ok());
    // Stands in for SQLite ending the transaction on its own (disk full, I/O error).
    auto rogue = db.execute<int>([](sqlite::Connection& conn, EventList*) -> Result<int, Error> {
        VL_TRY(lift(conn.exec("ROLLBACK")));
        return 0;
    }, kQueued);
    EXPECT_FALSE(rogue.ok());
    ASSERT_TRUE(db.execute<std::int64_t>(put("kept", 2), kQueued).ok());
    ASSERT_TRUE(db.commit().ok());
    EXPECT_EQ(flag_names(rec.take()), (std::vector<std::string>{"kept"})) << "no event of rolled-back work";
    EXPECT_FALSE(vellora::core::db::kv::get_text(db, "lost")->has_value());
    EXPECT_TRUE(vellora::core::db::kv::get_text(db, "kept")->has_value());
    EXPECT_TRUE(logs.sink->contains("Transaction rolled back by the database"));
}

TEST_F(WriterTest, ShutdownCommitsTheOpenBatch) {
    LogCapture logs;
    {
        Database db = open();
        ASSERT_TRUE(db.execute<std::int64_t>(put("last", 9), kQueued).ok());
    }
    EXPECT_EQ(rec.size(), 1u);
    auto msgs = logs.messages("vellora_core::db::sqlite::database");
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "Transaction Manager shutting down ...");
    EXPECT_EQ(testing::column(dir.file("main.db"), "SELECT v FROM kvs WHERE k = 'last'"),
              (std::vector<std::string>{"9"}));
}

TEST_F(WriterTest, ConcurrentSendersAreAllAnswered) {
    Database db = open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&db, t] {
            for (int i = 0; i < 100; ++i)
                EXPECT_TRUE(db.execute<std::int64_t>(put("t" + std::to_string(t) + "-" + std::to_string(i), i)).ok());
        });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(db.commit().ok());
    EXPECT_EQ(rec.size(), 400u);
}

// Unconfirmed writes run by their callers while the writer is idle, and by
// the thread while it serves others, interleave with confirmed writes and
// batches: each lands once, each sender's events keep its sending order, and
// no transaction holds more than 500 operations.
TEST_F(WriterTest, OperationsRunByCallersAndByTheThreadKeepEveryGuarantee) {
    LogCapture logs;
    Database db = open();
    constexpr int kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&db, t] {
            const Confirm confirm = t < 2 ? kQueued : Confirm::AfterCommit;
            for (int i = 0; i < kEach; ++i) {
                const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (t == 1 && i % 50 == 0) {  // a batch of three now and then
                    std::vector<decltype(put("", 0))> ops;
                    for (int k = 0; k < 3; ++k) ops.push_back(put(key + "-" + std::to_string(k), i));
                    for (auto& r : db.execute_all<std::int64_t>(std::move(ops), confirm)) EXPECT_TRUE(r.ok());
                }
                EXPECT_TRUE(db.execute<std::int64_t>(put(key, i), confirm).ok());
                // Pauses let the writer go idle, so callers find it free again.
                if (i % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(db.commit().ok());
    const auto events = rec.take();
    ASSERT_EQ(events.size(), 4u * kEach + 3u * (kEach / 50));
    std::vector<std::vector<std::string>> per_sender(4);
    for (const auto& name : flag_names(events)) per_sender[static_cast<std::size_t>(name[1] - '0')].push_back(name);
    for (int t = 0; t < 4; ++t) {
        std::vector<std::string> want;
        for (int i = 0; i < kEach; ++i) {
            const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
            if (t == 1 && i % 50 == 0)
                for (int k = 0; k < 3; ++k) want.push_back(key + "-" + std::to_string(k));
            want.push_back(key);
        }
        EXPECT_EQ(per_sender[static_cast<std::size_t>(t)], want) << "sender " << t;
    }
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(kv::get_text(db, "t" + std::to_string(t) + "-" + std::to_string(kEach - 1))->has_value());
    for (const auto& r : logs.sink->records())
        if (r.message == "Committing transaction")
            for (const auto& f : r.fields)
                if (f.key == "transactions") {
                    EXPECT_LE(std::stoi(f.value), 500);
                }
}

// An operation that throws ends the writer thread: its own caller, queued
// callers and later ones get an error back, none is left waiting.
TEST_F(WriterTest, ThrowingOperationEndsTheWriterWithoutStrandingCallers) {
    LogCapture logs;
    Database db = open();
    std::vector<std::thread> queued;
    std::atomic<int> failed{0};
    auto thrown = db.execute<int>([&](sqlite::Connection&, EventList*) -> Result<int, Error> {
        for (int t = 0; t < 3; ++t)  // sent while the writer is busy with this operation
            queued.emplace_back([&db, &failed, t] {
                if (!db.execute<std::int64_t>(put("q" + std::to_string(t), t)).ok()) ++failed;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        throw std::runtime_error("boom");
    });
    for (auto& th : queued) th.join();
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error().kind(), ErrorKind::ChannelRecv);
    EXPECT_EQ(failed.load(), 3);
    auto later = db.execute<std::int64_t>(put("later", 1));
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().kind(), ErrorKind::ChannelSend);
    EXPECT_FALSE(db.commit().ok());
    EXPECT_TRUE(logs.sink->contains("Thread 'database worker' panicked at 'boom'"));
}

// The same with an unconfirmed operation sent while the writer is idle.
TEST_F(WriterTest, ThrowingQueuedOperationEndsTheWriterToo) {
    LogCapture logs;
    Database db = open();
    ASSERT_TRUE(db.execute<std::int64_t>(put("first", 1), kQueued).ok());
    auto thrown = db.execute<int>([](sqlite::Connection&, EventList*) -> Result<int, Error> { throw std::runtime_error("bang"); },
                                  kQueued);
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error().kind(), ErrorKind::ChannelRecv);
    for (Confirm confirm : {kQueued, Confirm::AfterCommit}) {
        // The thread may still be ending: sent meanwhile, a write is dropped unanswered.
        auto later = db.execute<std::int64_t>(put("later", 1), confirm);
        ASSERT_FALSE(later.ok());
        EXPECT_TRUE(later.error().kind() == ErrorKind::ChannelSend || later.error().kind() == ErrorKind::ChannelRecv);
    }
    EXPECT_FALSE(db.commit().ok());
    EXPECT_TRUE(logs.sink->contains("Thread 'database worker' panicked at 'bang'"));
    EXPECT_EQ(rec.size(), 0u) << "nothing of the open batch was committed";
}

// Unconfirmed writes sent while the writer sleeps with no transaction open
// (for as long as an hour here) are still committed after the idle interval.
TEST_F(WriterTest, QueuedWritesOfAnIdleWriterAreCommittedWhenIdle) {
    DatabaseOptions o = testing::manual_commit();
    o.writer.idle_commit = std::chrono::milliseconds(30);
    auto opened = Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), rec.sender(), o);
    ASSERT_TRUE(opened.ok());
    Database db = std::move(opened).value();
    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer asleep, nothing open
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(db.execute<std::int64_t>(put("r" + std::to_string(round) + "-" + std::to_string(i), i), kQueued).ok());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rec.size() < 3u * (round + 1) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(rec.size(), 3u * (round + 1)) << "round " << round;
        EXPECT_TRUE(db::kv::get_text(db, "r" + std::to_string(round) + "-2").value().has_value());
    }
    EXPECT_EQ(flag_names(rec.take()), (std::vector<std::string>{"r0-0", "r0-1", "r0-2", "r1-0", "r1-1", "r1-2"}));
}

TEST_F(WriterTest, EveryConnectionEnforcesForeignKeys) {
    Database db = open();
    auto on_writer = db.execute<std::int64_t>([](sqlite::Connection& conn, EventList*) -> Result<std::int64_t, Error> {
        auto st = conn.prepare("PRAGMA foreign_keys");
        if (!st.ok() || !st->step().value()) return err(Error::make(ErrorKind::AccessDenied));
        return st->get_int64(0);
    });
    ASSERT_TRUE(on_writer.ok());
    EXPECT_EQ(*on_writer, 1);
    auto on_pool = db.with_connection<std::int64_t>([](sqlite::Connection& conn) -> Result<std::int64_t, Error> {
        auto st = conn.prepare("PRAGMA foreign_keys");
        if (!st.ok() || !st->step().value()) return err(Error::make(ErrorKind::AccessDenied));
        return st->get_int64(0);
    });
    ASSERT_TRUE(on_pool.ok());
    EXPECT_EQ(*on_pool, 1);
    // A media row for a missing entry is refused.
    auto orphan = db.execute<int>([](sqlite::Connection& conn, EventList*) -> Result<int, Error> {
        VL_TRY(lift(conn.exec("INSERT INTO media (entry_id, duration, stream_count, chapter_count) "
                              "VALUES (99, 1, 0, 0)")));
        return 0;
    });
    EXPECT_FALSE(orphan.ok());
}

// A confirmed write is answered only once committed, even when the writer
// would otherwise keep its batch open for an hour; writers that arrive
// together share commits and each sees its own write durable on return.
TEST_F(WriterTest, ConfirmedWritesAreCommittedWhenAnswered) {
    LogCapture logs;
    Database db = open();
    ASSERT_TRUE(db.execute<std::int64_t>(put("alone", 1)).ok());
    EXPECT_EQ(rec.size(), 1u) << "committed and published before the answer";
    EXPECT_EQ(testing::column(dir.file("main.db"), "SELECT v FROM kvs WHERE k = 'alone'"),
              (std::vector<std::string>{"1"}));

    std::vector<std::thread> threads;
    std::atomic<int> unseen{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::string key = "g" + std::to_string(t) + "-" + std::to_string(i);
                if (!db.execute<std::int64_t>(put(key, i)).ok()) ++unseen;
                if (!vellora::core::db::kv::get_text(db, key).value().has_value()) ++unseen;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(unseen.load(), 0);
    EXPECT_EQ(rec.size(), 401u);
    // A queued write waits for the next commit point as before.
    ASSERT_TRUE(db.execute<std::int64_t>(put("queued", 2), kQueued).ok());
    EXPECT_FALSE(vellora::core::db::kv::get_text(db, "queued")->has_value());
}

// A COMMIT that fails (here a deferred foreign key, checked only at COMMIT)
// rolls its transaction back and answers every confirmed write in it with the
// error: none of them is left to commit later behind its caller's back.
TEST_F(WriterTest, FailedCommitFailsEveryConfirmedWriteOfTheBatch) {
    LogCapture logs;
    Database db = open();
    ASSERT_TRUE(db.execute<int>([](sqlite::Connection& conn, EventList*) -> Result<int, Error> {
                      VL_TRY(lift(conn.exec("CREATE TABLE p (id INTEGER PRIMARY KEY)")));
                      VL_TRY(lift(conn.exec("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) "
                                            "DEFERRABLE INITIALLY DEFERRED)")));
                      return 0;
                  }).ok());
    rec.take();
    using Op = std::function<Result<std::int64_t, Error>(sqlite::Connection&, EventList*)>;
    std::vector<Op> ops{put("with-orphan", 1), [](sqlite::Connection& conn, EventList*) -> Result<std::int64_t, Error> {
                            VL_TRY(lift(conn.exec("INSERT INTO c (id, pid) VALUES (1, 42)")));
                            return std::int64_t{0};
                        }};
    auto results = db.execute_all<std::int64_t>(std::move(ops));
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::TransactionCommit) << r.error().message();
    }
    EXPECT_TRUE(logs.sink->contains("Failed to commit transaction: "));
    EXPECT_EQ(rec.size(), 0u) << "no event of work that did not commit";
    ASSERT_TRUE(db.execute<std::int64_t>(put("after", 2)).ok()) << "the writer goes on";
    ASSERT_TRUE(db.commit().ok());
    EXPECT_FALSE(vellora::core::db::kv::get_text(db, "with-orphan")->has_value());
    EXPECT_TRUE(vellora::core::db::kv::get_text(db, "after")->has_value());
    EXPECT_EQ(flag_names(rec.take()), (std::vector<std::string>{"after"}));
}

// Many operations sent at once: answered in order, each with its own result,
// confirmed ones after their commit, queued ones before it.
TEST_F(WriterTest, OperationsSentTogetherKeepTheirOwnResults) {
    Database db = open();
    using Op = std::function<Result<std::int64_t, Error>(sqlite::Connection&, EventList*)>;
    std::vector<Op> ops;
    for (int i = 0; i < 1200; ++i) ops.push_back(i == 700 ? Op(put_then_fail("bad")) : Op(put("b" + std::to_string(i), i)));
    auto results = db.execute_all<std::int64_t>(ops, kQueued);
    ASSERT_EQ(results.size(), 1200u);
    for (int i = 0; i < 1200; ++i) {
        if (i == 700) {
            ASSERT_FALSE(results[i].ok());
            EXPECT_TRUE(results[i].error().is_unique_violation());
        } else {
            ASSERT_TRUE(results[i].ok()) << i;
            EXPECT_EQ(*results[i], i);
        }
    }
    EXPECT_EQ(rec.size(), 999u) << "batches of 500 committed (one operation failed), the last 200 still open";
    EXPECT_FALSE(vellora::core::db::kv::get_text(db, "b1199")->has_value());

    std::vector<Op> confirmed{put("c1", 1), put("c2", 2)};
    auto done = db.execute_all<std::int64_t>(std::move(confirmed));
    ASSERT_TRUE(done[0].ok() && done[1].ok());
    EXPECT_TRUE(vellora::core::db::kv::get_text(db, "b1199")->has_value()) << "committed together with the confirmed ones";
    EXPECT_TRUE(vellora::core::db::kv::get_text(db, "c2")->has_value());
    EXPECT_EQ(rec.size(), 1201u);
}

// A stream keeps many operations in flight (a small window here, so that it
// fills and waits many times): results come back in sending order, each with
// its own error, events and batches as with one operation at a time.
TEST_F(WriterTest, StreamedOperationsKeepTheirOwnResultsInOrder) {
    Database db = open();
    using Op = std::function<Result<std::int64_t, Error>(sqlite::Connection&, EventList*)>;
    std::vector<Result<std::int64_t, Error>> results;
    {
        Database::Stream<std::int64_t, Op> stream(
            db, [&](Result<std::int64_t, Error> r) { results.push_back(std::move(r)); }, kQueued, 16);
        for (int i = 0; i < 1200; ++i) {
            stream.send(i == 700 ? Op(put_then_fail("bad")) : Op(put("s" + std::to_string(i), i)));
            EXPECT_LE(static_cast<std::size_t>(i + 1) - results.size(), 16u) << "at most the window in flight";
        }
        stream.finish();
        ASSERT_EQ(results.size(), 1200u);
        stream.send(put("late", 1));  // a stream goes on after finish()
    }
    ASSERT_EQ(results.size(), 1201u);
    ASSERT_NO_FATAL_FAILURE(expect_each_result_its_own(results, 1200, 700));
    EXPECT_EQ(rec.size(), 999u) << "batches of 500 committed (one operation failed), the rest still open";
    EXPECT_FALSE(vellora::core::db::kv::get_text(db, "late")->has_value()) << "queued work waits for a commit";
    ASSERT_TRUE(db.commit().ok());
    auto events = rec.take();
    ASSERT_EQ(events.size(), 1200u);
    EXPECT_EQ(std::get<event::LogFlag>(events[700]).name, "s701") << "the failed operation's event is gone";
    EXPECT_EQ(std::get<event::LogFlag>(events.back()).name, "late");
}

// Kept on one CPU with the writer's thread, a stream of unconfirmed
// operations runs them on its own thread while none of its operations is in
// flight (handing them over would only make the two threads take turns), with
// every guarantee kept: results in order, a failed one undone alone, events
// published at the COMMIT.
TEST_F(WriterTest, StreamBesideTheIdleWriterRunsOnTheSendingThread) {
    struct OnOneCpu {
        cpu_set_t before;
        bool pinned = false;
        OnOneCpu() {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            pinned = sched_getaffinity(0, sizeof before, &before) == 0 && sched_setaffinity(0, sizeof one, &one) == 0;
        }
        ~OnOneCpu() {
            if (pinned) sched_setaffinity(0, sizeof before, &before);
        }
    } on_one_cpu;
    ASSERT_TRUE(on_one_cpu.pinned);
    {
        Database db = open();  // its thread starts on this CPU too
        ASSERT_TRUE(db.commit().ok());
        using Op = std::function<Result<std::int64_t, Error>(sqlite::Connection&, EventList*)>;
        const auto sender = std::this_thread::get_id();
        int here = 0;
        std::vector<Result<std::int64_t, Error>> results;
        constexpr int kSent = 300;
        {
            Database::Stream<std::int64_t, Op> stream(
                db, [&](Result<std::int64_t, Error> r) { results.push_back(std::move(r)); }, kQueued, 16);
            for (int i = 0; i < kSent; ++i) {
                Op op = i == 150 ? Op(put_then_fail("bad")) : Op(put("h" + std::to_string(i), i));
                stream.send([&, op](sqlite::Connection& c, EventList* ev) {
                    if (std::this_thread::get_id() == sender) ++here;
                    return op(c, ev);
                });
            }
        }
        ASSERT_EQ(results.size(), static_cast<std::size_t>(kSent));
        ASSERT_NO_FATAL_FAILURE(expect_each_result_its_own(results, kSent, 150));
        // A few may still go over while the thread holds its lock for a moment.
        EXPECT_GE(here, kSent / 2) << "ran on the sending thread";
        EXPECT_EQ(rec.size(), 0u) << "nothing published before the COMMIT";
        ASSERT_TRUE(db.commit().ok());
        const auto names = flag_names(rec.take());
        ASSERT_EQ(names.size(), static_cast<std::size_t>(kSent - 1));
        EXPECT_EQ(names[150], "h151") << "the failed operation's event is gone";
        EXPECT_FALSE(kv::get_text(db, "bad")->has_value());
        EXPECT_EQ(*kv::get_text(db, "h299").value(), "299");
    }
}

// A confirmed stream hands each result over only once its COMMIT is done.
TEST_F(WriterTest, ConfirmedStreamAnswersAfterCommit) {
    Database db = open();
    using Op = decltype(put("", 0));
    int answered = 0;
    bool all_visible = true;
    {
        Database::Stream<std::int64_t, Op> stream(
            db,
            [&](Result<std::int64_t, Error> r) {
                ASSERT_TRUE(r.ok());
                // Reads on a pooled connection see only committed rows.
                all_visible = all_visible && kv::get_text(db, "c" + std::to_string(*r))->has_value();
                ++answered;
            },
            Confirm::AfterCommit, 8);
        for (int i = 0; i < 100; ++i) stream.send(put("c" + std::to_string(i), i));
    }
    EXPECT_EQ(answered, 100);
    EXPECT_TRUE(all_visible) << "a confirmed result came before its commit";
    EXPECT_EQ(rec.size(), 100u);
}

// On a thread with an attached connection a stream runs each operation at once.
TEST_F(WriterTest, StreamOnAttachedConnectionRunsAtOnce) {
    Database db = open();
    ASSERT_TRUE(db.attach_connection().ok());
    using Op = decltype(put("", 0));
    std::vector<std::int64_t> got;
    {
        Database::Stream<std::int64_t, Op> stream(db, [&](Result<std::int64_t, Error> r) { got.push_back(r.value()); });
        stream.send(put("a1", 1));
        EXPECT_EQ(got, (std::vector<std::int64_t>{1})) << "answered within send()";
        stream.send(put("a2", 2));
    }
    db.detach_connection();
    EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(rec.size(), 0u) << "no events on an attached connection";
}

// Another connection (a shell, a backup) holding the write lock of main.db:
// a write that reads before it writes waits for it up to the busy wait and
// then goes through; held past the wait, the write is refused with the
// database's own text and counted as lost, so that callers who keep the
// library in step with the disk know to look again; the next write after
// the lock goes is stored.
TEST_F(WriterTest, AnotherConnectionsWriteLockIsWaitedForUpToTheBusyWait) {
    struct Case {
        const char* what;
        int busy_wait_ms;  // 0: the database's own wait
        int held_ms;
        bool stored;
    };
    const Case cases[] = {{"lock shorter than the wait", 0, 1500, true},
                          {"lock longer than the wait", 300, 2000, false}};
    Database db = open();
    // Like most writes, it looks first at what is there.
    auto read_then_put = [](std::string key) {
        return [key](sqlite::Connection& conn, EventList* events) -> Result<std::int64_t, Error> {
            {
                auto st = conn.prepare("SELECT count(*) FROM kvs");
                if (!st.ok()) return err(sql_error(st.error()));
                if (auto row = st->step(); !row.ok()) return err(sql_error(row.error()));
            }
            return put(key, 1)(conn, events);
        };
    };
    const std::string file = dir.file("main.db");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.busy_wait_ms) {
            auto set = db.execute<std::int64_t>([ms = c.busy_wait_ms](sqlite::Connection& conn, EventList*) -> Result<std::int64_t, Error> {
                auto r = conn.exec("PRAGMA busy_timeout = " + std::to_string(ms));
                if (!r.ok()) return err(sql_error(r.error()));
                return 0;
            });
            ASSERT_TRUE(set.ok());
        }
        ASSERT_TRUE(db.commit().ok());
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
        std::thread release([other, ms = c.held_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(other);
        });
        const std::uint64_t lost_before = db.lost_commits();
        const std::string key = std::string("during ") + c.what;
        auto r = db.execute<std::int64_t>(read_then_put(key));
        const std::uint64_t lost_after = db.lost_commits();
        release.join();
        if (c.stored) {
            EXPECT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(lost_after, lost_before);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().message().find("database is locked"), std::string::npos) << r.error().message();
            EXPECT_GT(lost_after, lost_before) << "a refused write is lost work";
        }
        const std::string next = std::string("after ") + c.what;
        auto after = db.execute<std::int64_t>(read_then_put(next));
        EXPECT_TRUE(after.ok()) << after.error().message();
        EXPECT_EQ(testing::column(file, "SELECT k FROM kvs WHERE k IN ('" + key + "', '" + next + "') ORDER BY k DESC"),
                  c.stored ? (std::vector<std::string>{key, next}) : (std::vector<std::string>{next}));
    }
}

// Once the commit check reports the library's folder gone, the open batch is
// dropped and every write fails with that text; nothing reaches the file.
TEST_F(WriterTest, LostLibraryFailsEveryWriteFromThenOn) {
    LogCapture logs;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    DatabaseOptions o = testing::manual_commit();
    o.writer.commit_check = [gone]() -> std::optional<std::string> {
        if (gone->load()) return std::string("The library folder /lib is gone");
        return std::nullopt;
    };
    auto opened = Database::open(*vellora::platform::linux_file_system(), dir.file("main.db"), rec.sender(), o);
    ASSERT_TRUE(opened.ok());
    Database db = std::move(opened).value();
    ASSERT_TRUE(db.execute<std::int64_t>(put("before", 1)).ok());
    ASSERT_TRUE(db.execute<std::int64_t>(put("queued", 2), kQueued).ok());
    gone->store(true);
    for (const char* key : {"confirmed", "later"}) {
        auto r = db.execute<std::int64_t>(put(key, 3));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "The library folder /lib is gone");
    }
    EXPECT_FALSE(db.commit().ok());
    EXPECT_EQ(testing::column(dir.file("main.db"), "SELECT k FROM kvs WHERE k IN ('before', 'queued', 'confirmed', 'later')"),
              (std::vector<std::string>{"before"}));
    int logged = 0;
    for (const auto& r : logs.sink->records()) logged += r.message == "The library folder /lib is gone";
    EXPECT_EQ(logged, 1) << "said once";
}

}  // namespace
}  // namespace vellora::core::db
