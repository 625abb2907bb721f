// Kept folder orders against the plain way (every child loaded and sorted for
// each page), before and after committed changes that the orders take in one
// entry at a time and in bulk, on a real main.db.
#include "vellora_core/library/folder_listings.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "vellora_core/db/entry_sort.h"
#include "vellora_core/db/errors.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/sql_op.h"

namespace vellora::core::library {
namespace {

namespace fe = db::fe;
namespace op = db::fe::op;
using query::ChildKind;

constexpr std::int64_t kFolder = 20000;
constexpr std::int64_t kOther = 20001;

class FolderListingsTest : public ::testing::Test {
protected:
    // SQLite's plan of `sql`, its steps joined by "; ".
    std::string plan(const std::string& sql) {
        auto r = db_->with_connection<std::string>([&](db::sqlite::Connection& c) -> Result<std::string, Error> {
            auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
            EXPECT_TRUE(st.ok()) << sql;
            std::string out;
            while (st.ok()) {
                auto has = st->step();
                if (!has.ok() || !*has) break;
                out += st->get_text(3) + "; ";
            }
            return out;
        });
        return r.ok() ? *r : std::string();
    }
    // The all-files listing the plain way: every entry of `type` outside the
    // trash, sorted stably by the key over the ids.
    std::vector<std::int64_t> plain_all(query::EntryType type, db::SortBy by, db::SortOrder order,
                                        const std::function<bool(std::int64_t)>& in_trash) {
        query::Query q = query::Query::all(query::Query{});
        q.entry_type = type;
        q.limit = 1000000;
        auto rows = fe::query_entries(*db_, q);
        EXPECT_TRUE(rows.ok());
        std::vector<std::int64_t> ids;
        if (rows.ok())
            for (const auto& [id, parent] : *rows)
                if (!in_trash(parent)) ids.push_back(id);
        auto entries = fe::load_entries_by_ids(*db_, ids);
        EXPECT_TRUE(entries.ok());
        std::vector<db::Entry> all = entries.ok() ? *entries : std::vector<db::Entry>{};
        std::sort(all.begin(), all.end(), [](const db::Entry& a, const db::Entry& b) { return a.id < b.id; });
        std::stable_sort(all.begin(), all.end(),
                         [by](const db::Entry& a, const db::Entry& b) { return db::sort::entry_less(by, a, b); });
        ids.clear();
        for (const auto& e : all) ids.push_back(e.id);
        if (order == db::SortOrder::Desc) std::reverse(ids.begin(), ids.end());
        return ids;
    }
    // The ids `sql` selects, read by a connection of SQLite's own.
    std::vector<std::int64_t> sqlite_ids(const std::string& sql) {
        std::vector<std::int64_t> ids;
        sqlite3* h = nullptr;
        EXPECT_EQ(sqlite3_open_v2((dir_ / "main.db").string().c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(h);
        return ids;
    }
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("vl_listings_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
        auto kept = kept_;
        auto also = also_;
        auto d = db::Database::open(*vellora::platform::linux_file_system(), (dir_ / "main.db").string(), db::EventSender([kept, also](db::Event&& e) {
                                        kept->note(e);
                                        if (auto* other = also->load()) other->note(e);
                                        return true;
                                    }));
        ASSERT_TRUE(d.ok()) << d.error().message();
        db_.emplace(std::move(d).value());
        add(kFolder, db::ROOT_ID, "big", db::EntryKind::Folder, 0);
        add(kOther, db::ROOT_ID, "other", db::EntryKind::Folder, 1);
    }
    void TearDown() override {
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void run(fe::SqlOp o) {
        auto r = fe::run(*db_, std::move(o), db::Confirm::WhenRun);
        ASSERT_TRUE(r.ok()) << r.error().message();
    }
    // Keys with many equal values, so the order of equal keys is checked too;
    // rankings (the order equal keys keep) are distinct.
    void add(std::int64_t id, std::int64_t parent, std::string name, db::EntryKind kind, std::int64_t i) {
        db::Entry e = db::Entry::make_new();
        e.id = id;
        e.parent_id = parent;
        e.name = std::move(name);
        e.kind = kind;
        e.ranking = id * 7919 % 1000003;
        e.size = i % 5;
        e.rating = i % 4 == 0 ? std::nullopt : std::optional<std::int32_t>(static_cast<std::int32_t>(i % 3));
        if (i % 3 != 0)
            e.metadata.json = R"({"image_height":)" + std::to_string(i % 4) + R"(,"image_width":)" +
                              std::to_string(i % 6) + "}";
        e.created_at = db::DateTime(std::chrono::seconds(1700000000 + i % 9));
        e.updated_at = db::DateTime(std::chrono::seconds(1700000000 + i % 11));
        run(op::CreateEntry{e});
    }
    void fill(std::int64_t parent, std::int64_t first, int n) {
        for (int i = 0; i < n; ++i) {
            const std::int64_t id = first + i;
            const char* stems[] = {"file-", "File-", "img", "a0", "a"};
            add(id, parent, stems[i % 5] + std::to_string(i % 13) + "-" + std::to_string(id) + (i % 2 ? ".png" : ""),
                i % 6 == 0 ? db::EntryKind::Folder : db::EntryKind::File, i);
        }
    }

    // The plain way: every child, sorted stably by the key over the fetched
    // order; the whole listing.
    std::vector<std::int64_t> plain(const ListingPage& p) {
        auto all = fe::find_children(*db_, p.parent_id, p.kind);
        EXPECT_TRUE(all.ok());
        std::vector<db::Entry> rows = all.ok() ? *all : std::vector<db::Entry>{};
        if (p.sort_by) {
            const db::SortBy by = *p.sort_by;
            std::stable_sort(rows.begin(), rows.end(),
                             [by](const db::Entry& a, const db::Entry& b) { return db::sort::entry_less(by, a, b); });
        }
        std::vector<std::int64_t> folders, files, ids;
        for (const auto& e : rows) {
            ids.push_back(e.id);
            (e.kind == db::EntryKind::Folder ? folders : files).push_back(e.id);
        }
        const bool desc = p.sort_order == db::SortOrder::Desc;
        if (p.pin_folders) {
            if (desc) std::reverse(folders.begin(), folders.end()), std::reverse(files.begin(), files.end());
            ids = folders;
            ids.insert(ids.end(), files.begin(), files.end());
        } else if (desc) {
            std::reverse(ids.begin(), ids.end());
        }
        return ids;
    }
    static std::vector<std::int64_t> slice(const std::vector<std::int64_t>& ids, const ListingPage& p) {
        const std::uint64_t start = (p.page - 1) * p.limit, end = std::min<std::uint64_t>(p.page * p.limit, ids.size());
        if (start > end) return {};
        return {ids.begin() + static_cast<std::ptrdiff_t>(start), ids.begin() + static_cast<std::ptrdiff_t>(end)};
    }

    // Every page of every listing and order, from the kept orders (or `listings`) and the plain way.
    void expect_all_pages_match(const char* when, FolderListings* source = nullptr) {
        if (!source) source = kept_.get();
        ASSERT_TRUE(db_->commit().ok());
        const std::optional<db::SortBy> keys[] = {std::nullopt,
                                                  db::SortBy::Id,
                                                  db::SortBy::Ranking,
                                                  db::SortBy::Name,
                                                  db::SortBy::Size,
                                                  db::SortBy::Dimensions,
                                                  db::SortBy::Rating,
                                                  db::SortBy::CreatedAt,
                                                  db::SortBy::UpdatedAt,
                                                  db::SortBy::DeletedAt,
                                                  db::SortBy::Creation,
                                                  db::SortBy::Modification};
        const std::pair<std::int64_t, ChildKind> listings[] = {
            {kFolder, ChildKind::Any}, {db::ROOT_ID, ChildKind::Files}, {db::TRASH_ID, ChildKind::Any}};
        for (auto [parent, kind] : listings)
            for (const auto& by : keys)
                for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc})
                    for (bool pin : {false, true}) {
                        ListingPage p{.parent_id = parent, .kind = kind, .sort_by = by, .sort_order = order,
                                      .pin_folders = pin, .page = 1, .limit = 0};
                        const auto all = plain(p);
                        for (std::uint64_t limit : {std::uint64_t{7}, std::uint64_t{1000}}) {
                            p.limit = limit;
                            for (p.page = 1; p.page <= 150 / limit + 2; ++p.page) {
                                auto got = source->page(*db_, p);
                                ASSERT_TRUE(got.ok()) << got.error().message();
                                ASSERT_EQ(*got, slice(all, p))
                                    << when << ": folder " << parent << " key " << (by ? static_cast<int>(*by) : -1)
                                    << (order == db::SortOrder::Desc ? " desc" : " asc") << (pin ? " pinned" : "")
                                    << " limit " << limit << " page " << p.page;
                            }
                        }
                    }
    }

    // Gives the entries from 30000 on one metadata text each, in one write
    // with `then` (SQL) after them when given.
    bool set_metadata(const std::vector<const char*>& texts, const char* then = nullptr) {
        return db_->execute<int>([&](db::sqlite::Connection& c, db::EventList*) -> Result<int, Error> {
                      std::int64_t id = 30000;
                      for (const char* t : texts) {
                          auto st = c.prepare("UPDATE entries SET metadata = ?1 WHERE id = ?2");
                          if (!st.ok()) return err(db::sql_error(st.error()));
                          st->bind_all(std::string(t), id++);
                          if (auto r = st->step(); !r.ok()) return err(db::sql_error(r.error()));
                      }
                      if (then) {
                          if (auto r = c.exec(then); !r.ok()) return err(db::sql_error(r.error()));
                      }
                      return 0;
                  }).ok();
    }

    std::filesystem::path dir_;
    std::shared_ptr<FolderListings> kept_ = std::make_shared<FolderListings>(1000);
    // A second set of orders that sees the committed changes, when set.
    std::shared_ptr<std::atomic<FolderListings*>> also_ = std::make_shared<std::atomic<FolderListings*>>(nullptr);
    std::optional<db::Database> db_;
};

TEST_F(FolderListingsTest, KeptOrdersFollowEveryCommittedChange) {
    fill(kFolder, 30000, 90);
    fill(db::ROOT_ID, 31000, 40);
    fill(db::TRASH_ID, 32000, 25);
    // Names equal but for case.
    add(30200, kFolder, "Same name", db::EntryKind::File, 1);
    add(30201, kFolder, "same NAME", db::EntryKind::File, 2);
    expect_all_pages_match("as filled");

    const db::DateTime later(std::chrono::seconds(1800000000));
    // One entry at a time: created, renamed, rated, resized, moved both ways, trashed, deleted.
    add(30500, kFolder, "a7", db::EntryKind::File, 3);
    add(30502, kFolder, "SAME name", db::EntryKind::File, 5);
    add(30501, kFolder, "new folder", db::EntryKind::Folder, 4);
    run(op::UpdateEntryName{30010, "zzz 1", later});
    run(op::UpdateEntryRating{30011, std::nullopt, later});
    run(op::UpdateEntryRating{30013, 5, later});
    run(op::UpdateEntryContent{30014, 999, "image/png", "hash", db::Metadata{R"({"image_height":50,"image_width":50})"},
                               later, db::EntryFlags{}, std::nullopt, std::nullopt});
    run(op::MoveEntry{30015, db::ROOT_ID, std::nullopt, std::nullopt, later});
    run(op::MoveEntry{31003, kFolder, std::nullopt, 5, later});
    run(op::MoveEntry{30017, kOther, std::nullopt, std::nullopt, later});
    run(op::MoveEntryToTrash{30019, db::TRASH_ID, std::nullopt, std::nullopt, later});
    run(op::RestoreTrashEntry{32004, kFolder, later});
    run(op::DeleteEntry{30020});
    expect_all_pages_match("after single changes");

    // Many at once: past the one-by-one path.
    for (std::int64_t id = 30030; id < 30070; ++id) run(op::UpdateEntryName{id, "bulk " + std::to_string(id % 9) + "-" + std::to_string(id), later});
    fill(kFolder, 33000, 30);
    for (std::int64_t id = 31010; id < 31030; ++id) run(op::MoveEntry{id, kFolder, std::nullopt, std::nullopt, later});
    expect_all_pages_match("after bulk changes");
}

// Names whose key heads decide alone (short ASCII names, equal but for case
// among them), heads that tie over long stems and numbers, and names past
// ASCII: the name order as the plain way gives it, as read and after renames
// between the kinds of heads.
TEST_F(FolderListingsTest, NameOrdersOfShortLongAndWideNamesMatchThePlainWay) {
    const std::vector<std::string> names = {
        "", ".", "a", "A", "a.", "A.", "x0", "x", "X00", "a1.b", "A1.B", "file-12.png", "FILE-012.PNG", "Ab.c", "aB.C",
        "photo_2024_000001.jpg", "PHOTO_2024_000001.JPG", "photo_2024_000002.jpg", "photo_2024_0000010.jpg",
        "photo_2024_1.jpg", "abcdefghijkl.png", "abcdefghijk1", "abcdefghijkl", "abcdefghijklmnop", "ABCDEFGHIJKLMNOP", "abcdefghijklmnop1", "abcdefghijklmnoq",
        "\xc5\xbd" "ebra", "\xc5\xbd" "EBRA", "zebra", "\xe4\xb8\xad.png", "\xe4\xb8\xad" "1.png", "e\xcc\x81",
        "\xc3\xa9" "clair", "eclair", "x99999999999999999999", "x99999999999999999998", "..", "a..b", "a.b.c"};
    for (std::size_t i = 0; i < names.size(); ++i)
        for (int copy = 0; copy < 3; ++copy)
            add(30000 + static_cast<std::int64_t>(i * 3 + static_cast<std::size_t>(copy)), copy == 2 ? db::ROOT_ID : kFolder,
                copy == 1 ? names[i] + ".v2" : names[i], i % 7 == 0 ? db::EntryKind::Folder : db::EntryKind::File,
                static_cast<std::int64_t>(i));
    expect_all_pages_match("as made");
    const db::DateTime later(std::chrono::seconds(1800000000));
    for (std::size_t i = 0; i < names.size(); ++i)
        run(op::UpdateEntryName{30000 + static_cast<std::int64_t>(i * 3), names[(i * 7 + 3) % names.size()] + "~", later});
    expect_all_pages_match("after renames");
}

// With no order kept, pages near the start of a plain listing come from a
// column's index and the rest from a fresh read of the folder: the same pages,
// ties of key and ranking included, before and after changes.
TEST_F(FolderListingsTest, PagesFromTheIndexesMatchThePlainWay) {
    fill(kFolder, 30000, 120);
    fill(db::ROOT_ID, 31000, 30);
    fill(db::TRASH_ID, 32000, 20);
    FolderListings none(0);
    expect_all_pages_match("as filled", &none);
    const db::DateTime later(std::chrono::seconds(1800000000));
    for (std::int64_t id = 30000; id < 30040; id += 3) run(op::UpdateEntryRating{id, id % 2 ? 4 : 0, later});
    run(op::MoveEntry{31002, kFolder, std::nullopt, 3, later});
    run(op::DeleteEntry{30050});
    expect_all_pages_match("after changes", &none);
}

// Each listing statement reads one index of the folder, the kind and the
// integer keys included, and pages need no sort of the folder.
TEST_F(FolderListingsTest, ListingStatementsReadAnIndexOfTheFolder) {
    const std::optional<db::SortBy> keys[] = {std::nullopt,        db::SortBy::Id,        db::SortBy::Ranking,
                                              db::SortBy::Name,    db::SortBy::Size,      db::SortBy::Rating,
                                              db::SortBy::CreatedAt, db::SortBy::UpdatedAt, db::SortBy::Dimensions};
    for (const auto& by : keys) {
        const std::string what = by ? std::to_string(static_cast<int>(*by)) : "none";
        for (auto kind : {ChildKind::Any, ChildKind::Files}) {
            const std::string p = plan(listing_sql::whole(kFolder, kind, by));
            // Names and metadata keys read the rows themselves, found through an index of the folder.
            const bool rows = by == db::SortBy::Dimensions || by == db::SortBy::Name;
            EXPECT_NE(p.find(rows ? "SEARCH entries USING INDEX" : "SEARCH entries USING COVERING INDEX"),
                      std::string::npos)
                << what << ": " << p;
            EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << what << ": " << p;
        }
        for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc}) {
            const std::string sql = listing_sql::page(by, order);
            if (sql.empty()) continue;
            const std::string p = plan(sql);
            // By ranking (or none): the ranking's own index, sorting only rows of equal ranking by id.
            const bool ranked = !by || by == db::SortBy::Ranking;
            EXPECT_NE(p.find(ranked ? "SEARCH entries USING INDEX idx_entries_ranking (parent_id=?)"
                                    : "SEARCH entries USING COVERING INDEX idx_entries_"),
                      std::string::npos)
                << what << ": " << p;
            EXPECT_EQ(p.find(ranked ? "USE TEMP B-TREE FOR ORDER BY" : "TEMP B-TREE"), std::string::npos)
                << what << ": " << p;
        }
    }
    // The id and the ranking page from their index; the others have no page statement.
    for (auto by : {db::SortBy::Id, db::SortBy::Ranking})
        EXPECT_FALSE(listing_sql::page(by, db::SortOrder::Asc).empty());
    for (auto by : {db::SortBy::Name, db::SortBy::Size, db::SortBy::Rating, db::SortBy::CreatedAt, db::SortBy::Dimensions})
        EXPECT_TRUE(listing_sql::page(by, db::SortOrder::Asc).empty());
}

// Each piece of a whole listing seeks its range of ids in the folder's id
// index (a scan of the table its range of rowids) and reads no row outside
// it, in the range's order without a sort.
TEST_F(FolderListingsTest, PieceStatementsReadOnlyTheirRange) {
    const std::optional<db::SortBy> keys[] = {std::nullopt,          db::SortBy::Id,         db::SortBy::Ranking,
                                              db::SortBy::Name,      db::SortBy::Size,       db::SortBy::Rating,
                                              db::SortBy::CreatedAt, db::SortBy::UpdatedAt, db::SortBy::Dimensions};
    for (const auto& by : keys)
        for (std::int64_t parent : {kFolder, db::TRASH_ID})
            for (auto kind : {ChildKind::Any, ChildKind::Files}) {
                const std::string what = (by ? std::to_string(static_cast<int>(*by)) : "none") + " of " + std::to_string(parent);
                const std::string p = plan(listing_sql::piece(parent, kind, by));
                const bool rows = by == db::SortBy::Dimensions || by == db::SortBy::Name;
                EXPECT_NE(p.find(std::string(rows ? "SEARCH entries USING INDEX" : "SEARCH entries USING COVERING INDEX") +
                                 " idx_entries_parent_id_id (parent_id=? AND id>? AND id<?)"),
                          std::string::npos)
                    << what << ": " << p;
                EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << what << ": " << p;
                const std::string scan = plan(listing_sql::piece(parent, kind, by, true));
                EXPECT_NE(scan.find("SEARCH entries USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)"), std::string::npos)
                    << what << ": " << scan;
                EXPECT_EQ(scan.find("TEMP B-TREE"), std::string::npos) << what << ": " << scan;
            }
}

// Pages far from the start of a plain listing by an integer column come from
// its index: the same pages as the plain way in the middle, at the end and
// past it, before and after entries enter and leave the folder.
TEST_F(FolderListingsTest, PagesFarFromTheStartMatchThePlainWay) {
    fill(kFolder, 40000, 12000);
    FolderListings none(0), keeping(4);
    auto check = [&](const char* when) {
        ASSERT_TRUE(db_->commit().ok());
        const std::optional<db::SortBy> keys[] = {std::nullopt, db::SortBy::Id, db::SortBy::Ranking, db::SortBy::Size,
                                                  db::SortBy::Rating};
        for (const auto& by : keys)
            for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc}) {
                ListingPage p{.parent_id = kFolder, .kind = ChildKind::Any, .sort_by = by, .sort_order = order,
                              .pin_folders = false, .page = 1, .limit = 0};
                const auto all = plain(p);
                for (std::uint64_t limit : {std::uint64_t{20}, std::uint64_t{1000}}) {
                    p.limit = limit;
                    const std::uint64_t last = (all.size() + limit - 1) / limit, mid = last / 2;
                    for (std::uint64_t page : {std::uint64_t{1}, 5000 / limit, 5000 / limit + 1, mid - 1, mid, mid + 1,
                                               mid + 2, last - 1, last, last + 1, last + 7, std::uint64_t{1} << 62})
                        for (FolderListings* source : {&none, &keeping}) {
                            p.page = page;
                            auto got = source->page(*db_, p);
                            ASSERT_TRUE(got.ok()) << got.error().message();
                            ASSERT_EQ(*got, slice(all, p))
                                << when << ": key " << (by ? static_cast<int>(*by) : -1)
                                << (order == db::SortOrder::Desc ? " desc" : " asc") << " limit " << limit << " page "
                                << page << (source == &none ? "" : " (orders kept)");
                        }
                }
            }
    };
    check("as filled");
    const db::DateTime later(std::chrono::seconds(1800000000));
    fill(kFolder, 60000, 45);
    for (std::int64_t id = 40000; id < 40030; ++id) run(op::DeleteEntry{id});
    run(op::MoveEntry{40100, kOther, std::nullopt, std::nullopt, later});
    run(op::UpdateEntryRating{45000, 5, later});
    check("after changes");
}

// A folder of more rows than one thread merges: the runs of its readers are
// merged in stretches at once, into the same order as the plain way.
TEST_F(FolderListingsTest, FoldersMergedInStretchesMatchThePlainWay) {
    fill(kFolder, 30000, 21000);
    ASSERT_TRUE(db_->commit().ok());
    for (std::optional<db::SortBy> by : std::initializer_list<std::optional<db::SortBy>>{
             std::nullopt, db::SortBy::Name, db::SortBy::Size, db::SortBy::Rating, db::SortBy::Dimensions,
             db::SortBy::CreatedAt})
        for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc})
            for (bool pin : {false, true}) {
                FolderListings fresh;
                ListingPage p{.parent_id = kFolder, .kind = ChildKind::Any, .sort_by = by, .sort_order = order,
                              .pin_folders = pin, .page = 1, .limit = 100000};
                auto got = fresh.page(*db_, p);
                ASSERT_TRUE(got.ok()) << got.error().message();
                ASSERT_EQ(*got, plain(p)) << "key " << (by ? static_cast<int>(*by) : -1)
                                          << (order == db::SortOrder::Desc ? " desc" : " asc") << (pin ? " pinned" : "");
            }
}

// A folder holding much of the library has its names and metadata keys read
// in one pass over the table, a small one through its index: the same pages
// as the plain way either way, before and after changes.
TEST_F(FolderListingsTest, FoldersOfMuchOfTheTableReadInOneScanMatchThePlainWay) {
    fill(kFolder, 30000, 4600);
    fill(kOther, 40000, 700);
    ASSERT_TRUE(db_->commit().ok());
    const std::string scan = plan(listing_sql::whole(kFolder, ChildKind::Any, db::SortBy::Name, true));
    EXPECT_NE(scan.find("SCAN entries"), std::string::npos) << scan;
    EXPECT_EQ(scan.find("INDEX"), std::string::npos) << scan;
    auto check = [&](const char* when) {
        ASSERT_TRUE(db_->commit().ok());
        FolderListings fresh(0);
        for (std::int64_t parent : {kFolder, kOther})
            for (auto by : {db::SortBy::Name, db::SortBy::Dimensions, db::SortBy::Creation, db::SortBy::Modification})
                for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc})
                    for (bool pin : {false, true}) {
                        ListingPage p{.parent_id = parent, .kind = ChildKind::Any, .sort_by = by, .sort_order = order,
                                      .pin_folders = pin, .page = 1, .limit = 0};
                        const auto all = plain(p);
                        p.limit = 1000;
                        for (p.page = 1; p.page <= all.size() / p.limit + 1; ++p.page)
                            for (FolderListings* source : {&fresh, kept_.get()}) {
                                auto got = source->page(*db_, p);
                                ASSERT_TRUE(got.ok()) << got.error().message();
                                ASSERT_EQ(*got, slice(all, p))
                                    << when << ": folder " << parent << " key " << static_cast<int>(by)
                                    << (order == db::SortOrder::Desc ? " desc" : " asc") << (pin ? " pinned" : "")
                                    << " page " << p.page << (source == &fresh ? "" : " (kept)");
                            }
                    }
    };
    check("as filled");
    const db::DateTime later(std::chrono::seconds(1800000000));
    run(op::MoveEntry{30001, kOther, std::nullopt, std::nullopt, later});
    run(op::MoveEntry{40002, kFolder, std::nullopt, std::nullopt, later});
    run(op::DeleteEntry{30005});
    fill(kFolder, 50000, 30);
    check("after changes");
}

// A folder read in one scan of the table refuses what the rows' reading
// refuses: a row of no known kind, and (by a metadata key) a text that is no
// metadata object; in another folder of the same table the listing still
// reads, and once the row is mended the folder reads again.
TEST_F(FolderListingsTest, FoldersReadInOneScanRefuseWhatTheRowsReadingRefuses) {
    fill(kFolder, 30000, 4600);
    fill(kOther, 40000, 700);
    ASSERT_TRUE(db_->commit().ok());
    auto exec = [&](const std::string& sql) {
        ASSERT_TRUE(db_->execute<int>([&](db::sqlite::Connection& c, db::EventList*) -> Result<int, Error> {
                           if (auto r = c.exec(sql); !r.ok()) return err(db::sql_error(r.error()));
                           return 0;
                       }).ok());
        ASSERT_TRUE(db_->commit().ok());
    };
    // Whether the listing reads, and then as the plain way does where that reads.
    auto reads = [&](std::int64_t parent, db::SortBy by) {
        FolderListings fresh;
        ListingPage p{.parent_id = parent, .kind = ChildKind::Any, .sort_by = by, .page = 1, .limit = 20};
        auto got = fresh.page(*db_, p);
        if (got.ok() && fe::find_children(*db_, parent, ChildKind::Any).ok()) {
            EXPECT_EQ(*got, slice(plain(p), p)) << parent << " key " << static_cast<int>(by);
        }
        return got.ok();
    };
    exec("UPDATE entries SET kind = 7 WHERE id = 33001");
    EXPECT_FALSE(fe::find_children(*db_, kFolder, ChildKind::Any).ok());
    for (auto by : {db::SortBy::Name, db::SortBy::Dimensions, db::SortBy::Modification}) {
        EXPECT_FALSE(reads(kFolder, by)) << static_cast<int>(by);
        EXPECT_TRUE(reads(kOther, by)) << static_cast<int>(by);
    }
    exec("UPDATE entries SET kind = 1, metadata = '[1]' WHERE id = 33001");
    EXPECT_FALSE(fe::find_children(*db_, kFolder, ChildKind::Any).ok());
    // The name order reads no metadata.
    EXPECT_TRUE(reads(kFolder, db::SortBy::Name));
    EXPECT_FALSE(reads(kFolder, db::SortBy::Dimensions));
    EXPECT_FALSE(reads(kFolder, db::SortBy::Creation));
    exec("UPDATE entries SET metadata = NULL WHERE id = 33001");
    for (auto by : {db::SortBy::Name, db::SortBy::Dimensions, db::SortBy::Creation}) EXPECT_TRUE(reads(kFolder, by));
}

// Metadata texts as other writers leave them (spacing, key order, escapes,
// numbers of every form, times in both accepted forms and none) order the
// listings by area and by the two times as the whole rows' reading does.
TEST_F(FolderListingsTest, MetadataKeysReadFromTheirTextsMatchThePlainWay) {
    fill(kFolder, 30000, 40);
    const char* texts[] = {
        R"({"image_width":3,"image_height":4})",
        R"( { "image_height" : 2 , "image_width" : 6 } )",
        R"({"image_width":-3,"image_height":4})",
        R"({"image_width":1e2,"image_height":4})",
        R"({"image_width":2147483648,"image_height":1})",
        R"({"image_width":-2147483648,"image_height":1})",
        R"({"image_width":18446744073709551616,"image_height":1})",
        R"({"image_width":-0,"image_height":7})",
        R"({"image_width":"5","image_height":5})",
        R"({"image_width":2,"image_width":9,"image_height":1})",
        R"({"image\u005fwidth":8,"image_height":1})",
        R"({"creation":"2024-03-05T14:07:09.250Z","modification":"2024-03-05 14:07:09.25"})",
        R"({"creation":"2024-03-05T16:07:09+02:00","modification":"2023-01-01 00:00:00"})",
        R"({"creation":"2024-03-05 14:07:09","modification":"yesterday"})",
        R"({"creation":"2024-03-05 14:07:09.000000001","modification":5})",
        R"({"creation":"2020-01-01 00:00:00","creation":"2025-01-01 00:00:00"})",
        R"({"nested":{"creation":"2020-01-01 00:00:00","image_width":4},"image_height":3})",
        R"({})",
        R"(null)",
    };
    ASSERT_TRUE(set_metadata({std::begin(texts), std::end(texts)}, "UPDATE entries SET metadata = NULL WHERE id = 30030"));
    ASSERT_TRUE(db_->commit().ok());
    for (auto by : {db::SortBy::Dimensions, db::SortBy::Creation, db::SortBy::Modification})
        for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc})
            for (bool pin : {false, true}) {
                ListingPage p{.parent_id = kFolder, .kind = ChildKind::Any, .sort_by = by, .sort_order = order,
                              .pin_folders = pin, .page = 1, .limit = 1000};
                FolderListings fresh;
                auto got = fresh.page(*db_, p);
                ASSERT_TRUE(got.ok()) << got.error().message();
                EXPECT_EQ(*got, plain(p)) << "key " << static_cast<int>(by)
                                          << (order == db::SortOrder::Desc ? " desc" : "") << (pin ? " pinned" : "");
            }
    // A text that is no metadata object fails the listing as it fails the row's read.
    ASSERT_TRUE(db_->execute<int>([](db::sqlite::Connection& c, db::EventList*) -> Result<int, Error> {
                       if (auto r = c.exec("UPDATE entries SET metadata = '[1]' WHERE id = 30031"); !r.ok())
                           return err(db::sql_error(r.error()));
                       return 0;
                   }).ok());
    ASSERT_TRUE(db_->commit().ok());
    EXPECT_FALSE(fe::find_children(*db_, kFolder, ChildKind::Any).ok());
    for (auto by : {db::SortBy::Dimensions, db::SortBy::Creation, db::SortBy::Modification}) {
        FolderListings fresh;
        EXPECT_FALSE(fresh.page(*db_, ListingPage{.parent_id = kFolder, .sort_by = by, .page = 1, .limit = 20}).ok())
            << static_cast<int>(by);
    }
}

// Metadata texts near the edges of the plain form whose keys are read without
// the codec (flat objects, integers of up to 18 digits, unescaped ASCII): on
// either side of each edge the keys are those the whole rows' reading gives.
TEST_F(FolderListingsTest, MetadataKeysAtTheEdgesOfThePlainFormMatchThePlainWay) {
    fill(kFolder, 30000, 30);
    const char* texts[] = {
        R"({"image_width":999999999999999999,"image_height":1})",
        R"({"image_width":9999999999999999999,"image_height":1})",
        R"({"image_width":2147483647,"image_height":2})",
        R"({"image_width":-2147483649,"image_height":1})",
        R"({"image_width":-0,"image_height":3})",
        R"({"image_width":5.0,"image_height":3})",
        R"({"image_width":true,"image_height":null,"x":false})",
        R"({"image_width":4,"image_height":4,"tags":[1,2]})",
        R"({"image_width":4,"image_height":4,"o":{}})",
        R"({"creation":"2024-03-05 14:07:09","modification":"2024-03-05 14:07:09"})",
        R"({"creation":"2024-03-05 14:07:09","modification":"résumé"})",
        R"({"creation":"2024-03-05 14:07:09","creation":"2024-03-05 14:07:09"})",
        R"({"creation":2024,"modification":null})",
        R"({"modification":"2024-03-05T14:07:09Z","image_width":2,"image_height":2,"a":"b","c":"d"})",
        R"(	{"modification" :"2021-01-01 00:00:00"}
)",
        R"({})",
        R"( {  } )",
    };
    ASSERT_TRUE(set_metadata({std::begin(texts), std::end(texts)}));
    ASSERT_TRUE(db_->commit().ok());
    auto rows = fe::find_children(*db_, kFolder, ChildKind::Any);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    for (auto by : {db::SortBy::Dimensions, db::SortBy::Creation, db::SortBy::Modification})
        for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc}) {
            ListingPage p{.parent_id = kFolder, .kind = ChildKind::Any, .sort_by = by, .sort_order = order,
                          .pin_folders = false, .page = 1, .limit = 1000};
            FolderListings fresh;
            auto got = fresh.page(*db_, p);
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(*got, plain(p)) << "key " << static_cast<int>(by) << (order == db::SortOrder::Desc ? " desc" : "");
        }
}

// Deep pages of a plain listing by an integer column: the first comes from
// the index, the second keeps an order, later ones read it; committed changes
// in between are in every page, which match the plain way.
TEST_F(FolderListingsTest, DeepPagesKeepAnOrderOnTheSecondAndMatchThePlainWay) {
    fill(kFolder, 40000, 10400);
    ASSERT_TRUE(db_->commit().ok());
    const db::DateTime later(std::chrono::seconds(1800000000));
    const std::optional<db::SortBy> keys[] = {std::nullopt, db::SortBy::Id, db::SortBy::Ranking, db::SortBy::Size,
                                              db::SortBy::Rating};
    std::int64_t next = 70000;
    for (const auto& by : keys)
        for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc}) {
            auto listings = std::make_shared<FolderListings>(4);
            also_->store(listings.get());
            auto check = [&](std::uint64_t page, std::uint64_t limit, const char* when) {
                ASSERT_TRUE(db_->commit().ok());
                ListingPage p{.parent_id = kFolder, .kind = ChildKind::Any, .sort_by = by, .sort_order = order,
                              .pin_folders = false, .page = page, .limit = limit};
                auto got = listings->page(*db_, p);
                ASSERT_TRUE(got.ok()) << got.error().message();
                ASSERT_EQ(*got, slice(plain(p), p)) << when << ": key " << (by ? static_cast<int>(*by) : -1)
                                                    << (order == db::SortOrder::Desc ? " desc" : " asc") << " page "
                                                    << page << " of " << limit;
            };
            check(520, 20, "first deep page");
            ++next;
            add(next, kFolder, "new " + std::to_string(next), db::EntryKind::File, next);
            run(op::UpdateEntryRating{40000 + next % 10000, static_cast<std::int32_t>(next % 5), later});
            check(11, 1000, "second deep page");
            run(op::DeleteEntry{40000 + next % 9000});
            run(op::MoveEntry{40000 + next % 8000, kOther, std::nullopt, std::nullopt, later});
            check(519, 20, "deep page of the kept order");
            check(1, 20, "first page of the kept order");
            check(1040, 10, "last page of the kept order");
            ASSERT_TRUE(db_->commit().ok());
            also_->store(nullptr);
        }
}

// A whole order is read in pieces on several connections at once, each piece
// as committed when it began: entries renamed, moved in and out and deleted by
// a writer all the while are in the pages that follow, which match the plain
// way once the writer is done, in every order, pinned or not.
TEST_F(FolderListingsTest, OrdersReadInPiecesTakeInChangesCommittedWhileReading) {
    fill(kFolder, 40000, 13000);
    fill(kOther, 60000, 400);
    ASSERT_TRUE(db_->commit().ok());
    const std::optional<db::SortBy> keys[] = {std::nullopt, db::SortBy::Name, db::SortBy::Size, db::SortBy::Dimensions,
                                              db::SortBy::CreatedAt, db::SortBy::Modification};
    for (int round = 0; round < 3; ++round) {
        auto listings = std::make_shared<FolderListings>(16);
        also_->store(listings.get());
        std::atomic<bool> reading{true};
        std::thread writer([&, round] {
            const db::DateTime later(std::chrono::seconds(1800000000 + round));
            for (int i = 0; reading.load() || i < 20; ++i) {
                const std::int64_t n = round * 100000 + i;
                auto ok = [](const auto& r) { EXPECT_TRUE(r.ok()) << r.error().message(); };
                const std::int64_t id = 40000 + n * 7919 % 12000;
                ok(fe::run(*db_, op::UpdateEntryName{id, "w " + std::to_string(n % 17) + "-" + std::to_string(id), later},
                           db::Confirm::WhenRun));
                const std::int64_t moved = 60000 + n % 400;
                ok(fe::run(*db_, op::MoveEntry{moved, i % 2 ? kOther : kFolder, std::nullopt, std::nullopt, later},
                           db::Confirm::WhenRun));
                const std::string meta = R"({"image_height":)" + std::to_string(n % 7) + R"(,"image_width":)" +
                                         std::to_string(n % 5) + R"(,"modification":"2024-03-0)" +
                                         std::to_string(1 + n % 9) + R"( 10:00:00"})";
                ok(fe::run(*db_, op::UpdateEntryMetadata{40000 + n * 104729 % 12000, "image/png", db::Metadata{meta}},
                           db::Confirm::WhenRun));
                if (i % 5 == 0 && i / 5 < 300)
                    ok(fe::run(*db_, op::DeleteEntry{52000 + round * 300 + i / 5}, db::Confirm::WhenRun));
            }
        });
        for (const auto& by : keys) {
            auto got = listings->page(*db_, ListingPage{.parent_id = kFolder, .sort_by = by, .page = 1, .limit = 20});
            EXPECT_TRUE(got.ok()) << got.error().message();
        }
        reading = false;
        writer.join();
        ASSERT_TRUE(db_->commit().ok());
        for (const auto& by : keys)
            for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc})
                for (bool pin : {false, true}) {
                    ListingPage p{.parent_id = kFolder, .kind = ChildKind::Any, .sort_by = by, .sort_order = order,
                                  .pin_folders = pin, .page = 1, .limit = 100000};
                    auto got = listings->page(*db_, p);
                    ASSERT_TRUE(got.ok()) << got.error().message();
                    ASSERT_EQ(*got, plain(p)) << "round " << round << " key " << (by ? static_cast<int>(*by) : -1)
                                              << (order == db::SortOrder::Desc ? " desc" : "") << (pin ? " pinned" : "");
                }
        also_->store(nullptr);
    }
}

// The all-files order, kept once read: every page of each type, key and
// direction as a fresh read and sort of every entry outside the trash gives
// (ties by id, Desc the mirror), before and after renames, new entries,
// entries trashed and restored, and folders moved into and out of the trash.
TEST_F(FolderListingsTest, TheKeptAllFilesOrderTakesInEveryCommittedChange) {
    constexpr std::int64_t kBinned = 20002;
    fill(kFolder, 30000, 60);
    fill(db::ROOT_ID, 31000, 30);
    fill(db::TRASH_ID, 32000, 15);
    add(kBinned, db::TRASH_ID, "binned", db::EntryKind::Folder, 3);
    fill(kBinned, 33000, 12);
    fill(kOther, 34000, 12);
    add(30200, kFolder, "Same name", db::EntryKind::File, 1);
    add(30201, kOther, "same NAME", db::EntryKind::File, 1);

    // What lies in the trash, from the folders' rows as stored.
    auto trash_reader = [&]() {
        auto parents = std::make_shared<std::map<std::int64_t, std::int64_t>>();
        auto r = db_->with_connection<int>([&](db::sqlite::Connection& c) -> Result<int, Error> {
            auto st = c.prepare("SELECT id, parent_id FROM entries WHERE kind = 0");
            EXPECT_TRUE(st.ok());
            while (st.ok()) {
                auto has = st->step();
                if (!has.ok() || !*has) break;
                (*parents)[st->get_int64(0)] = st->get_int64(1);
            }
            return 0;
        });
        EXPECT_TRUE(r.ok());
        return [parents](std::int64_t id) {
            for (int depth = 0; depth < 100 && id != db::ROOT_ID; ++depth) {
                if (id == db::TRASH_ID) return true;
                auto it = parents->find(id);
                if (it == parents->end()) return false;
                id = it->second;
            }
            return false;
        };
    };
    auto expect_pages = [&](const char* when) {
        ASSERT_TRUE(db_->commit().ok());
        const auto in_trash = trash_reader();
        const db::SortBy keys[] = {db::SortBy::Name,      db::SortBy::Ranking,   db::SortBy::Size,
                                   db::SortBy::Dimensions, db::SortBy::Rating,    db::SortBy::CreatedAt,
                                   db::SortBy::UpdatedAt, db::SortBy::Creation,  db::SortBy::Modification};
        for (auto type : {query::EntryType::All, query::EntryType::File, query::EntryType::Folder})
            for (auto by : keys)
                for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc}) {
                    AllFilesPage p{.type = type, .sort_by = by, .sort_order = order, .page = 1, .limit = 0};
                    const auto all = plain_all(p.type, p.sort_by, p.sort_order.value_or(db::SortOrder::Asc), in_trash);
                    for (std::uint64_t limit : {std::uint64_t{9}, std::uint64_t{1000}}) {
                        p.limit = limit;
                        for (p.page = 1; p.page <= 160 / limit + 2; ++p.page) {
                            auto got = kept_->all_files_page(*db_, p, in_trash);
                            ASSERT_TRUE(got.ok()) << got.error().message();
                            const std::uint64_t start = (p.page - 1) * limit;
                            const std::uint64_t end = std::min<std::uint64_t>(start + limit, all.size());
                            const std::vector<std::int64_t> want =
                                start >= end ? std::vector<std::int64_t>{}
                                             : std::vector<std::int64_t>(all.begin() + static_cast<std::ptrdiff_t>(start),
                                                                         all.begin() + static_cast<std::ptrdiff_t>(end));
                            ASSERT_EQ(*got, want) << when << ": type " << static_cast<int>(type) << " key "
                                                  << static_cast<int>(by)
                                                  << (order == db::SortOrder::Desc ? " desc" : " asc") << " limit "
                                                  << limit << " page " << p.page;
                        }
                    }
                }
    };
    expect_pages("as read");

    const db::DateTime later(std::chrono::seconds(1800000000));
    run(op::UpdateEntryName{30010, "aaa first", later});
    run(op::UpdateEntryName{31005, "zzz last", later});
    add(30500, kFolder, "a7", db::EntryKind::File, 3);
    add(30501, db::ROOT_ID, "new folder", db::EntryKind::Folder, 4);
    run(op::UpdateEntryRating{30011, 3, later});
    run(op::MoveEntryToTrash{30019, db::TRASH_ID, std::nullopt, std::nullopt, later});
    run(op::MoveEntryToTrash{31007, db::TRASH_ID, std::nullopt, std::nullopt, later});
    run(op::RestoreTrashEntry{32004, kFolder, later});
    run(op::DeleteEntry{30020});
    expect_pages("after single changes");

    // Whole folders into and out of the trash.
    run(op::MoveEntryToTrash{kOther, db::TRASH_ID, std::nullopt, std::nullopt, later});
    expect_pages("after a folder was trashed");
    run(op::RestoreTrashEntry{kBinned, db::ROOT_ID, later});
    expect_pages("after a folder was restored");

    // Many at once: past the one-by-one path.
    for (std::int64_t id = 30030; id < 30055; ++id)
        run(op::UpdateEntryName{id, "bulk " + std::to_string(id % 7) + "-" + std::to_string(id), later});
    fill(db::ROOT_ID, 35000, 25);
    expect_pages("after bulk changes");
}

// The all-files order of a library past one piece of reading: one folder of
// many children, others beside it, and folders in the trash, whose children
// stay out; every page as SQLite orders the same rows.
TEST_F(FolderListingsTest, AllFilesOrdersOfALargeLibraryMatchAnOrderBySqliteGives) {
    constexpr std::int64_t kBinned = 20002;
    add(kBinned, db::TRASH_ID, "binned", db::EntryKind::Folder, 3);
    fill(kFolder, 30000, 6500);
    fill(db::ROOT_ID, 40000, 1500);
    fill(kOther, 50000, 1300);
    fill(kBinned, 60000, 300);
    fill(db::TRASH_ID, 70000, 100);
    ASSERT_TRUE(db_->commit().ok());
    auto ordered = [&](const std::string& where, const std::string& order_by) {
        const std::string sql = "SELECT id FROM entries WHERE parent_id NOT IN (" + std::to_string(db::TRASH_ID) + ", " +
                                std::to_string(kBinned) + ")" + where + " ORDER BY " + order_by;
        return sqlite_ids(sql);
    };
    const auto in_trash = [&](std::int64_t id) { return id == db::TRASH_ID || id == kBinned; };
    const std::pair<db::SortBy, const char*> keys[] = {{db::SortBy::Ranking, "ranking"},
                                                       {db::SortBy::Size, "size"},
                                                       {db::SortBy::Rating, "rating"},
                                                       {db::SortBy::CreatedAt, "created_at"},
                                                       {db::SortBy::UpdatedAt, "updated_at"}};
    const std::pair<query::EntryType, const char*> types[] = {
        {query::EntryType::All, ""}, {query::EntryType::File, " AND kind = 1"}, {query::EntryType::Folder, " AND kind = 0"}};
    for (const auto& [type, where] : types)
        for (const auto& [by, column] : keys)
            for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc}) {
                const char* dir = order == db::SortOrder::Desc ? " DESC" : "";
                const std::string order_by = std::string(column) + dir + ", id" + dir;
                const auto all = ordered(where, order_by);
                FolderListings fresh;
                for (std::uint64_t limit : {std::uint64_t{100000}, std::uint64_t{7}}) {
                    for (std::uint64_t page : {std::uint64_t{1}, all.size() / 2 / limit + 1}) {
                        AllFilesPage p{.type = type, .sort_by = by, .sort_order = order, .page = page, .limit = limit};
                        auto got = fresh.all_files_page(*db_, p, in_trash);
                        ASSERT_TRUE(got.ok()) << got.error().message();
                        const std::uint64_t start = std::min<std::uint64_t>((page - 1) * limit, all.size());
                        const std::uint64_t end = std::min<std::uint64_t>(start + limit, all.size());
                        ASSERT_EQ(*got, std::vector<std::int64_t>(all.begin() + static_cast<std::ptrdiff_t>(start),
                                                                  all.begin() + static_cast<std::ptrdiff_t>(end)))
                            << "ORDER BY " << order_by << where << " limit " << limit << " page " << page;
                    }
                }
            }
}

// Pages by id far from the start of a folder reach their place by counting
// ranges of its ids: ids in two packed runs with another folder's between
// them and a few far off (so that one range holds nearly all and is counted
// again in ranges of its own), checked against SQLite's ORDER BY id, Asc and
// Desc, from the first counted page to past the end, before and after entries
// enter and leave; the count and the page read the folder's id index alone.
TEST_F(FolderListingsTest, DeepPagesByIdCountedOverRangesMatchAnOrderBySqliteGives) {
    fill(kFolder, 40000, 12000);
    fill(kOther, 52000, 2000);
    fill(kFolder, 54000, 12000);
    for (std::int64_t id : {std::int64_t{1000000000000}, std::int64_t{1000000000007}, std::int64_t{1000000000000000}})
        add(id, kFolder, "far " + std::to_string(id), db::EntryKind::File, id % 7);
    for (const std::string& sql : {listing_sql::count_ids(), listing_sql::id_page_from(false), listing_sql::id_page_from(true)}) {
        const std::string p = plan(sql);
        EXPECT_NE(p.find("SEARCH entries USING COVERING INDEX idx_entries_parent_id_id (parent_id=?"), std::string::npos)
            << sql << ": " << p;
        EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << sql << ": " << p;
    }
    auto check = [&](const char* when) {
        ASSERT_TRUE(db_->commit().ok());
        for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc}) {
            const std::string sql = "SELECT id FROM entries WHERE parent_id = " + std::to_string(kFolder) + " ORDER BY id" +
                                    (order == db::SortOrder::Desc ? " DESC" : "");
            const auto all = sqlite_ids(sql);
            ListingPage p{.parent_id = kFolder, .kind = ChildKind::Any, .sort_by = db::SortBy::Id, .sort_order = order,
                          .pin_folders = false, .page = 1, .limit = 0};
            for (std::uint64_t limit : {std::uint64_t{20}, std::uint64_t{1000}, std::uint64_t{7}}) {
                p.limit = limit;
                const std::uint64_t last = (all.size() + limit - 1) / limit;
                for (std::uint64_t page : {20000 / limit + 1, 20000 / limit + 2, 12000 / limit + 9, last / 2, last - 1,
                                           last, last + 1, last + 1000, std::uint64_t{1} << 40}) {
                    p.page = page;
                    FolderListings fresh(0);
                    auto got = fresh.page(*db_, p);
                    ASSERT_TRUE(got.ok()) << got.error().message();
                    ASSERT_EQ(*got, slice(all, p)) << when << (order == db::SortOrder::Desc ? ": desc" : ": asc")
                                                   << " limit " << limit << " page " << page;
                }
            }
        }
    };
    check("as filled");
    const db::DateTime later(std::chrono::seconds(1800000000));
    for (std::int64_t id = 40000; id < 40030; ++id) run(op::DeleteEntry{id});
    for (std::int64_t id = 52000; id < 52040; ++id) run(op::MoveEntry{id, kFolder, std::nullopt, std::nullopt, later});
    run(op::MoveEntry{1000000000000, kOther, std::nullopt, std::nullopt, later});
    fill(kFolder, 70000, 25);
    check("after changes");
}

// An all-files listing of entries spread over many folders, in turn and in
// runs, every other folder in the trash: each entry lies outside the trash or
// not as its own parent does, read from the folders' index (by size) and from
// the table (by name, compared as sets of ids), against SQLite.
TEST_F(FolderListingsTest, AllFilesOfManyFoldersLeaveOutExactlyThoseInTheTrash) {
    constexpr std::int64_t kFirstFolder = 21000;
    constexpr int kFolders = 400;
    std::vector<std::int64_t> binned;
    for (int f = 0; f < kFolders; ++f) {
        const std::int64_t id = kFirstFolder + f;
        add(id, f % 2 ? db::TRASH_ID : db::ROOT_ID, "folder " + std::to_string(f), db::EntryKind::Folder, f);
        if (f % 2) binned.push_back(id);
    }
    // In turn (each next entry in another folder), then in runs of one folder.
    for (int i = 0; i < 3 * kFolders; ++i)
        add(100000 + i, kFirstFolder + i % kFolders, "a " + std::to_string(i), db::EntryKind::File, i);
    for (int f = 0; f < kFolders; f += 7) fill(kFirstFolder + f, 200000 + 10 * f, 5);
    fill(db::ROOT_ID, 300000, 40);
    ASSERT_TRUE(db_->commit().ok());
    std::string not_in = std::to_string(db::TRASH_ID);
    for (std::int64_t id : binned) not_in += ", " + std::to_string(id);
    auto ordered = [&](const std::string& order_by) {
        const std::string sql = "SELECT id FROM entries WHERE parent_id NOT IN (" + not_in + ") ORDER BY " + order_by;
        return sqlite_ids(sql);
    };
    const auto in_trash = [&](std::int64_t id) {
        return id == db::TRASH_ID || std::find(binned.begin(), binned.end(), id) != binned.end();
    };
    for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc}) {
        const char* dir = order == db::SortOrder::Desc ? " DESC" : "";
        FolderListings fresh;
        AllFilesPage p{.type = query::EntryType::All, .sort_by = db::SortBy::Size, .sort_order = order, .page = 1,
                       .limit = 100000};
        auto got = fresh.all_files_page(*db_, p, in_trash);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, ordered(std::string("size") + dir + ", id" + dir));
        p.sort_by = db::SortBy::Name;
        got = fresh.all_files_page(*db_, p, in_trash);
        ASSERT_TRUE(got.ok()) << got.error().message();
        std::sort(got->begin(), got->end());
        EXPECT_EQ(*got, ordered("id"));
    }
}

// Keys and rankings spread over all of their range (negative, zero, the
// extremes) with ids far apart, so that what tells rows apart does not fit
// the sort's compact keys and rows equal there are told apart row by row:
// in a folder (by size, then ranking, of which a few repeat) and in the
// all-files listing (by size, then id), read in pieces, against SQLite.
TEST_F(FolderListingsTest, KeysSpreadOverTheirWholeRangeMatchAnOrderBySqliteGives) {
    constexpr int kRows = 3000;
    const std::int64_t sizes[] = {std::numeric_limits<std::int64_t>::min(), -(std::int64_t{1} << 40), -1, 0, 1,
                                  (std::int64_t{1} << 50) + 3, std::numeric_limits<std::int64_t>::max()};
    auto spread = [](std::uint64_t x) {
        x += 0x9E3779B97F4A7C15u;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
        return static_cast<std::int64_t>(x ^ (x >> 31));
    };
    auto id_of = [](int k) { return k % 2 ? std::int64_t{100000000000000} + std::int64_t{k} * 1000003 : 30000 + k; };
    for (int k = 0; k < kRows; ++k) {
        add(id_of(k), k % 3 ? kFolder : db::ROOT_ID, "n" + std::to_string(k), k % 10 ? db::EntryKind::File : db::EntryKind::Folder, k);
    }
    ASSERT_TRUE(db_->execute<int>([&](db::sqlite::Connection& c, db::EventList*) -> Result<int, Error> {
                       auto st = c.prepare("UPDATE entries SET size = ?1, ranking = ?2 WHERE id = ?3");
                       if (!st.ok()) return err(db::sql_error(st.error()));
                       for (int k = 0; k < kRows; ++k) {
                           sqlite3_reset(st->raw());
                           st->bind_all(sizes[spread(static_cast<std::uint64_t>(k)) & 3 ? k % 7 : 3],
                                        spread(static_cast<std::uint64_t>(k % 700)), id_of(k));
                           if (auto r = st->step(); !r.ok()) return err(db::sql_error(r.error()));
                       }
                       return 0;
                   }).ok());
    ASSERT_TRUE(db_->commit().ok());
    const auto in_trash = [](std::int64_t id) { return id == db::TRASH_ID; };
    for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc}) {
        const std::string dir = order == db::SortOrder::Desc ? " DESC" : "";
        const auto folder = sqlite_ids("SELECT id FROM entries WHERE parent_id = " + std::to_string(kFolder) +
                                       " ORDER BY size" + dir + ", ranking" + dir + ", id" + dir);
        const auto all = sqlite_ids("SELECT id FROM entries WHERE parent_id <> " + std::to_string(db::TRASH_ID) +
                                    " ORDER BY size" + dir + ", id" + dir);
        ASSERT_GT(folder.size(), 1900u);
        FolderListings fresh;
        ListingPage p{.parent_id = kFolder, .kind = ChildKind::Any, .sort_by = db::SortBy::Size, .sort_order = order,
                      .pin_folders = false, .page = 1, .limit = 100000};
        auto got = fresh.page(*db_, p);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, folder) << "folder" << dir;
        AllFilesPage a{.type = query::EntryType::All, .sort_by = db::SortBy::Size, .sort_order = order, .page = 1,
                       .limit = 100000};
        got = fresh.all_files_page(*db_, a, in_trash);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, all) << "all files" << dir;
    }
}

// The all-files orders whose keys lie outside the folders' index (names and
// metadata keys) are read in pieces of a scan of the table, on several
// connections at once: every entry outside the trash once, in the order the
// plain way gives (every such entry loaded and sorted stably by the key over
// the ids), for each type; a metadata text the rows' reading refuses fails
// the listing as it fails that read.
TEST_F(FolderListingsTest, AllFilesOrdersScannedFromTheTableMatchThePlainWay) {
    constexpr std::int64_t kBinned = 20002;
    add(kBinned, db::TRASH_ID, "binned", db::EntryKind::Folder, 3);
    fill(kFolder, 30000, 6000);
    fill(db::ROOT_ID, 40000, 1500);
    fill(kBinned, 60000, 300);
    fill(db::TRASH_ID, 70000, 100);
    ASSERT_TRUE(set_metadata({R"( { "image_height" : 2 , "image_width" : 6 } )", R"({"image\u005fwidth":8,"image_height":1})",
                              R"({"creation":"2024-03-05T16:07:09+02:00","modification":"2023-01-01 00:00:00"})",
                              R"({"nested":{"creation":"2020-01-01 00:00:00"},"image_height":3})", R"({})", R"(null)"},
                             "UPDATE entries SET metadata = NULL WHERE id = 30040"));
    ASSERT_TRUE(db_->commit().ok());
    const auto in_trash = [&](std::int64_t id) { return id == db::TRASH_ID || id == kBinned; };
    const db::SortBy keys[] = {db::SortBy::Name, db::SortBy::Dimensions, db::SortBy::Creation, db::SortBy::Modification};
    for (auto type : {query::EntryType::All, query::EntryType::File, query::EntryType::Folder})
        for (auto by : keys)
            for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc}) {
                const auto all = plain_all(type, by, order, in_trash);
                ASSERT_GT(all.size(), type == query::EntryType::Folder ? 1000u : 6000u);
                FolderListings fresh;
                AllFilesPage p{.type = type, .sort_by = by, .sort_order = order, .page = 1, .limit = 100000};
                auto got = fresh.all_files_page(*db_, p, in_trash);
                ASSERT_TRUE(got.ok()) << got.error().message();
                EXPECT_EQ(*got, all) << "type " << static_cast<int>(type) << " key " << static_cast<int>(by)
                                     << (order == db::SortOrder::Desc ? " desc" : "");
            }
    ASSERT_TRUE(db_->execute<int>([](db::sqlite::Connection& c, db::EventList*) -> Result<int, Error> {
                       if (auto r = c.exec("UPDATE entries SET metadata = '[1]' WHERE id = 35031"); !r.ok())
                           return err(db::sql_error(r.error()));
                       return 0;
                   }).ok());
    ASSERT_TRUE(db_->commit().ok());
    EXPECT_FALSE(fe::load_entries_by_ids(*db_, {35031}).ok());
    for (auto by : {db::SortBy::Dimensions, db::SortBy::Creation, db::SortBy::Modification}) {
        FolderListings fresh;
        EXPECT_FALSE(fresh.all_files_page(*db_, AllFilesPage{.sort_by = by, .page = 1, .limit = 20}, in_trash).ok())
            << static_cast<int>(by);
    }
    FolderListings fresh;
    EXPECT_TRUE(fresh.all_files_page(*db_, AllFilesPage{.sort_by = db::SortBy::Name, .page = 1, .limit = 20}, in_trash).ok());
}

// Pages of the orders SQL can state, never listed and once kept, against an
// ORDER BY over main.db through a connection of its own: equal keys by
// ranking, then id; absent ratings first; pinned listings folders first.
TEST_F(FolderListingsTest, PagesMatchAnOrderBySqliteGives) {
    fill(kFolder, 30000, 3000);
    fill(db::ROOT_ID, 34000, 200);
    ASSERT_TRUE(db_->commit().ok());
    auto ordered = [&](const std::string& order_by) {
        const std::string sql = "SELECT id FROM entries WHERE parent_id = " + std::to_string(kFolder) + " ORDER BY " + order_by;
        return sqlite_ids(sql);
    };
    const std::pair<std::optional<db::SortBy>, const char*> keys[] = {
        {std::nullopt, nullptr},          {db::SortBy::Id, "id"},
        {db::SortBy::Ranking, "ranking"}, {db::SortBy::Size, "size"},
        {db::SortBy::Rating, "rating"},   {db::SortBy::CreatedAt, "created_at"},
        {db::SortBy::UpdatedAt, "updated_at"}};
    FolderListings kept;
    for (const auto& [by, column] : keys)
        for (auto order : {db::SortOrder::Asc, db::SortOrder::Desc})
            for (bool pin : {false, true}) {
                const char* dir = order == db::SortOrder::Desc ? " DESC" : "";
                std::string order_by = pin ? "kind, " : "";
                if (column) order_by += std::string(column) + dir + ", ";
                order_by += std::string("ranking") + dir + ", id" + dir;
                const auto all = ordered(order_by);
                ASSERT_EQ(all.size(), 3000u);
                ListingPage p{.parent_id = kFolder, .kind = ChildKind::Any, .sort_by = by, .sort_order = order,
                              .pin_folders = pin, .page = 1, .limit = 0};
                for (std::uint64_t limit : {std::uint64_t{7}, std::uint64_t{250}}) {
                    p.limit = limit;
                    for (std::uint64_t page : {std::uint64_t{1}, std::uint64_t{2}, 1500 / limit, 1500 / limit + 1,
                                               3000 / limit, 3000 / limit + 1}) {
                        p.page = page;
                        FolderListings fresh;
                        for (FolderListings* source : {&fresh, &kept}) {
                            auto got = source->page(*db_, p);
                            ASSERT_TRUE(got.ok()) << got.error().message();
                            ASSERT_EQ(*got, slice(all, p)) << "ORDER BY " << order_by << " limit " << limit << " page "
                                                           << page << (source == &kept ? " (kept)" : "");
                        }
                    }
                }
            }
}

}  // namespace
}  // namespace vellora::core::library
