// The entry-against-disk comparisons, on files made by the test.
#include "vellora_core/db/entry_time.h"

#include <gtest/gtest.h>

#include <fstream>

#include "vellora_core/db/test_support.h"
#include "vellora_core/util/time.h"

namespace vellora::core::util::time {
namespace {

using db::Entry;
using db::EntryKind;

// A temporary directory with one five-byte file and a second path that is never created. The time
// and identity are read back from the real file, so a case can match them exactly or miss by one.
struct OnDisk {
    // Must stay the first member: the two paths below are initialised from it, and members are
    // initialised in declaration order.
    db::testing::TempDir dir;
    std::filesystem::path file = dir.path() / "a.bin";
    std::filesystem::path missing = dir.path() / "gone.bin";
    std::int64_t mtime = 0;
    std::int64_t inode = 0;

    OnDisk() {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the time and identity are read.
        std::ofstream(file, std::ios::binary) << "12345";
        mtime = *file_mtime_millis(file);
        // The cast to signed mirrors how an entry holds the identity; same_mtime casts it back
        // before comparing.
        inode = static_cast<std::int64_t>(platform::file_info().stat(file)->file_id);
    }
    // The default size is the length of "12345", so a case names a size only when it should
    // differ.
    Entry entry(EntryKind kind, std::optional<std::int64_t> ino, std::optional<std::int64_t> mt,
                std::int64_t size = 5) const {
        Entry e;
        e.kind = kind;
        e.inode = ino;
        e.mtime = mt;
        e.size = size;
        return e;
    }
};

// Folds the three outcomes into text so that one table column can expect any of them. An error of
// another kind yields its message, which then shows up in the failed expectation.
std::string outcome(const Result<bool, Error>& r) {
    if (!r.ok()) return r.error().kind() == ErrorKind::Io ? "io error" : r.error().message();
    return *r ? "true" : "false";
}

TEST(EntryTime, SameMtime) {
    OnDisk d;
    // Rows that pair the missing path with "false" prove the early return: had the disk been read,
    // the outcome would be "io error", as in the last row.
    struct Case {
        const char* what;
        Entry entry;
        bool use_missing;
        const char* expect;
    } cases[] = {
        {"identity and time match", d.entry(EntryKind::File, d.inode, d.mtime), false, "true"},
        {"other identity", d.entry(EntryKind::File, d.inode + 1, d.mtime), false, "false"},
        {"other time", d.entry(EntryKind::File, d.inode, d.mtime + 1), false, "false"},
        {"no inode: disk untouched", d.entry(EntryKind::File, std::nullopt, d.mtime), true, "false"},
        {"no mtime: disk untouched", d.entry(EntryKind::File, d.inode, std::nullopt), true, "false"},
        {"folder: disk untouched", d.entry(EntryKind::Folder, d.inode, d.mtime), true, "false"},
        {"file gone", d.entry(EntryKind::File, d.inode, d.mtime), true, "io error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(same_mtime(c.entry, c.use_missing ? d.missing : d.file)), c.expect) << c.what;
}

TEST(EntryTime, ModifiedSince) {
    OnDisk d;
    // The recorded times one below, equal to and one above the file's pin down the boundary, where
    // equal counts as modified. The folder and no-mtime rows use the missing path to show that
    // neither needs the file.
    struct Case {
        const char* what;
        Entry entry;
        bool use_missing;
        const char* expect;
    } cases[] = {
        {"recorded before the file time", d.entry(EntryKind::File, std::nullopt, d.mtime - 1), false, "true"},
        {"recorded equal", d.entry(EntryKind::File, std::nullopt, d.mtime), false, "true"},
        {"recorded after", d.entry(EntryKind::File, std::nullopt, d.mtime + 1), false, "false"},
        {"folder, path absent", d.entry(EntryKind::Folder, std::nullopt, std::nullopt), true, "true"},
        {"no mtime, path absent", d.entry(EntryKind::File, d.inode, std::nullopt), true, "false"},
        {"file gone", d.entry(EntryKind::File, std::nullopt, d.mtime), true, "io error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(modified_since(c.entry, c.use_missing ? d.missing : d.file)), c.expect) << c.what;
}

TEST(EntryTime, UnchangedOnDisk) {
    OnDisk d;
    // No row records an inode, since identity plays no part in this check. The last row has no
    // mtime either and still gives an I/O error, because the file is read before any recorded
    // value is looked at.
    struct Case {
        const char* what;
        Entry entry;
        bool use_missing;
        const char* expect;
    } cases[] = {
        {"size matches, no mtime", d.entry(EntryKind::File, std::nullopt, std::nullopt), false, "true"},
        {"size and mtime match", d.entry(EntryKind::File, std::nullopt, d.mtime), false, "true"},
        {"mtime differs", d.entry(EntryKind::File, std::nullopt, d.mtime - 1), false, "false"},
        {"size differs", d.entry(EntryKind::File, std::nullopt, d.mtime, 6), false, "false"},
        {"negative size never matches", d.entry(EntryKind::File, std::nullopt, std::nullopt, -1), false, "false"},
        {"file gone", d.entry(EntryKind::File, std::nullopt, std::nullopt), true, "io error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(unchanged_on_disk(c.entry, c.use_missing ? d.missing : d.file)), c.expect) << c.what;
    // The path may be given as text as well.
    EXPECT_EQ(outcome(unchanged_on_disk(d.entry(EntryKind::File, std::nullopt, d.mtime), d.file.string())), "true");
}

}  // namespace
}  // namespace vellora::core::util::time
