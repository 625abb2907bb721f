// What the cloud's copy of an entry does to the local one: the row change
// that replaces the entry's data by the cloud's, and the pulled metadata
// changes, which mark a remote thumbnail before they are written.
#pragma once

#include <string>

#include "base/result.h"
#include "vellora_core/context/stores.h"
#include "vellora_core/db/fe/entries.h"
#include "vellora_core/syncer/records/remote_entry.h"

namespace vellora::core {

namespace remote_payload {
// Every column the cloud owns set to its value, the status to the cloud's
// flags; inode, mtime and the sync mode left as they are.
db::fe::EntryChanges entry_from_remote_payload(syncer::remote::RemoteEntry remote);
}  // namespace remote_payload

namespace pull {
Result<std::optional<db::Entry>, Error> merge_remote_metadata(Stores& ctx, const db::Entry& entry, db::Metadata pulled);
Result<std::optional<db::Entry>, Error> replace_remote_metadata(Stores& ctx, const db::Entry& entry,
                                                                std::string content_type, db::Metadata pulled);
}  // namespace pull

}  // namespace vellora::core
