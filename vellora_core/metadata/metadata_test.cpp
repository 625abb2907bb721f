// The metadata folder of a library on disk: making and hiding its folders,
// the key-store records and when the key store reaches its file.
#include "vellora_core/metadata/metadata.h"

#include <gtest/gtest.h>

#include <fstream>

#include "libs/codec/codec.h"
#include "platform/hidden.h"
#include "vellora_core/db/test_support.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::metadata {
namespace {

namespace stdfs = std::filesystem;

// Plays the hidden attribute in memory: one answer for every path, and a record of each request to
// hide.
struct FakeHidden : platform::HiddenAttr {
    bool hidden = false;
    bool can_set = true;
    std::vector<stdfs::path> set;
    bool is_hidden(const stdfs::path&) const override { return hidden; }
    bool set_hidden(const stdfs::path& p) override {
        // Recorded before the answer, so refused requests are listed too.
        set.push_back(p);
        return can_set;
    }
};

TEST(MetadataTest, FoldersAreMadeAndHidden) {
    test_support::TempDir tmp;
    const stdfs::path root = tmp / "lib";
    stdfs::create_directories(root);
    FakeHidden hidden;
    ASSERT_TRUE(LibraryMetadata::create(root, hidden, *platform::linux_file_system()).ok());
    EXPECT_TRUE(stdfs::is_directory(root / ".vellora" / "trash"));
    EXPECT_TRUE(stdfs::is_directory(root / ".vellora.cache"));
    // The metadata folder is hidden first, then the cache. The trash is not asked for, as it lies
    // inside a hidden folder.
    EXPECT_EQ(hidden.set, (std::vector<stdfs::path>{root / ".vellora", root / ".vellora.cache"}));

    // Already hidden: left alone. Hiding that fails only warns.
    hidden.set.clear();
    hidden.hidden = true;
    ASSERT_TRUE(LibraryMetadata::create(root, hidden, *platform::linux_file_system()).ok());
    EXPECT_TRUE(hidden.set.empty());
    // Needed again: a folder reported as hidden is skipped before set_hidden, and no warning would
    // be logged.
    hidden.hidden = false;
    hidden.can_set = false;
    // Must exist before the call whose warnings it collects.
    db::testing::LogCapture logs;
    LibraryMetadata::hide_dirs(root, hidden);
    EXPECT_TRUE(logs.sink->contains("Failed to hide meta folder: \"" + (root / ".vellora").string() + "\""));
    EXPECT_TRUE(logs.sink->contains("Failed to hide cache folder: "));

    // A file where the metadata folder should be is left as it is; its trash cannot be made.
    const stdfs::path blocked = tmp / "blocked";
    stdfs::create_directories(blocked);
    { std::ofstream(blocked / ".vellora") << "x"; }
    // Making the folders fails before the hiding step, so the refusing attribute plays no part in
    // this error.
    auto r = LibraryMetadata::create(blocked, hidden, *platform::linux_file_system());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(MetadataTest, KeyStoreRecords) {
    test_support::TempDir tmp;
    const stdfs::path root = tmp / "lib";
    // open needs only the folder; with no key-store file in it the store starts empty.
    stdfs::create_directories(root / ".vellora");
    auto md = LibraryMetadata::open(root, keystore::KeySetting::builtin(), platform::linux_file_system());
    ASSERT_TRUE(md.ok());
    // Compared with the canonical path because open resolves links, and the temporary folder may
    // lie behind one.
    EXPECT_EQ(md->database_dir(), stdfs::canonical(root) / ".vellora" / "database");
    EXPECT_EQ(md->index_dir(), stdfs::canonical(root) / ".vellora" / "index");
    EXPECT_EQ(md->cache_dir(), stdfs::canonical(root) / ".vellora.cache");
    // The static function works on the path it is given, so here the unresolved root is expected.
    EXPECT_EQ(md->keystore_path(root), root / ".vellora" / "keystore");

    // Nothing changed: nothing is written.
    ASSERT_TRUE(md->save_keystore().ok());
    EXPECT_FALSE(stdfs::exists(root / ".vellora" / "keystore"));
    auto status = md->read_status();
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(status->has_value());
    ASSERT_TRUE(md->remove_auth().ok());  // no "auth_version": fine

    // An owner in its array form; a status is on disk as soon as it is set.
    ASSERT_TRUE(md->keystore().set_json("owner", R"(["12","Ann","123"])").ok());
    auto owner = md->owner();
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(owner->has_value());
    EXPECT_EQ((*owner)->name, "Ann");
    EXPECT_EQ((*owner)->user_id, 12);
    ASSERT_TRUE(md->write_status(config::LibraryStatus::Ready).ok());
    EXPECT_EQ(md->keystore().get_json("status"), R"({"status":"ready"})");
    // A second open reads the file, so what it finds was saved and not merely held in memory by
    // md.
    auto again = LibraryMetadata::open(root, keystore::KeySetting::builtin(), platform::linux_file_system());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again->read_status(), config::LibraryStatus::Ready);
    // The owner was never saved on its own; saving the status wrote the whole store, owner
    // included.
    EXPECT_EQ((*again->owner())->phone, "123");

    // A removed login is gone from the file too.
    ASSERT_TRUE(md->keystore().set_json("auth", R"({"x":1})").ok());
    ASSERT_TRUE(md->keystore().set_json("auth_version", "2").ok());
    // Puts the login on disk first; otherwise its absence after the removal would prove nothing.
    ASSERT_TRUE(md->save_keystore().ok());
    ASSERT_TRUE(md->remove_auth().ok());
    auto third = LibraryMetadata::open(root, keystore::KeySetting::builtin(), platform::linux_file_system());
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third->keystore().get_json("auth"), std::nullopt);
    EXPECT_EQ(third->keystore().get_json("auth_version"), std::nullopt);

    // An owner of another form is a key-store error.
    ASSERT_TRUE(md->keystore().set_json("owner", R"({"name":"x"})").ok());
    auto bad = md->owner();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::Keystore);
}

}  // namespace
}  // namespace vellora::core::metadata

namespace vellora::core::metadata {
namespace {

// A logout that does not reach the disk must be reported to the caller, unlike a failed save in
// write_status, which is only logged.
TEST(MetadataTest, RemoveAuthReportsAFailedSave) {
    test_support::TempDir tmp;
    const stdfs::path root = tmp / "lib";
    stdfs::create_directories(root / ".vellora");
    auto md = LibraryMetadata::open(root, keystore::KeySetting::builtin(), platform::linux_file_system());
    ASSERT_TRUE(md.ok());
    ASSERT_TRUE(md->keystore().set_json("auth", R"({"x":1})").ok());
    ASSERT_TRUE(md->keystore().set_json("auth_version", "2").ok());
    // This save has to succeed before the path is blocked, so that the failure below comes from
    // the removal.
    ASSERT_TRUE(md->save_keystore().ok());
    // A folder where the save writes its new file first: the save fails.
    stdfs::path tmp_file = LibraryMetadata::keystore_path(root);
    tmp_file += ".tmp";
    // The inner folder keeps the outer one from being empty, so a plain remove cannot clear it out
    // of the way.
    stdfs::create_directories(tmp_file / "blocker");
    auto removed = md->remove_auth();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().kind(), ErrorKind::Keystore);
}

TEST(MetadataTest, TheConfiguredKeyOpensTheKeyStore) {
    test_support::TempDir tmp;
    const stdfs::path root = tmp / "lib";
    stdfs::create_directories(root / ".vellora");
    // 64 hex digits make a key of 32 bytes.
    auto custom = keystore::KeySetting::from_hex(std::string(64, 'a'));
    ASSERT_TRUE(custom);
    {
        // The block ends this instance before the file is opened again with other keys.
        auto md = LibraryMetadata::open(root, *custom, platform::linux_file_system());
        ASSERT_TRUE(md.ok());
        // Saves at once and so creates the file. Without it there would be nothing on disk for the
        // wrong key to fail on.
        ASSERT_TRUE(md->write_status(config::LibraryStatus::FinishLogin).ok());
    }
    // A wrong key must give an error and not an empty store, which would look like a library never
    // set up.
    auto wrong = LibraryMetadata::open(root, keystore::KeySetting::builtin(), platform::linux_file_system());
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), ErrorKind::Keystore);
    // Opened after the failed attempt, which also shows that the wrong key left the file as it
    // was.
    auto right = LibraryMetadata::open(root, *custom, platform::linux_file_system());
    ASSERT_TRUE(right.ok());
    EXPECT_EQ(*right->read_status(), config::LibraryStatus::FinishLogin);
}

}  // namespace
}  // namespace vellora::core::metadata
