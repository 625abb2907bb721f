// The task records' text forms and the making of a task from a run.
#include "vellora_core/jobs/model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vellora::core::task::jobs {
namespace {

using namespace std::chrono_literals;

struct ModelFixture : ::testing::Test {
    // The clock is set to one instant so that the tests can compare a task's times with
    // clock.now() for equality. It is declared before ids because members are built in order and
    // the Flake is created from it.
    ManualClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123))};
    std::shared_ptr<db::Flake> ids = std::move(db::Flake::create(1, clock)).value();
};

TEST_F(ModelFixture, IndexAddOfEntry42MakesTheDocumentedTask) {
    auto t = make_task(JobRun{job::IndexAdd{42}, 1, std::nullopt, false, {}}, *ids, clock);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->name, "index_add");
    // The id is stored as a string and the keys are sorted, so "id" comes before "type". The key
    // below is hashed from this text together with the cascades text, so a change in the form of
    // either also changes the key of the same work.
    EXPECT_EQ(t->data, R"({"id":"42","type":"index_add"})");
    EXPECT_EQ(t->cascades, "[]");
    EXPECT_EQ(t->priority, 1);
    EXPECT_EQ(t->status, db::TaskState::Init);
    EXPECT_EQ(t->run_count, 0);
    EXPECT_EQ(t->key, "19cec418ccb32329786d04b3ade3704d7902bf1a");
    EXPECT_EQ(t->created_at, clock.now());
    // The run has no delay, so the task is due at the moment it is made.
    EXPECT_EQ(t->run_at, clock.now());
    EXPECT_FALSE(t->message);
}

// The key of a task comes without the crypto library's set-up of its
// providers, which the first task of a start would otherwise pay for: with a
// configuration that makes that set-up fail, the key is still the documented
// one. A process of its own, so that nothing set the library up before.
TEST(ModelDeathTest, TheKeyNeedsNoCryptoProviderSetUp) {
    // In this style the child runs the test binary afresh up to the statement below. The default
    // style may only fork, and the child would then inherit whatever an earlier test had already
    // set up in the crypto library.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The environment variable has to be set before the first make_task, and setting it in the
    // child leaves the other tests alone. The child gives its verdict through its exit code, 0 for
    // the expected key and 1 otherwise. Since _Exit runs no destructors, the directory is removed
    // by hand before it.
    EXPECT_EXIT(
        {
            test_support::TempDir dir;
            const auto conf = dir.write("openssl.cnf",
                                        "config_diagnostics = 1\nopenssl_conf = init\n[init]\nproviders = list\n"
                                        "[list]\nnone = none_sect\n[none_sect]\nactivate = 1\n");
            ::setenv("OPENSSL_CONF", conf.c_str(), 1);
            ManualClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123))};
            auto ids = std::move(db::Flake::create(1, clock)).value();
            auto t = make_task(JobRun{job::IndexAdd{42}, 1, std::nullopt, false, {}}, *ids, clock);
            const bool same = t.ok() && t->key == "19cec418ccb32329786d04b3ade3704d7902bf1a";
            std::error_code ec;
            std::filesystem::remove_all(dir.path(), ec);
            std::_Exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ModelFixture, DelayedRunsAreStoredWithPriorityOneAndLater) {
    // The run asks for priority 2 but is delayed, so 1 is expected in the task.
    auto later = make_task(JobRun{job::Periodic{}, 2, 3600s, false, {}}, *ids, clock);
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later->priority, 1);
    EXPECT_EQ(later->run_at, clock.now() + 3600s);
    // A delay of 0ms is still a delay, because the optional holds a value: priority 0 becomes 1
    // here too, while the due time stays at now.
    auto now = make_task(JobRun{job::Periodic{}, 0, 0ms, false, {}}, *ids, clock);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(now->priority, 1);
    EXPECT_EQ(now->run_at, clock.now());
    // The key ignores priority and delay.
    EXPECT_EQ(later->key, now->key);
    // Both tasks are made at the same clock time with equal keys, so only the generator can keep
    // their ids apart.
    EXPECT_NE(later->id, now->id);
}

TEST(JobTexts, DataKeysAreSortedAndRunListsKeepDeclarationOrder) {
    EXPECT_EQ(job_data_text(job::Periodic{}), R"({"type":"periodic"})");
    // An absent optional field is written as null and not left out, so equal jobs give equal texts
    // and with them equal keys.
    EXPECT_EQ(job_data_text(job::Cleanup{std::string("ab12"), std::nullopt}),
              R"({"cache_path":null,"file_hash":"ab12","type":"cleanup"})");
    EXPECT_EQ(runs_text({JobRun{job::IndexAdd{42}, 1, std::nullopt, false, {}}}),
              R"([{"job":{"type":"index_add","id":"42"},"priority":1,"delay":null,"is_transient":false,"cascades":[]}])");
    // A delay is split into whole seconds and the nanoseconds left over: 1500ms gives secs 1 and
    // nanos 500000000. Cascaded runs are nested in the same form as the outer run.
    EXPECT_EQ(runs_text({JobRun{job::Recycling{}, 0, 1500ms, true, {JobRun{job::IndexCommit{}, 1, std::nullopt, false, {}}}}}),
              R"([{"job":{"type":"recycling"},"priority":0,"delay":{"secs":1,"nanos":500000000},"is_transient":true,)"
              R"("cascades":[{"job":{"type":"index_commit"},"priority":1,"delay":null,"is_transient":false,"cascades":[]}]}])");
}

TEST(JobTexts, EveryKindReadsBackFromBothForms) {
    // Nothing here notices a kind that is missing from this list, so a new kind of job must be
    // added by hand to be covered.
    const std::vector<Job> all = {job::CheckEntryState{}, job::IndexAdd{5}, job::IndexCommit{}, job::IndexDelete{6},
                                  job::IndexUpdateAll{7}, job::IndexRebuild{}, job::Initialize{}, job::Periodic{},
                                  job::ThumbsRemake{}, job::UpdateFolderCounters{8}, job::DeleteEntry{9},
                                  job::Cleanup{std::string("h"), std::filesystem::path("/c/x")}, job::Recycling{}};
    for (const Job& j : all) {
        // In this form the tag can follow the fields, as in {"id":"5","type":"index_add"}, so the
        // reader cannot rely on knowing the kind before it meets the id.
        auto back = read_job(job_data_text(j));
        ASSERT_TRUE(back.ok()) << job_data_text(j) << ": " << back.error().message();
        EXPECT_EQ(*back, j) << job_data_text(j);
        auto in_run = read_runs(runs_text({JobRun{j, 3, 2s, false, {}}}));
        ASSERT_TRUE(in_run.ok()) << in_run.error().message();
        EXPECT_EQ(in_run->at(0), (JobRun{j, 3, 2s, false, {}}));
    }
}

TEST(JobTexts, ReaderTable) {
    struct Case {
        const char* text;
        std::optional<Job> job;  // none: refused with `error`
        // Only a fragment of the message, looked for with find, so a row does not pin the whole
        // wording. Rows that hold a job leave it unused.
        const char* error;
    };
    // The two forms differ in strictness. An object may leave out the optional fields of a
    // cleanup, while an array must give them all, with null for none. Lengths in the messages
    // count the fields without the name, so ["cleanup","a"] has length 1 and ["delete_entry"] has
    // length 0. Unknown keys such as "extra" are skipped.
    const Case cases[] = {
        {R"({"type":"index_add","id":42})", job::IndexAdd{42}, ""},
        {R"({"id":"42","type":"index_add","extra":[1,{}]})", job::IndexAdd{42}, ""},
        {R"(["index_add","42"])", job::IndexAdd{42}, ""},
        {R"(["cleanup",null,"/x"])", job::Cleanup{std::nullopt, std::filesystem::path("/x")}, ""},
        {R"({"type":"cleanup"})", job::Cleanup{}, ""},
        // An id that is neither string nor number reads as 0.
        {R"({"type":"delete_entry","id":true})", job::DeleteEntry{0}, ""},
        {R"({"type":"index_add","id":"4x"})", std::nullopt, "invalid digit found in string"},
        {R"({"type":"index_add","id":"1","id":"2"})", std::nullopt, "duplicate field `id`"},
        {R"({"type":"periodic","type":"periodic"})", std::nullopt, "duplicate field `type`"},
        {R"({"type":"index_add"})", std::nullopt, "missing field `id`"},
        {R"({"id":"1"})", std::nullopt, "missing field `type`"},
        {R"({"type":"explode"})", std::nullopt, "unknown variant `explode`"},
        {R"(["cleanup","a"])", std::nullopt, "invalid length 1, expected struct variant Job::Cleanup with 2 elements"},
        {R"(["delete_entry"])", std::nullopt, "invalid length 0, expected struct variant Job::DeleteEntry with 1 element"},
        {R"(["delete_entry","1","2"])", std::nullopt, "invalid length 2, expected 1 element in sequence"},
        {R"({"type":"cleanup","file_hash":5})", std::nullopt, "invalid type"},
        {"not json", std::nullopt, "at line 1"},
        {"", std::nullopt, "line"},
        {R"("periodic")", std::nullopt, "invalid type"},
    };
    for (const Case& c : cases) {
        auto r = read_job(c.text);
        if (c.job) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
            EXPECT_EQ(*r, *c.job) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << ": " << r.error().message();
        }
    }
}

TEST(JobTexts, RunListReader) {
    // A missing "delay" reads as no delay, whereas a missing "cascades" is refused further down.
    auto no_delay = read_runs(R"([{"job":{"type":"recycling"},"priority":0,"is_transient":true,"cascades":[]}])");
    ASSERT_TRUE(no_delay.ok()) << no_delay.error().message();
    EXPECT_EQ(*no_delay, (std::vector<JobRun>{JobRun{job::Recycling{}, 0, std::nullopt, true, {}}}));

    // A run may be an array too, with its values in declaration order: job, priority, delay,
    // transient flag, cascades. The delay object is read by key, so nanos may come before secs.
    auto arrays = read_runs(R"([[["index_add",42],4,{"nanos":0,"secs":10},false,[]]])");
    ASSERT_TRUE(arrays.ok()) << arrays.error().message();
    EXPECT_EQ(*arrays, (std::vector<JobRun>{JobRun{job::IndexAdd{42}, 4, 10s, false, {}}}));

    EXPECT_NE(read_runs(R"([{"job":{"type":"recycling"},"priority":0,"is_transient":true}])").error().message().find(
                  "missing field `cascades`"),
              std::string::npos);
    EXPECT_NE(read_runs(R"([{"job":{"type":"recycling"},"priority":0,"priority":1,"is_transient":true,"cascades":[]}])")
                  .error()
                  .message()
                  .find("duplicate field `priority`"),
              std::string::npos);
    EXPECT_FALSE(read_runs(R"({"job":1})").ok());
    // 3000000000 is above 2147483647, the largest signed 32-bit number, and has to be refused, not
    // wrapped into a negative priority.
    EXPECT_FALSE(read_runs(R"([{"job":{"type":"recycling"},"priority":3000000000,"is_transient":true,"cascades":[]}])").ok());
    // This is the text that a run without cascades stores, so it must read back as an empty list.
    EXPECT_TRUE(read_runs("[]").ok());
}

TEST(JobTexts, ErrorForms) {
    // A default JobError is a worker panic, and its message is not written because that field
    // belongs to custom errors.
    EXPECT_EQ(job_error_json(JobError{}), R"({"error":"worker_panic"})");
    EXPECT_EQ(job_debug(job::IndexAdd{42}), "IndexAdd { id: 42 }");
}

}  // namespace
}  // namespace vellora::core::task::jobs
