/*
 * Names an event by using its variant index as an array position.
 */
#include "vellora_core/db/event.h"

namespace vellora::core::db {

std::string_view kind_name(const Event& e) {
    // Must keep the order of Event's alternatives: index 0 is EntryCreated, 13 is LogFlag.
    static constexpr std::string_view names[] = {
        "EntryCreated",    "EntryDeleted",    "EntryUpdated",    "FolderCreated", "FolderDeleted",
        "FolderUpdated",   "TagGroupCreated", "TagGroupUpdated", "TagGroupDeleted", "TagCreated",
        "TagDeleted",      "TagUpdated",      "RemoteEventAdded", "LogFlag"};
    return names[e.index()];
}

}  // namespace vellora::core::db
