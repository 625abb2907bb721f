/*
 * Turns files written under a temporary root folder into database entries and checks the stored
 * facts, the folders made on the way, the handling of missing entries and the check of names. The
 * code under test reaches the library through an FsContext, whose operations here are a StoreOps
 * that works on the fixture's store. StoreOps notes its deletes, renames, folder creations and
 * moves to the trash as short texts in calls, so a test can compare both which operations ran and
 * in what order. Media readers that refuse their input and a login switch complete the context.
 */
#include "vellora_core/fs/entry_file.h"
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <fstream>

#include "vellora_core/util/time.h"

#include "vellora_core/db/fe/store_fixture.h"
#include "vellora_core/fs/check_tree.h"
#include "vellora_core/fs/delete.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/fs/make_dir.h"

namespace vellora::core::fs {
namespace {

using db::Entry;
using db::EntryFlags;
using db::EntryKind;
using db::SyncMode;

// The library operations these tests need, done on the store directly, with
// every call recorded.
struct StoreOps : LibraryOps {
    db::fe::FeStore* store = nullptr;
    db::Flake* flake = nullptr;
    std::vector<std::string> calls;

    // Only notes the call and hands the entry back; the row stays in the database, so code that
    // looks for it afterwards still finds it.
    Result<std::optional<Entry>, Error> delete_entry_fs(const Entry& e) override {
        calls.push_back("delete " + e.name);
        return std::optional<Entry>(e);
    }
    // Returns a default Entry, not the one with this id, so a test can check the call but not the
    // result.
    Result<std::optional<Entry>, Error> update_entry_only_online(bool gone, std::int64_t id) override {
        calls.push_back("online " + std::to_string(id) + (gone ? " gone" : ""));
        return std::optional<Entry>(Entry{});
    }
    Result<void, Error> move_entry_to_trash(bool backup, std::int64_t id) override {
        calls.push_back("trash " + std::to_string(id) + (backup ? " backup" : ""));
        return {};
    }
    // The directory comes before the entry because the entry records the directory's inode. The
    // parent's row must exist first, since its path is the base of the new one.
    Result<Entry, Error> create_folder(std::int64_t parent_id, std::string name) override {
        calls.push_back("folder " + name);
        auto parent = db::fe::fe_impl::folder_path(*store, parent_id);
        if (!parent.ok()) return err(parent.error());
        auto dir = parent->to_path_buf() / name;
        VL_TRY(util::ensure_dir(*platform::linux_file_system(), dir));
        Entry e = Entry::make_new();
        VL_TRY_ASSIGN(e.id, flake->next_id());
        e.parent_id = parent_id;
        e.name = name;
        e.kind = EntryKind::Folder;
        e.content_type = "application/folder";
        e.inode = static_cast<std::int64_t>(*util::file_inode(*platform::linux_file_system(), dir));
        // The sync mode comes from the cached parent, so the parent must be in the cache by the
        // time its child is made.
        e.is_hidden = store->cache->get(parent_id)->entry.is_hidden;
        return db::fe::fe_impl::create_entry(*store, e);
    }
    Result<std::optional<Entry>, Error> rename_entry_fs(std::int64_t id, std::string name) override {
        calls.push_back("rename " + std::to_string(id) + " " + name);
        return db::fe::fe_inner::update_entry_name(store->database, id, name, core::util::time::now());
    }
    // This and update_entry_content add nothing to calls, so the expected lists hold no text for
    // the file entries themselves.
    Result<Entry, Error> create_file_entry(Entry e) override { return db::fe::fe_impl::create_entry(*store, std::move(e)); }
    Result<std::optional<Entry>, Error> update_entry_content(const Entry& e, std::int64_t size, std::string type, std::string hash,
                                                             db::Metadata md, std::optional<std::int64_t> inode,
                                                             std::optional<std::int64_t> mtime) override {
        // The new content is local, so LOCAL_BLOB is set; of the old flags only REMOTE survives.
        // An entry with REMOTE and REMOTE_BLOB ends with LOCAL_BLOB and REMOTE, because the remote
        // blob no longer matches what is on disk.
        EntryFlags st{EntryFlags::LOCAL_BLOB | (e.status.bits & EntryFlags::REMOTE)};
        return db::fe::fe_inner::update_entry_content(store->database, e.id, size, type, hash, md, e.updated_at, st, inode, mtime);
    }
};

// Both readers fail, so a picture or video takes the failure path, while a text file needs neither
// of them.
struct NoMedia : MediaReaders {
    Result<ImageMd, Error> image_metadata(const std::filesystem::path&) const override {
        return err(Error::with_text(ErrorKind::InvalidImage, "no reader"));
    }
    Result<media::MediaMetadata, Error> extract_media_metadata(const std::filesystem::path&) const override {
        return err(Error::with_text(ErrorKind::InvalidVideo, "no reader"));
    }
};

struct Login : LoginState {
    bool in = false;
    bool is_logged_in() const override { return in; }
};

class FsEntryTest : public db::fe::testing::StoreTest {
protected:
    // The base SetUp must run first: the operations and the context both take the store it opens.
    // Operations and context share one id generator, so folders and files draw their ids from the
    // same sequence.
    void SetUp() override {
        StoreTest::SetUp();
        flake_ = *db::Flake::create(1);
        ops_.store = &*store_;
        ops_.flake = flake_.get();
        ctx_.emplace(FsContext{*store_, flake_, &ops_, &login_, &media_, platform::linux_file_system()});
    }
    std::filesystem::path root() const { return dir_ / "root"; }
    // Makes the parent folders on disk without creating entries for them. An existing file is
    // truncated and rewritten, and the stream closes before the path is returned, so the data can
    // be read at once.
    std::filesystem::path write(const std::string& rel, std::string_view data) {
        auto p = root() / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        return p;
    }
    paths::AbsPathBuf abs(const std::filesystem::path& p) { return *paths::AbsPathBuf::try_from_path_buf(p); }

    std::shared_ptr<db::Flake> flake_;
    StoreOps ops_;
    NoMedia media_;
    Login login_;
    // Holds the addresses of ops_, login_ and media_, so it is declared after them and destroyed
    // before them. It is optional because it can be built only once SetUp has a store.
    std::optional<FsContext> ctx_;
};

TEST_F(FsEntryTest, FileInTheRootGetsItsFacts) {
    auto p = write("note.txt", "hello");
    auto e = path::create_entry_from_file(*ctx_, abs(p).as_abs_path());
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->parent_id, db::ROOT_ID);
    EXPECT_EQ(e->name, "note.txt");
    EXPECT_EQ(e->kind, EntryKind::File);
    EXPECT_EQ(e->size, 5);
    EXPECT_EQ(e->content_type, "text/plain");
    EXPECT_EQ(e->content_hash, util::content_hash_of_bytes("hello"));
    // A new file is known only here: its content is local and no remote flag is set.
    EXPECT_EQ(e->status.bits, EntryFlags::LOCAL_BLOB);
    EXPECT_EQ(e->inode, static_cast<std::int64_t>(*util::file_inode(*platform::linux_file_system(), p)));
    EXPECT_EQ(e->mtime, *core::util::time::file_mtime_millis(p));
    EXPECT_GT(e->id, db::RESERVE_ID);
    // Reads the row back, so the test covers what was stored and not just the returned entry.
    auto stored = read(e->id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->content_hash, e->content_hash);
}

// The refusal does not stop the entry from being created; it only adds LOCAL_METADATA_FAIL, both
// in the returned entry and in the stored row.
TEST_F(FsEntryTest, APictureItsReaderRefusesIsMarkedSoThePipelineDoesNotReadItAgain) {
    auto e = path::create_entry_from_file(*ctx_, write("broken.png", "not a picture"));
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->status.bits, EntryFlags::LOCAL_BLOB | EntryFlags::LOCAL_METADATA_FAIL);
    EXPECT_EQ(read(e->id)->status.bits, EntryFlags::LOCAL_BLOB | EntryFlags::LOCAL_METADATA_FAIL);
}

TEST_F(FsEntryTest, MissingFoldersAreMadeTopDownAndTheSyncModeIsInherited) {
    // The directories a, b and c exist on disk after this, but have no entries yet. The file is
    // empty, which covers size 0 and the hash of no content.
    auto p = write("a/b/c/x.bin", "");
    auto e = path::create_entry_from_file(*ctx_, p);
    ASSERT_TRUE(e.ok()) << e.error().message();
    // The order is part of the contract: create_folder needs the id of the parent, so a must have
    // its entry before b, and b before c.
    EXPECT_EQ(ops_.calls, (std::vector<std::string>{"folder a", "folder b", "folder c"}));
    auto c = path::folder_by_path(*store_, abs(root() / "a/b/c").as_abs_path());
    ASSERT_TRUE(c.ok() && *c);
    EXPECT_EQ(e->parent_id, (*c)->entry.id);
    EXPECT_EQ(e->size, 0);
    EXPECT_EQ(e->content_hash, util::content_hash_of_bytes(""));

    // A file in a cloud-only folder becomes cloud-only.
    store_->cache->set_subtree_only_online((*c)->entry.id);
    auto e2 = path::create_entry_from_file(*ctx_, write("a/b/c/y.bin", "y"));
    ASSERT_TRUE(e2.ok());
    EXPECT_EQ(e2->is_hidden, SyncMode::OnlyOnline);

    // The root can be looked up, yet asking to get or create it is an error, even though it
    // exists.
    EXPECT_EQ(*path::folder_id_for_path(*ctx_, store_->root_path.as_abs_path()), db::ROOT_ID);
    auto rootf = path::get_or_create_folder(*ctx_, store_->root_path.as_abs_path());
    ASSERT_FALSE(rootf.ok());
    EXPECT_EQ(rootf.error().text(), "Can not create folder with root path");
}

// A folder found where a file's entry has its name: a file that was here
// was replaced by the folder and goes as a missing file; a cloud file not
// fetched here yet takes another name, and both are kept.
TEST_F(FsEntryTest, AFolderWhereAFileNeverFetchedHereHasItsNameRenamesTheFile) {
    // The two cases differ in whether the content was ever here: never.png has only remote flags,
    // was.png also has LOCAL_BLOB and an inode.
    for (auto [id, name, here] : {std::tuple<std::int64_t, std::string, bool>{20001, "never.png", false},
                                  {20002, "was.png", true}}) {
        Entry f = make(id, db::ROOT_ID, name, EntryKind::File);
        f.status = EntryFlags{EntryFlags::REMOTE | EntryFlags::REMOTE_BLOB | (here ? EntryFlags::LOCAL_BLOB : 0)};
        if (here) f.inode = 4242;
        ASSERT_TRUE(db::fe::fe_impl::create_entry(*store_, f).ok());
        // Puts a real folder on disk under the very name that the file's entry holds.
        write(name + "/inner.txt", "the user's");
    }
    ASSERT_TRUE(path::get_or_create_folder(*ctx_, abs(root() / "never.png").as_abs_path()).ok());
    // The rename comes first, which frees the name for the folder's entry. The number goes before
    // the extension: never.png becomes never-(1).png.
    EXPECT_EQ(ops_.calls, (std::vector<std::string>{"rename 20001 never-(1).png", "folder never.png"}));
    EXPECT_EQ(read(20001)->name, "never-(1).png");
    ops_.calls.clear();
    (void)path::get_or_create_folder(*ctx_, abs(root() / "was.png").as_abs_path());  // these ops delete no rows
    ASSERT_FALSE(ops_.calls.empty());
    EXPECT_EQ(ops_.calls.front(), "delete was.png");
    // rfind with position 0 matches only at the start of the text, so this looks for the operation
    // and not for the word inside a file name.
    for (const auto& c : ops_.calls) EXPECT_EQ(c.rfind("rename", 0), std::string::npos) << c;
}

TEST_F(FsEntryTest, VanishedFileStoresNothing) {
    auto r = path::create_entry_from_file(*ctx_, root() / "gone.png");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

// An empty optional means nothing had to be written; otherwise the changed entry comes back. The
// outer dereference opens the Result, the inner one the optional.
TEST_F(FsEntryTest, InodeSyncWritesOnlyWhatChanged) {
    auto p = write("f.txt", "1");
    Entry e = *path::create_entry_from_file(*ctx_, p);
    EXPECT_FALSE(*path::sync_entry_inode(*platform::linux_file_system(), *store_, e, p));  // same identity, LOCAL_BLOB held

    // Only the local copy loses its flags. The call compares the entry it is given with the file,
    // so this is enough to make it write.
    e.status = EntryFlags{};
    auto added = path::sync_entry_inode(*platform::linux_file_system(), *store_, e, p);
    ASSERT_TRUE(added.ok() && *added);
    EXPECT_TRUE((*added)->status.contains(EntryFlags::LOCAL_BLOB));

    e.inode.reset();
    auto rec = path::sync_entry_inode(*platform::linux_file_system(), *store_, e, p);
    ASSERT_TRUE(rec.ok() && *rec);
    EXPECT_EQ((*rec)->inode, static_cast<std::int64_t>(*util::file_inode(*platform::linux_file_system(), p)));

    // A file that is gone is an error, distinct from the empty optional for an unchanged one.
    std::filesystem::remove(p);
    auto gone = path::sync_entry_inode(*platform::linux_file_system(), *store_, e, p);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind(), ErrorKind::Io);
}

// The texts differ in length, 3 bytes against 5, so a stale size shows up as well as a stale hash.
TEST_F(FsEntryTest, UpdateRewritesTheContentFacts) {
    auto p = write("u.txt", "one");
    Entry e = *path::create_entry_from_file(*ctx_, p);
    write("u.txt", "three");
    ASSERT_TRUE(path::update_entry_from_file(*ctx_, e, p).ok());
    auto got = read(e.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size, 5);
    EXPECT_EQ(got->content_hash, util::content_hash_of_bytes("three"));
}

// F holds up.png, which is uploaded, local.png, which is not, and an uploaded folder S with the
// local deep.png.
TEST_F(FsEntryTest, MissingEntriesFollowTheLoginAndUploadRule) {
    Entry folder = add(20001, 1, "F", EntryKind::Folder);
    Entry up = make(20002, folder.id, "up.png", EntryKind::File);
    up.status.insert(EntryFlags::REMOTE);
    up.ranking = 1;
    ASSERT_TRUE(db::fe::fe_impl::create_entry(*store_, up).ok());
    Entry local = make(20003, folder.id, "local.png", EntryKind::File);
    local.ranking = 2;
    ASSERT_TRUE(db::fe::fe_impl::create_entry(*store_, local).ok());
    Entry sub = make(20004, folder.id, "S", EntryKind::Folder);
    sub.status.insert(EntryFlags::REMOTE);
    sub.ranking = 3;
    ASSERT_TRUE(db::fe::fe_impl::create_entry(*store_, sub).ok());
    ASSERT_TRUE(db::fe::fe_impl::create_entry(*store_, make(20005, sub.id, "deep.png", EntryKind::File)).ok());
    // Sets the flag on the copy passed to the call; the stored row is not rewritten.
    folder.status.insert(EntryFlags::REMOTE);

    login_.in = true;
    ASSERT_TRUE(del::on_local_entry_missing(*ctx_, folder).ok());
    // Logged in, the files that were never uploaded are deleted at every depth, while up.png and S
    // get no call of their own. Only then does F itself go online and to the trash. local.png has
    // rank 2 and S rank 3, so local.png precedes deep.png.
    EXPECT_EQ(ops_.calls, (std::vector<std::string>{"delete local.png", "delete deep.png", "online 20001 gone", "trash 20001 backup"}));

    ops_.calls.clear();
    login_.in = false;
    ASSERT_TRUE(del::on_local_entry_missing(*ctx_, folder).ok());
    EXPECT_EQ(ops_.calls, (std::vector<std::string>{"delete F"}));  // as one entry, children not visited
}

// The bad name lies two levels below the entry that is checked, so the walk has to go through A
// and B to reach it.
TEST_F(FsEntryTest, CheckEntryTreeFindsTheFirstBadNameDepthFirst) {
    Entry a = add(20001, 1, "A", EntryKind::Folder);
    Entry b = add(20002, a.id, "B", EntryKind::Folder);
    add(20003, b.id, "x\ty", EntryKind::File);
    auto r = validate::check_entry_tree(*store_, a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Path);
    EXPECT_NE(r.error().debug().find("x\\ty"), std::string::npos) << r.error().debug();  // the tab, escaped

    Entry ok = add(20004, 1, "fine.txt");
    EXPECT_TRUE(validate::check_entry_tree(*store_, ok).ok());
    // No entry has the id 99999, so this one has no path to check and passes.
    Entry orphan = make(20005, 99999, "o.txt", EntryKind::File);
    EXPECT_TRUE(validate::check_entry_tree(*store_, orphan).ok());  // path cannot be built
    // Not stored, only passed in: the entry's own name is checked, and a separator inside it is
    // refused.
    Entry slash = make(20006, 1, "a/b", EntryKind::File);
    auto s = validate::check_entry_tree(*store_, slash);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Path);
}

}  // namespace
}  // namespace vellora::core::fs
