/*
 * Keeps the interface state of the open library in memory and moves it to and from a KvStore as
 * JSON text. load fills the members and clears their dirty flags, the changing methods set a flag,
 * and save writes the flagged members and clears them again. A new member therefore has to be
 * handled in load, save and any_dirty alike. The *_value methods give the form the interface sees,
 * which differs from the stored one for tag ids.
 */
#include "vellora_uix/state/kv_state.h"

#include <algorithm>

#include "libs/codec/json_text.h"
#include "vellora_uix/state/records.h"

namespace vellora::uix::state {

namespace {

// The stored text of a key; none when absent or unreadable (errors are dropped:
// the interface then runs on its defaults).
std::optional<codec::Value> stored_value(KvStore& db, std::string_view key) {
    auto text = db.read(std::string(key));
    if (!text) return std::nullopt;
    auto v = codec::parse_frame(*text);
    if (!v.ok()) return std::nullopt;
    return std::move(v).value();
}

void store(KvStore& db, std::string_view key, const std::string& text) { db.write(std::string(key), text); }

codec::Value tagged_ids(const std::vector<std::int64_t>& ids) {
    codec::Array a;
    a.reserve(ids.size());
    for (auto id : ids) a.emplace_back(tagged_id_text(id));
    return codec::Value(std::move(a));
}

}  // namespace

// Each early return leaves ids as they were, so a missing key, a value that is no object or one
// without "data" keeps the defaults of a fresh state.
void KvIds::load(KvStore& db) {
    auto v = stored_value(db, key);
    if (!v || !v->is_object()) return;
    const codec::Value* data = v->find("data");
    if (!data) return;
    auto read = read_stored_ids(*data);
    if (read.ok()) ids = std::move(read).value();
}

// Ids are stored as plain decimal strings, so 3 and 7 give {"data":["3","7"]}; the "~n" form of
// tagged_ids is for the interface only.
std::string KvIds::stored_text() const {
    codec::Array a;
    a.reserve(ids.size());
    for (auto id : ids) a.emplace_back(id_text(id));
    codec::Value o = codec::Value::object();
    o.push("data", codec::Value(std::move(a)));
    return codec::to_text(o);
}

void KvIds::save(KvStore& db) {
    if (!dirty) return;
    store(db, key, stored_text());
    // Cleared also when the write failed: written again after the next change.
    dirty = false;
}

KvState::KvState() {
    recent_tags_.key = kRecentTagsKey;
    copied_tags_.key = kCopiedTagsKey;
    expanded_folders_.key = kExpandedFoldersKey;
}

void KvState::load(KvStore& db) {
    // Read from the text, so that a field stored twice is refused.
    if (auto text = db.read(std::string(kLayoutKey))) {
        auto l = Layout::deserialize(std::string_view(*text));
        if (l.ok()) layout_ = std::move(l).value();
    }
    recent_tags_.load(db);
    copied_tags_.load(db);
    if (auto v = stored_value(db, kRecentColorsKey); v && v->is_array()) {
        std::vector<std::string> colors;
        bool all_strings = true;
        // One element that is no string rejects the whole list: ["#fff",3] leaves recent_colors_
        // untouched instead of keeping "#fff".
        for (const auto& e : v->as_array()) {
            if (!e.is_string()) {
                all_strings = false;
                break;
            }
            colors.push_back(e.as_string());
        }
        if (all_strings) recent_colors_ = std::move(colors);
    }
    expanded_folders_.load(db);
    // What was just loaded counts as saved, so a save straight after a load writes nothing.
    layout_dirty_ = recent_colors_dirty_ = false;
    recent_tags_.dirty = copied_tags_.dirty = expanded_folders_.dirty = false;
}

void KvState::save(KvStore& db) {
    if (layout_dirty_) {
        store(db, kLayoutKey, layout_.serialize_text());
        layout_dirty_ = false;
    }
    recent_tags_.save(db);
    copied_tags_.save(db);
    if (recent_colors_dirty_) {
        store(db, kRecentColorsKey, codec::to_text(recent_colors_value()));
        recent_colors_dirty_ = false;
    }
    expanded_folders_.save(db);
}

bool KvState::any_dirty() const {
    return layout_dirty_ || recent_tags_.dirty || copied_tags_.dirty || recent_colors_dirty_ || expanded_folders_.dirty;
}

// Ids already listed keep their place, and repeats within the batch are dropped. With 1 to 20
// stored, {30,5,31,32} puts 30, 31, 32 in front, skips 5, and the cut to kRecentLimit leaves 1 to
// 17 behind them. If nothing is new, neither the list nor the flag changes.
bool KvState::add_recent_tags(const std::vector<std::int64_t>& tag_ids) {
    auto& list = recent_tags_.ids;
    std::vector<std::int64_t> fresh;
    for (auto id : tag_ids)
        if (std::find(list.begin(), list.end(), id) == list.end() &&
            std::find(fresh.begin(), fresh.end(), id) == fresh.end())
            fresh.push_back(id);
    if (fresh.empty()) return false;
    fresh.insert(fresh.end(), list.begin(), list.end());
    if (fresh.size() > kRecentLimit) fresh.resize(kRecentLimit);
    list = std::move(fresh);
    recent_tags_.dirty = true;
    return true;
}

// Unlike a tag, a colour already in the list moves to the front: "#5" added to #1 #2 #3 #4 #5
// gives #5 #1 #2 #3 #4. Removing it before the insert keeps each colour from being listed twice.
void KvState::add_recent_color(const std::string& color) {
    auto& list = recent_colors_;
    if (!list.empty() && list.front() == color) return;
    list.erase(std::remove(list.begin(), list.end(), color), list.end());
    list.insert(list.begin(), color);
    if (list.size() > kRecentLimit) list.resize(kRecentLimit);
    recent_colors_dirty_ = true;
}

void KvState::set_copied_tags(const std::vector<std::int64_t>& tag_ids) {
    // The comparison includes the order, so {2,1} replaces {1,2}. No limit applies to this list.
    if (copied_tags_.ids == tag_ids) return;
    copied_tags_.ids = tag_ids;
    copied_tags_.dirty = true;
}

codec::Value KvState::recent_tags_value() const { return tagged_ids(recent_tags_.ids); }
codec::Value KvState::copied_tags_value() const { return tagged_ids(copied_tags_.ids); }

codec::Value KvState::recent_colors_value() const {
    codec::Array a;
    a.reserve(recent_colors_.size());
    for (const auto& c : recent_colors_) a.emplace_back(c);
    return codec::Value(std::move(a));
}

}  // namespace vellora::uix::state
