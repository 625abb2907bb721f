// One key at a time into an entry's metadata object, noting the key as changed
// only when its value really changes. Data that is not an object with keys
// becomes a fresh object first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vellora_core/db/fe/metadata.h"

namespace vellora::core::fs::metadata_json {

inline void set_string(db::Metadata& m, std::string_view key, std::string value) { db::fe::metadata::insert(m, key, value); }
inline void set_bool(db::Metadata& m, std::string_view key, bool value) { db::fe::metadata::insert(m, key, value); }
inline void set_i32(db::Metadata& m, std::string_view key, std::int32_t value) {
    db::fe::metadata::insert(m, key, static_cast<std::int64_t>(value));
}

}  // namespace vellora::core::fs::metadata_json
