#include "vellora_core/thumbs/store.h"

#include <sqlite3.h>

#include <optional>
#include <system_error>

#include "base/log.h"
#include "vellora_core/db/errors.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/db/setup.h"
#include "vellora_core/db/upgrade.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/query/side_statements.h"

namespace vellora::core::thumbs {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kThumbStoreTarget = "vellora_core::thumbs::store";

const char* const kCreateThumbs =
    "PRAGMA page_size = 8192;\n"
    "CREATE TABLE IF NOT EXISTS thumbnails (\n"
    "    key VARCHAR(50) NOT NULL PRIMARY KEY,\n"
    "    content_type VARCHAR(50) NOT NULL,\n"
    "    width INT DEFAULT 0 NOT NULL,\n"
    "    height INT DEFAULT 0 NOT NULL,\n"
    "    size INT NOT NULL,\n"
    "    hash VARCHAR(64) NOT NULL,\n"
    "    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    accessed_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    data BLOB NOT NULL\n"
    ");\n";

const char* const kCreateKvs =
    "CREATE TABLE IF NOT EXISTS kvs (\n"
    "    k VARCHAR(100) NOT NULL PRIMARY KEY,\n"
    "    v TEXT NOT NULL\n"
    ");\n";

const char* const kVersionRow = "REPLACE INTO kvs (k, v) VALUES ('schema_version', '2');";

// The stored version: none when the row or the table is missing.
Result<std::optional<std::int32_t>, Error> thumbs_stored_version(db::sqlite::Connection& conn) {
    auto st = conn.prepare("SELECT v FROM kvs WHERE k = ?1");
    if (!st.ok()) {
        if (st.error().text.find("no such table: kvs") != std::string::npos) return std::optional<std::int32_t>();
        return err(db::sql_error(st.error()));
    }
    st->bind(1, "schema_version");
    VL_TRY_ASSIGN(bool has, db::lift(st->step()));
    if (!has) return std::optional<std::int32_t>();
    return std::optional<std::int32_t>(static_cast<std::int32_t>(st->get_int64(0)));
}

// Whether `thumbnails` already has both columns of version 2.
Result<bool, Error> thumbs_has_size_columns(db::sqlite::Connection& conn) {
    VL_TRY_ASSIGN(auto st, db::lift(conn.prepare("PRAGMA table_info(thumbnails)")));
    bool width = false;
    bool height = false;
    while (true) {
        VL_TRY_ASSIGN(bool has, db::lift(st.step()));
        if (!has) break;
        const std::string name = st.get_text(1);
        width = width || name == "width";
        height = height || name == "height";
    }
    return width && height;
}

Result<void, Error> thumbs_exec(db::sqlite::Connection& conn, std::string_view sql) { return db::lift(conn.exec(sql)); }

// Thumbnails are made again from the files, so a thumbs.db SQLite cannot read
// must not keep the library from opening: it is moved aside (kept for a look,
// with its journals) and a new one is made.
// Why SQLite cannot read the file as a database, if it cannot. Opened
// read-only: a connection that may write deletes the journal of a file that is
// no database when it closes, and that journal is kept for a look.
// A look at the file that fails is an error: opened for writing after it, a
// file that is no database would lose its journal all the same.
Result<std::optional<std::string>, Error> thumbs_unreadable(platform::FileSystem& files, const stdfs::path& path) {
    auto st = files.stat(path);
    if (!st.ok()) {
        if (st.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
        return err(Error::from_io(st.error()));
    }
    if (!st.value().is_regular()) return std::optional<std::string>();
    sqlite3* conn = nullptr;
    std::optional<std::string> reason;
    if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        const int code = sqlite3_exec(conn, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) & 0xff;
        if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) reason = sqlite3_errmsg(conn);
    }
    sqlite3_close_v2(conn);
    return reason;
}

Result<void, Error> thumbs_set_aside(platform::FileSystem& files, const stdfs::path& path, const std::string& reason) {
    VL_TRY_ASSIGN(const stdfs::path aside, db::database::set_aside_store_files(files, path));
    log::warn(kThumbStoreTarget, "Unreadable thumb store set aside, a new one is made",
              {{"file", path.string()}, {"moved_to", aside.string()}, {"error", reason}});
    return {};
}

Result<void, Error> thumbs_set_aside_unreadable(platform::FileSystem& files, const stdfs::path& path) {
    VL_TRY_ASSIGN(std::optional<std::string> reason, thumbs_unreadable(files, path));
    if (!reason) return {};
    return thumbs_set_aside(files, path, *reason);
}

// The row without its data (typeof reads no overflow page) and its rowid;
// the data then goes by the blob reader straight into the record, one copy
// where reading the column would copy it twice.
constexpr std::string_view kSelectWithoutData =
    "SELECT key, content_type, width, height, size, hash, typeof(data), created_at, accessed_at, rowid "
    "FROM thumbnails WHERE key = ?1 LIMIT 1";

// Enough for the thumbnails of a few screens of a grid; a larger picture is
// read anew each time.
constexpr std::size_t kRecentRows = 64;
constexpr std::size_t kRecentBytes = 8u << 20;
constexpr std::size_t kRecentRowLimit = 1u << 20;

Result<std::string, Error> required_text(const db::sqlite::Statement& r, int col) {
    if (r.is_null(col)) return err(db::decode_error("Unexpected null for non-null column"));
    return r.get_text(col);
}

Result<std::int64_t, Error> required_int(const db::sqlite::Statement& r, int col) {
    if (r.is_null(col)) return err(db::decode_error("Unexpected null for non-null column"));
    return r.get_int64(col);
}

}  // namespace

Result<void, Error> ThumbStore::upgrade_v2(db::sqlite::Connection& conn) {
    if (conn.in_transaction())
        return err(db::sql_error(db::sqlite::SqlError::builder("cannot upgrade thumbs inside a transaction")));
    VL_TRY(thumbs_exec(conn, "BEGIN IMMEDIATE"));
    auto steps = [&]() -> Result<void, Error> {
        VL_TRY(thumbs_exec(conn, "ALTER TABLE thumbnails ADD COLUMN width INT DEFAULT 0 NOT NULL;"));
        VL_TRY(thumbs_exec(conn, "ALTER TABLE thumbnails ADD COLUMN height INT DEFAULT 0 NOT NULL;"));
        return thumbs_exec(conn, std::string(kCreateKvs) + kVersionRow);
    }();
    if (!steps.ok()) {
        auto rb = conn.exec("ROLLBACK");
        if (!rb.ok() && conn.in_transaction()) return err(db::sql_error(rb.error()));
        return steps;
    }
    return thumbs_exec(conn, "COMMIT");
}

Result<std::shared_ptr<ThumbStore>, Error> ThumbStore::open(platform::FileSystem& files, const stdfs::path& path) {
    const std::string text = path.string();
    log::info(kThumbStoreTarget, "Start opening thumb store: " + text);
    if (text != ":memory:") VL_TRY(thumbs_set_aside_unreadable(files, path));
    bool is_new = text == ":memory:" || !files.stat(path).ok();
    const db::database::FileLook look = is_new ? db::database::FileLook{} : db::database::look_at_store_file(files, text);
    VL_TRY_ASSIGN(db::sqlite::Connection conn, db::database::apply_pragmas(text));
    VL_TRY_ASSIGN(const bool foreign, db::database::read_as_another_database(conn, look, "thumbnails"));
    if (foreign) {
        // Closed without copying that WAL in, the pair goes aside as it was.
        conn.skip_checkpoint_on_close();
        { auto drop = std::move(conn); }
        VL_TRY(thumbs_set_aside(files, path, "it reads as another database through the WAL beside it"));
        VL_TRY_ASSIGN(conn, db::database::apply_pragmas(text));
        is_new = true;
    }
    if (!is_new) {
        VL_TRY_ASSIGN(is_new, db::database::holds_no_schema(conn));
    }
    if (is_new) {
        VL_TRY(db::upgrade::execute_script(conn, std::string(kCreateThumbs) + kCreateKvs + kVersionRow,
                                           "BEGIN IMMEDIATE"));
        VL_TRY(thumbs_exec(conn, "VACUUM;"));
    }
    VL_TRY_ASSIGN(std::optional<std::int32_t> stored, thumbs_stored_version(conn));
    const std::int32_t version = stored.value_or(1);
    if (version < kThumbsVersion) {
        log::info(kThumbStoreTarget, "Upgrading thumbs version: " + std::to_string(version) + " => " +
                                         std::to_string(kThumbsVersion));
        // A file that already has the columns (its version row lost) only
        // gains the row: the step's column additions would fail on it.
        VL_TRY_ASSIGN(bool has_columns, thumbs_has_size_columns(conn));
        if (has_columns) {
            VL_TRY(db::upgrade::execute_script(conn, std::string(kCreateKvs) + kVersionRow, "BEGIN IMMEDIATE"));
        } else {
            VL_TRY(upgrade_v2(conn));
        }
        log::info(kThumbStoreTarget, "Finish upgrading thumbs to " + std::to_string(kThumbsVersion));
    }
    return std::make_shared<ThumbStore>(std::move(conn));
}

// The statement stays on its row while the blob is read, so both see one
// snapshot. A value the blob reader cannot open (a number) goes the plain way.
Result<std::optional<db::ThumbRecord>, Error> ThumbStore::read_record(const std::string& key) {
    VL_TRY_ASSIGN(auto st, db::lift(conn_.prepare(kSelectWithoutData)));
    st.bind(1, key);
    VL_TRY_ASSIGN(bool has, db::lift(st.step()));
    if (!has) return std::optional<db::ThumbRecord>();
    db::ThumbRecord t;
    VL_TRY_ASSIGN(t.key, required_text(st, 0));
    VL_TRY_ASSIGN(t.content_type, required_text(st, 1));
    VL_TRY_ASSIGN(std::int64_t w, required_int(st, 2));
    VL_TRY_ASSIGN(std::int64_t h, required_int(st, 3));
    VL_TRY_ASSIGN(std::int64_t size, required_int(st, 4));
    t.width = static_cast<std::int32_t>(w);
    t.height = static_cast<std::int32_t>(h);
    t.size = static_cast<std::int32_t>(size);
    VL_TRY_ASSIGN(t.hash, required_text(st, 5));
    const std::string type = st.get_text(6);
    if (type == "null") return err(db::decode_error("Unexpected null for non-null column"));
    if (type != "blob" && type != "text") {
        return db::fe::load_first<db::ThumbRecord>(conn_, query::select_thumbnail(key), [](const db::sqlite::Statement& r) {
            return db::fe::row_to_thumb_record(r);
        });
    }
    sqlite3_blob* blob = nullptr;
    int rc = sqlite3_blob_open(conn_.raw(), "main", "thumbnails", "data", st.get_int64(9), 0, &blob);
    if (rc == SQLITE_OK) {
        const int n = sqlite3_blob_bytes(blob);
        t.data.resize(static_cast<std::size_t>(n));
        if (n > 0) rc = sqlite3_blob_read(blob, t.data.data(), n, 0);
    }
    std::optional<db::sqlite::SqlError> failed;
    if (rc != SQLITE_OK) failed = conn_.last_error(rc);
    sqlite3_blob_close(blob);
    if (failed) return err(db::sql_error(*failed));
    VL_TRY_ASSIGN(t.created_at, db::fe::time_column(st, 7));
    VL_TRY_ASSIGN(t.accessed_at, db::fe::time_column(st, 8));
    return std::optional<db::ThumbRecord>(std::move(t));
}

Result<db::ThumbRecord, Error> ThumbStore::write_record(const std::string& key, const std::string& content_type,
                                                        std::int32_t width, std::int32_t height,
                                                        const std::vector<std::uint8_t>& data) {
    forget_recent(key);
    const std::string hash =
        fs::util::content_hash_of_bytes(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    VL_TRY(db::fe::execute(conn_, query::replace_thumbnail(key, content_type, width, height,
                                                           static_cast<std::int32_t>(data.size()), hash, data)));
    VL_TRY_ASSIGN(std::optional<db::ThumbRecord> back, read_record(key));
    if (!back) return err(Error::with_text(ErrorKind::MakeThumbnail, "Failed to create thumb"));
    return std::move(*back);
}

Result<int, Error> ThumbStore::remove(const std::string& key) {
    forget_recent(key);
    return db::fe::execute(conn_, query::delete_thumbnail(key));
}

bool ThumbStore::recent_still_valid(std::uint64_t begun_before) {
    // A look begun after the caller arrived has seen every commit made
    // before it: readers waiting on the mutex share it instead of queueing
    // one statement each.
    if (checks_done_ > begun_before) return last_check_ok_;
    const std::uint64_t number = checks_begun_.fetch_add(1) + 1;
    std::int64_t version = -1;
    if (auto st = conn_.prepare("PRAGMA data_version"); st.ok()) {
        if (auto has = st->step(); has.ok() && *has) version = st->get_int64(0);
    }
    if (version < 0 || version != seen_data_version_) {
        recent_.clear();
        recent_by_key_.clear();
        recent_bytes_ = 0;
        seen_data_version_ = version;
    }
    checks_done_ = number;
    last_check_ok_ = version >= 0;
    return last_check_ok_;
}

void ThumbStore::forget_recent(const std::string& key) {
    auto it = recent_by_key_.find(key);
    if (it == recent_by_key_.end()) return;
    recent_bytes_ -= (*it->second)->data.size();
    recent_.erase(it->second);
    recent_by_key_.erase(it);
}

void ThumbStore::remember_recent(std::shared_ptr<const db::ThumbRecord> row) {
    if (row->data.size() > kRecentRowLimit) return;
    forget_recent(row->key);
    recent_bytes_ += row->data.size();
    recent_.push_front(std::move(row));
    recent_by_key_[recent_.front()->key] = recent_.begin();
    while (recent_.size() > kRecentRows || recent_bytes_ > kRecentBytes) forget_recent(recent_.back()->key);
}

Result<db::ThumbRecord, Error> ThumbStore::put_thumb(const std::string& key, const std::string& content_type,
                                                     std::int32_t width, std::int32_t height,
                                                     const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mu_);
    return write_record("thumb/" + key, content_type, width, height, data);
}

Result<db::ThumbRecord, Error> ThumbStore::put_icon(const std::string& key, const std::string& content_type,
                                                    std::int32_t width, std::int32_t height,
                                                    const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mu_);
    return write_record("icon/" + key, content_type, width, height, data);
}

Result<std::optional<db::ThumbRecord>, Error> ThumbStore::get_thumb(const std::string& key) {
    std::lock_guard lock(mu_);
    return read_record("thumb/" + key);
}

Result<std::shared_ptr<const db::ThumbRecord>, Error> ThumbStore::get_thumb_shared(const std::string& key) {
    const std::string full = "thumb/" + key;
    const std::uint64_t begun = checks_begun_.load();
    // The look under the mutex takes a few microseconds: a short spin is
    // cheaper than sleeping on the lock and being woken.
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    for (int i = 0; i < 200 && !lock.try_lock(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    if (!lock.owns_lock()) lock.lock();
    const bool valid = recent_still_valid(begun);
    if (auto it = recent_by_key_.find(full); it != recent_by_key_.end()) {
        recent_.splice(recent_.begin(), recent_, it->second);
        return recent_.front();
    }
    VL_TRY_ASSIGN(std::optional<db::ThumbRecord> row, read_record(full));
    if (!row) return std::shared_ptr<const db::ThumbRecord>();
    std::shared_ptr<const db::ThumbRecord> shared = std::make_shared<db::ThumbRecord>(std::move(*row));
    // The row is kept only under the key it was asked by.
    if (valid && shared->key == full) remember_recent(shared);
    return shared;
}

Result<std::optional<db::ThumbRecord>, Error> ThumbStore::get_icon(const std::string& key) {
    std::lock_guard lock(mu_);
    return read_record("icon/" + key);
}

Result<std::optional<db::ThumbRecord>, Error> ThumbStore::get_avatar(const std::string& key) {
    std::lock_guard lock(mu_);
    return read_record("avatar/" + key);
}

Result<int, Error> ThumbStore::delete_thumb(const std::string& key) {
    std::lock_guard lock(mu_);
    return remove("thumb/" + key);
}

Result<int, Error> ThumbStore::delete_icon(const std::string& key) {
    std::lock_guard lock(mu_);
    return remove("icon/" + key);
}

void install(library::Providers& providers) {
    providers.open_thumb_store = [](platform::FileSystem& files,
                                    const stdfs::path& path) -> Result<std::shared_ptr<ThumbnailStore>, Error> {
        VL_TRY_ASSIGN(std::shared_ptr<ThumbStore> store, ThumbStore::open(files, path));
        return std::shared_ptr<ThumbnailStore>(std::move(store));
    };
}

}  // namespace vellora::core::thumbs
