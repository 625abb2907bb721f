// `DbEvent` as it crosses the local protocol: one committed change with its
// records in the interface form (entries as `UiEntry`), each record behind its
// own pointer so the event stays small. Written as a one-key object
// {"EntryUpdated":{"entry":{...},"old":{...}}}.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "libs/codec/error.h"
#include "libs/codec/fwd.h"
#include "vellora_core/db/event.h"
#include "vellora_core/db/model.h"
#include "vellora_core/records/entry.h"
#include "vellora_core/records/library_records.h"

namespace vellora::codec {
class Value;
class Writer;
}  // namespace vellora::codec

namespace vellora::core::records {

namespace db_event {
struct EntryCreated { std::unique_ptr<UiEntry> entry; };
struct EntryDeleted { std::unique_ptr<UiEntry> entry; };
struct EntryUpdated { std::unique_ptr<UiEntry> entry; std::unique_ptr<UiEntry> old; };
struct FolderCreated { std::unique_ptr<db::Folder> folder; };
struct FolderDeleted { std::unique_ptr<db::Folder> folder; };
struct FolderUpdated { std::unique_ptr<db::Folder> new_; std::unique_ptr<db::Folder> old; };
struct TagGroupCreated { std::unique_ptr<db::TagGroup> new_; };
struct TagGroupUpdated { std::unique_ptr<db::TagGroup> old; std::unique_ptr<db::TagGroup> new_; };
struct TagGroupDeleted { std::unique_ptr<db::TagGroup> old; };
struct TagCreated { std::unique_ptr<db::Tag> new_; };
struct TagDeleted { std::unique_ptr<db::Tag> old; };
struct TagUpdated { std::unique_ptr<db::Tag> new_; std::unique_ptr<db::Tag> old; };
struct LogFlag { std::string name; std::int64_t value = 0; };
VL_CODEC_DECLARE_RECORD(EntryCreated);
VL_CODEC_DECLARE_RECORD(EntryDeleted);
VL_CODEC_DECLARE_RECORD(EntryUpdated);
VL_CODEC_DECLARE_RECORD(FolderCreated);
VL_CODEC_DECLARE_RECORD(FolderDeleted);
VL_CODEC_DECLARE_RECORD(FolderUpdated);
VL_CODEC_DECLARE_RECORD(TagGroupCreated);
VL_CODEC_DECLARE_RECORD(TagGroupUpdated);
VL_CODEC_DECLARE_RECORD(TagGroupDeleted);
VL_CODEC_DECLARE_RECORD(TagCreated);
VL_CODEC_DECLARE_RECORD(TagDeleted);
VL_CODEC_DECLARE_RECORD(TagUpdated);
VL_CODEC_DECLARE_RECORD(LogFlag);
}  // namespace db_event

struct DbEvent
    : std::variant<db_event::EntryCreated, db_event::EntryDeleted, db_event::EntryUpdated, db_event::FolderCreated,
                   db_event::FolderDeleted, db_event::FolderUpdated, db_event::TagGroupCreated,
                   db_event::TagGroupUpdated, db_event::TagGroupDeleted, db_event::TagCreated, db_event::TagDeleted,
                   db_event::TagUpdated, db_event::LogFlag> {
    using variant::variant;
};
VL_CODEC_DECLARE_UNION(DbEvent);

// The reader and writer the codec picks for a DbEvent (the union's own, with
// an empty array as a variant's content refused as a unit value).
struct DbEventKind {
    using type = DbEvent;
    static codec::Status read(const codec::Value& v, DbEvent& out);
    static void write(codec::Writer& w, const DbEvent& e);
};

// "EntryCreated" ... "LogFlag".
std::string_view kind_name(const DbEvent& e);

// An entry came, went or changed.
inline bool changes_entries(const DbEvent& e) {
    return std::holds_alternative<db_event::EntryCreated>(e) || std::holds_alternative<db_event::EntryDeleted>(e) ||
           std::holds_alternative<db_event::EntryUpdated>(e);
}

// The outward form of a committed change, entries built as `UiEntry`. The
// database's internal events that the interface never sees give none.
std::optional<DbEvent> to_wire(db::Event event);

// A deep copy: every record behind its own new pointer.
DbEvent copy_of(const DbEvent& e);

}  // namespace vellora::core::records

namespace vellora::codec::detail {
template <class T>
struct KindOf;
template <>
struct KindOf<core::records::DbEvent> {
    using type = core::records::DbEventKind;
};
}  // namespace vellora::codec::detail
