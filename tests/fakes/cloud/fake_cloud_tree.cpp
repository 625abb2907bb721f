// The fake cloud's hash-tree side: its own tree over the account's records,
// the three hash-tree endpoints, the create and delete calls the repair
// passes send, and the tombstone query.
#include <cstdlib>

#include "libs/codec/json_text.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vellora::fakes {

namespace {

using codec::Value;

// Undoes form encoding byte by byte: "a%2Bb+c" becomes "a+b c". A '%' without two hex digits after
// it, as in "50%" or "%zz", is copied as it stands, so malformed input never fails.
std::string tree_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            // Steps over the two digits; the loop's own increment passes the '%'.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Every (name, value) pair of the form, repeated names included.
std::vector<std::pair<std::string, std::string>> tree_form(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> out;
    // An empty body or a trailing '&' adds no pair, but "a=1&&b" gives three: ("a", "1"), ("", "")
    // and ("b", "").
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        auto eq = pair.find('=');
        // The split comes before the decoding, so an escaped '&' or '=' stays part of its value.
        // Only the first '=' separates: "a=b=c" has the value "b=c".
        out.emplace_back(tree_decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : tree_decode(pair.substr(eq + 1)));
        // Needed to end the loop: npos + 1 wraps to 0, and the last pair would be read again
        // forever.
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return out;
}

// The first of repeated names wins; /hashtree/buckets walks the pairs itself for that reason. An
// absent field gives none and a present but empty one gives "", a difference /tags/create-tag
// relies on.
std::optional<std::string> tree_field(const std::vector<std::pair<std::string, std::string>>& f, std::string_view key) {
    for (const auto& [k, v] : f)
        if (k == key) return v;
    return std::nullopt;
}

// A missing field and text without leading digits both read as 0, so callers can't tell these from
// a sent 0.
std::int64_t tree_num(const std::optional<std::string>& s) { return s ? std::strtoll(s->c_str(), nullptr, 10) : 0; }

// Accepts an id as decimal text or as a number, "12" and 12 alike, since the routes below store
// ids as text and revisions as numbers. A null pointer or another JSON type reads as 0, which lets
// it take tree_get's result unchecked.
std::int64_t tree_id(const Value* v) {
    if (!v) return 0;
    if (v->is_string()) return std::strtoll(v->as_string().c_str(), nullptr, 10);
    if (v->is_uint()) return static_cast<std::int64_t>(v->as_uint());
    if (v->is_int()) return v->as_int();
    return 0;
}

// The pointer refers into `v`, so it is good only while `v` lives and is not changed.
const Value* tree_get(const Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// Overwrites a member in place or appends it, leaving the other members alone. A value that is not
// an object yet is discarded for an empty one first.
void tree_put(Value& obj, const std::string& key, Value v) {
    if (!obj.is_object()) obj = Value::object();
    for (auto& m : obj.as_object())
        if (m.key == key) {
            m.value = std::move(v);
            return;
        }
    obj.push(key, std::move(v));
}

// A record without a revision counts as revision 0, so its tombstone gets 1.
std::int32_t tree_revision(const Value& rec) { return static_cast<std::int32_t>(tree_id(tree_get(rec, "revision"))); }

ScriptedReply tree_json(std::string body) { return ScriptedReply{200, {{"Content-Type", "application/json"}}, std::move(body)}; }
ScriptedReply tree_error(int status, const std::string& type, const std::string& message) {
    Value v = Value::object();
    v.push("type", Value(type));
    v.push("message", Value(message));
    return ScriptedReply{status, {{"Content-Type", "application/json"}}, codec::to_text(v)};
}

// Record kinds of the store by leaf kind, and back.
constexpr FakeCloud::RecordKind kTreeKinds[4] = {FakeCloud::RecordKind::Entry, FakeCloud::RecordKind::Folder,
                                                 FakeCloud::RecordKind::TagGroup, FakeCloud::RecordKind::Tag};
// Leaf kinds are positions in kTreeKinds, not RecordKind values: TagGroup is leaf 2 and Tag leaf
// 3, the reverse of their enum order. Media has no leaf and gives 0xffff, which callers must rule
// out before using the result as an index.
std::uint16_t tree_leaf_kind(FakeCloud::RecordKind k) {
    for (std::uint16_t i = 0; i < 4; ++i)
        if (kTreeKinds[i] == k) return i;
    return 0xffff;
}

}  // namespace

// An id that isn't stored leaves no tombstone. Otherwise the tombstone is one revision above the
// record: a record at 4 is buried at 5.
void FakeCloud::erase_record(std::int64_t user_id, RecordKind kind, std::int64_t id) {
    AccountRecords& a = account_records(user_id);
    auto& m = a.kinds[static_cast<std::size_t>(kind)];
    auto it = m.find(id);
    if (it == m.end()) return;
    // Read before the erase, which invalidates the iterator.
    const std::int32_t rev = tree_revision(it->second) + 1;
    m.erase(it);
    a.tombstones.push_back({id, kind, rev});
}

// For callers without the lock. The delete routes already hold mu_, which is not recursive, so
// they call erase_record directly.
void FakeCloud::delete_record(std::int64_t user_id, RecordKind kind, std::int64_t id) {
    std::lock_guard l(mu_);
    erase_record(user_id, kind, id);
}

// Doesn't look for a live record of the same id. If there is one, the tree shows the record and
// not the tombstone, while /tombstones/get still finds the tombstone.
void FakeCloud::plant_tombstone(std::int64_t user_id, RecordKind kind, std::int64_t id, std::int32_t revision) {
    std::lock_guard l(mu_);
    account_records(user_id).tombstones.push_back({id, kind, revision});
}

// Collects the live records first, then the tombstones of ids that have none, and rebuilds the
// user's tree from both. It takes mu_ itself, so no caller may hold it.
void FakeCloud::update_hash_tree(std::int64_t user_id) {
    std::lock_guard l(mu_);
    AccountRecords& a = account_records(user_id);
    std::vector<FakeTreeInput> in;
    std::set<std::pair<std::uint16_t, std::int64_t>> live;
    for (std::uint16_t leaf = 0; leaf < 4; ++leaf) {
        // The store is indexed by RecordKind, hence the way through kTreeKinds; indexing by `leaf`
        // would swap tags and tag groups.
        for (const auto& [id, rec] : a.kinds[static_cast<std::size_t>(kTreeKinds[leaf])]) {
            if (leaf == 0 && id <= 10000) continue;  // reserved entries are never synced
            in.push_back(FakeTreeInput{leaf, id, tree_revision(rec), rec});
            live.insert({leaf, id});
        }
    }
    // Keyed by leaf kind and id so that a record deleted more than once still gives one leaf.
    std::map<std::pair<std::uint16_t, std::int64_t>, std::int32_t> dead;
    for (const auto& t : a.tombstones) {
        const std::uint16_t leaf = tree_leaf_kind(t.kind);
        // A record created again after its deletion keeps its old tombstone in the list; the live
        // one takes precedence here.
        if (leaf > 3 || (leaf == 0 && t.id <= 10000) || live.count({leaf, t.id})) continue;
        // The last tombstone in the list wins, not the highest revision: 5 followed by a planted 3
        // gives 3.
        dead[{leaf, t.id}] = t.revision;
    }
    // No record value marks the leaf as deleted.
    for (const auto& [k, rev] : dead) in.push_back(FakeTreeInput{k.first, k.second, rev, std::nullopt});
    trees_[user_id].recompute(in);
}

// Empty until the user has a tree. The lookup uses find because operator[] would add one, which a
// const method can't do.
std::string FakeCloud::hash_tree_root(std::int64_t user_id) const {
    std::lock_guard l(mu_);
    auto it = trees_.find(user_id);
    return it == trees_.end() ? std::string() : it->second.root();
}

// Makes the user's tree if there is none yet, so a test may call this before the first update.
void FakeCloud::flip_tree_leaf(std::int64_t user_id, std::uint16_t kind, std::int64_t id) {
    std::lock_guard l(mu_);
    trees_[user_id].flip_leaf(kind, id);
}

void FakeCloud::plant_tree_leaf(std::int64_t user_id, std::uint16_t kind, std::int64_t id, std::int32_t revision,
                                std::string hash_hex) {
    std::lock_guard l(mu_);
    trees_[user_id].plant_leaf(kind, id, revision, std::move(hash_hex));
}

// The handlers share one order: bearer_user comes first, without mu_ held, and its refusal is
// returned as the reply; then the form is read, and mu_ is held while the records or trees are
// used.
void FakeCloud::install_hash_tree_routes() {
    // Each path also under the prefix of the hosts VL_ENDPOINT makes.
    auto route = [this](const std::string& path, HttpListener::Handler h) {
        // The handler is copied here and moved in the next call, so these two can't change places.
        plain_.route(path, h);
        plain_.route("/api/v1" + path, std::move(h));
    };
    // One request asks for several buckets of one level by repeating the name:
    // "level=1&buckets=0&buckets=5" is answered with the level and an object with the keys "0" and
    // "5", each holding a list of hashes.
    route("/hashtree/buckets", [this](const RecordedRequest& r) {
        ScriptedReply refusal;
        auto user = bearer_user(r, refusal);
        if (!user) return refusal;
        const auto form = tree_form(r.body);
        const auto level = static_cast<std::uint32_t>(tree_num(tree_field(form, "level")));
        Value buckets = Value::object();
        std::lock_guard l(mu_);
        // A user whose tree was never computed gets an empty one here. The reference is used under
        // the lock to the end of the handler.
        const FakeHashTree& tree = trees_[*user];
        for (const auto& [k, v] : form) {
            if (k != "buckets") continue;
            Value list = Value::array();
            for (auto& h : tree.bucket(level, static_cast<std::uint32_t>(tree_num(v)))) list.as_array().push_back(Value(h));
            // The key is the number's text as the client sent it, not a reformatted value.
            buckets.push(v, std::move(list));
        }
        Value out = Value::object();
        out.push("level", Value(static_cast<std::uint64_t>(level)));
        out.push("buckets", std::move(buckets));
        return tree_json(codec::to_text(out));
    });
    route("/hashtree/segment", [this](const RecordedRequest& r) {
        ScriptedReply refusal;
        auto user = bearer_user(r, refusal);
        if (!user) return refusal;
        // A missing segment field asks for segment 0.
        const auto segment = static_cast<std::uint32_t>(tree_num(tree_field(tree_form(r.body), "segment")));
        Value leaves = Value::array();
        std::lock_guard l(mu_);
        for (const auto& leaf : trees_[*user].segment(segment)) {
            Value v = Value::object();
            v.push("leaf_id", Value(leaf.leaf_id));
            v.push("revision", Value(static_cast<std::int64_t>(leaf.revision)));
            v.push("hash", Value(leaf.hash));
            leaves.as_array().push_back(std::move(v));
        }
        Value out = Value::object();
        out.push("segment", Value(static_cast<std::uint64_t>(segment)));
        out.push("leaves", std::move(leaves));
        return tree_json(codec::to_text(out));
    });
    route("/hashtree/update", [this](const RecordedRequest& r) {
        ScriptedReply refusal;
        auto user = bearer_user(r, refusal);
        if (!user) return refusal;
        // Called without mu_, which it locks itself. The notice follows the recomputation, so a
        // client that reacts at once reads the new tree.
        update_hash_tree(*user);
        // The device of the token asking, when it is connected; else every device of the account.
        std::int64_t device = 0;
        if (auto auth = r.headers.find("authorization"); auth != r.headers.end()) {
            // Skips the seven characters of "Bearer "; the min keeps substr from throwing on a
            // shorter header.
            const std::string tok = auth->second.substr(std::min<std::size_t>(auth->second.size(), 7));
            // The device id follows from the token's number: "tok-at-12" belongs to device 9012.
            // Any other token leaves 0, and the whole account is notified.
            if (tok.rfind("tok-at-", 0) == 0) device = 9000 + std::strtoll(tok.c_str() + 7, nullptr, 10);
        }
        if (device && ws_->logins(device) > 0) {
            notify_device(device, "hashtree_changed");
        } else {
            notify_user(*user, "hashtree_changed");
        }
        return tree_json("{}");
    });

    route("/files/create-entry", [this](const RecordedRequest& r) {
        ScriptedReply refusal;
        auto user = bearer_user(r, refusal);
        if (!user) return refusal;
        auto entry = codec::parse(tree_field(tree_form(r.body), "entry").value_or(""));
        if (!entry.ok() || !entry->is_object()) return tree_error(400, "invalid_entry", "Invalid entry");
        const std::int64_t id = tree_id(tree_get(*entry, "id"));
        const std::int64_t parent = tree_id(tree_get(*entry, "parent_id"));
        std::lock_guard l(mu_);
        AccountRecords& a = account_records(*user);
        auto& entries = a.kinds[static_cast<std::size_t>(RecordKind::Entry)];
        // Parents must be created before their children. Ids up to 10000, and a missing parent_id,
        // which reads as 0, pass without a stored entry.
        if (parent > 10000 && !entries.count(parent)) return tree_error(400, "invalid_parent", "Parent folder not exist");
        auto& folders = a.kinds[static_cast<std::size_t>(RecordKind::Folder)];
        // An entry of kind 0, or without a kind, also gets a folder record at revision 1. An
        // existing folder record is kept with its revision and layout.
        if (tree_id(tree_get(*entry, "kind")) == 0 && !folders.count(id)) {
            Value f = Value::object();
            f.push("id", Value(std::to_string(id)));
            f.push("revision", Value(static_cast<std::int64_t>(1)));
            f.push("ranking", Value("0"));
            f.push("layout", Value(nullptr));
            f.push("sort_by", Value(nullptr));
            f.push("sort_order", Value(nullptr));
            folders[id] = std::move(f);
        }
        // Stored as sent, the client's revision included; unlike the other create routes, this one
        // doesn't count revisions. The move comes last because the checks above read the entry.
        entries[id] = std::move(entry).value();
        return tree_json("{}");
    });
    route("/files/create-folder", [this](const RecordedRequest& r) {
        ScriptedReply refusal;
        auto user = bearer_user(r, refusal);
        if (!user) return refusal;
        const auto form = tree_form(r.body);
        const std::int64_t id = tree_num(tree_field(form, "id"));
        std::lock_guard l(mu_);
        // operator[] adds an empty value for a new id; not being an object is what tells it from a
        // stored folder below.
        Value& f = account_records(*user).kinds[static_cast<std::size_t>(RecordKind::Folder)][id];
        const std::int32_t rev = f.is_object() ? tree_revision(f) + 1 : 1;
        if (!f.is_object()) f = Value::object();
        // Members are replaced one by one, so those the form doesn't carry, such as sort_by,
        // survive a repeated create.
        tree_put(f, "id", Value(std::to_string(id)));
        tree_put(f, "revision", Value(static_cast<std::int64_t>(rev)));
        tree_put(f, "ranking", Value(tree_field(form, "ranking").value_or("0")));
        const std::string layout = tree_field(form, "layout").value_or("");
        tree_put(f, "layout", layout.empty() ? Value(nullptr) : Value(layout));
        return tree_json("{}");
    });
    route("/tags/create-group", [this](const RecordedRequest& r) {
        ScriptedReply refusal;
        auto user = bearer_user(r, refusal);
        if (!user) return refusal;
        const auto form = tree_form(r.body);
        const std::int64_t id = tree_num(tree_field(form, "id"));
        std::lock_guard l(mu_);
        Value& g = account_records(*user).kinds[static_cast<std::size_t>(RecordKind::TagGroup)][id];
        // Creating an existing group again raises its revision, say from 2 to 3. It must be read
        // before the record is rebuilt from the form, which drops every old member.
        const std::int32_t rev = g.is_object() ? tree_revision(g) + 1 : 1;
        g = Value::object();
        g.push("id", Value(std::to_string(id)));
        g.push("revision", Value(static_cast<std::int64_t>(rev)));
        g.push("name", Value(tree_field(form, "name").value_or("")));
        const std::string color = tree_field(form, "color").value_or("");
        g.push("color", color.empty() ? Value(nullptr) : Value(color));
        g.push("ranking", Value(tree_field(form, "ranking").value_or("0")));
        return tree_json("{}");
    });
    route("/tags/create-tag", [this](const RecordedRequest& r) {
        ScriptedReply refusal;
        auto user = bearer_user(r, refusal);
        if (!user) return refusal;
        const auto form = tree_form(r.body);
        const std::int64_t id = tree_num(tree_field(form, "id"));
        std::lock_guard l(mu_);
        Value& t = account_records(*user).kinds[static_cast<std::size_t>(RecordKind::Tag)][id];
        const std::int32_t rev = t.is_object() ? tree_revision(t) + 1 : 1;
        t = Value::object();
        t.push("id", Value(std::to_string(id)));
        t.push("revision", Value(static_cast<std::int64_t>(rev)));
        t.push("name", Value(tree_field(form, "name").value_or("")));
        // An absent group_id becomes null, but one sent empty is stored as an empty string.
        const auto group = tree_field(form, "group_id");
        t.push("group_id", group ? Value(*group) : Value(nullptr));
        return tree_json("{}");
    });
    // Makes one delete handler per record kind. `kind` is captured by value because the handler
    // outlives this call.
    auto deleter = [this](RecordKind kind) {
        return [this, kind](const RecordedRequest& r) {
            ScriptedReply refusal;
            auto user = bearer_user(r, refusal);
            if (!user) return refusal;
            const std::int64_t id = tree_num(tree_field(tree_form(r.body), "id"));
            std::lock_guard l(mu_);
            auto& m = account_records(*user).kinds[static_cast<std::size_t>(kind)];
            // erase_record ignores an unknown id, so the 404 has to be decided here; deleting the
            // same id twice gets it the second time.
            if (!m.count(id)) return tree_error(404, "not_found", "Record not found");
            erase_record(*user, kind, id);
            return tree_json("{}");
        };
    };
    // Each route removes one kind only: deleting an entry leaves its folder record until
    // /files/delete-folder is called.
    route("/files/delete", deleter(RecordKind::Entry));
    route("/files/delete-folder", deleter(RecordKind::Folder));
    route("/tags/delete-group", deleter(RecordKind::TagGroup));
    route("/tags/delete-tag", deleter(RecordKind::Tag));
    route("/tombstones/get", [this](const RecordedRequest& r) {
        ScriptedReply refusal;
        auto user = bearer_user(r, refusal);
        if (!user) return refusal;
        const auto form = tree_form(r.body);
        const std::int64_t id = tree_num(tree_field(form, "id"));
        const std::int64_t kind = tree_num(tree_field(form, "kind"));
        std::lock_guard l(mu_);
        // `kind` is a leaf kind, so 2 asks for a tag group and 3 for a tag. The range check guards
        // the array index; a missing kind reads as 0 and asks for an entry.
        if (kind >= 0 && kind < 4)
            for (const auto& t : account_records(*user).tombstones)
                if (t.id == id && t.kind == kTreeKinds[kind]) return tree_json("{}");
        return tree_error(404, "not_found", "Tombstone not found");
    });
}

}  // namespace vellora::fakes
