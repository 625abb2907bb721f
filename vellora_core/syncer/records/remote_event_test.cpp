/*
 * Checks that logged changes land in the database as rows, in order, and that an insert inside a
 * larger job stands or falls with it. The fixture opens a real database in a temporary directory
 * and records the events it sends. Each test writes through create_remote_event or execute, then
 * reads back with rows(), which commits first. queued_notices() takes the recorded events away, so
 * a second call counts only later notices.
 */
#include "vellora_core/syncer/records/remote_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "vellora_core/db/database.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/util/time.h"

namespace vellora::core::syncer::remote::event {
namespace {

using db::testing::Recorder;
using db::testing::TempDir;

class RemoteEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = db::Database::open(*vellora::platform::linux_file_system(), dir_.file("main.db"), recorder_.sender(), db::testing::manual_commit());
        ASSERT_TRUE(d.ok()) << d.error().message();
        db_.emplace(std::move(d).value());
        ASSERT_TRUE(db_->commit().ok());
        // Drops what opening and the first commit sent, so the tests count only their own notices.
        recorder_.take();
    }
    std::vector<db::fe::RemoteEventRow> rows() {
        EXPECT_TRUE(db_->commit().ok());
        auto r = db::fe::run_expect<db::fe::reply::RemoteEvents>(*db_, db::fe::op::FetchRemoteEvents{100});
        EXPECT_TRUE(r.ok()) << r.error().message();
        return r.ok() ? *r : std::vector<db::fe::RemoteEventRow>{};
    }
    std::size_t queued_notices() {
        std::size_t n = 0;
        for (const auto& e : recorder_.take()) n += std::holds_alternative<db::event::RemoteEventAdded>(e);
        return n;
    }

    // Declaration order matters: members are destroyed in reverse, so the database goes before the
    // recorder it sends to and the directory its file is in.
    TempDir dir_;
    Recorder recorder_;
    std::optional<db::Database> db_;
};

TEST_F(RemoteEventTest, QueuesRowsInOrderWithTheOperationText) {
    // Rounded down to the second, so a created_at kept to the whole second cannot fall before it.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    struct Case {
        std::int32_t revision;
        Operation op;
    };
    std::vector<Case> cases = {
        {4, op::DeleteTag{42}},
        {1, op::MoveTagsToGroup{{RemoteTag{7, 2, "a", std::nullopt}}, std::nullopt}},
        {-3, op::UpdateFolderLayout{10001, std::nullopt}},
    };
    for (const auto& c : cases) ASSERT_TRUE(create_remote_event(*db_, c.revision, c.op).ok());
    // Each create is answered after its commit, which publishes the notice.
    EXPECT_GE(queued_notices(), 1u);

    auto got = rows();
    ASSERT_EQ(got.size(), cases.size());
    const auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The database is new, so ids start at 1 and follow the order of the creates.
        EXPECT_EQ(got[i].id, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(got[i].revision, cases[i].revision);
        EXPECT_EQ(got[i].data, cases[i].op.serialize());
        EXPECT_GE(got[i].created_at, before);  // filled in by the database, in UTC
        EXPECT_LE(got[i].created_at, after);
    }
    EXPECT_EQ(got[0].data, R"({"type":"delete_tag","data":{"id":"42"}})");
}

TEST_F(RemoteEventTest, InsertInsideAnotherOperationsSavepoint) {
    // The insert as part of a larger job: rolled back with it when the job fails.
    auto failed = db_->execute<int>([](db::sqlite::Connection& conn, db::EventList* ev) -> Result<int, Error> {
        VL_TRY(db::fe::execute(remote_event_op(2, op::DeleteEntry{10001}), conn, ev));
        // The insert has succeeded by now; returning an error makes execute undo it, so only the
        // second job's row is found below.
        return err(Error::make(ErrorKind::InvalidTransactionReply));
    });
    EXPECT_FALSE(failed.ok());
    auto ok = db_->execute<int>([](db::sqlite::Connection& conn, db::EventList* ev) -> Result<int, Error> {
        VL_TRY(db::fe::execute(remote_event_op(5, op::DeleteEntry{10002}), conn, ev));
        return 1;
    });
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    auto got = rows();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].revision, 5);
    EXPECT_EQ(got[0].data, R"({"type":"delete_entry","data":{"id":"10002"}})");
    // One, not two: the rolled-back insert leaves no notice either.
    EXPECT_EQ(queued_notices(), 1u);
}

}  // namespace
}  // namespace vellora::core::syncer::remote::event
