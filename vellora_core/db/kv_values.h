// Records kept in the key-value table `kvs` (their JSON forms are in kv.cpp),
// apart from the database handle so that readers of a record need no SQLite.
#pragma once

#include <cstdint>
#include <optional>

namespace vellora::core::db {

struct Time {
    std::int64_t ts = 0;
    friend bool operator==(Time, Time) = default;
};
enum class ShutdownStatus { Crashed, Graceful };
struct ImportProgress {
    std::optional<std::uint64_t> total;
    std::uint64_t done = 0;
    friend bool operator==(const ImportProgress&, const ImportProgress&) = default;
};
struct ImportStatus {
    ImportProgress remote;
    ImportProgress fs;
    friend bool operator==(const ImportStatus&, const ImportStatus&) = default;
};

}  // namespace vellora::core::db
