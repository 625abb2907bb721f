/*
 * Folds pushed database changes into one log per record and hands them back one event at a time. A
 * push files the event under its kind and id and appends that pair to pending_. When ready_ is
 * empty, pop() works through the whole of pending_, and flush() turns each log it takes into at
 * most one event in ready_. Changes pushed after that start new logs, so they no longer merge with
 * events already in ready_.
 */
#include "vellora_uix/nav/db_event_queue.h"

#include "base/log.h"

namespace vellora::uix::nav {

namespace {

namespace de = core::records::db_event;
using core::records::DbEvent;

// A log keeps one event per slot, and flush() picks among the filled slots.
enum class DbSlot { Created, Updated, Deleted };
constexpr std::uint8_t kFolderKind = 1;

// Names one log: kind is the index into logs_, so it has to stay below 4, and id is the key in
// that map.
struct DbKey {
    std::uint8_t kind;
    std::int64_t id;
    DbSlot slot;
};

// Entries and folders are separate kinds, so entry 10042 and folder 10042 get separate logs. A
// folder is keyed by its entry_id. LogFlag has no record and yields nullopt.
std::optional<DbKey> db_key_of(const DbEvent& e) {
    return std::visit(
        [](const auto& v) -> std::optional<DbKey> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, de::EntryCreated>) return DbKey{0, v.entry->id, DbSlot::Created};
            if constexpr (std::is_same_v<T, de::EntryDeleted>) return DbKey{0, v.entry->id, DbSlot::Deleted};
            if constexpr (std::is_same_v<T, de::EntryUpdated>) return DbKey{0, v.entry->id, DbSlot::Updated};
            if constexpr (std::is_same_v<T, de::FolderCreated>) return DbKey{1, v.folder->entry_id, DbSlot::Created};
            if constexpr (std::is_same_v<T, de::FolderDeleted>) return DbKey{1, v.folder->entry_id, DbSlot::Deleted};
            if constexpr (std::is_same_v<T, de::FolderUpdated>) return DbKey{1, v.new_->entry_id, DbSlot::Updated};
            if constexpr (std::is_same_v<T, de::TagCreated>) return DbKey{2, v.new_->id, DbSlot::Created};
            if constexpr (std::is_same_v<T, de::TagDeleted>) return DbKey{2, v.old->id, DbSlot::Deleted};
            if constexpr (std::is_same_v<T, de::TagUpdated>) return DbKey{2, v.new_->id, DbSlot::Updated};
            if constexpr (std::is_same_v<T, de::TagGroupCreated>) return DbKey{3, v.new_->id, DbSlot::Created};
            if constexpr (std::is_same_v<T, de::TagGroupDeleted>) return DbKey{3, v.old->id, DbSlot::Deleted};
            if constexpr (std::is_same_v<T, de::TagGroupUpdated>) return DbKey{3, v.new_->id, DbSlot::Updated};
            return std::nullopt;  // LogFlag
        },
        e);
}

// The stored update keeps its old record and takes the new update's current one.
void db_merge_update(DbEvent& stored, DbEvent&& next) {
    std::visit(
        [&](auto& s) {
            using T = std::decay_t<decltype(s)>;
            // Merging needs both events to be the same update type. On a mismatch the stored event
            // stays as it was and the new one is dropped with an error.
            auto* n = std::get_if<T>(&next);
            if (!n) {
                log::error("vellora_uix::app::db_events", "Invalid log event type");
                return;
            }
            if constexpr (std::is_same_v<T, de::EntryUpdated>) {
                s.entry = std::move(n->entry);
            } else if constexpr (std::is_same_v<T, de::FolderUpdated> || std::is_same_v<T, de::TagUpdated> ||
                                 std::is_same_v<T, de::TagGroupUpdated>) {
                s.new_ = std::move(n->new_);
            }
        },
        stored);
}

// A create carrying the update's current record.
std::optional<DbEvent> db_created_from(DbEvent&& update) {
    // Used when a create and updates meet in one log: the update holds the newer record, so the
    // create is rebuilt from it. An event that is not an update gives nullopt.
    return std::visit(
        [](auto& u) -> std::optional<DbEvent> {
            using T = std::decay_t<decltype(u)>;
            if constexpr (std::is_same_v<T, de::EntryUpdated>) return DbEvent(de::EntryCreated{std::move(u.entry)});
            if constexpr (std::is_same_v<T, de::FolderUpdated>) return DbEvent(de::FolderCreated{std::move(u.new_)});
            if constexpr (std::is_same_v<T, de::TagUpdated>) return DbEvent(de::TagCreated{std::move(u.new_)});
            if constexpr (std::is_same_v<T, de::TagGroupUpdated>) return DbEvent(de::TagGroupCreated{std::move(u.new_)});
            return std::nullopt;
        },
        update);
}

}  // namespace

void DbEventQueue::push(DbEvent event) {
    auto key = db_key_of(event);
    if (!key) {
        log::error("vellora_uix::app::db_events", "a log flag is never queued");
        return;
    }
    // One pair is added per push, even for a key already waiting, and pushes counts them. pop()
    // relies on that count to recognise a key's last pair.
    pending_.emplace_back(key->kind, key->id);
    auto& log = logs_[key->kind][key->id];
    ++log.pushes;
    switch (key->slot) {
        case DbSlot::Created:
            log.created = std::move(event);
            break;
        case DbSlot::Deleted:
            log.deleted = std::move(event);
            break;
        case DbSlot::Updated:
            if (!log.updated) {
                log.updated = std::move(event);
            } else {
                db_merge_update(*log.updated, std::move(event));
            }
            break;
    }
}

void DbEventQueue::flush(EventLog& log, std::deque<DbEvent>& ready) {
    // A delete outranks the other slots, so a tag created and then deleted comes out as the delete
    // alone.
    if (log.deleted) {
        ready.push_back(std::move(*log.deleted));
    } else if (log.created && log.updated) {
        if (auto created = db_created_from(std::move(*log.updated))) {
            ready.push_back(std::move(*created));
        } else {
            log::error("vellora_uix::app::db_events", "Invalid log event type");
        }
    } else if (log.created) {
        ready.push_back(std::move(*log.created));
    } else if (log.updated) {
        ready.push_back(std::move(*log.updated));
    }
}

std::optional<DbEvent> DbEventQueue::pop() {
    if (ready_.empty()) {
        while (!pending_.empty()) {
            auto [kind, id] = pending_.front();
            pending_.pop_front();
            auto it = logs_[kind].find(id);
            // The log went out at an earlier pair of the same key, so this pair has nothing left
            // to deliver.
            if (it == logs_[kind].end()) continue;
            const bool folder_update = kind == kFolderKind && !it->second.created && !it->second.deleted;
            // The count drops for each pair seen. Folder 9 updated twice goes from 2 to 1 and
            // waits, then from 1 to 0 and is flushed. Other logs leave at their first pair.
            if (--it->second.pushes > 0 && folder_update) continue;  // out at its last push
            auto log = std::move(it->second);
            logs_[kind].erase(it);
            flush(log, ready_);
        }
    }
    if (ready_.empty()) return std::nullopt;
    auto e = std::move(ready_.front());
    ready_.pop_front();
    return e;
}

}  // namespace vellora::uix::nav
