// Tags and folders made through the writer on a disk that fails (EIO from
// the n-th read or write of main.db and its WAL on): the error names the I/O
// error, never a damaged database; nothing refused is stored, and once the
// disk is well again the writer goes on and the file passes its check.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <optional>
#include <set>

#include "vellora_core/db/failing_disk.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/store_fixture.h"

namespace vellora::core::db::fe {
namespace {

using testing::StoreTest;
using Calls = db::testing::FailingDisk::Calls;

// The sqlite3 tool's output for `sql` on `file`, lines joined by '\n'.
std::string sqlite3_tool(const std::filesystem::path& file, const std::string& sql) {
    const std::string cmd = "sqlite3 '" + file.string() + "' '" + sql + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class FailingDiskTest : public StoreTest {
protected:
    // Some rows the next round's reads must find in the WAL, and a writer
    // that holds no page in memory, so those reads go to the disk. The
    // shrink runs in a transaction of the writer, which keeps the file's
    // first page; a commit of another connection then makes every page the
    // writer holds stale, and its next transaction reads them all again.
    void prepare_round() {
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(make_tag(fresh_name("filler")).ok());
        ASSERT_TRUE(make_folder(fresh_name("filler")).ok());
        ASSERT_TRUE(db_->commit().ok());
        ASSERT_TRUE(exec_raw("PRAGMA shrink_memory").ok());
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ / "main.db").c_str(), &other), SQLITE_OK);
        const std::string sql = "INSERT OR REPLACE INTO kvs (k, v) VALUES ('test.round', '" + std::to_string(next_name_) + "')";
        const int rc = sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(other);
        ASSERT_EQ(rc, SQLITE_OK);
    }
    // What create_tag asks of the writer: the name's holder, then the tag.
    std::string fresh_name(const std::string& prefix) { return prefix + "-" + std::to_string(next_name_++); }
    Result<Tag, Error> make_tag(const std::string& name) {
        Tag t;
        t.id = next_id_++;
        t.name = name;
        auto same = run_expect<reply::MaybeTag>(*db_, op::FetchTag{op::TagByName{std::nullopt, t.name}});
        if (!same.ok()) return err(std::move(same).error());
        EXPECT_FALSE(same->has_value());
        return run_expect<reply::Tag>(*db_, op::CreateTag{t});
    }
    Result<Entry, Error> make_folder(const std::string& name) {
        Entry e = make(next_id_++, ROOT_ID, name, EntryKind::Folder);
        e.content_type = "application/folder";
        Folder f;
        f.entry_id = e.id;
        auto r = fe_inner::create_folder_entry(*db_, f, e);
        if (!r.ok()) return err(std::move(r).error());
        return r->first;
    }
    std::int64_t next_id_ = 50001;
    int next_name_ = 1;
};

TEST_F(FailingDiskTest, TagsAndFoldersNameTheIoErrorAndTheFileStaysSound) {
    struct Case {
        const char* what;
        Calls calls;
    };
    const Case cases[] = {{"tag, reads", Calls::Reads},
                          {"tag, writes", Calls::Writes},
                          {"folder, reads", Calls::Reads},
                          {"folder, writes", Calls::Writes}};
    std::set<std::string> kept_tags, refused_tags, kept_folders, refused_folders;
    {
        db::testing::FailingDisk disk(dir_ / "main.db");
        for (const Case& c : cases) {
            const bool tag = std::string(c.what).rfind("tag", 0) == 0;
            int failed = 0;
            // From the first call on, until the operation gets through
            // before the fault: every call it makes has failed once.
            for (long n = 1;; ++n) {
                ASSERT_LE(n, 64) << c.what << ": the operation keeps meeting the fault";
                SCOPED_TRACE(std::string(c.what) + ", failing from call " + std::to_string(n));
                prepare_round();
                disk.fail_from(c.calls, n);
                const std::string name = fresh_name(tag ? "t" : "f");
                std::optional<Error> error;
                if (tag) {
                    if (auto r = make_tag(name); !r.ok()) error = std::move(r).error();
                } else {
                    if (auto r = make_folder(name); !r.ok()) error = std::move(r).error();
                }
                const bool reached = disk.calls() >= n;
                disk.heal();
                (tag ? (error ? refused_tags : kept_tags) : (error ? refused_folders : kept_folders)).insert(name);
                if (!reached) {
                    if (error) ADD_FAILURE() << "refused without meeting the fault: " << error->message();
                    break;
                }
                if (!error) continue;
                ++failed;
                const std::string text = error->to_user_message();
                EXPECT_NE(text.find("disk I/O error: Input/output error (system error 5)"), std::string::npos) << text;
                EXPECT_EQ(text.find("malformed"), std::string::npos) << text;
                // The disk is well again: once the batch that met the fault
                // has ended, the writer goes on.
                (void)db_->commit();
                const std::string after_name = fresh_name("after");
                std::string after;
                if (tag) {
                    if (auto r = make_tag(after_name); !r.ok()) after = r.error().message();
                } else {
                    if (auto r = make_folder(after_name); !r.ok()) after = r.error().message();
                }
                EXPECT_EQ(after, "") << "a write after the fault cleared";
            }
            EXPECT_GE(failed, 4) << c.what << ": the fault reached too few calls to test anything";
        }
        ASSERT_TRUE(db_->commit().ok());
        store_.reset();
        db_.reset();
    }
    EXPECT_EQ(sqlite3_tool(dir_ / "main.db", "PRAGMA integrity_check"), "ok");
    const std::string tags = "\n" + sqlite3_tool(dir_ / "main.db", "SELECT name FROM tags") + "\n";
    const std::string names = "\n" + sqlite3_tool(dir_ / "main.db", "SELECT name FROM entries") + "\n";
    auto stored = [](const std::string& rows, const std::string& name) {
        return rows.find("\n" + name + "\n") != std::string::npos;
    };
    for (const auto& t : kept_tags) EXPECT_TRUE(stored(tags, t)) << "confirmed tag missing: " << t;
    for (const auto& t : refused_tags) EXPECT_FALSE(stored(tags, t)) << "refused tag stored: " << t;
    for (const auto& f : kept_folders) EXPECT_TRUE(stored(names, f)) << "confirmed folder missing: " << f;
    for (const auto& f : refused_folders) EXPECT_FALSE(stored(names, f)) << "refused folder stored: " << f;
}

}  // namespace
}  // namespace vellora::core::db::fe
