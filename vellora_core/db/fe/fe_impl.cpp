/*
 * Opens a library's store and keeps its folder cache in step with its database. `FeStore::open`
 * makes the reserved folders if they are missing, then fills the cache from the folder rows and
 * their entries before it hands out a store. After that the functions in `fe_impl` write to the
 * database first and carry the returned row into the cache, for folders only. Disk paths and the
 * question whether something is in the trash are answered from the cache by following parents, so
 * a folder must be cached before anything below it has a path.
 */
#include "vellora_core/db/fe/fe_impl.h"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "libs/paths/validate.h"
#include "vellora_core/db/entry_sort.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/names.h"

namespace vellora::core::db::fe {
namespace {

// Builds the user's text and the log's text separately, because the cause may word the two
// differently.
Error open_failure(std::string_view what, const Error& cause) {
    return Error::user(std::string(what) + ": " + cause.message(), std::string(what) + ": " + cause.log_text());
}
Error open_failure(std::string_view what) { return Error::user(std::string(what)); }

Error invalid_folder_id() { return Error::user("Invalid folder id"); }

// Paths are built from the cache alone, so an id it lacks is reported as a folder that does not
// exist, whatever the database holds.
Error not_cached(std::int64_t id) {
    return Error::with_text(ErrorKind::FolderNotExists, "ID: " + std::to_string(id));
}

Result<paths::AbsPathBuf, Error> abs(std::filesystem::path p) {
    auto r = paths::AbsPathBuf::try_from_path_buf(std::move(p));
    if (!r.ok()) return err(Error::with_text(ErrorKind::InvalidPath, r.error().message()));
    return std::move(r).value();
}

// Walks up through the cache until the root or the trash; true when the trash
// was reached. A missing node, or a loop, ends the walk as if at the root.
bool lies_in_trash(const FeCache& cache, std::int64_t id) {
    std::unordered_set<std::int64_t> seen;
    std::int64_t current = id;
    while (current != ROOT_ID && current != TRASH_ID) {
        // Without this check a parent loop would never end. With 5 under 6 and 6 under 5, a walk
        // from 5 visits 5, then 6, and stops on meeting 5 again.
        if (!seen.insert(current).second) return false;
        auto node = cache.get(current);
        if (!node) return false;
        current = node->entry.parent_id;
    }
    return current == TRASH_ID;
}

}  // namespace

namespace {

// One operation on the writer's connection, accepting only the reply kind `Accepted`.
template <class Accepted>
Result<decltype(Accepted::value), Error> run_on(sqlite::Connection& conn, EventList* events, SqlOp op) {
    VL_TRY_ASSIGN(SqlReply r, execute(std::move(op), conn, events));
    // A reply of another kind becomes an error here, so callers never have to look at the variant
    // themselves.
    if (auto* p = std::get_if<Accepted>(&r)) return std::move(p->value);
    return err(Error::make(ErrorKind::InvalidTransactionReply));
}

}  // namespace

Result<void, Error> FeStore::create_reserved_folder(sqlite::Connection& conn, EventList* events,
                                                    std::int64_t reserved_id) {
    // Both bounds are exclusive: 0 and RESERVE_ID itself are refused.
    if (reserved_id <= 0 || reserved_id >= RESERVE_ID) return err(open_failure("Reserved folder id out of range"));
    // The counts are taken from the entries already stored rather than set to zero, since the
    // folder row may be missing while its children exist.
    auto files = entries::count_files_with_conn(conn, reserved_id);
    if (!files.ok()) return err(open_failure("Failed to count sub files", files.error()));
    auto folders = entries::count_folders_with_conn(conn, reserved_id);
    if (!folders.ok()) return err(open_failure("Failed to count sub folders", folders.error()));
    Folder f;
    f.entry_id = reserved_id;
    f.revision = 1;
    f.file_count = static_cast<std::int32_t>(*files);
    f.folder_count = static_cast<std::int32_t>(*folders);
    f.ranking = 0;
    auto created = run_on<reply::Folder>(conn, events, op::CreateFolder{f});
    if (!created.ok()) return err(open_failure("Failed to create folder", created.error()));
    return {};
}

Result<FeStore, Error> FeStore::open(std::shared_ptr<platform::FileSystem> files, CachePathSource config,
                                     Database database, std::filesystem::path root_path,
                                     std::filesystem::path trash_path) {
    // `make` is a function pointer, so a fresh entry is built only when its row turns out to be
    // missing.
    struct Reserved {
        std::int64_t id;
        Entry (*make)();
        const char* failure;
    };
    const Reserved reserved[] = {{ROOT_ID, &Entry::new_root_folder, "Failed to create root"},
                                 {TRASH_ID, &Entry::new_trash_folder, "Failed to create trash"}};
    // Looked for and made in one write transaction: another program opening
    // the same new library waits for it and then finds them made.
    VL_TRY(database.execute<std::monostate>(
        [&](sqlite::Connection& conn, EventList* events) -> Result<std::monostate, Error> {
            for (const auto& r : reserved) {
                VL_TRY_ASSIGN(std::optional<Entry> e,
                              run_on<reply::MaybeEntry>(conn, events, op::FetchEntry{op::ById{r.id}}));
                if (!e) {
                    Entry made = r.make();
                    made.status.insert(EntryFlags::REMOTE);
                    auto created = run_on<reply::Entry>(conn, events, op::CreateEntry{std::move(made)});
                    if (!created.ok()) return err(open_failure(r.failure, created.error()));
                }
                // The folder row is looked for separately from the entry, so a library that has
                // one but lacks the other gets just the missing half.
                VL_TRY_ASSIGN(std::optional<Folder> f, run_on<reply::MaybeFolder>(conn, events, op::FetchFolder{r.id}));
                if (!f) VL_TRY(create_reserved_folder(conn, events, r.id));
            }
            return std::monostate{};
        }));
    (void)database.commit();  // the reads below use pooled connections

    auto cache = std::make_shared<FeCache>();
    auto folders = database.with_connection<std::vector<Folder>>(
        [](sqlite::Connection& c) { return entries::load_all_folders_with_conn(c); });
    if (!folders.ok()) return err(open_failure("Failed to load folders", folders.error()));
    std::unordered_map<std::int64_t, Folder> by_id;
    std::vector<std::int64_t> ids;
    for (auto& f : *folders) {
        ids.push_back(f.entry_id);
        const std::int64_t id = f.entry_id;
        by_id.emplace(id, std::move(f));
    }
    auto loaded = fetch_entries_in_batches(database, ids);
    if (!loaded.ok()) return err(open_failure("Failed to load folder entries", loaded.error()));
    std::vector<CachedFolder> nodes;
    nodes.reserve(loaded->size());
    // Nodes are made from the loaded entries, each taking its folder row out of the map. A folder
    // row whose entry was not loaded gets no node, while an entry that finds no folder row, as a
    // second one with the same id would, fails the opening.
    for (auto& e : *loaded) {
        auto it = by_id.find(e.id);
        if (it == by_id.end()) return err(open_failure("Failed to find folder"));
        nodes.push_back({std::move(e), std::move(it->second)});
        by_id.erase(it);
    }
    cache->build(std::move(nodes));

    auto root = paths::AbsPathBuf::try_from_path_buf(std::move(root_path));
    if (!root.ok()) return err(open_failure("Illegal library path"));
    auto trash = paths::AbsPathBuf::try_from_path_buf(std::move(trash_path));
    if (!trash.ok()) return err(open_failure("Illegal trash path"));
    return FeStore{std::move(config), std::move(database), std::move(cache), std::move(root).value(),
                   std::move(trash).value(), std::move(files)};
}

namespace fe_impl {

Result<std::filesystem::path, Error> folder_relative_path(const FeStore& store, std::int64_t id) {
    if (id <= 0) return err(invalid_folder_id());
    auto rel = store.cache->relative_path(id);
    if (!rel) return err(not_cached(id));
    // Every folder name on the way must pass as a single name before it becomes part of a disk
    // path; the first that does not fails the whole path.
    for (const auto& part : *rel) {
        if (!paths::validate::is_one_name(part.string())) {
            return err(Error::with_text(ErrorKind::InvalidName, part.string()));
        }
    }
    return std::move(*rel);
}

Result<paths::AbsPathBuf, Error> folder_path(const FeStore& store, std::int64_t id) {
    if (id <= 0) return err(invalid_folder_id());
    // This comes before the trash test because an id missing from the cache is an error here,
    // whereas `lies_in_trash` would just answer false and the path would start at the library
    // root.
    VL_TRY_ASSIGN(std::filesystem::path rel, folder_relative_path(store, id));
    const auto& base = lies_in_trash(*store.cache, id) ? store.trash_path : store.root_path;
    // An empty relative path means the folder is the base itself.
    if (rel.empty()) return base;
    return abs(base.to_path_buf() / rel);
}

// The reserved folders are answered first, since their places come from the store and not from a
// parent and a name. Any other entry, file or folder, needs its parent in the cache.
Result<paths::AbsPathBuf, Error> entry_path(const FeStore& store, const Entry& entry) {
    if (entry.id == ROOT_ID) return store.root_path;
    if (entry.id == TRASH_ID) return store.trash_path;
    if (!paths::validate::is_one_name(entry.name)) return err(Error::with_text(ErrorKind::InvalidName, entry.name));
    VL_TRY_ASSIGN(paths::AbsPathBuf parent, folder_path(store, entry.parent_id));
    return abs(parent.to_path_buf() / entry.name);
}

Result<paths::AbsPathBuf, Error> cache_file_path(const FeStore& store, std::int64_t id,
                                                 const std::optional<std::string>& extension) {
    std::string file = std::to_string(id);
    if (extension) {
        // The name is checked after the extension is joined on, so an extension that would turn it
        // into more than one name is refused. Id 42 with "jpg" gives "42.jpg"; without an
        // extension the name is digits alone and needs no check.
        file += "." + *extension;
        if (!paths::validate::is_one_name(file)) return err(Error::with_text(ErrorKind::InvalidName, file));
    }
    auto dir = paths::AbsPathBuf::try_from_path_buf(store.config ? store.config() : std::filesystem::path());
    if (!dir.ok()) return err(Error::user("Illegal cache path"));
    platform::FileSystem& files = *store.files;
    // Any failure of stat counts as a missing folder, not only its absence.
    if (!files.stat(dir->to_path_buf()).ok()) {
        // A cache folder in a library folder that is gone is not made again,
        // and the library folder with it.
        if (!files.stat(store.root_path.to_path_buf()).ok())
            return err(Error::user("Failed to create cache folder: the library folder " +
                                   store.root_path.to_path_buf().string() + " is gone"));
        if (auto made = platform::create_directories(files, dir->to_path_buf()); !made.ok())
            return err(Error::user("Failed to create cache folder: " + Error::from_io(made.error()).message()));
    }
    return abs(dir->to_path_buf() / file);
}

// Takes what follows the last dot and lowers ASCII letters only, leaving other bytes as they are.
// "Photo.JPG" gives "jpg", "a.tar.GZ" gives "gz" and ".profile" gives "profile"; a name without a
// dot, or ending in one, gives nothing.
std::optional<std::string> lower_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

Result<paths::AbsPathBuf, Error> entry_cache_path(const FeStore& store, std::int64_t id, std::string_view name) {
    return cache_file_path(store, id, lower_extension(name));
}

// Adds the folder's own cached file count to those of all folders below it. No row is read, and an
// id without a node adds nothing.
std::int64_t total_file_count(const FeStore& store, std::int64_t id) {
    std::int64_t total = 0;
    if (auto node = store.cache->get(id)) total += node->folder.file_count;
    for (std::int64_t d : store.cache->descendant_folder_ids(id)) {
        if (auto node = store.cache->get(d)) total += node->folder.file_count;
    }
    return total;
}

bool parent_in_trash(const FeStore& store, std::int64_t parent_id) {
    return parent_id == TRASH_ID || lies_in_trash(*store.cache, parent_id);
}

// Trashed rows are dropped after the query, so one page may yield too few ids and further pages
// are read until the limit is met or the rows run out. With limit 3 and a first page of 10, 11, 12
// where 11 is in the trash, 10 and 12 are kept and the next page supplies the third.
Result<query::QueryResult, Error> list_entries_outside_trash(const FeStore& store, const query::Query& q) {
    query::Query page = q;
    const std::int32_t limit = q.limit;
    query::QueryResult result;
    if (limit <= 0) return result;  // nothing asked for
    result.ids.reserve(static_cast<size_t>(limit));
    std::unordered_set<std::int64_t> in_trash;
    Database db = store.database;
    while (true) {
        auto rows = db.with_connection<std::vector<std::pair<std::int64_t, std::int64_t>>>(
            [&](sqlite::Connection& c) { return entries::fetch_query_ids_with_conn(c, page); });
        if (!rows.ok()) return err(std::move(rows).error());
        if (rows->empty()) break;
        for (const auto& [id, parent] : *rows) {
            if (in_trash.count(parent)) continue;
            if (parent == TRASH_ID || lies_in_trash(*store.cache, parent)) {
                in_trash.insert(id);
                continue;
            }
            result.ids.push_back(id);
            if (result.ids.size() >= static_cast<size_t>(limit)) return result;
        }
        // The cursor moves to the last row read, kept or not. Taken from the last kept id, it
        // would stand still on a page that lies wholly in the trash, and the loop would never end.
        page.cursor = rows->back().first;
    }
    return result;
}

// Gathers every match, sorts in memory and only then cuts out the page, so the cost grows with the
// number of matches and not with the page size.
Result<query::QueryResult, Error> list_sorted_entries_outside_trash(const FeStore& store, const query::Query& q) {
    query::QueryResult result;
    if (q.limit <= 0) return result;
    query::Query all = q;
    // The caller's cursor and direction would cut or turn the gathering; the order asked for is
    // applied after the sort instead.
    all.cursor.reset();
    all.reverse = false;
    all.limit = 10000;
    std::vector<Entry> entries;
    Database db = store.database;
    while (true) {
        VL_TRY_ASSIGN(auto ids, list_entries_outside_trash(store, all));
        if (ids.ids.empty()) break;
        VL_TRY_ASSIGN(auto rows, load_entries_by_ids(db, ids.ids));
        for (auto& e : rows) entries.push_back(std::move(e));
        // The listing returns fewer ids than its limit only when the rows have run out, so a short
        // batch is the last one and saves another query.
        if (ids.ids.size() < static_cast<std::size_t>(all.limit)) break;
        all.cursor = ids.ids.back();
    }
    // Equal keys fall back to the id, so that pages never overlap.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    // Stability is what keeps the id order from the sort above among entries with equal keys.
    std::stable_sort(entries.begin(), entries.end(), [key = q.sort_by.value_or(SortBy::Id)](const Entry& a, const Entry& b) {
        return sort::entry_less(key, a, b);
    });
    // Reversing the whole list turns the ties too: entries 5 and 7 with equal keys come as 7, 5.
    // The order stays fixed from call to call.
    if (q.sort_order == SortOrder::Desc) std::reverse(entries.begin(), entries.end());
    const std::uint64_t limit = static_cast<std::uint64_t>(q.limit);
    // Pages count from 1, and a missing page or page 0 is read as the first. Page 3 with limit 20
    // starts at index 40 and ends at 59; a page past the end is empty.
    const std::uint64_t first = (std::max<std::uint64_t>(q.page.value_or(1), 1) - 1) * limit;
    for (std::uint64_t i = first; i < entries.size() && i < first + limit; ++i) result.ids.push_back(entries[i].id);
    return result;
}

Result<Entry, Error> create_entry(const FeStore& store, Entry entry) {
    Database db = store.database;
    VL_TRY_ASSIGN(Entry created, fe_inner::create_entry(db, std::move(entry)));
    if (created.kind == EntryKind::Folder) {
        // The creation returns just the entry, while a cache node needs the folder row too, so
        // that row is read back. Files are not cached and skip this.
        VL_TRY_ASSIGN(std::optional<Folder> f, run_expect<reply::MaybeFolder>(db, op::FetchFolder{created.id}));
        if (f) store.cache->insert_folder({created, std::move(*f)});
    }
    return created;
}

Result<std::optional<Folder>, Error> update_folder_ranking(const FeStore& store, std::int64_t entry_id, std::int64_t ranking) {
    Database db = store.database;
    VL_TRY_ASSIGN(std::optional<Folder> f, fe_inner::update_folder_ranking(db, entry_id, ranking));
    // The cache takes the row the database returned, not the value passed in. When no folder
    // matched, it stays untouched and the caller gets an empty optional.
    if (f) store.cache->update_folder(*f);
    return f;
}

Result<std::optional<Folder>, Error> update_folder_layout(const FeStore& store, std::int64_t entry_id,
                                                          std::optional<std::string> layout) {
    Database db = store.database;
    VL_TRY_ASSIGN(std::optional<Folder> f, fe_inner::update_folder_layout(db, entry_id, std::move(layout)));
    if (f) store.cache->update_folder(*f);
    return f;
}

Result<std::optional<Entry>, Error> set_entry_only_online(const FeStore& store, std::int64_t id) {
    Database db = store.database;
    VL_TRY_ASSIGN(std::optional<Entry> e, fe_inner::update_entry_only_online(db, id));
    // For a folder the cache marks the whole subtree, not just the one node.
    if (e && e->kind == EntryKind::Folder) store.cache->set_subtree_only_online(e->id);
    return e;
}

Result<std::optional<Entry>, Error> move_entry_to_trash(const FeStore& store, std::int64_t id, std::int64_t to_parent_id,
                                                        std::optional<std::string> to_name,
                                                        std::optional<std::string> source_path, DateTime updated_at) {
    Database db = store.database;
    VL_TRY_ASSIGN(std::optional<Entry> e, fe_inner::move_entry_to_trash(db, id, to_parent_id, std::move(to_name),
                                                                        std::move(source_path), updated_at));
    // Changing this one node is enough for the trash test: folders below it still point to it, and
    // the walk up from them now reaches the trash.
    if (e && e->kind == EntryKind::Folder) store.cache->update_entry(*e);
    return e;
}

// Tries the name as given first, then derives each further candidate from the last one refused,
// until no entry under the parent holds it.
Result<std::string, Error> get_available_name(Database& database, std::int64_t parent_id, const std::string& name) {
    log::Span span("get_available_name");
    std::string candidate = name;
    while (true) {
        VL_TRY_ASSIGN(std::optional<Entry> hit,
                      run_expect<reply::MaybeEntry>(database, op::FetchEntry{op::ByName{parent_id, candidate, true}}));
        if (!hit) return candidate;
        candidate = next_available_name(candidate);
    }
}

Result<void, Error> refresh_thumbs(const FeStore& store, const Entry& entry) {
    // Folders and reserved ids, RESERVE_ID included, are left alone without an error.
    if (entry.kind != EntryKind::File || entry.id <= RESERVE_ID) return {};
    // A mail message that has its local thumb keeps its status as it is.
    if (entry.status.contains(EntryFlags::LOCAL_THUMB) && entry.content_type == "message/rfc822") return {};
    Database db = store.database;
    VL_TRY(fe_inner::subtract_entry_status(db, entry.id, EntryFlags{0x1C1C}));
    return {};
}

// Counts the child nodes in the cache, not the number stored in the folder row.
std::int64_t child_folder_count(const FeStore& store, std::int64_t id) {
    return static_cast<std::int64_t>(store.cache->child_folder_ids(id).size());
}

// Gives the folder's own count without its subfolders, and 0 for an id that is not cached.
std::int64_t folder_file_count(const FeStore& store, std::int64_t id) {
    auto node = store.cache->get(id);
    return node ? node->folder.file_count : 0;
}

}  // namespace fe_impl
}  // namespace vellora::core::db::fe
