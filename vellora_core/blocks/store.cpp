/*
 * Opens the SQLite file that keeps one row per content hash, and reads, replaces and deletes those
 * rows. The open goes in a fixed order: the readability check, the making of a new file, the
 * connection, the look for a foreign WAL, and the schema last, so a refusal returns before the
 * later steps touch the file. The row methods share one connection and hold the mutex while they
 * use it. A block list goes into its row as JSON text and is parsed again on the way out.
 */
#include "vellora_core/blocks/store.h"

#include <fcntl.h>

#include "base/log.h"
#include "vellora_core/db/errors.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/db/setup.h"
#include "vellora_core/query/side_statements.h"

namespace vellora::core::blocks {
namespace {
constexpr std::string_view kBlockStoreTarget = "vellora_core::blocks::store";
}

Result<std::shared_ptr<SqliteBlockStore>, Error> SqliteBlockStore::open(platform::FileSystem& files, const std::filesystem::path& path) {
    const std::string text = path.string();
    log::info(kBlockStoreTarget, "Start opening block store: " + text);
    // The block lists hold the keys of content already in the cloud: a file
    // that cannot be read is never made anew here.
    if (text != ":memory:") {
        if (auto reason = db::database::unreadable_database(files, text)) {
            const std::string message = "The block index " + text + " cannot be read (" + *reason +
                                        "). Restore it from a backup, or move it away to have a new one made.";
            log::error(kBlockStoreTarget, message);
            return err(db::db_connect_error(message));
        }
    }
    // Settled before the file is made below, since a stat after that would succeed and the new
    // store would pass for an old one.
    const bool is_new = text == ":memory:" || !files.stat(path).ok();
    if (is_new && text != ":memory:") {
        // Made owner-only before SQLite sees it; its journals take the same mode.
        // One that cannot be made so is refused rather than left to SQLite's default mode.
        auto fd = files.open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        // The descriptor is closed at once, as just the empty file and its mode are wanted. O_EXCL
        // reports a file that appeared since the stat as file_exists, which is no failure: the
        // open goes on with that file.
        if (fd.ok()) {
            (void)files.close(std::move(fd).value());
            // Its name synced in the folder, or a power cut may take the new store away.
            if (auto synced = files.sync_dir(path.parent_path()); !synced.ok()) {
                (void)files.unlink(path);
                return err(db::db_connect_error("The block index " + text + " cannot be made: " + synced.error().message()));
            }
        } else if (fd.error() != std::errc::file_exists) {
            return err(db::db_connect_error("The block index " + text + " cannot be made: " + fd.error().message()));
        }
    }
    const db::database::FileLook look = is_new ? db::database::FileLook{} : db::database::look_at_store_file(files, text);
    VL_TRY_ASSIGN(db::sqlite::Connection conn, db::database::apply_pragmas(text));
    VL_TRY_ASSIGN(const bool foreign, db::database::read_as_another_database(conn, look, "block_indexes"));
    if (foreign) {
        // Its own lists are in the file still: the WAL is not copied over them.
        conn.skip_checkpoint_on_close();
        const std::string message = "The block index " + text + " reads as another database through the WAL beside it (" +
                                    text + "-wal), which is not its own. Both are left as they are: move that WAL away "
                                    "to open the block index again.";
        log::error(kBlockStoreTarget, message);
        return err(db::db_connect_error(message));
    }
    // An existing file without any schema is given the table as a new one is. A file that has
    // other tables is left as it is, and the statements on it fail later.
    VL_TRY_ASSIGN(const bool empty, db::database::holds_no_schema(conn));
    if (is_new || empty) {
        if (auto r = conn.exec(kBlockIndexSchema); !r.ok()) return err(db::sql_error(r.error()));
    }
    return std::make_shared<SqliteBlockStore>(std::move(conn));
}

Result<std::optional<files::BlockIndex>, Error> SqliteBlockStore::get(const std::string& file_hash) {
    // Filled under the lock and parsed after it, so a long list does not hold up other callers.
    std::optional<std::pair<std::string, std::string>> row;
    {
        std::lock_guard l(mu_);
        VL_TRY_ASSIGN(row, (db::fe::load_first<std::pair<std::string, std::string>>(
                               conn_, query::select_block_index(file_hash), [](const db::sqlite::Statement& r) {
                                   return Result<std::pair<std::string, std::string>, Error>(
                                       std::pair{r.get_text(0), r.get_text(1)});
                               })));
    }
    if (!row) return std::optional<files::BlockIndex>();
    auto blocks = files::read_blocks(row->second);
    if (!blocks.ok()) return err(Error::from_json(blocks.error().message()));
    // The table has no columns for the size and the content type, so both stay unset in what is
    // returned.
    files::BlockIndex idx;
    idx.file_hash = std::move(row->first);
    idx.blocks = std::move(blocks).value();
    return std::optional<files::BlockIndex>(std::move(idx));
}

Result<int, Error> SqliteBlockStore::save(files::BlockIndex index) {
    const std::string text = files::write_blocks(index.blocks);
    std::lock_guard l(mu_);
    return db::fe::execute(conn_, query::replace_block_index(index.file_hash, text));
}

// Gives the number of rows deleted: 0 for an unknown hash, which is no error.
Result<int, Error> SqliteBlockStore::remove(const std::string& file_hash) {
    std::lock_guard l(mu_);
    return db::fe::execute(conn_, query::delete_block_index(file_hash));
}

}  // namespace vellora::core::blocks
