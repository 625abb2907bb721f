// The fake cloud's side of the sync: a record store per account, the event
// log with push and pull, and the record lookups and pages. The operations
// are applied here by the fake's own reading of their JSON, never by the
// client's code.
#include <algorithm>
#include <cstdlib>

#include "libs/codec/json_text.h"
#include "libs/codec/value.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vellora::fakes {

namespace {

using codec::Value;

// Decodes form text: "a%2Bb+c" gives "a+b c". A percent sign without two hex digits after it is
// kept as it stands, which also keeps std::stoi from throwing.
std::string sync_form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Walks the pairs and returns the first whose decoded key matches. A key with no equals sign gives
// an empty string, which callers can tell from nullopt for an absent key.
std::optional<std::string> sync_field(std::string_view body, std::string_view key) {
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        auto eq = pair.find('=');
        if (sync_form_decode(pair.substr(0, eq)) == key)
            return eq == std::string_view::npos ? std::string() : sync_form_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

ScriptedReply sync_json(std::string body) { return ScriptedReply{200, {{"Content-Type", "application/json"}}, std::move(body)}; }
ScriptedReply sync_error(int status, const std::string& type, const std::string& message) {
    Value v = Value::object();
    v.push("type", Value(type));
    v.push("message", Value(message));
    return ScriptedReply{status, {{"Content-Type", "application/json"}}, codec::to_text(v)};
}

// An id as the cloud's records carry it: a decimal string or a number.
std::int64_t sync_id(const Value* v) {
    // Null, other types and text that does not start with a number all give 0, so callers can pass
    // a lookup's result straight in and read 0 as no id.
    if (!v) return 0;
    if (v->is_string()) return std::strtoll(v->as_string().c_str(), nullptr, 10);
    if (v->is_uint()) return static_cast<std::int64_t>(v->as_uint());
    if (v->is_int()) return v->as_int();
    return 0;
}

// Replaces a member in place, so the order of members stays the same and no key is doubled; a new
// key goes at the end. A value that is not an object is first turned into an empty one.
void sync_put(Value& obj, const std::string& key, Value v) {
    if (!obj.is_object()) obj = Value::object();
    for (auto& m : obj.as_object()) {
        if (m.key == key) {
            m.value = std::move(v);
            return;
        }
    }
    obj.push(key, std::move(v));
}

// Gives null for a non-object as well as for a missing key, so event data of any shape can be
// looked into without a check first.
const Value* sync_get(const Value& obj, std::string_view key) { return obj.is_object() ? obj.find(key) : nullptr; }

Value sync_id_value(std::int64_t id) { return Value(std::to_string(id)); }

// A missing or non-array list counts as empty. Elements that are not ids become 0 and are not
// dropped.
std::vector<std::int64_t> sync_ids(const Value* list) {
    std::vector<std::int64_t> out;
    if (!list || !list->is_array()) return out;
    for (const auto& v : list->as_array()) out.push_back(sync_id(&v));
    return out;
}
Value sync_id_list(const std::vector<std::int64_t>& ids) {
    Value a = Value::array();
    for (auto id : ids) a.as_array().push_back(sync_id_value(id));
    return a;
}

// The enum's value is the index into AccountRecords::kinds, so a new kind also needs a slot there.
std::size_t kind_index(FakeCloud::RecordKind k) { return static_cast<std::size_t>(k); }

}  // namespace

// Creates the account's store on first use. It takes no lock: callers hold mu_ for the call and
// for as long as they use the reference.
FakeCloud::AccountRecords& FakeCloud::account_records(std::int64_t user_id) {
    auto& p = records_[user_id];
    if (!p) p = std::make_shared<AccountRecords>();
    return *p;
}

// Puts a record straight into the store, with no event logged and no device notified, so a client
// can learn of it through the lookups and pages but not by pulling. Text that does not parse is
// ignored.
void FakeCloud::seed(std::int64_t user_id, RecordKind kind, const std::string& json) {
    auto v = codec::parse(json);
    if (!v.ok()) return;
    std::lock_guard l(mu_);
    // The id is read before the value is moved into the map; a record without one lands under 0.
    const std::int64_t id = sync_id(sync_get(*v, "id"));
    account_records(user_id).kinds[kind_index(kind)][id] = std::move(v).value();
}

// Looks the account up with find, not account_records, so that asking about an unknown user does
// not create a store.
std::optional<std::string> FakeCloud::record(std::int64_t user_id, RecordKind kind, std::int64_t id) const {
    std::lock_guard l(mu_);
    auto a = records_.find(user_id);
    if (a == records_.end()) return std::nullopt;
    const auto& m = a->second->kinds[kind_index(kind)];
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return codec::to_text(it->second);
}

// The ids come out in ascending order, as the map keeps them.
std::vector<std::int64_t> FakeCloud::record_ids(std::int64_t user_id, RecordKind kind) const {
    std::lock_guard l(mu_);
    std::vector<std::int64_t> out;
    auto a = records_.find(user_id);
    if (a == records_.end()) return out;
    for (const auto& [id, _] : a->second->kinds[kind_index(kind)]) out.push_back(id);
    return out;
}

std::vector<FakeCloud::Tombstone> FakeCloud::tombstones(std::int64_t user_id) const {
    std::lock_guard l(mu_);
    auto a = records_.find(user_id);
    return a == records_.end() ? std::vector<Tombstone>{} : a->second->tombstones;
}

// Logs and applies an event as a push does, but without checking that the device exists and
// without notifying others. Data that cannot be parsed still takes an id and stays in the log.
std::int64_t FakeCloud::inject_event(std::int64_t user_id, std::int64_t device_id, std::int32_t revision, std::string data) {
    std::int64_t id;
    {
        std::lock_guard l(mu_);
        id = ++event_seq_;
        events_.push_back(CloudEvent{id, user_id, device_id, revision, data, "2024-03-01T08:30:00.000Z"});
        apply_event(user_id, revision, data);
    }
    return id;
}

std::optional<std::int64_t> FakeCloud::latest_event_id(std::int64_t user_id) const {
    std::lock_guard l(mu_);
    std::optional<std::int64_t> latest;
    // Events are appended under mu_ with rising ids, so the last match is the highest.
    for (const auto& e : events_)
        if (e.user == user_id) latest = e.id;
    return latest;
}

// While a device is held, pull_events stops at its first event for every other device of that
// user; the device itself still reads past it.
void FakeCloud::hold_device_events(std::int64_t device_id, bool held) {
    std::lock_guard l(mu_);
    if (held)
        held_devices_.insert(device_id);
    else
        held_devices_.erase(device_id);
}

std::vector<std::string> FakeCloud::event_data(std::int64_t user_id) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
        if (e.user == user_id) out.push_back(e.data);
    return out;
}

// Applies one operation to the account's records. It expects mu_ to be held and accepts two
// shapes: {"type": t, "data": d} and the pair [t, d]. Text that does not parse, other shapes and
// unknown types leave the records unchanged, and the caller's log entry stands either way.
void FakeCloud::apply_event(std::int64_t user_id, std::int32_t revision, const std::string& data) {
    auto parsed = codec::parse(data);
    if (!parsed.ok()) return;
    const Value& op = *parsed;
    std::string type;
    Value d;
    if (op.is_object() && sync_get(op, "type") && sync_get(op, "type")->is_string() && sync_get(op, "data")) {
        type = sync_get(op, "type")->as_string();
        d = *sync_get(op, "data");
    } else if (op.is_array() && op.as_array().size() == 2 && op.as_array()[0].is_string()) {
        type = op.as_array()[0].as_string();
        d = op.as_array()[1];
    } else {
        return;
    }
    AccountRecords& a = account_records(user_id);
    auto& entries = a.kinds[kind_index(RecordKind::Entry)];
    auto& folders = a.kinds[kind_index(RecordKind::Folder)];
    auto& tags = a.kinds[kind_index(RecordKind::Tag)];
    auto& groups = a.kinds[kind_index(RecordKind::TagGroup)];
    auto& media = a.kinds[kind_index(RecordKind::Media)];
    // create_entry carries its id inside "entry", so this is 0 there and that branch reads its
    // own.
    const std::int64_t id = sync_id(sync_get(d, "id"));
    // An absent member reads as JSON null, so the branches below treat missing and null alike.
    // Where the result is stored without a test, a missing member overwrites the old value with
    // null.
    auto field = [&](const char* k) -> Value { const Value* v = sync_get(d, k); return v ? *v : Value(nullptr); };
    // Finds a record and stamps it with the event's revision. An unknown id gives null, so an
    // update to a deleted or unseen record is dropped and does not bring it back.
    auto touch = [&](std::map<std::int64_t, Value>& m, std::int64_t rid) -> Value* {
        auto it = m.find(rid);
        if (it == m.end()) return nullptr;
        sync_put(it->second, "revision", Value(static_cast<std::int64_t>(revision)));
        return &it->second;
    };
    // Deletions are noted with the revision of the event that caused them.
    auto tombstone = [&](std::int64_t rid, RecordKind k) { a.tombstones.push_back({rid, k, revision}); };

    if (type == "create_entry") {
        Value e = field("entry");
        const std::int64_t eid = sync_id(sync_get(e, "id"));
        sync_put(e, "revision", Value(static_cast<std::int64_t>(revision)));
        // Kind 0 is a folder, and a missing kind reads as 0 too. Its folder record is made unless
        // one exists already, for instance from an earlier update_folder_layout, whose values
        // would otherwise be lost.
        if (sync_id(sync_get(e, "kind")) == 0 && !folders.count(eid)) {
            Value f = Value::object();
            f.push("id", sync_id_value(eid));
            f.push("revision", Value(static_cast<std::int64_t>(revision)));
            f.push("ranking", sync_get(e, "ranking") ? *sync_get(e, "ranking") : Value("0"));
            f.push("layout", Value(nullptr));
            f.push("sort_by", Value(nullptr));
            f.push("sort_order", Value(nullptr));
            folders[eid] = std::move(f);
        }
        // Comes last because it moves e, whose ranking is read above. An entry with the same id is
        // replaced.
        entries[eid] = std::move(e);
    } else if (type == "delete_entry") {
        // Deletes the entry and everything below it. The list grows while it is walked: for 1
        // holding 2 holding 3 it goes {1}, {1, 2}, {1, 2, 3}. It is walked by index because
        // push_back may move its storage, and the cid test keeps an entry that is its own parent
        // from being added without end.
        std::vector<std::int64_t> doomed{id};
        for (std::size_t i = 0; i < doomed.size(); ++i)
            for (const auto& [cid, c] : entries)
                if (sync_id(sync_get(c, "parent_id")) == doomed[i] && cid != doomed[i]) doomed.push_back(cid);
        for (auto did : doomed) {
            // An id that was not in the store leaves no tombstone. A folder's own record goes
            // without a separate one.
            if (entries.erase(did)) tombstone(did, RecordKind::Entry);
            folders.erase(did);
        }
    } else if (type == "move_entry") {
        if (Value* e = touch(entries, id)) {
            // The parent is set on every move, while name and ranking keep their old values unless
            // the event brings new ones.
            sync_put(*e, "parent_id", field("to_parent_id"));
            if (!field("name").is_null()) sync_put(*e, "name", field("name"));
            if (!field("ranking").is_null()) sync_put(*e, "ranking", field("ranking"));
            sync_put(*e, "updated_at", field("updated_at"));
        }
    } else if (type == "update_entry_name" || type == "update_entry_description" || type == "update_entry_link" ||
               type == "update_entry_rating") {
        // The member has the same name in the event and in the record, so one key serves both.
        const char* key = type == "update_entry_name" ? "name"
                          : type == "update_entry_description" ? "description"
                          : type == "update_entry_link" ? "link"
                                                        : "rating";
        if (Value* e = touch(entries, id)) {
            sync_put(*e, key, field(key));
            sync_put(*e, "updated_at", field("updated_at"));
        }
    } else if (type == "add_entry_tags" || type == "remove_entry_tags" || type == "update_entry_tags") {
        if (Value* e = touch(entries, id)) {
            // Starts from the stored tags. With [1, 2] stored, adding [2, 3] gives [1, 2, 3],
            // removing [2] gives [1], and updating to [3] gives [3].
            std::vector<std::int64_t> now = sync_ids(sync_get(*e, "tag_ids"));
            const std::vector<std::int64_t> given = sync_ids(sync_get(d, "tag_ids"));
            if (type == "update_entry_tags") now = given;
            if (type == "add_entry_tags")
                for (auto t : given)
                    if (std::find(now.begin(), now.end(), t) == now.end()) now.push_back(t);
            if (type == "remove_entry_tags")
                now.erase(std::remove_if(now.begin(), now.end(),
                                         [&](std::int64_t t) { return std::find(given.begin(), given.end(), t) != given.end(); }),
                          now.end());
            // A record without tags carries null, not an empty list.
            sync_put(*e, "tag_ids", now.empty() ? Value(nullptr) : sync_id_list(now));
            sync_put(*e, "updated_at", field("updated_at"));
        }
    } else if (type == "add_entry_metadata") {
        if (Value* e = touch(entries, id)) {
            // Merges into a copy, one level deep: {"a":1,"b":2} with {"b":3} added gives
            // {"a":1,"b":3}. Metadata that is missing or not an object starts out empty.
            Value m = sync_get(*e, "metadata") ? *sync_get(*e, "metadata") : Value::object();
            if (!m.is_object()) m = Value::object();
            const Value add = field("metadata");
            if (add.is_object())
                for (const auto& mem : add.as_object()) sync_put(m, mem.key, mem.value);
            sync_put(*e, "metadata", std::move(m));
        }
    } else if (type == "update_entry_content") {
        if (Value* e = touch(entries, id)) {
            // All five members are replaced, so one the event leaves out becomes null. Metadata is
            // not merged here as it is in add_entry_metadata.
            for (const char* k : {"size", "content_type", "content_hash", "metadata", "updated_at"}) sync_put(*e, k, field(k));
        }
    } else if (type == "update_entry_metadata") {
        if (Value* e = touch(entries, id)) {
            for (const char* k : {"content_type", "metadata"}) sync_put(*e, k, field(k));
        }
    } else if (type == "update_media_metadata") {
        // Builds the whole record anew, so no earlier one is needed and none of its members
        // survive.
        Value m = Value::object();
        m.push("id", sync_id_value(id));
        m.push("revision", Value(static_cast<std::int64_t>(revision)));
        m.push("metadata", field("metadata"));
        media[id] = std::move(m);
    } else if (type == "move_entry_to_trash") {
        if (Value* e = touch(entries, id)) {
            // The entry stays in the store under its new parent, with source_path taken from the
            // event. Its children are not touched, since they still point at its id.
            sync_put(*e, "parent_id", field("to_parent_id"));
            if (!field("to_name").is_null()) sync_put(*e, "name", field("to_name"));
            sync_put(*e, "source_path", field("source_path"));
            if (!field("updated_at").is_null()) sync_put(*e, "updated_at", field("updated_at"));
        }
    } else if (type == "restore_trash_entry") {
        if (Value* e = touch(entries, id)) {
            sync_put(*e, "parent_id", field("to_parent_id"));
            // Clears what move_entry_to_trash set. The name is left alone, even if the move to the
            // trash changed it.
            sync_put(*e, "source_path", Value(nullptr));
            if (!field("updated_at").is_null()) sync_put(*e, "updated_at", field("updated_at"));
        }
    } else if (type == "create_tag") {
        Value t = Value::object();
        t.push("id", sync_id_value(id));
        t.push("revision", Value(static_cast<std::int64_t>(revision)));
        t.push("name", field("name"));
        t.push("group_id", field("group_id"));
        tags[id] = std::move(t);
    } else if (type == "delete_tag") {
        // Erasing tells whether the tag existed, so deleting it twice leaves one tombstone.
        // Entries that list the tag keep its id.
        if (tags.erase(id)) tombstone(id, RecordKind::Tag);
    } else if (type == "update_tag_name") {
        if (Value* t = touch(tags, id)) sync_put(*t, "name", field("name"));
    } else if (type == "move_tags_to_group") {
        const Value list = field("tags");
        if (list.is_array())
            for (const auto& t : list.as_array()) {
                // Each element names its own tag and may bring a new name, while the group is
                // shared by all. Unknown tags are skipped and the rest still move.
                if (Value* have = touch(tags, sync_id(sync_get(t, "id")))) {
                    sync_put(*have, "group_id", field("group_id"));
                    if (sync_get(t, "name")) sync_put(*have, "name", *sync_get(t, "name"));
                }
            }
    } else if (type == "create_tag_group") {
        Value g = Value::object();
        g.push("id", sync_id_value(id));
        g.push("revision", Value(static_cast<std::int64_t>(revision)));
        g.push("name", field("name"));
        g.push("color", field("color"));
        g.push("ranking", field("ranking"));
        groups[id] = std::move(g);
    } else if (type == "delete_tag_group") {
        // Tags in the group keep their group_id; just the group's own record goes.
        if (groups.erase(id)) tombstone(id, RecordKind::TagGroup);
    } else if (type == "update_tag_group_name" || type == "update_tag_group_color" || type == "update_tag_group_ranking") {
        const char* key = type == "update_tag_group_name" ? "name" : type == "update_tag_group_color" ? "color" : "ranking";
        if (Value* g = touch(groups, id)) sync_put(*g, key, field(key));
    } else if (type == "update_folder_ranking" || type == "update_folder_layout") {
        // Unlike touch, this makes the record when there is none: operator[] inserts a value, and
        // the test below fills in the default members. The order of create_entry and a folder
        // update therefore does not matter.
        Value& f = folders[id];
        if (!f.is_object()) {
            f = Value::object();
            f.push("id", sync_id_value(id));
            f.push("revision", Value(static_cast<std::int64_t>(revision)));
            f.push("ranking", Value("0"));
            f.push("layout", Value(nullptr));
            f.push("sort_by", Value(nullptr));
            f.push("sort_order", Value(nullptr));
        }
        sync_put(f, "revision", Value(static_cast<std::int64_t>(revision)));
        const char* key = type == "update_folder_ranking" ? "ranking" : "layout";
        sync_put(f, key, field(key));
    }
}

// Logs a device's events and applies them at once, so the records already show them when the reply
// goes out.
ScriptedReply FakeCloud::push_events(const RecordedRequest& r) {
    ScriptedReply refusal;
    auto user = bearer_user(r, refusal);
    if (!user) return refusal;
    const std::int64_t device = std::strtoll(sync_field(r.body, "device_id").value_or("0").c_str(), nullptr, 10);
    auto events = codec::parse(sync_field(r.body, "events").value_or(""));
    std::vector<std::int64_t> others;
    {
        std::lock_guard l(mu_);
        auto dev = devices_.find(device);
        // The device must belong to the user of the token. This and the shape of the list are
        // checked before the first event is logged, so a refused push changes nothing.
        if (dev == devices_.end() || dev->second != *user) return sync_error(400, "invalid_device", "Invalid device");
        if (!events.ok() || !events->is_array()) return sync_error(400, "invalid_events", "Invalid events");
        // Events are applied in the order sent, so a later one can build on an earlier one, such
        // as a rename after a create. A missing or mistyped member falls back to 0 or empty text,
        // and the event still gets an id.
        for (const auto& ev : events->as_array()) {
            const Value* data = sync_get(ev, "data");
            const Value* rev = sync_get(ev, "revision");
            const Value* at = sync_get(ev, "created_at");
            CloudEvent e;
            e.id = ++event_seq_;
            e.user = *user;
            e.device = device;
            e.revision = rev && rev->is_integer() ? static_cast<std::int32_t>(sync_id(rev)) : 0;
            e.data = data && data->is_string() ? data->as_string() : std::string();
            e.created_at = at && at->is_string() ? at->as_string() : std::string();
            events_.push_back(e);
            apply_event(*user, e.revision, e.data);
        }
        for (const auto& [d, u] : devices_)
            if (u == *user && d != device) others.push_back(d);
    }
    // The devices are gathered under the lock, but notify_device is called after it is released,
    // so it does not run with mu_ held. The sender is left out.
    for (auto d : others) notify_device(d, "new_event");
    return sync_json("{}");
}

// Returns other devices' events after the cursor. With events 1 and 4 from device A and 2 and 3
// from B, A pulling with limit 1 gets event 2 and cursor 2, then event 3 and cursor 3, then an
// empty list and cursor 4.
ScriptedReply FakeCloud::pull_events(const RecordedRequest& r) {
    ScriptedReply refusal;
    auto user = bearer_user(r, refusal);
    if (!user) return refusal;
    const std::int64_t device = std::strtoll(sync_field(r.body, "device_id").value_or("0").c_str(), nullptr, 10);
    const std::int64_t limit = std::strtoll(sync_field(r.body, "limit").value_or("100").c_str(), nullptr, 10);
    const auto cursor_text = sync_field(r.body, "cursor");
    // A first pull without a cursor reads from 0.
    const std::int64_t cursor = cursor_text ? std::strtoll(cursor_text->c_str(), nullptr, 10) : 0;
    std::lock_guard l(mu_);
    auto dev = devices_.find(device);
    if (dev == devices_.end() || dev->second != *user) return sync_error(400, "invalid_device", "Invalid device");
    Value list = Value::array();
    std::optional<std::int64_t> latest, last;
    for (const auto& e : events_) {
        if (e.user != *user) continue;
        // A held device's events stop the log for the others there, so the
        // cursor never passes them.
        if (held_devices_.count(e.device) && e.device != device) break;
        // Set before the filter below, so it also counts the device's own events and those it has
        // already seen.
        latest = e.id;
        if (e.id <= cursor || e.device == device || static_cast<std::int64_t>(list.as_array().size()) >= limit) continue;
        Value v = Value::object();
        v.push("id", sync_id_value(e.id));
        v.push("revision", Value(static_cast<std::int64_t>(e.revision)));
        v.push("data", Value(e.data));
        v.push("created_at", Value(e.created_at));
        list.as_array().push_back(std::move(v));
        last = e.id;
    }
    Value out = Value::object();
    // After a page with events the cursor is the last one sent, so events cut off by the limit
    // come next time. With nothing to send it moves on to latest, past the device's own events.
    const auto c = last ? last : latest;
    // The cursor is written as a number, unlike the events' ids, which are strings. It is null
    // when no event of the user was reached.
    out.push("cursor", c ? Value(*c) : Value(nullptr));
    out.push("events", std::move(list));
    return sync_json(codec::to_text(out));
}

// Blocks the nth call on the armed path until release. The tests run left to right, so calls on
// other paths are not counted: with nth = 2 the first matching call passes, the second waits and
// the third passes. An nth of 0 holds nothing.
void FakeCloud::ReplyHold::pass(const std::string& p) {
    std::unique_lock l(mu);
    if (nth == 0 || p != path || ++calls != nth) return;
    held = true;
    cv.notify_all();
    // Waiting gives up the mutex, so reply_held and release can take it meanwhile. If released is
    // already set, the call goes straight through.
    cv.wait(l, [this] { return released; });
}

// released stays set until hold_reply arms the hold again, so a release that comes before the nth
// call still counts.
void FakeCloud::ReplyHold::release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
}

// Arms the hold and starts the count again. Release an earlier held reply and let it finish first:
// clearing released before its thread has woken would leave it waiting.
void FakeCloud::hold_reply(const std::string& path, std::size_t nth) {
    std::lock_guard l(reply_hold_->mu);
    reply_hold_->path = path;
    reply_hold_->nth = nth;
    reply_hold_->calls = 0;
    reply_hold_->held = reply_hold_->released = false;
}

bool FakeCloud::reply_held() const {
    std::lock_guard l(reply_hold_->mu);
    return reply_hold_->held;
}

void FakeCloud::release_reply() { reply_hold_->release(); }

void FakeCloud::install_sync_routes() {
    // Each path also under the prefix of the hosts VL_ENDPOINT makes.
    auto route = [this](const std::string& path, HttpListener::Handler h) {
        // The handler is copied for the first route and moved into the second, so this order
        // matters. "/events/push" is thus also served as "/api/v1/events/push".
        plain_.route(path, h);
        plain_.route("/api/v1" + path, std::move(h));
    };
    // Wraps a handler so that its work is done before the reply is held. A test can then see a
    // push in the store while the client is still waiting for the answer. Both prefixes pass the
    // same short path, so their calls are counted together.
    auto held = [hold = reply_hold_](std::string path, HttpListener::Handler h) {
        return [hold, path, h](const RecordedRequest& r) {
            ScriptedReply reply = h(r);
            hold->pass(path);
            return reply;
        };
    };
    route("/events/push", held("/events/push", [this](const RecordedRequest& r) { return push_events(r); }));
    route("/events/pull", held("/events/pull", [this](const RecordedRequest& r) { return pull_events(r); }));
    // Makes a lookup handler for one kind of record. record() locks mu_ itself, so the handler
    // must not hold it. A missing id reads as 0, which gives 404 unless a record is stored under
    // 0.
    auto one = [this](RecordKind kind) {
        return [this, kind](const RecordedRequest& r) {
            ScriptedReply refusal;
            auto user = bearer_user(r, refusal);
            if (!user) return refusal;
            const std::int64_t id = std::strtoll(sync_field(r.body, "id").value_or("0").c_str(), nullptr, 10);
            auto rec = record(*user, kind, id);
            if (!rec) return sync_error(404, "not_found", "Record not found");
            return sync_json(*rec);
        };
    };
    // Holding works just for routes wrapped in held: push, pull, this one and /files/get-entries.
    // Arming hold_reply with another path has no effect.
    route("/files/get", held("/files/get", one(RecordKind::Entry)));
    route("/files/get-folder", one(RecordKind::Folder));
    route("/tags/get-tag", one(RecordKind::Tag));
    route("/tags/get-group", one(RecordKind::TagGroup));
    route("/files/count-entries", [this](const RecordedRequest& r) {
        ScriptedReply refusal;
        auto user = bearer_user(r, refusal);
        if (!user) return refusal;
        return sync_json(R"({"count":)" + std::to_string(record_ids(*user, RecordKind::Entry).size()) + "}");
    });
    // Makes a handler that lists one kind of record in ascending id order. since_id is exclusive,
    // so a client passes the last id it got: with ids 3, 5 and 9, since_id 3 and limit 1 give 5,
    // and since_id 5 then gives 9.
    auto page = [this](RecordKind kind, std::string key) {
        return [this, kind, key](const RecordedRequest& r) {
            ScriptedReply refusal;
            auto user = bearer_user(r, refusal);
            if (!user) return refusal;
            const std::int64_t since = std::strtoll(sync_field(r.body, "since_id").value_or("0").c_str(), nullptr, 10);
            const std::int64_t limit = std::strtoll(sync_field(r.body, "limit").value_or("500").c_str(), nullptr, 10);
            std::string body = "{\"" + key + "\":[";
            std::int64_t n = 0;
            // Held until the reply is built, so a page does not mix states from before and after a
            // push.
            std::lock_guard l(mu_);
            auto a = records_.find(*user);
            if (a != records_.end()) {
                for (const auto& [id, v] : a->second->kinds[kind_index(kind)]) {
                    if (id <= since || n >= limit) continue;
                    // n is still 0 at the first record, so the comma goes in front of the second
                    // and later ones.
                    if (n++) body += ",";
                    body += codec::to_text(v);
                }
            }
            // An unknown account gets the same empty list as one without records, not an error.
            return sync_json(body + "]}");
        };
    };
    route("/files/get-entries", held("/files/get-entries", page(RecordKind::Entry, "entries")));
    route("/files/get-folders", page(RecordKind::Folder, "folders"));
    route("/tags/get-tags", page(RecordKind::Tag, "tags"));
    route("/tags/get-groups", page(RecordKind::TagGroup, "groups"));
    route("/files/list-media-metadata", page(RecordKind::Media, "metadata"));
}

}  // namespace vellora::fakes
