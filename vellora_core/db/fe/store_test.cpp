/*
 * Runs the folder and entry store against a SQLite database and compares the rows read back with
 * the in-memory cache, which is a second copy of the same state. Tests insert entries with add,
 * call fe_impl or fe_inner functions, and then look at the database, the cache or both. Where a
 * test changes rows behind the cache, by raw SQL or fe_inner, it brings the cache up to date
 * itself, by reopening the store or passing it the changed row. A commit comes before a reopen and
 * before a second connection counts.
 */
#include "vellora_core/db/fe/store_fixture.h"

#include <sqlite3.h>

namespace vellora::core::db::fe {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, OpenCreatesReservedFoldersOnce) {
    // The second round looks at the store after the open() that ends the first, so reserved rows
    // inserted again would show up in the counts.
    for (int round = 0; round < 2; ++round) {
        auto root = read(ROOT_ID);
        auto trash = read(TRASH_ID);
        ASSERT_TRUE(root && trash);
        EXPECT_EQ(root->name, "Vellora");
        EXPECT_EQ(trash->name, "Trash");
        EXPECT_EQ(root->parent_id, -1);
        EXPECT_TRUE(root->status.contains(EntryFlags::REMOTE));
        EXPECT_TRUE(trash->status.contains(EntryFlags::REMOTE));
        auto n = db_->with_connection<std::int64_t>([](sqlite::Connection& c) -> Result<std::int64_t, Error> {
            // Packs both counts into one number: 2 entries and 2 folders give 2 * 100 + 2 = 202,
            // while a repeated pair would give 404.
            auto st = c.prepare("SELECT (SELECT COUNT(*) FROM entries) * 100 + (SELECT COUNT(*) FROM folders)");
            if (!st.ok()) return err(sql_error(st.error()));
            auto s = std::move(st).value();
            (void)s.step();
            return s.get_int64(0);
        });
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, 202);
        ASSERT_TRUE(store_->cache->get(ROOT_ID));
        EXPECT_EQ(store_->cache->get(ROOT_ID)->entry.parent_id, -1);
        open();
    }
}

TEST_F(StoreTest, RankingsPathsAndFreeNames) {
    Entry a = add(20001, ROOT_ID, "A", EntryKind::Folder);
    Entry b = add(20002, a.id, "B", EntryKind::Folder);
    Entry f1 = add(20003, b.id, "photo.png");
    Entry f2 = add(20004, b.id, "photo-(1).png");
    // The first entry in B starts at 9 * 10^18, although A and B were added before it; the second
    // gets 10^9 less, so a later entry ranks lower.
    EXPECT_EQ(f1.ranking, 9000000000000000000LL);
    EXPECT_EQ(f2.ranking, 8999999999000000000LL);

    auto p = fe_impl::entry_path(*store_, f1);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->to_path_buf(), dir_ / "root" / "A" / "B" / "photo.png");
    EXPECT_EQ(fe_impl::folder_path(*store_, TRASH_ID)->to_path_buf(), dir_ / "trash");
    // The directory on disk is "root" although the entry is named "Vellora": reserved folders do
    // not take their path from their name.
    EXPECT_EQ(fe_impl::entry_path(*store_, *read(ROOT_ID))->to_path_buf(), dir_ / "root");
    EXPECT_FALSE(fe_impl::folder_path(*store_, 0).ok());
    auto missing = fe_impl::folder_path(*store_, 99999);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::FolderNotExists);
    EXPECT_EQ(missing.error().text(), "ID: 99999");
    // Joined to root/A/B, this name would resolve to root/A/escape, outside the entry's own
    // folder, so building the path must fail.
    Entry bad = f1;
    bad.name = "../escape";
    EXPECT_FALSE(fe_impl::entry_path(*store_, bad).ok());

    // Both photo.png and photo-(1).png are taken in B, so the first free number is 2.
    EXPECT_EQ(*fe_impl::get_available_name(*db_, b.id, "photo.png"), "photo-(2).png");
    // Names are compared without regard to case, but the result keeps the case that was asked for.
    EXPECT_EQ(*fe_impl::get_available_name(*db_, b.id, "PHOTO.PNG"), "PHOTO-(2).PNG");
    EXPECT_EQ(*fe_impl::get_available_name(*db_, b.id, "free.txt"), "free.txt");

    auto cached = fe_impl::cache_file_path(*store_, 42, std::string("png"));
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(cached->to_path_buf(), dir_ / "cache" / "42.png");
    // The directory has to exist once a path has been handed out, not just be named in it.
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "cache"));
    EXPECT_EQ(fe_impl::cache_file_path(*store_, 42, std::nullopt)->to_path_buf(), dir_ / "cache" / "42");
}

TEST_F(StoreTest, FolderCreationEventsAndTrashPaths) {
    add(20001, TRASH_ID, "Old", EntryKind::Folder);
    auto events = committed();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(kind_name(events[0]), "EntryCreated");
    EXPECT_EQ(kind_name(events[1]), "FolderCreated");
    Entry inner = add(20002, 20001, "Inner", EntryKind::Folder);
    EXPECT_EQ(fe_impl::entry_path(*store_, inner)->to_path_buf(), dir_ / "trash" / "Old" / "Inner");
    // The parent of 20002 is 20001, not the trash itself, so the answer has to come from climbing
    // the parents.
    EXPECT_TRUE(store_->cache->is_in_trash(20002));
}

TEST_F(StoreTest, AFolderOrderNotKnownHereIsReadAsNoneAndTheLibraryOpens) {
    add(20001, ROOT_ID, "Sorted", EntryKind::Folder);
    add(20002, ROOT_ID, "Plain", EntryKind::Folder);
    // Plain is the control: its known key and order must survive each reopen while its neighbour's
    // are dropped.
    ASSERT_TRUE(exec_raw("UPDATE folders SET sort_by = 'name', sort_order = 'desc' WHERE entry_id = 20002").ok());
    // The first statement pairs an unknown key with a valid order; the second leaves an unknown
    // order as well.
    for (const char* sql : {"UPDATE folders SET sort_by = 'file_type', sort_order = 'asc' WHERE entry_id = 20001",
                            "UPDATE folders SET sort_by = '', sort_order = 'upwards' WHERE entry_id = 20001"}) {
        SCOPED_TRACE(sql);
        ASSERT_TRUE(exec_raw(sql).ok());
        ASSERT_TRUE(db_->commit().ok());
        // Raw SQL bypasses the cache, so the new text is only parsed when the store is loaded
        // again.
        open();
        ASSERT_TRUE(store_->cache->get(20001));
        EXPECT_FALSE(store_->cache->get(20001)->folder.sort_by.has_value());
        ASSERT_TRUE(store_->cache->get(20002));
        EXPECT_EQ(store_->cache->get(20002)->folder.sort_by, SortBy::Name);
        EXPECT_EQ(store_->cache->get(20002)->folder.sort_order, SortOrder::Desc);
    }
    // Holds only after the loop, when the row was last left with 'upwards'; the first statement
    // stored the valid order 'asc'.
    EXPECT_FALSE(store_->cache->get(20001)->folder.sort_order.has_value());
}

TEST_F(StoreTest, ListingAndCountLeaveOutTheWholeTrash) {
    add(20001, TRASH_ID, "T", EntryKind::Folder);
    add(20002, 20001, "in-trash-1");
    add(20003, 20001, "in-trash-2");
    add(20004, ROOT_ID, "a");
    add(20005, ROOT_ID, "b");
    add(20006, ROOT_ID, "c");
    ASSERT_TRUE(db_->commit().ok());
    query::Query q;
    // The trash rows 20001 to 20003 have lower ids than a, b and c. If the limit were applied
    // before the trash is left out, the page would be 1, 2, 20001 and shrink to two ids.
    q.limit = 3;
    auto listed = fe_impl::list_entries_outside_trash(*store_, q);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    // The reserved folders (parent -1) are entries of the library like any other.
    std::vector<std::int64_t> want{1, 2, 20004};
    EXPECT_EQ(listed->ids, want);
    // Large enough for all five entries outside the trash, so the length of the listing can be
    // compared with the count.
    q.limit = 100;
    auto all = fe_impl::list_entries_outside_trash(*store_, q);
    auto count = db_->with_connection<std::int64_t>(
        [&](sqlite::Connection& c) { return entries::count_entries_with_conn(c, q); });
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(static_cast<std::int64_t>(all->ids.size()), *count);
}

// Each number of folders in the trash gives the count another NOT IN list,
// so another text: a statement used once, which the connection must not keep
// for every trash size it has met.
TEST_F(StoreTest, CountsBesideAGrowingTrashKeepNoStatementPerTrashSize) {
    add(20001, ROOT_ID, "a");
    add(20002, ROOT_ID, "b");
    ASSERT_TRUE(db_->commit().ok());
    // A connection of its own keeps statements prepared elsewhere out of the tally. It sees only
    // committed rows, hence the commit in each round below.
    auto conn = sqlite::Connection::open((dir_ / "main.db").string());
    ASSERT_TRUE(conn.ok());
    const auto live_statements = [&] {
        int n = 0;
        // Passing nullptr yields the connection's first prepared statement, and passing a
        // statement yields the one after it, until null ends the walk.
        for (sqlite3_stmt* s = sqlite3_next_stmt(conn->raw(), nullptr); s; s = sqlite3_next_stmt(conn->raw(), s)) ++n;
        return n;
    };
    query::Query q;
    int after_first = -1;
    for (std::int64_t folders = 1; folders <= 24; ++folders) {
        add(30000 + folders, TRASH_ID, "T" + std::to_string(folders), EntryKind::Folder);
        ASSERT_TRUE(db_->commit().ok());
        auto count = entries::count_entries_with_conn(*conn, q);
        ASSERT_TRUE(count.ok()) << count.error().message();
        EXPECT_EQ(*count, 4) << folders;  // the root, the trash, a and b
        // The baseline is taken after the first count, so statements that are rightly kept for
        // reuse are already in it.
        if (after_first < 0) after_first = live_statements();
    }
    EXPECT_EQ(live_statements(), after_first);
}

// Sorted by a key, the listing still leaves out the trash, and its pages
// follow each other without a gap or a repeat, ties kept in id order.
TEST_F(StoreTest, ASortedListingPagesThroughEveryEntryOutsideTheTrash) {
    add(20001, TRASH_ID, "T", EntryKind::Folder);
    add(20002, 20001, "a-in-trash");
    add(20003, ROOT_ID, "S", EntryKind::Folder);
    const std::vector<std::string> names{"e", "b", "d", "a", "c", "b"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The last name, the second "b" (id 20015), goes into folder S, so the tie with 20011
        // spans two folders.
        add(20010 + static_cast<std::int64_t>(i), i + 1 == names.size() ? 20003 : ROOT_ID, names[i]);
    }
    ASSERT_TRUE(db_->commit().ok());
    query::Query q;
    q.entry_type = query::EntryType::File;
    q.sort_by = SortBy::Name;
    // Six files at four a page give pages of 4, 2 and 0 ids; the third page must succeed and be
    // empty.
    q.limit = 4;
    auto pages = [&](SortOrder order) {
        q.sort_order = order;
        std::vector<std::int64_t> ids;
        for (std::uint64_t page = 1; page <= 3; ++page) {
            q.page = page;
            auto listed = fe_impl::list_sorted_entries_outside_trash(*store_, q);
            EXPECT_TRUE(listed.ok());
            if (listed.ok()) ids.insert(ids.end(), listed->ids.begin(), listed->ids.end());
        }
        return ids;
    };
    const std::vector<std::int64_t> asc{20013, 20011, 20015, 20014, 20012, 20010};  // a b b c d e
    EXPECT_EQ(pages(SortOrder::Asc), asc);
    // Descending is the exact mirror, ties included: 20015 comes before 20011 here.
    EXPECT_EQ(pages(SortOrder::Desc), std::vector<std::int64_t>(asc.rbegin(), asc.rend()));
}

TEST_F(StoreTest, OnlyOnlineFolderUpdatesDatabaseAndCache) {
    add(20001, ROOT_ID, "F", EntryKind::Folder);
    add(20002, 20001, "Sub", EntryKind::Folder);
    ASSERT_TRUE(fe_inner::update_entry_inode(*db_, 20002, 777, 5).ok());
    // The inode was written to the database only; without this the lookup by inode below would
    // have nothing to find.
    store_->cache->update_entry(*read(20002));
    ASSERT_TRUE(store_->cache->get_by_inode(777));
    auto r = fe_impl::set_entry_only_online(*store_, 20001);
    ASSERT_TRUE(r.ok() && *r);
    // Only the parent 20001 was named in the call, so these checks on 20002 show that the change
    // reaches down the tree.
    EXPECT_EQ(read(20002)->is_hidden, SyncMode::OnlyOnline);
    EXPECT_FALSE(read(20002)->inode.has_value());
    EXPECT_EQ(store_->cache->get(20002)->entry.is_hidden, SyncMode::OnlyOnline);
    EXPECT_FALSE(store_->cache->get_by_inode(777));  // the cloud-only folder's inode is forgotten
    // An unknown id is not an error: the result is ok but holds no entry.
    EXPECT_FALSE(fe_impl::set_entry_only_online(*store_, 55555)->has_value());
}

TEST_F(StoreTest, TotalFileCountAndRefreshThumbs) {
    add(20001, ROOT_ID, "F", EntryKind::Folder);
    add(20002, 20001, "S", EntryKind::Folder);
    for (int i = 0; i < 3; ++i) add(20010 + i, 20001, "f" + std::to_string(i));
    for (int i = 0; i < 2; ++i) add(20020 + i, 20002, "s" + std::to_string(i));
    for (std::int64_t id : {20001, 20002}) {
        auto f = fe_inner::update_folder_counters(*db_, id);
        ASSERT_TRUE(f.ok() && *f);
        // The recounted folder is passed on by hand, since fe_inner is given the database and not
        // the cache.
        store_->cache->update_folder(**f);
    }
    // Three files directly in F plus two in its subfolder S.
    EXPECT_EQ(fe_impl::total_file_count(*store_, 20001), 5);
    EXPECT_EQ(fe_impl::total_file_count(*store_, 424242), 0);

    // With all flags set beforehand, the final value shows exactly which bits the refresh clears.
    ASSERT_TRUE(fe_inner::add_entry_status(*db_, 20010, EntryFlags{EntryFlags::ALL}).ok());
    ASSERT_TRUE(fe_impl::refresh_thumbs(*store_, *read(20010)).ok());
    // The mask covers bits 2 to 4 and 10 to 12; every other flag must come through unchanged.
    EXPECT_EQ(read(20010)->status.bits, EntryFlags::ALL & ~0x1C1C);
}

}  // namespace
}  // namespace vellora::core::db::fe
