// Entries the masters route read lately, kept while main.db takes no commit
// from any connection: a read-only connection of the cache's own asks for
// the database's data version before each use (readers waiting together
// share one look begun after they asked), and any change drops them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "vellora_core/db/model.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/util/error.h"

namespace vellora::core::file_server {

class EntryCache {
public:
    using Read = std::function<Result<std::optional<db::Entry>, Error>()>;

    // The entry of `id` as main.db at `db_path` holds it now: kept, or from
    // `read` (and kept when found and nothing was committed meanwhile).
    Result<std::optional<db::Entry>, Error> get(const std::string& db_path, std::int64_t id, const Read& read);

    // Closes the look-up connection for good (what is kept goes with it): a
    // stopped server holds nothing of main.db open while the library closes.
    void release();

private:
    // Under mu_: false when the data version cannot be told (nothing is kept then).
    bool still_valid(const std::string& db_path, std::uint64_t begun_before);

    static constexpr std::size_t kMaxKept = 4096;
    std::mutex mu_;
    std::optional<db::sqlite::Connection> conn_;
    bool open_failed_ = false;  // not tried again: nothing is kept
    std::unordered_map<std::int64_t, db::Entry> kept_;
    std::int64_t seen_version_ = -1;
    std::uint64_t drops_ = 0;                      // raised at every drop; mu_
    std::atomic<std::uint64_t> looks_begun_{0};    // raised under mu_, read before taking it
    std::uint64_t looks_done_ = 0;                 // the number of the last ended look; mu_
    bool last_ok_ = false;                         // mu_
};

}  // namespace vellora::core::file_server
