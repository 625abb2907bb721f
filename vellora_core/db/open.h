// Opening a library's main database: open (or create) main.db, bring its
// schema to version 10, set the id generator after the stored ids, then hand
// the database to `open_store`, which loads the configuration and opens the
// entry and folder store (they live above this library, so the caller
// supplies that step).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/flake.h"
#include "vellora_core/db/setup.h"

namespace vellora::core::db {

// `open_store(Database&) -> Result<Store, Error>`; its errors are returned as they are.
template <class Store, class OpenStore>
Result<std::pair<Database, Store>, Error> open_main_database(platform::FileSystem& files, const std::string& path,
                                                             std::optional<EventSender> sender,
                                                             std::shared_ptr<Flake> flake, OpenStore&& open_store,
                                                             DatabaseOptions options = {}) {
    auto db = Database::open(files, path, std::move(sender), options);
    if (!db.ok()) {
        log::error("vellora_core::db", "Failed to open database", {{"error", db.error().log_text()}});
        return err(std::move(db).error());
    }
    auto up = db->upgrade(flake);
    if (!up.ok()) {
        log::error("vellora_core::db", "Failed to upgrade database", {{"error", up.error().log_text()}});
        return err(std::move(up).error());  // the database (and its writer) closes here
    }
    // Ids already stored (made by a run whose clock read later, or pulled
    // from another device) are never made again: the generator goes on
    // after the largest of them, whichever device made it.
    if (flake) {
        auto stored = db->largest_made_id();
        if (!stored.ok()) {
            log::error("vellora_core::db", "Failed to read the stored ids", {{"error", stored.error().log_text()}});
            return err(std::move(stored).error());
        }
        flake->continue_after(*stored);
    }
    VL_TRY_ASSIGN(Store store, open_store(*db));
    return std::pair<Database, Store>(std::move(db).value(), std::move(store));
}

}  // namespace vellora::core::db
