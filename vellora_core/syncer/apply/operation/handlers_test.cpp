// The handlers of pulled create and delete operations and the repair of an
// entry from its cloud copy, on a real library folder and main.db.
#include <gtest/gtest.h>

#include <set>

#include "vellora_core/api/ops_fixture.h"
#include "vellora_core/db/tags.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/syncer/apply/operation/create_entry.h"
#include "vellora_core/syncer/apply/operation/delete_entry.h"
#include "vellora_core/syncer/apply/operation/move_entry.h"
#include "vellora_core/syncer/apply/operation/trash.h"
#include "vellora_core/syncer/apply/operation/update_entry_name.h"
#include "vellora_core/syncer/apply/apply.h"
#include "vellora_core/syncer/apply/sync.h"
#include "vellora_core/util/time.h"

namespace vellora::core::syncer::remote {
namespace {

namespace stdfs = std::filesystem;
using db::Entry;
using db::EntryFlags;
using db::EntryKind;
using db::SyncMode;

// Every path below `dir` with its kind and content, to show that nothing
// outside the library folder (or inside it) changed.
std::set<std::string> listing(const stdfs::path& dir) {
    std::set<std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
        std::string line = it->path().lexically_relative(dir).string();
        if (it->is_regular_file()) line += " = " + core::api::testing::read_file(it->path());
        if (it->is_directory()) line += "/";
        out.insert(line);
    }
    return out;
}

// What lies at a path outside the library folder (the shared temporary folder
// may hold a file of that name already): the check is that it did not change.
std::string outside_state(const stdfs::path& p) {
    std::error_code ec;
    const auto st = stdfs::symlink_status(p, ec);
    if (ec || !stdfs::exists(st)) return "absent";
    const auto t = stdfs::last_write_time(p, ec).time_since_epoch().count();
    return std::to_string(static_cast<int>(st.type())) + " " + std::to_string(t);
}

class HandlersTest : public core::api::testing::OpsTest {
protected:
    stdfs::path root() const { return dir_ / "root"; }
    RemoteEntry remote(std::int64_t id, std::int64_t parent, std::string name, EntryKind kind) {
        RemoteEntry r;
        r.id = id;
        r.parent_id = parent;
        r.name = std::move(name);
        r.kind = kind;
        r.content_type = kind == EntryKind::Folder ? "folder" : "image/png";
        r.created_at = util::time::parse_datetime("2024-03-01 08:30:00").value();
        r.updated_at = r.created_at;
        return r;
    }
    Entry file(std::int64_t id, std::int64_t parent, const std::string& name, const std::string& text) {
        Entry e = make(id, parent, name, EntryKind::File);
        e.content_hash = fs::util::content_hash_of_bytes(text);
        e.status = EntryFlags{EntryFlags::REMOTE | EntryFlags::REMOTE_BLOB};
        auto r = db::fe::fe_impl::create_entry(*store_, e);
        EXPECT_TRUE(r.ok());
        auto rel = parent == db::ROOT_ID ? stdfs::path() : *store_->cache->relative_path(parent);
        core::api::testing::write_file(root() / rel / name, text);
        return r.ok() ? *r : e;
    }
    Entry folder(std::int64_t id, std::int64_t parent, const std::string& name) {
        Entry e = add(id, parent, name, EntryKind::Folder);
        stdfs::create_directories(root() / *store_->cache->relative_path(id));
        return e;
    }
    void make_cloud_only(std::int64_t id) { ASSERT_TRUE(db::fe::fe_impl::set_entry_only_online(*store_, id).ok()); }
};

TEST_F(HandlersTest, CreateSkipsReservedIdsAndMakesFolders) {
    db::testing::LogCapture logs;
    auto skipped = operation::create_entry::apply(ctx(), remote(10000, db::ROOT_ID, "r", EntryKind::Folder));
    ASSERT_TRUE(skipped.ok());
    EXPECT_FALSE(skipped->has_value());
    EXPECT_TRUE(logs.sink->contains("RE create reserved entry"));
    EXPECT_FALSE(stdfs::exists(root() / "r"));

    auto made = operation::create_entry::apply(ctx(), remote(10001, db::ROOT_ID, "r", EntryKind::Folder));
    ASSERT_TRUE(made.ok()) << made.error().message();
    ASSERT_TRUE(made->has_value());
    EXPECT_TRUE(stdfs::is_directory(root() / "r"));
    EXPECT_EQ((*made)->inode,
              static_cast<std::int64_t>(platform::linux_file_system()->stat(root() / "r").value().inode));
    EXPECT_TRUE(store_->cache->get(10001).has_value());
}

TEST_F(HandlersTest, CreateIntoAFileOrUnknownFolderFails) {
    file(20001, db::ROOT_ID, "f.png", "x");
    for (std::int64_t parent : {std::int64_t{20001}, std::int64_t{99999}}) {
        auto r = operation::create_entry::apply(ctx(), remote(20002, parent, "n", EntryKind::Folder));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Folder not exists: 'ID: " + std::to_string(parent) + "'");
        EXPECT_FALSE(read(20002).has_value());
    }
}

TEST_F(HandlersTest, CreateInCloudOnlyFolderWritesNothingOnDisk) {
    folder(20001, db::ROOT_ID, "cloud");
    make_cloud_only(20001);
    stdfs::remove_all(root() / "cloud");
    for (auto kind : {EntryKind::Folder, EntryKind::File}) {
        const std::int64_t id = kind == EntryKind::Folder ? 20002 : 20003;
        auto r = operation::create_entry::apply(ctx(), remote(id, 20001, "x" + std::to_string(id), kind));
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->is_hidden, SyncMode::OnlyOnline);
    }
    EXPECT_FALSE(stdfs::exists(root() / "cloud"));
}

TEST_F(HandlersTest, HostileNamesGiveCloudOnlyEntriesAndTouchNoDisk) {
    // The last: 128 characters, more bytes than a name on disk can hold here.
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "\u00e9";
    const std::vector<std::string> names{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "x:y", "../../escape",
                                         "/abs", wide};
    folder(20001, db::ROOT_ID, "folders");
    folder(20002, db::ROOT_ID, "files");
    const auto before = listing(dir_.parent_path() / dir_.filename());
    const auto escape_before = outside_state(dir_.parent_path() / "escape");
    std::int64_t id = 30001;
    for (const auto& name : names) {
        for (auto kind : {EntryKind::Folder, EntryKind::File}) {
            const std::int64_t parent = kind == EntryKind::Folder ? 20001 : 20002;
            auto r = operation::create_entry::apply(ctx(), remote(id, parent, name, kind));
            ASSERT_TRUE(r.ok()) << r.error().message();
            ASSERT_TRUE(r->has_value());
            EXPECT_EQ((*r)->is_hidden, SyncMode::OnlyOnline) << name;
            ++id;
        }
    }
    auto after = listing(dir_.parent_path() / dir_.filename());
    after.erase("main.db");
    std::set<std::string> b = before;
    for (const auto& line : before)
        if (line.rfind("main.db", 0) == 0) b.erase(line);
    for (const auto& line : std::set<std::string>(after))
        if (line.rfind("main.db", 0) == 0) after.erase(line);
    EXPECT_EQ(after, b);
    EXPECT_EQ(outside_state(dir_.parent_path() / "escape"), escape_before);
}

TEST_F(HandlersTest, HostileRenamesAndMovesKeepUnheldContentAside) {
    folder(20001, db::ROOT_ID, "dst");
    const auto a_before = outside_state(dir_.parent_path() / "a");
    const std::vector<std::string> names{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)};
    std::int64_t id = 40001;
    for (const auto& name : names) {
        for (bool move : {false, true}) {
            const std::string own = "f" + std::to_string(id) + ".png";
            Entry e = file(id, db::ROOT_ID, own, "content " + std::to_string(id));
            // The cloud lacks this content: the file must survive.
            auto cleared = db::fe::fe_inner::subtract_entry_status(*db_, id, EntryFlags{EntryFlags::REMOTE_BLOB});
            ASSERT_TRUE(cleared.ok());
            e = **cleared;
            const auto outside_before = listing(dir_);
            auto r = move ? operation::move_entry::apply(ctx(), e, 20001, name, std::nullopt, e.updated_at)
                          : operation::update_entry_name::apply(ctx(), e, name, e.updated_at);
            ASSERT_TRUE(r.ok()) << r.error().message();
            auto row = read(id);
            ASSERT_TRUE(row.has_value());
            EXPECT_EQ(row->is_hidden, SyncMode::OnlyOnline) << name;
            EXPECT_FALSE(stdfs::exists(root() / own));
            const stdfs::path aside = root() / ("f" + std::to_string(id) + "-(1).png");
            EXPECT_EQ(core::api::testing::read_file(aside), "content " + std::to_string(id)) << name;
            ++id;
        }
    }
    EXPECT_EQ(outside_state(dir_.parent_path() / "a"), a_before);
    for (auto& p : stdfs::directory_iterator(dir_)) EXPECT_NE(p.path().filename(), "b");
}

TEST_F(HandlersTest, InvalidRenameRemovesAHeldFile) {
    Entry e = file(40001, db::ROOT_ID, "held.png", "held");
    auto r = operation::update_entry_name::apply(ctx(), e, "x:y.png", e.updated_at);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(stdfs::exists(root() / "held.png"));
    EXPECT_FALSE(stdfs::exists(root() / "held-(1).png"));
    EXPECT_EQ(read(40001)->name, "x:y.png");
}

// Another device deleted a group while a tag was put into it here: the
// tag leaves the group (under a free name) instead of staying in none.
TEST_F(HandlersTest, APulledGroupDeleteTakesOutTheTagsStillInIt) {
    db::TagGroup g;
    g.id = 30001;
    g.name = "G";
    ASSERT_TRUE((db::fe::run_expect<db::fe::reply::TagGroup>(*db_, db::fe::op::CreateTagGroup{g})).ok());
    db::Tag inside;
    inside.id = 40001;
    inside.name = "red";
    inside.group_id = 30001;
    db::Tag loose = inside;
    loose.id = 40002;
    loose.group_id = std::nullopt;
    ASSERT_TRUE(db::tags::create_tag(*db_, inside).ok() && db::tags::create_tag(*db_, loose).ok());
    ASSERT_TRUE(event::pull::apply_operation(ctx(), 1, op::DeleteTagGroup{30001}).ok());
    auto all = db::tags::load_all_tags(*db_);
    ASSERT_TRUE(all.ok());
    std::set<std::string> names;
    for (const auto& t : *all) {
        EXPECT_FALSE(t.group_id.has_value()) << t.name;
        names.insert(t.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"red", "red-(1)"}));
    EXPECT_NE(remote_rows().back().data.find(R"("type":"move_tags_to_group")"), std::string::npos);
}

TEST_F(HandlersTest, CreateTwiceAndClashes) {
    db::testing::LogCapture logs;
    RemoteEntry r = remote(20001, db::ROOT_ID, "d", EntryKind::Folder);
    ASSERT_TRUE(operation::create_entry::apply(ctx(), r).ok());
    auto again = operation::create_entry::apply(ctx(), r);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again->has_value());
    EXPECT_TRUE(logs.sink->contains("RE create same entry as local again"));
    for (int k = 0; k < 3; ++k) {
        RemoteEntry other = r;
        if (k == 0) other.name = "e";
        if (k == 1) other.content_hash = "abc";
        if (k == 2) other.parent_id = 2;
        auto refused = operation::create_entry::apply(ctx(), other);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "Entry already exists: 'ID: 20001'");
    }
    // A local a.png of a greater id gives way to the pulled one.
    file(20005, db::ROOT_ID, "a.png", "local");
    auto pulled = operation::create_entry::apply(ctx(), remote(20003, db::ROOT_ID, "a.png", EntryKind::File));
    ASSERT_TRUE(pulled.ok()) << pulled.error().message();
    EXPECT_EQ(read(20005)->name, "a-(1).png");
    EXPECT_EQ(core::api::testing::read_file(root() / "a-(1).png"), "local");
    EXPECT_EQ(read(20003)->name, "a.png");
    EXPECT_TRUE(logs.sink->contains("RE create entry but find already existing one"));
}

// Two devices made one name at once: whichever learns of the other's entry,
// the entry of the smaller id keeps the name and the other takes the free
// one, so both settle on the same names (each giving way to the other
// renamed both without end).
TEST_F(HandlersTest, OfTwoEntriesWantingOneNameTheSmallerIdKeepsIt) {
    file(20002, db::ROOT_ID, "b.png", "local");
    const auto before = remote_rows().size();
    auto pulled = operation::create_entry::apply(ctx(), remote(20007, db::ROOT_ID, "b.png", EntryKind::File));
    ASSERT_TRUE(pulled.ok()) << pulled.error().message();
    EXPECT_EQ(read(20002)->name, "b.png");
    EXPECT_EQ(core::api::testing::read_file(root() / "b.png"), "local");
    EXPECT_EQ(read(20007)->name, "b-(1).png");
    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), before + 1) << "the pulled entry's new name goes to the cloud";
    EXPECT_NE(rows.back().data.find(R"("type":"update_entry_name")"), std::string::npos) << rows.back().data;
    EXPECT_NE(rows.back().data.find(R"("name":"b-(1).png")"), std::string::npos) << rows.back().data;
    // The other device sends the same name for it: nothing moves again.
    ASSERT_TRUE(operation::update_entry_name::apply(ctx(), *read(20007), "b-(1).png", read(20007)->updated_at).ok());
    EXPECT_EQ(read(20002)->name, "b.png");
    EXPECT_EQ(read(20007)->name, "b-(1).png");
    EXPECT_EQ(remote_rows().size(), before + 1);

    // A pulled rename onto a name held by an entry of a smaller id.
    file(20010, db::ROOT_ID, "c.png", "c");
    Entry renamed = file(20011, db::ROOT_ID, "d.png", "d");
    ASSERT_TRUE(operation::update_entry_name::apply(ctx(), renamed, "c.png", renamed.updated_at).ok());
    EXPECT_EQ(read(20010)->name, "c.png");
    EXPECT_EQ(read(20011)->name, "c-(1).png");
    EXPECT_EQ(core::api::testing::read_file(root() / "c-(1).png"), "d");
    EXPECT_EQ(core::api::testing::read_file(root() / "c.png"), "c");
    EXPECT_NE(remote_rows().back().data.find(R"("name":"c-(1).png")"), std::string::npos);
}

TEST_F(HandlersTest, ExistingDirectoryKeepsItsIdentity) {
    stdfs::create_directories(root() / "there");
    const auto inode = static_cast<std::int64_t>(
        platform::linux_file_system()->stat(root() / "there").value().inode);
    auto r = operation::create_entry::apply(ctx(), remote(20001, db::ROOT_ID, "there", EntryKind::Folder));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->inode, inode);
}

// The library's own folders at its root are no entry's place: a pulled
// create, rename or move to such a name gives a cloud-only entry, and what
// is pulled into it stays cloud-only too.
TEST_F(HandlersTest, PulledNamesNeverReachTheLibrarysOwnFolders) {
    core::api::testing::write_file(root() / ".vellora" / "database" / "main.db", "the library's");
    core::api::testing::write_file(root() / ".vellora.cache" / "t.bin", "cache");
    const auto own_before = listing(root());
    Entry renamed = file(21001, db::ROOT_ID, "a.png", "a");
    ASSERT_TRUE(operation::update_entry_name::apply(ctx(), renamed, ".vellora", renamed.updated_at).ok());
    EXPECT_EQ(read(21001)->is_hidden, SyncMode::OnlyOnline);
    folder(21002, db::ROOT_ID, "sub");
    Entry moved = file(21003, 21002, "b.png", "b");
    ASSERT_TRUE(operation::move_entry::apply(ctx(), moved, db::ROOT_ID, ".vellora.cache", std::nullopt, moved.updated_at).ok());
    EXPECT_EQ(read(21003)->is_hidden, SyncMode::OnlyOnline);
    std::int64_t id = 20001;
    for (const std::string name : {".vellora", ".vellora.cache"}) {
        auto r = operation::create_entry::apply(ctx(), remote(id, db::ROOT_ID, name, EntryKind::Folder));
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ((*r)->name, name);
        EXPECT_EQ((*r)->is_hidden, SyncMode::OnlyOnline) << name;
        auto inner = operation::create_entry::apply(ctx(), remote(id + 100, id, "database", EntryKind::Folder));
        ASSERT_TRUE(inner.ok()) << inner.error().message();
        EXPECT_EQ((*inner)->is_hidden, SyncMode::OnlyOnline) << name;
        auto db_file = operation::create_entry::apply(ctx(), remote(id + 200, id + 100, "main.db", EntryKind::File));
        ASSERT_TRUE(db_file.ok()) << db_file.error().message();
        EXPECT_EQ((*db_file)->is_hidden, SyncMode::OnlyOnline) << name;
        ++id;
    }
    auto after = listing(root());
    after.erase("sub/");
    EXPECT_EQ(after, own_before);
    // Below the root the name is an ordinary folder's.
    auto deeper = operation::create_entry::apply(ctx(), remote(21004, 21002, ".vellora", EntryKind::Folder));
    ASSERT_TRUE(deeper.ok());
    EXPECT_EQ((*deeper)->is_hidden, SyncMode::Normal);
    EXPECT_TRUE(stdfs::is_directory(root() / "sub" / ".vellora"));
}

// A pulled folder whose place holds a link or a file the library does not
// know makes a directory of its own there: the link (and so the folder
// outside the library it points to) is moved aside, never written through.
TEST_F(HandlersTest, APulledFolderMeetingALinkOrAnUnknownFileMakesItsOwnDirectory) {
    const stdfs::path outside = dir_.parent_path() / (dir_.filename().string() + "-outside");
    stdfs::create_directories(outside);
    core::api::testing::write_file(outside / "victim.txt", "precious");
    stdfs::create_directory_symlink(outside, root() / "link");
    core::api::testing::write_file(root() / "plain", "a file without a row");
    const auto outside_before = listing(outside);
    for (auto [id, name] : {std::pair<std::int64_t, std::string>{20001, "link"}, {20002, "plain"}}) {
        auto r = operation::create_entry::apply(ctx(), remote(id, db::ROOT_ID, name, EntryKind::Folder));
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ((*r)->is_hidden, SyncMode::Normal);
        EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(root() / name))) << name;
        EXPECT_EQ((*r)->inode, static_cast<std::int64_t>(platform::linux_file_system()->lstat(root() / name)->inode));
        auto inner = operation::create_entry::apply(ctx(), remote(id + 100, id, "newdir", EntryKind::Folder));
        ASSERT_TRUE(inner.ok()) << inner.error().message();
        EXPECT_TRUE(stdfs::is_directory(root() / name / "newdir"));
    }
    EXPECT_TRUE(stdfs::is_symlink(root() / "link-(1)"));
    EXPECT_EQ(stdfs::read_symlink(root() / "link-(1)"), outside);
    EXPECT_EQ(core::api::testing::read_file(root() / "plain-(1)"), "a file without a row");
    EXPECT_EQ(listing(outside), outside_before);
    stdfs::remove_all(outside);
}

// A pulled restore whose name the user has taken again since the trash: the
// user's entry gives way, as to any pulled operation, instead of the restored
// folder being merged into it (a failed row write then took both into the trash).
TEST_F(HandlersTest, APulledRestoreOntoANameTakenSinceTheTrashKeepsBothApart) {
    folder(20001, db::ROOT_ID, "d");
    file(20002, 20001, "old.txt", "old");
    ASSERT_TRUE(operation::move_entry_to_trash::apply(ctx(), *read(20001), db::TRASH_ID, std::nullopt, std::string(""),
                                                      std::nullopt).ok());
    ASSERT_TRUE(stdfs::exists(dir_ / "trash" / "d" / "old.txt"));
    folder(20003, db::ROOT_ID, "d");
    file(20004, 20003, "new.txt", "new");
    auto r = operation::restore_trash_entry::apply(ctx(), ctx(), *read(20001), db::ROOT_ID, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read(20001)->parent_id, db::ROOT_ID);
    EXPECT_EQ(read(20001)->name, "d");
    EXPECT_EQ(read(20003)->name, "d-(1)");
    EXPECT_EQ(listing(root()), (std::set<std::string>{"d/", "d/old.txt = old", "d-(1)/", "d-(1)/new.txt = new"}));
    EXPECT_FALSE(stdfs::exists(dir_ / "trash" / "d"));
    // A restore of an entry that is not in the trash leaves it where it is.
    Entry live = file(20005, db::ROOT_ID, "live.txt", "live");
    ASSERT_TRUE(operation::restore_trash_entry::apply(ctx(), ctx(), live, db::ROOT_ID, std::nullopt).ok());
    EXPECT_EQ(core::api::testing::read_file(root() / "live.txt"), "live");
    EXPECT_FALSE(stdfs::exists(root() / "live-(1).txt"));
}

TEST_F(HandlersTest, DeleteLeavesReservedEntries) {
    db::testing::LogCapture logs;
    for (std::int64_t id : {std::int64_t{1}, std::int64_t{2}, std::int64_t{10000}}) {
        Entry e = make(id, db::ROOT_ID, "x", EntryKind::Folder);
        auto r = operation::delete_entry::apply(ctx(), e);
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->has_value());
    }
    EXPECT_TRUE(logs.sink->contains("RE delete reserved entry"));
    EXPECT_TRUE(read(1).has_value());
    EXPECT_TRUE(read(2).has_value());
    EXPECT_TRUE(stdfs::is_directory(root()));
    EXPECT_TRUE(stdfs::is_directory(dir_ / "trash"));
}

TEST_F(HandlersTest, FolderDeleteKeepsUnknownFilesAndTheirFolders) {
    folder(20001, db::ROOT_ID, "top");
    folder(20002, 20001, "mid");
    file(20003, 20002, "known.png", "k");
    file(20004, 20001, "other.png", "o");
    core::api::testing::write_file(root() / "top" / "mid" / "unknown.txt", "mine");
    auto r = operation::delete_entry::apply(ctx(), *read(20001));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(read(20001) || read(20002) || read(20003) || read(20004));
    EXPECT_FALSE(stdfs::exists(root() / "top" / "mid" / "known.png"));
    EXPECT_FALSE(stdfs::exists(root() / "top" / "other.png"));
    EXPECT_EQ(core::api::testing::read_file(root() / "top" / "mid" / "unknown.txt"), "mine");
    EXPECT_FALSE(store_->cache->get(20001).has_value());

    // Without anything unknown, the tree goes.
    folder(20011, db::ROOT_ID, "gone");
    file(20012, 20011, "g.png", "g");
    ASSERT_TRUE(operation::delete_entry::apply(ctx(), *read(20011)).ok());
    EXPECT_FALSE(stdfs::exists(root() / "gone"));
}

// The library's own trash folder is hidden, as every dot name is: a pulled
// delete of a trashed entry removes its file there all the same.
TEST_F(HandlersTest, APulledDeleteOfATrashedEntryRemovesItsFileFromTheTrash) {
    // This store's trash lies outside any dot folder: a rule covers it as the
    // default ones cover a library's.
    auto rules = fs_watch::IgnoreRules::parse_globs({"**/trash/**"});
    ASSERT_TRUE(rules.ok());
    ASSERT_TRUE(rules->is_ignored_path(dir_ / "trash" / "t.png"));
    ctx().ignores = *rules;
    file(20001, db::ROOT_ID, "t.png", "t");
    folder(20002, db::ROOT_ID, "tf");
    file(20003, 20002, "in.png", "i");
    for (std::int64_t id : {std::int64_t{20001}, std::int64_t{20002}})
        ASSERT_TRUE(operation::move_entry_to_trash::apply(ctx(), *read(id), db::TRASH_ID, std::nullopt, std::string(""),
                                                          std::nullopt).ok());
    ASSERT_TRUE(stdfs::exists(dir_ / "trash" / "t.png"));
    ASSERT_TRUE(stdfs::exists(dir_ / "trash" / "tf" / "in.png"));
    for (std::int64_t id : {std::int64_t{20001}, std::int64_t{20002}}) {
        auto r = operation::delete_entry::apply(ctx(), *read(id));
        ASSERT_TRUE(r.ok()) << r.error().message();
    }
    EXPECT_FALSE(read(20001) || read(20002) || read(20003));
    EXPECT_FALSE(stdfs::exists(dir_ / "trash" / "t.png"));
    EXPECT_FALSE(stdfs::exists(dir_ / "trash" / "tf"));
    EXPECT_TRUE(stdfs::is_directory(dir_ / "trash"));
}

TEST_F(HandlersTest, DeleteOfCloudOnlyAndOnlyLocalEntries) {
    folder(20001, db::ROOT_ID, "c");
    file(20002, 20001, "x.png", "x");
    make_cloud_only(20001);
    ASSERT_TRUE(operation::delete_entry::apply(ctx(), *read(20001)).ok());
    EXPECT_FALSE(read(20002).has_value());
    EXPECT_TRUE(stdfs::exists(root() / "c" / "x.png"));  // nothing on disk touched

    Entry local = file(20003, db::ROOT_ID, "l.png", "l");
    ASSERT_TRUE(db::fe::fe_inner::update_entry_only_local(*db_, 20003).ok());
    auto r = operation::delete_entry::apply(ctx(), *read(20003));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(read(20003).has_value());
    EXPECT_TRUE(stdfs::exists(root() / "l.png"));
}

TEST_F(HandlersTest, RepairFromCloudCopy) {
    Entry e = file(20001, db::ROOT_ID, "p.png", "old");
    ASSERT_TRUE(db::fe::fe_inner::add_entry_status(*db_, 20001, EntryFlags{EntryFlags::LOCAL_BLOB}).ok());
    e = *read(20001);
    // Equal: nothing written.
    RemoteEntry same = RemoteEntry::from_entry(e);
    ASSERT_TRUE(sync::update_local_entry(ctx(), same).ok());
    EXPECT_EQ(read(20001)->revision, e.revision);
    // Only the revision differs: rewritten, local bits kept.
    RemoteEntry newer = same;
    newer.revision = e.revision + 5;
    ASSERT_TRUE(sync::update_local_entry(ctx(), newer).ok());
    EXPECT_EQ(read(20001)->revision, e.revision + 5);
    EXPECT_TRUE(read(20001)->status.contains(EntryFlags::LOCAL_BLOB));
    // Another name: the file moves first.
    RemoteEntry renamed = newer;
    renamed.name = "q.png";
    ASSERT_TRUE(sync::update_local_entry(ctx(), renamed).ok());
    EXPECT_EQ(read(20001)->name, "q.png");
    EXPECT_EQ(core::api::testing::read_file(root() / "q.png"), "old");
    // Missing locally: created.
    ASSERT_TRUE(sync::update_local_entry(ctx(), remote(20002, db::ROOT_ID, "new", EntryKind::Folder)).ok());
    EXPECT_TRUE(stdfs::is_directory(root() / "new"));
    // Reserved ids are never rewritten.
    const Entry root_before = *read(1);
    RemoteEntry root_copy = RemoteEntry::from_entry(root_before);
    root_copy.name = "hijacked";
    root_copy.parent_id = 2;
    root_copy.revision += 9;
    ASSERT_TRUE(sync::update_local_entry(ctx(), root_copy).ok());
    EXPECT_EQ(read(1)->name, root_before.name);
    EXPECT_EQ(read(1)->revision, root_before.revision);
    EXPECT_TRUE(stdfs::is_directory(root()));
}

// Two devices moved two folders into each other: the move into its own
// subtree is refused here, and the rest of the cloud's row must not write
// its parent in anyway (that stored a cycle cut off from the root).
TEST_F(HandlersTest, RepairNeverStoresAMoveIntoTheEntrysOwnSubtree) {
    Entry x = folder(20001, db::ROOT_ID, "X");
    folder(20002, 20001, "Y");
    file(20003, 20002, "f.png", "f");
    RemoteEntry into_y = RemoteEntry::from_entry(x);
    into_y.parent_id = 20002;
    into_y.revision += 1;
    into_y.description = "from the cloud";
    ASSERT_TRUE(sync::update_local_entry(ctx(), into_y).ok());
    EXPECT_EQ(read(20001)->parent_id, db::ROOT_ID);
    EXPECT_EQ(read(20001)->name, "X");
    EXPECT_EQ(read(20001)->description, "from the cloud") << "the rest of the row is the cloud's";
    EXPECT_EQ(read(20002)->parent_id, 20001);
    EXPECT_EQ(core::api::testing::read_file(root() / "X" / "Y" / "f.png"), "f");
}

TEST_F(HandlersTest, RepairKeepsUnheldContentAsideAfterAMove) {
    Entry e = file(20001, db::ROOT_ID, "p.png", "old");
    ASSERT_TRUE(db::fe::fe_inner::subtract_entry_status(*db_, 20001, EntryFlags{EntryFlags::REMOTE_BLOB}).ok());
    e = *read(20001);
    RemoteEntry changed = RemoteEntry::from_entry(e);
    changed.revision += 1;
    changed.name = "moved.png";
    changed.content_hash = fs::util::content_hash_of_bytes("new");
    ASSERT_TRUE(sync::update_local_entry(ctx(), changed).ok());
    auto row = read(20001);
    EXPECT_EQ(row->name, "moved.png");
    EXPECT_FALSE(row->inode.has_value());
    EXPECT_EQ(core::api::testing::read_file(root() / "moved-(1).png"), "old");
    EXPECT_FALSE(stdfs::exists(root() / "moved.png"));
    EXPECT_FALSE(stdfs::exists(root() / "p.png"));

    // Content change on an entry the cloud holds touches no file.
    Entry held = file(20002, db::ROOT_ID, "h.png", "h");
    RemoteEntry c2 = RemoteEntry::from_entry(held);
    c2.revision += 1;
    c2.content_hash = fs::util::content_hash_of_bytes("other");
    ASSERT_TRUE(sync::update_local_entry(ctx(), c2).ok());
    EXPECT_EQ(core::api::testing::read_file(root() / "h.png"), "h");
    EXPECT_FALSE(stdfs::exists(root() / "h-(1).png"));
}

TEST_F(HandlersTest, TrashAndRestoreChecks) {
    db::testing::LogCapture logs;
    folder(20001, db::ROOT_ID, "top");
    folder(20002, 20001, "inner");
    // A restore into the entry's own subtree is refused; nothing moves.
    auto circular = operation::restore_trash_entry::apply(ctx(), ctx(), *read(20001), 20002, std::nullopt);
    ASSERT_TRUE(circular.ok());
    EXPECT_TRUE(logs.sink->contains("RE move circular path entry"));
    EXPECT_EQ(read(20001)->parent_id, db::ROOT_ID);
    // A target this library does not know fails before anything is written.
    for (bool trash : {true, false}) {
        auto r = trash ? operation::move_entry_to_trash::apply(ctx(), *read(20002), 99999, std::nullopt, std::nullopt, std::nullopt)
                       : operation::restore_trash_entry::apply(ctx(), ctx(), *read(20002), 99999, std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::FolderNotExists);
        EXPECT_EQ(read(20002)->parent_id, 20001);
    }
    // The moving entry never gives way to itself: trashing an entry already
    // named so in the trash keeps its name and queues nothing.
    Entry f = file(20003, db::ROOT_ID, "same.png", "s");
    ASSERT_TRUE(operation::move_entry_to_trash::apply(ctx(), f, db::TRASH_ID, std::nullopt, std::string(""), std::nullopt).ok());
    EXPECT_EQ(read(20003)->name, "same.png");
    EXPECT_EQ(read(20003)->parent_id, db::TRASH_ID);
    EXPECT_EQ(core::api::testing::read_file(dir_ / "trash" / "same.png"), "s");
    auto again = operation::move_entry_to_trash::apply(ctx(), *read(20003), db::TRASH_ID, std::nullopt, std::string(""),
                                                       std::nullopt);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(read(20003)->name, "same.png");
    EXPECT_TRUE(remote_rows().empty());
    // A clashing other entry in the trash gives way instead.
    Entry g = file(20004, db::ROOT_ID, "same.png", "other");
    ASSERT_TRUE(operation::move_entry_to_trash::apply(ctx(), g, db::TRASH_ID, std::nullopt, std::string(""), std::nullopt).ok());
    EXPECT_EQ(read(20004)->name, "same.png");
    EXPECT_EQ(read(20003)->name, "same-(1).png");
    EXPECT_EQ(core::api::testing::read_file(dir_ / "trash" / "same.png"), "other");
    // Restored into the root again.
    ASSERT_TRUE(operation::restore_trash_entry::apply(ctx(), ctx(), *read(20004), db::ROOT_ID, std::nullopt).ok());
    EXPECT_EQ(core::api::testing::read_file(root() / "same.png"), "other");
}

TEST_F(HandlersTest, HostileTrashNamesStayInTheLibrary) {
    const std::vector<std::string> names{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "../../x"};
    const auto x_before = outside_state(dir_.parent_path() / "x");
    std::int64_t id = 50001;
    for (const auto& name : names) {
        const std::string own = "t" + std::to_string(id) + ".png";
        Entry e = file(id, db::ROOT_ID, own, "held");
        auto r = operation::move_entry_to_trash::apply(ctx(), e, db::TRASH_ID, name, std::nullopt, std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(read(id)->is_hidden, SyncMode::OnlyOnline) << name;
        EXPECT_FALSE(stdfs::exists(root() / own));
        ++id;
    }
    EXPECT_EQ(outside_state(dir_.parent_path() / "x"), x_before);
    EXPECT_FALSE(stdfs::exists(dir_ / "x"));
    EXPECT_TRUE(stdfs::is_directory(dir_ / "trash"));
}

}  // namespace
}  // namespace vellora::core::syncer::remote
