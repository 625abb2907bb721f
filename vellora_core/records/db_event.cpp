#include "vellora_core/records/db_event.h"

#include <array>

#include "vellora_core/records/wire_kinds.h"

namespace vellora::core::records {

namespace db_event {
namespace {
using UiEntryBox = wire::Boxed<codec::Described<UiEntry>>;
using FolderBox = wire::Boxed<codec::Described<db::Folder>>;
using TagGroupBox = wire::Boxed<codec::Described<db::TagGroup>>;
using TagBox = wire::Boxed<codec::Described<db::Tag>>;
}  // namespace

VL_CODEC_RECORD(EntryCreated, "struct variant DbEvent::EntryCreated", field<&EntryCreated::entry, UiEntryBox>("entry"))
VL_CODEC_RECORD(EntryDeleted, "struct variant DbEvent::EntryDeleted", field<&EntryDeleted::entry, UiEntryBox>("entry"))
VL_CODEC_RECORD(EntryUpdated, "struct variant DbEvent::EntryUpdated",
                field<&EntryUpdated::entry, UiEntryBox>("entry"), field<&EntryUpdated::old, UiEntryBox>("old"))
VL_CODEC_RECORD(FolderCreated, "struct variant DbEvent::FolderCreated",
                field<&FolderCreated::folder, FolderBox>("folder"))
VL_CODEC_RECORD(FolderDeleted, "struct variant DbEvent::FolderDeleted",
                field<&FolderDeleted::folder, FolderBox>("folder"))
VL_CODEC_RECORD(FolderUpdated, "struct variant DbEvent::FolderUpdated",
                field<&FolderUpdated::new_, FolderBox>("new"), field<&FolderUpdated::old, FolderBox>("old"))
VL_CODEC_RECORD(TagGroupCreated, "struct variant DbEvent::TagGroupCreated",
                field<&TagGroupCreated::new_, TagGroupBox>("new"))
VL_CODEC_RECORD(TagGroupUpdated, "struct variant DbEvent::TagGroupUpdated",
                field<&TagGroupUpdated::old, TagGroupBox>("old"), field<&TagGroupUpdated::new_, TagGroupBox>("new"))
VL_CODEC_RECORD(TagGroupDeleted, "struct variant DbEvent::TagGroupDeleted",
                field<&TagGroupDeleted::old, TagGroupBox>("old"))
VL_CODEC_RECORD(TagCreated, "struct variant DbEvent::TagCreated", field<&TagCreated::new_, TagBox>("new"))
VL_CODEC_RECORD(TagDeleted, "struct variant DbEvent::TagDeleted", field<&TagDeleted::old, TagBox>("old"))
VL_CODEC_RECORD(TagUpdated, "struct variant DbEvent::TagUpdated",
                field<&TagUpdated::new_, TagBox>("new"), field<&TagUpdated::old, TagBox>("old"))
VL_CODEC_RECORD(LogFlag, "struct variant DbEvent::LogFlag",
                field<&LogFlag::name>("name"), field<&LogFlag::value>("value"))
}  // namespace db_event

VL_CODEC_UNION(DbEvent, "DbEvent", externally(), record("EntryCreated"), record("EntryDeleted"),
               record("EntryUpdated"), record("FolderCreated"), record("FolderDeleted"), record("FolderUpdated"),
               record("TagGroupCreated"), record("TagGroupUpdated"), record("TagGroupDeleted"), record("TagCreated"),
               record("TagDeleted"), record("TagUpdated"), record("LogFlag"))

namespace {

constexpr std::array<std::string_view, 13> kNames = {
    "EntryCreated",    "EntryDeleted",    "EntryUpdated", "FolderCreated", "FolderDeleted",
    "FolderUpdated",   "TagGroupCreated", "TagGroupUpdated", "TagGroupDeleted", "TagCreated",
    "TagDeleted",      "TagUpdated",      "LogFlag"};

template <class T>
std::unique_ptr<T> box(T&& x) {
    return std::make_unique<T>(std::move(x));
}
std::unique_ptr<UiEntry> ui(db::Entry&& e) { return std::make_unique<UiEntry>(UiEntry::from_entry(std::move(e))); }

}  // namespace

codec::Status DbEventKind::read(const codec::Value& v, DbEvent& out) {
    // Every variant carries fields, so an empty array as the content is a
    // unit value, not a short one.
    if (v.is_object() && v.as_object().size() == 1) {
        const auto& m = v.as_object().front();
        if (m.value.is_array() && m.value.as_array().empty())
            for (auto name : kNames)
                if (name == m.key)
                    return err(codec::invalid_type("unit value", "struct variant DbEvent::" + std::string(name)));
    }
    return codec::Described<DbEvent>::read_as(v, out, false);
}

void DbEventKind::write(codec::Writer& w, const DbEvent& e) { codec::Described<DbEvent>::write(w, e); }

std::string_view kind_name(const DbEvent& e) { return kNames.at(e.index()); }

std::optional<DbEvent> to_wire(db::Event event) {
    namespace ev = db::event;
    namespace out = db_event;
    return std::visit(
        [](auto&& x) -> std::optional<DbEvent> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ev::EntryCreated>)
                return DbEvent(out::EntryCreated{ui(std::move(x.entry))});
            else if constexpr (std::is_same_v<T, ev::EntryDeleted>)
                return DbEvent(out::EntryDeleted{ui(std::move(x.entry))});
            else if constexpr (std::is_same_v<T, ev::EntryUpdated>)
                return DbEvent(out::EntryUpdated{ui(std::move(x.entry)), ui(std::move(x.old))});
            else if constexpr (std::is_same_v<T, ev::FolderCreated>)
                return DbEvent(out::FolderCreated{box(std::move(x.folder))});
            else if constexpr (std::is_same_v<T, ev::FolderDeleted>)
                return DbEvent(out::FolderDeleted{box(std::move(x.folder))});
            else if constexpr (std::is_same_v<T, ev::FolderUpdated>)
                return DbEvent(out::FolderUpdated{box(std::move(x.new_)), box(std::move(x.old))});
            else if constexpr (std::is_same_v<T, ev::TagGroupCreated>)
                return DbEvent(out::TagGroupCreated{box(std::move(x.new_))});
            else if constexpr (std::is_same_v<T, ev::TagGroupUpdated>)
                return DbEvent(out::TagGroupUpdated{box(std::move(x.old)), box(std::move(x.new_))});
            else if constexpr (std::is_same_v<T, ev::TagGroupDeleted>)
                return DbEvent(out::TagGroupDeleted{box(std::move(x.old))});
            else if constexpr (std::is_same_v<T, ev::TagCreated>)
                return DbEvent(out::TagCreated{box(std::move(x.new_))});
            else if constexpr (std::is_same_v<T, ev::TagDeleted>)
                return DbEvent(out::TagDeleted{box(std::move(x.old))});
            else if constexpr (std::is_same_v<T, ev::TagUpdated>)
                return DbEvent(out::TagUpdated{box(std::move(x.new_)), box(std::move(x.old))});
            else if constexpr (std::is_same_v<T, ev::LogFlag>)
                return DbEvent(out::LogFlag{std::move(x.name), x.value});
            else
                return std::nullopt;  // RemoteEventAdded: the syncer's, never shown
        },
        std::move(event));
}

namespace {
template <class T>
std::unique_ptr<T> dup(const std::unique_ptr<T>& p) {
    return p ? std::make_unique<T>(*p) : nullptr;
}
}  // namespace

DbEvent copy_of(const DbEvent& e) {
    using namespace db_event;
    return std::visit(
        [](const auto& v) -> DbEvent {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, EntryCreated>) return EntryCreated{dup(v.entry)};
            else if constexpr (std::is_same_v<V, EntryDeleted>) return EntryDeleted{dup(v.entry)};
            else if constexpr (std::is_same_v<V, EntryUpdated>) return EntryUpdated{dup(v.entry), dup(v.old)};
            else if constexpr (std::is_same_v<V, FolderCreated>) return FolderCreated{dup(v.folder)};
            else if constexpr (std::is_same_v<V, FolderDeleted>) return FolderDeleted{dup(v.folder)};
            else if constexpr (std::is_same_v<V, FolderUpdated>) return FolderUpdated{dup(v.new_), dup(v.old)};
            else if constexpr (std::is_same_v<V, TagGroupCreated>) return TagGroupCreated{dup(v.new_)};
            else if constexpr (std::is_same_v<V, TagGroupUpdated>) return TagGroupUpdated{dup(v.old), dup(v.new_)};
            else if constexpr (std::is_same_v<V, TagGroupDeleted>) return TagGroupDeleted{dup(v.old)};
            else if constexpr (std::is_same_v<V, TagCreated>) return TagCreated{dup(v.new_)};
            else if constexpr (std::is_same_v<V, TagDeleted>) return TagDeleted{dup(v.old)};
            else if constexpr (std::is_same_v<V, TagUpdated>) return TagUpdated{dup(v.new_), dup(v.old)};
            else return v;  // LogFlag
        },
        static_cast<const DbEvent::variant&>(e));
}

}  // namespace vellora::core::records
