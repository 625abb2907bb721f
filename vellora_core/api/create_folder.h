// Creating a folder: its directory on disk (unless the parent lives only in
// the cloud), its entry and folder rows, its node in the folder cache and its
// records for the cloud.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vellora_core/api/entry_source.h"
#include "vellora_core/api/op_frame.h"
#include "vellora_core/db/fe/name_holds.h"

namespace vellora::core::api {

// Next to the sibling folder `at`: before it or after it.
// The stored entry of the new folder (without the REMOTE bit set last). The
// name is sanitised (a colon becomes U+FF1A, '/' U+FF0F); a name that is still
// no single valid component ("", ".", "..", blanks at an end) is Error::Path.
// An existing directory of that name that the library does not know yet is
// taken over; anything else in the way is refused, never replaced.
// `held`: a hold the caller has on the name already (a folder it creates
// from a source); another creation's hold on it refuses the name.
ApiResult<Entry> create_folder(LocalSide& ctx, std::int64_t parent_id, std::string_view name,
                               std::optional<FolderPosition> position = std::nullopt,
                               const db::fe::NameHolds::Hold* held = nullptr);
// The entry of a directory that stands on disk under `name` (the watcher and
// the scan found it): the name is kept as this platform allows it, since a
// sanitised one would name another directory. A name the platform's rule
// refuses is Error::Path.
ApiResult<Entry> create_folder_on_disk(LocalSide& ctx, std::int64_t parent_id, std::string_view name);

}  // namespace vellora::core::api
