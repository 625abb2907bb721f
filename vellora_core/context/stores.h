// Stores: the part of a library's context that holds its databases and what
// writes them: the configuration, main.db's store and cache, the id maker,
// the library metadata, the clock rows are stamped with, the names that
// entry creations under way hold and the cache copies they wrote, and the
// entries whose place an operation is changing.
#pragma once

#include <memory>

#include "base/clock.h"
#include "vellora_core/config/config.h"
#include "vellora_core/db/fe/cache_copies.h"
#include "vellora_core/db/fe/entry_turns.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/name_holds.h"
#include "vellora_core/db/flake.h"
#include "vellora_core/metadata/metadata.h"

namespace vellora::core {

struct Stores {
    std::shared_ptr<const metadata::LibraryMetadata> metadata;
    config::Config config;
    db::fe::FeStore store;
    std::shared_ptr<db::Flake> flake;
    Clock* clock = &system_clock();
    // Shared by every copy of the context, so every caller of one library sees them.
    std::shared_ptr<db::fe::NameHolds> name_holds = std::make_shared<db::fe::NameHolds>();
    std::shared_ptr<db::fe::CacheCopies> cache_copies = std::make_shared<db::fe::CacheCopies>();
    std::shared_ptr<db::fe::EntryTurns> entry_turns = std::make_shared<db::fe::EntryTurns>();

    db::Database& database() { return store.database; }
    db::fe::FeCache& cache() { return *store.cache; }
    bool local_mode() const { return config.local_mode(); }
};

}  // namespace vellora::core
