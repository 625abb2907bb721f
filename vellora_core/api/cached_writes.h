// Two store writes of the operations that keep the folder cache in line.
#pragma once

#include <cstdint>
#include <string>

#include "vellora_core/api/op_frame.h"
#include "vellora_core/db/fe/fe_impl.h"

namespace vellora::core::api {

// Writes the new name (with its pinyin and `updated_at`, revision up by one);
// a stored folder re-links the cached paths below it.
ApiResult<MaybeEntry> apply_name(db::fe::FeStore& store, std::int64_t id, std::string name, db::DateTime updated_at);

// Makes the entry and everything below it local-only; a stored folder marks
// its cached subtree local-only too.
ApiResult<MaybeEntry> apply_only_local(db::fe::FeStore& store, std::int64_t id);

}  // namespace vellora::core::api
