// The four passes that apply the differences the sync driver found, one
// element (record kind and id) at a time. "Local" and "remote" name the side
// that changes. Reserved ids (10000 and below) are never written or deleted
// locally by them.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "vellora_core/context/context.h"

namespace vellora::core::hashtree {

inline constexpr std::int64_t kReservedIdMax = 10000;
// Parent chains longer than this are refused as a cycle would be.
inline constexpr std::size_t kMaxParentDepth = 1024;

// Local updates: the cloud's record is brought into the library.
Result<bool, Error> apply_local_update(LocalSide& ctx, const CloudSide& cloud_side, std::uint16_t kind, std::int64_t id);
// True when it wrote the group, false when the cloud has none with that id.
Result<bool, Error> pull_tag_group(Stores& ctx, const CloudSide& cloud_side, std::int64_t id);
Result<void, Error> ensure_local_parent(LocalSide& ctx, const CloudSide& cloud_side, std::int64_t parent_id);

// Remote updates: the library's record is sent to the cloud.
Result<bool, Error> apply_remote_update(Stores& ctx, const CloudSide& cloud_side, std::uint16_t kind, std::int64_t id);
Result<bool, Error> push_entry(Stores& ctx, const CloudSide& cloud_side, std::int64_t id);
Result<bool, Error> push_folder(Stores& ctx, const CloudSide& cloud_side, std::int64_t id);
Result<bool, Error> push_tag_group(Stores& ctx, const CloudSide& cloud_side, std::int64_t id);
Result<bool, Error> push_tag(Stores& ctx, const CloudSide& cloud_side, std::int64_t id);
Result<void, Error> ensure_remote_parent(Stores& ctx, const CloudSide& cloud_side, std::int64_t parent_id);

// Whether the library still holds the record as a synced one: an entry (or a
// folder's attributes) that is in the library, not deleted and not kept only
// here, a tag group or a tag that is in the library. Reserved entries count
// as held: they are never deleted.
Result<bool, Error> local_record_held(Stores& ctx, std::uint16_t kind, std::int64_t id);

// Remote deletes: never fails; false when the cloud refused or was not reached.
Result<bool, Error> apply_remote_delete(CloudSide& ctx, std::uint16_t kind, std::int64_t id);

// Local deletes: with a cloud tombstone the record goes locally, without one
// it is sent to the cloud.
Result<bool, Error> apply_local_delete(LocalSide& ctx, const CloudSide& cloud_side, std::uint16_t kind, std::int64_t id);

}  // namespace vellora::core::hashtree
