// The change events of the main database. The SQL of an operation appends them
// to the operation's event list; the writer publishes a transaction's events,
// in order, only after its COMMIT. (The outward JSON form lives with the store.)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "vellora_core/db/model.h"

namespace vellora::core::db {

namespace event {
struct EntryCreated { Entry entry; };
struct EntryDeleted { Entry entry; };
struct EntryUpdated { Entry entry; Entry old; };
struct FolderCreated { Folder folder; };
struct FolderDeleted { Folder folder; };
struct FolderUpdated { Folder new_; Folder old; };
struct TagGroupCreated { TagGroup new_; };
struct TagGroupUpdated { TagGroup old; TagGroup new_; };
struct TagGroupDeleted { TagGroup old; };
struct TagCreated { Tag new_; };
struct TagDeleted { Tag old; };
struct TagUpdated { Tag new_; Tag old; };
struct RemoteEventAdded {};
struct LogFlag { std::string name; std::int64_t value = 0; };
}  // namespace event

// Kinds in declaration order (the index is the kind number).
using Event = std::variant<event::EntryCreated, event::EntryDeleted, event::EntryUpdated,
                           event::FolderCreated, event::FolderDeleted, event::FolderUpdated,
                           event::TagGroupCreated, event::TagGroupUpdated, event::TagGroupDeleted,
                           event::TagCreated, event::TagDeleted, event::TagUpdated,
                           event::RemoteEventAdded, event::LogFlag>;
using DbEvent = Event;

// The events one operation (or one transaction) has produced so far. An absent
// list (nullptr) means the operation runs on an attached connection and its
// events are dropped.
using EventList = std::vector<Event>;

// Where committed events go (the library's event channel). Returns false when
// the receiver is gone; the writer then drops that event and sends the rest.
using EventSender = std::function<bool(Event&&)>;

std::string_view kind_name(const Event& e);  // "EntryCreated" ...

}  // namespace vellora::core::db
