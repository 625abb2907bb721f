/*
 * Holds the interface state as one JSON tree and turns changes to it into a queue of text patches,
 * in the order the edits were made. A change goes through apply: its path is split, its value
 * becomes a node, check looks for a reason to refuse, and only then does one of the walks edit the
 * tree and queue patches. The walks rely on check and must not run without it. The queue and its
 * byte count move together, and reset_to_full swaps the queue for one patch with the whole tree.
 * Nothing here locks, so calls must not overlap.
 */
#include "vellora_uix/state/client_state.h"

#include <charconv>
#include <cmath>
#include <map>
#include <variant>

#include "libs/codec/json_text.h"

namespace vellora::uix::state {

// ---- the tree's node ----------------------------------------------------------
//
// Our own node rather than codec::Value: objects are maps (sorted by key
// bytes, found in log time), and the variant's equality already keeps
// integers apart from doubles: non-negative integers are always unsigned,
// negative ones signed, and a double is a third kind.

namespace {

struct Node;
using NodeArray = std::vector<Node>;
using NodeObject = std::map<std::string, Node, std::less<>>;

struct Node {
    // The order of the alternatives matters: is_null tests for index 0, so monostate must stay
    // first, and a default Node is null for the same reason.
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, NodeArray, NodeObject> v;

    bool is_null() const { return v.index() == 0; }
    bool is_array() const { return std::holds_alternative<NodeArray>(v); }
    bool is_object() const { return std::holds_alternative<NodeObject>(v); }
    NodeArray& arr() { return std::get<NodeArray>(v); }
    const NodeArray& arr() const { return std::get<NodeArray>(v); }
    NodeObject& obj() { return std::get<NodeObject>(v); }
    const NodeObject& obj() const { return std::get<NodeObject>(v); }

    static Node object() { return Node{NodeObject{}}; }
    static Node array() { return Node{NodeArray{}}; }
};

// Alternatives are compared before values, so 1 and 1.0 differ, and arrays and objects come back
// here for their elements. A NaN is unequal even to itself, so setting one again counts as a
// change.
bool operator==(const Node& a, const Node& b) { return a.v == b.v; }

// Takes the value apart as it goes: strings and keys are moved out, so a caller that still needs
// the value passes a copy, as sorted_json_text and json_equal do.
Node from_value(codec::Value&& in) {
    using T = codec::Value::Type;
    switch (in.type()) {
        case T::null: return Node{};
        case T::boolean: return Node{in.as_bool()};
        case T::uinteger: return Node{in.as_uint()};
        case T::integer:
            // Kept canonical: a non-negative integer is always unsigned.
            if (in.as_int() >= 0) return Node{static_cast<std::uint64_t>(in.as_int())};
            return Node{in.as_int()};
        case T::floating: return Node{in.as_float()};
        case T::string: return Node{std::string(std::move(const_cast<std::string&>(in.as_string())))};
        case T::array: {
            NodeArray a;
            a.reserve(in.as_array().size());
            for (auto& e : in.as_array()) a.push_back(from_value(std::move(e)));
            return Node{std::move(a)};
        }
        case T::object: {
            NodeObject o;
            // A repeated key keeps its last value, as a parsed value would.
            for (auto& m : in.as_object()) o.insert_or_assign(std::move(m.key), from_value(std::move(m.value)));
            return Node{std::move(o)};
        }
    }
    return Node{};
}

// Whether `v` read as a node would equal `n`, without making that node; false
// also when not sure (an object whose members differ from the node's keys in
// order or number, given twice say), which then takes the way through a node.
bool same_as_node(const Node& n, const codec::Value& v) {
    using T = codec::Value::Type;
    const auto holds = [&n](const auto& want) {
        const auto* have = std::get_if<std::decay_t<decltype(want)>>(&n.v);
        return have && *have == want;
    };
    switch (v.type()) {
        case T::null: return n.is_null();
        case T::boolean: return holds(v.as_bool());
        case T::uinteger: return holds(v.as_uint());
        // Kept canonical, as from_value does: a non-negative integer is unsigned.
        case T::integer: return v.as_int() >= 0 ? holds(static_cast<std::uint64_t>(v.as_int())) : holds(v.as_int());
        case T::floating: return holds(v.as_float());
        case T::string: return holds(v.as_string());
        case T::array: {
            const auto* a = std::get_if<NodeArray>(&n.v);
            if (!a || a->size() != v.as_array().size()) return false;
            for (std::size_t i = 0; i < a->size(); ++i)
                if (!same_as_node((*a)[i], v.as_array()[i])) return false;
            return true;
        }
        case T::object: {
            // The node's keys are distinct and sorted: members matching them
            // one by one are the same keys, none twice.
            const auto* o = std::get_if<NodeObject>(&n.v);
            if (!o || o->size() != v.as_object().size()) return false;
            auto it = o->begin();
            for (const auto& m : v.as_object()) {
                if (it->first != m.key || !same_as_node(it->second, m.value)) return false;
                ++it;
            }
            return true;
        }
    }
    return false;
}

codec::Value to_value(const Node& n) {
    return std::visit(
        [](const auto& x) -> codec::Value {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::monostate>) {
                return codec::Value();
            } else if constexpr (std::is_same_v<X, NodeArray>) {
                codec::Array a;
                a.reserve(x.size());
                for (const auto& e : x) a.push_back(to_value(e));
                return codec::Value(std::move(a));
            } else if constexpr (std::is_same_v<X, NodeObject>) {
                codec::Value o = codec::Value::object();
                for (const auto& [k, e] : x) o.push(k, to_value(e));
                return o;
            } else {
                return codec::Value(x);
            }
        },
        n.v);
}

void write_node(codec::Writer& w, const Node& n) {
    std::visit(
        [&w](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::monostate>) {
                w.null();
            } else if constexpr (std::is_same_v<X, bool>) {
                w.boolean(x);
            } else if constexpr (std::is_same_v<X, std::uint64_t>) {
                w.uinteger(x);
            } else if constexpr (std::is_same_v<X, std::int64_t>) {
                w.integer(x);
            } else if constexpr (std::is_same_v<X, double>) {
                w.floating(x);  // not finite: null
            } else if constexpr (std::is_same_v<X, std::string>) {
                w.string(x);
            } else if constexpr (std::is_same_v<X, NodeArray>) {
                w.begin_array();
                for (const auto& e : x) write_node(w, e);
                w.end_array();
            } else {
                w.begin_object();
                for (const auto& [k, e] : x) {
                    w.key(k);
                    write_node(w, e);
                }
                w.end_object();
            }
        },
        n.v);
}

std::string text_of(const Node& n, std::size_t expect = 0) {
    codec::Writer w;
    if (expect) w.reserve(expect);
    write_node(w, n);
    return w.take();
}

std::string json_quoted(std::string_view s) {
    codec::Writer w;
    w.string(s);
    return w.take();
}

// A decimal index below the array's length, or nothing.
enum class IndexParse { Ok, NotNumber };
// Sets `out` whenever the result is Ok. Digits too large for size_t give the largest value, so the
// caller's range test refuses them and they are not mistaken for a non-number. Leading zeros pass
// here: "007" is 7.
IndexParse parse_index(std::string_view seg, std::size_t& out) {
    if (seg.empty()) return IndexParse::NotNumber;
    for (char c : seg)
        if (c < '0' || c > '9') return IndexParse::NotNumber;
    auto [p, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), out);
    if (ec != std::errc() || p != seg.data() + seg.size()) out = static_cast<std::size_t>(-1);  // too large: past any end
    return IndexParse::Ok;
}

// RFC 6901: "" is the root, anything else must start with "/"; "~1" is "/", "~0" is "~".
// A "~" before anything else is taken as it stands.
const Node* pointer_lookup(const Node& root, std::string_view ptr) {
    if (ptr.empty()) return &root;
    if (ptr.front() != '/') return nullptr;
    const Node* cur = &root;
    std::size_t pos = 1;
    // Goes round once per segment, so "/a/" looks for an empty key below "a". The same holds for
    // "/" alone, which asks for the member "" of the root and not for the root itself.
    while (true) {
        std::size_t next = ptr.find('/', pos);
        std::string_view raw = ptr.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        std::string key;
        key.reserve(raw.size());
        // Both escapes are read in one pass, so "~01" gives "~1"; replacing one after the other
        // could turn it into "/".
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                key += raw[i + 1] == '0' ? '~' : '/';
                ++i;
            } else {
                // Any other "~" is itself: the tree's own keys ("~n5", "~:tags|all") start with one.
                key += raw[i];
            }
        }
        if (cur->is_object()) {
            auto it = cur->obj().find(key);
            if (it == cur->obj().end()) return nullptr;
            cur = &it->second;
        } else if (cur->is_array()) {
            std::size_t i = 0;
            if (parse_index(key, i) != IndexParse::Ok || i >= cur->arr().size()) return nullptr;
            // RFC 6901 indices have no leading zeros.
            if (key.size() > 1 && key[0] == '0') return nullptr;
            cur = &cur->arr()[i];
        } else {
            return nullptr;
        }
        if (next == std::string_view::npos) return cur;
        pos = next + 1;
    }
}

std::string join_path(const std::vector<std::string>& segs, std::size_t count) {
    if (count == 0) return "/";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += '/';
        out += segs[i];
    }
    return out;
}

// The path of member `key` of the object at `prefix`.
std::string member_path(const std::string& prefix_path, std::string_view key) {
    std::string out = prefix_path == "/" ? std::string() : prefix_path;
    out += '/';
    out += key;
    return out;
}

}  // namespace

// ---- public helpers -----------------------------------------------------------

std::string_view kind_name(ChangeKind k) {
    switch (k) {
        case ChangeKind::Set: return "Set";
        case ChangeKind::SetIfPresent: return "SetIfPresent";
        case ChangeKind::Remove: return "Remove";
        case ChangeKind::Merge: return "Merge";
        case ChangeKind::Extend: return "Extend";
        case ChangeKind::Push: return "Push";
    }
    return "Set";
}

StateChange StateChange::set(std::string path, codec::Value value) {
    return {ChangeKind::Set, std::move(path), std::move(value)};
}
StateChange StateChange::set_if_present(std::string path, codec::Value value) {
    return {ChangeKind::SetIfPresent, std::move(path), std::move(value)};
}
StateChange StateChange::remove(std::string path) { return {ChangeKind::Remove, std::move(path), {}}; }
StateChange StateChange::merge(std::string path, codec::Value value) {
    return {ChangeKind::Merge, std::move(path), std::move(value)};
}
StateChange StateChange::extend(std::string path, codec::Value array) {
    return {ChangeKind::Extend, std::move(path), std::move(array)};
}
StateChange StateChange::push(std::string path, codec::Value element) {
    return {ChangeKind::Push, std::move(path), std::move(element)};
}

std::string StateError::message() const {
    switch (kind) {
        case StateErrorKind::ExpectNumberKey: return "expect number key";
        case StateErrorKind::IndexOutOfRange: return "index out of range: " + detail;
        case StateErrorKind::CannotAssoc: return "cannot assoc key " + detail;
        case StateErrorKind::ExpectArray: return "expect json array";
    }
    return detail;
}

// Drops white space around the path and all slashes in front, so "", " " and "/" give no segments,
// which means the root. Inner and trailing slashes count: "/a//b/" gives "a", "", "b", "". Unlike
// pointer_lookup, it leaves "~0" and "~1" as they stand.
std::vector<std::string> split_path(std::string_view path) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!path.empty() && is_space(path.front())) path.remove_prefix(1);
    while (!path.empty() && is_space(path.back())) path.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::vector<std::string> segs;
    if (path.empty()) return segs;
    std::size_t pos = 0;
    while (true) {
        std::size_t next = path.find('/', pos);
        if (next == std::string_view::npos) {
            segs.emplace_back(path.substr(pos));
            break;
        }
        segs.emplace_back(path.substr(pos, next - pos));
        pos = next + 1;
    }
    return segs;
}

std::string sorted_json_text(const codec::Value& v) { return text_of(from_value(codec::Value(v))); }

// Compares through nodes, so member order is ignored, a repeated key counts with its last value,
// and a signed 5 equals an unsigned 5.
bool json_equal(const codec::Value& a, const codec::Value& b) {
    return from_value(codec::Value(a)) == from_value(codec::Value(b));
}

// ---- the tree -----------------------------------------------------------------

struct ClientState::Impl {
    Node root = Node::object();
    std::vector<Patch> patches;
    std::size_t bytes = 0;
    std::size_t full_text_size = 0;  // of the last full state queued
    // While this is off the tree still changes but the queue does not grow, except through
    // reset_to_full.
    bool keep = true;

    // The byte count covers path and value text only: "/a" set to 5 adds 3. A Dissoc has no value
    // and adds its path alone.
    void queue(PatchKind kind, std::string path, std::optional<std::string> value) {
        if (!keep) return;
        bytes += path.size() + (value ? value->size() : 0);
        patches.push_back(Patch{kind, std::move(path), std::move(value)});
    }
    // The value text is built only when it will be kept.
    void queue_node(PatchKind kind, std::string path, const Node& n) {
        if (!keep) return;
        queue(kind, std::move(path), text_of(n));
    }

    // Walks the nodes that exist and finds the first reason the change cannot
    // be made, before anything is touched.
    std::optional<StateError> check(const std::vector<std::string>& segs, ChangeKind kind, const Node& value) const;
    const Node* child(const Node& n, const std::string& seg) const;
    // The node the segments lead to as a set walks them, when all exist.
    const Node* existing(const std::vector<std::string>& segs) const;

    void apply_set(const std::vector<std::string>& segs, std::string_view path, Node v);
    void replace_walk(const std::vector<std::string>& segs, Node v);
    void merge_walk(const std::vector<std::string>& segs, Node v, bool remove_missing);
    void object_diff(NodeObject& o, NodeObject&& w, const std::string& prefix_path, bool remove_missing);
    void leaf_replace(Node& n, Node v, const std::string& path);
    void apply_remove(const std::vector<std::string>& segs);
    void apply_append(const std::vector<std::string>& segs, std::string path, Node v, bool extend);

    // Descends by one segment, making an empty object for a missing child.
    // `made` is set when the child was created.
    Node& descend_or_make(Node& n, const std::string& seg, bool& made);
};

// One step by lookup that makes nothing. The segment is used as it stands, without escapes, and
// null comes back for a missing member, for an index that is no number or past the end, and for a
// node that holds no children.
const Node* ClientState::Impl::child(const Node& n, const std::string& seg) const {
    if (n.is_object()) {
        auto it = n.obj().find(seg);
        return it == n.obj().end() ? nullptr : &it->second;
    }
    if (n.is_array()) {
        std::size_t i = 0;
        if (parse_index(seg, i) != IndexParse::Ok || i >= n.arr().size()) return nullptr;
        return &n.arr()[i];
    }
    return nullptr;
}

const Node* ClientState::Impl::existing(const std::vector<std::string>& segs) const {
    const Node* cur = &root;
    for (const std::string& seg : segs)
        if (!(cur = child(*cur, seg))) return nullptr;
    return cur;
}

// Runs the walk in advance, so that a refused change leaves tree and queue as they were. Passing
// also promises the walks that each index they meet is a number within its array, which is why
// they ignore what parse_index returns. An index equal to the length is refused too; adding at the
// end is for Push and Extend.
std::optional<StateError> ClientState::Impl::check(const std::vector<std::string>& segs, ChangeKind kind,
                                                   const Node& value) const {
    if (kind == ChangeKind::Extend && !value.is_array()) return StateError{StateErrorKind::ExpectArray, {}};
    auto out_of_range = [](const std::string& seg, std::size_t len) {
        return StateError{StateErrorKind::IndexOutOfRange, seg + " of JSON array of length " + std::to_string(len)};
    };
    const Node* cur = &root;
    if (kind == ChangeKind::Remove) {
        // Walks by lookup only: a missing node on the way ends the walk quietly.
        for (std::size_t i = 0; i < segs.size(); ++i) {
            // The last segment is judged harder than those before it: index 5 in an array of 2 is
            // an error at the end of the path, but on the way it means there is nothing to remove.
            // A segment that is no number is an error in either place.
            const bool last = i + 1 == segs.size();
            if (!cur->is_array()) {
                if (last || !cur->is_object()) return std::nullopt;
                auto it = cur->obj().find(segs[i]);
                if (it == cur->obj().end()) return std::nullopt;
                cur = &it->second;
                continue;
            }
            std::size_t idx = 0;
            if (parse_index(segs[i], idx) != IndexParse::Ok) return StateError{StateErrorKind::ExpectNumberKey, {}};
            if (idx >= cur->arr().size()) {
                if (last) return out_of_range(segs[i], cur->arr().size());
                return std::nullopt;
            }
            cur = &cur->arr()[idx];
        }
        return std::nullopt;
    }
    // For "/a/b" with "a" holding 5 this ends in CannotAssoc with "b to JSON: 5". A scalar at the
    // very end of the path does not stop a set, since the loop only tests nodes it has to go
    // below.
    for (const std::string& seg : segs) {
        if (cur->is_array()) {
            std::size_t idx = 0;
            if (parse_index(seg, idx) != IndexParse::Ok) return StateError{StateErrorKind::ExpectNumberKey, {}};
            if (idx >= cur->arr().size()) return out_of_range(seg, cur->arr().size());
            cur = &cur->arr()[idx];
            continue;
        }
        if (cur->is_object()) {
            auto it = cur->obj().find(seg);
            if (it == cur->obj().end()) return std::nullopt;  // the rest is made new: nothing can fail there
            cur = &it->second;
            continue;
        }
        if (cur->is_null()) return std::nullopt;  // a null on the way becomes an object
        return StateError{StateErrorKind::CannotAssoc, seg + " to JSON: " + text_of(*cur)};
    }
    // Reached only when the whole path exists, so an append to a missing path passes and
    // apply_append makes the array.
    if ((kind == ChangeKind::Extend || kind == ChangeKind::Push) && !cur->is_array())
        return StateError{StateErrorKind::ExpectArray, {}};
    return std::nullopt;
}

Node& ClientState::Impl::descend_or_make(Node& n, const std::string& seg, bool& made) {
    made = false;
    if (n.is_array()) {
        std::size_t idx = 0;
        parse_index(seg, idx);  // checked before
        return n.arr()[idx];
    }
    if (n.is_null()) n = Node::object();
    auto [it, inserted] = n.obj().try_emplace(seg);
    if (inserted) {
        it->second = Node::object();
        made = true;
    }
    return it->second;
}

// An equal value queues nothing, so repeating a set costs no patch. The text is taken from the
// node now in the tree, because `v` has been moved from by then.
void ClientState::Impl::leaf_replace(Node& n, Node v, const std::string& path) {
    if (n == v) return;
    n = std::move(v);
    queue_node(PatchKind::Assoc, path, n);
}

// Writes the value whole and queues one Assoc for the last node. Unlike in merge_walk, parents
// made on the way get no patch of their own.
void ClientState::Impl::replace_walk(const std::vector<std::string>& segs, Node v) {
    Node* cur = &root;
    if (segs.empty()) {
        leaf_replace(root, std::move(v), "/");
        return;
    }
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
        bool made = false;
        cur = &descend_or_make(*cur, segs[i], made);
    }
    const std::string& last = segs.back();
    const std::string path = join_path(segs, segs.size());
    if (cur->is_array()) {
        std::size_t idx = 0;
        parse_index(last, idx);
        leaf_replace(cur->arr()[idx], std::move(v), path);
        return;
    }
    if (cur->is_null()) *cur = Node::object();
    auto it = cur->obj().find(last);
    if (it != cur->obj().end()) {
        leaf_replace(it->second, std::move(v), path);
        return;
    }
    // A node that did not exist is always reported.
    auto& slot = cur->obj()[last];
    slot = std::move(v);
    queue_node(PatchKind::Assoc, path, slot);
}

// Dropped keys go first, as one Dissoc each. Members that are objects on both sides recurse and
// queue their own patches, and the members set directly are gathered for one patch at the end.
// With `remove_missing`, going from {"a":1,"b":2,"c":3} to {"a":1,"b":5,"d":4} at "/x" queues
// Dissoc "/x/c" and then Merge "/x" with {"b":5,"d":4}.
void ClientState::Impl::object_diff(NodeObject& o, NodeObject&& w, const std::string& prefix_path, bool remove_missing) {
    if (remove_missing) {
        for (auto it = o.begin(); it != o.end();) {
            if (w.find(it->first) == w.end()) {
                queue(PatchKind::Dissoc, member_path(prefix_path, it->first), std::nullopt);
                it = o.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::vector<std::string> changed;  // keys of the members set directly
    // Runs parallel to `changed` while patches are kept and stays empty otherwise, so the early
    // return below must come before any index into it.
    std::vector<std::string> changed_texts;
    for (auto& [k, x] : w) {
        auto it = o.find(k);
        if (it == o.end()) {
            auto& slot = o[k];
            slot = std::move(x);
            if (keep) changed_texts.push_back(text_of(slot));
            changed.push_back(k);
        } else if (it->second == x) {
            continue;
        } else if (it->second.is_object() && x.is_object()) {
            // The member's path is read again as a path, as any other would be.
            const auto nested_segs = split_path(member_path(prefix_path, k));
            const std::string nested = join_path(nested_segs, nested_segs.size());
            object_diff(it->second.obj(), std::move(x.obj()), nested, remove_missing);
        } else {
            it->second = std::move(x);
            if (keep) changed_texts.push_back(text_of(it->second));
            changed.push_back(k);
        }
    }
    if (changed.empty() || !keep) return;
    // A single member goes as an Assoc at its own path: with only "b" changed to 5 under "/x",
    // that is "/x/b" with 5.
    if (changed.size() == 1) {
        queue(PatchKind::Assoc, member_path(prefix_path, changed[0]), std::move(changed_texts[0]));
        return;
    }
    std::string text = "{";
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (i) text += ',';
        text += json_quoted(changed[i]);
        text += ':';
        text += changed_texts[i];
    }
    text += '}';
    queue(PatchKind::Merge, prefix_path, std::move(text));
}

// Serves both a merge and a set of an object over an object, and `remove_missing` tells them
// apart. Without it, members that `v` does not name stay, in nested objects too.
void ClientState::Impl::merge_walk(const std::vector<std::string>& segs, Node v, bool remove_missing) {
    Node* cur = &root;
    if (segs.empty()) {
        if (root.is_object() && v.is_object())
            object_diff(root.obj(), std::move(v.obj()), "/", remove_missing);
        else
            leaf_replace(root, std::move(v), "/");
        return;
    }
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
        bool made = false;
        cur = &descend_or_make(*cur, segs[i], made);
        // A parent made here is queued at once as "{}", so that it comes before the patch for what
        // lies below it. A first merge into "/a/b/c" of an empty tree queues "/a", "/a/b" and then
        // the value at "/a/b/c".
        if (made) queue(PatchKind::Assoc, join_path(segs, i + 1), std::string("{}"));
    }
    const std::string& last = segs.back();
    const std::string path = join_path(segs, segs.size());
    Node* target = nullptr;
    if (cur->is_array()) {
        std::size_t idx = 0;
        parse_index(last, idx);
        target = &cur->arr()[idx];
    } else {
        if (cur->is_null()) *cur = Node::object();
        auto it = cur->obj().find(last);
        if (it == cur->obj().end()) {
            auto& slot = cur->obj()[last];
            slot = std::move(v);
            queue_node(PatchKind::Merge, path, slot);
            return;
        }
        target = &it->second;
    }
    if (target->is_object() && v.is_object())
        object_diff(target->obj(), std::move(v.obj()), path, remove_missing);
    else
        leaf_replace(*target, std::move(v), path);
}

// An object over an object is queued as a difference, so that a small change in a large object
// gives small patches; `true` removes the members the new object lacks. Anything else is replaced
// whole.
void ClientState::Impl::apply_set(const std::vector<std::string>& segs, std::string_view path, Node v) {
    const Node* found = pointer_lookup(root, path);
    if (v.is_object() && found && found->is_object())
        merge_walk(segs, std::move(v), true);
    else
        replace_walk(segs, std::move(v));
}

// An empty path removes nothing. A missing parent ends the call without a patch, whereas a missing
// last member still queues its Dissoc.
void ClientState::Impl::apply_remove(const std::vector<std::string>& segs) {
    if (segs.empty()) return;
    Node* cur = &root;
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
        Node* next = const_cast<Node*>(child(*cur, segs[i]));
        if (!next) return;
        cur = next;
    }
    const std::string& last = segs.back();
    if (cur->is_object()) {
        cur->obj().erase(last);
    } else if (cur->is_array()) {
        std::size_t idx = 0;
        parse_index(last, idx);  // checked before
        cur->arr().erase(cur->arr().begin() + static_cast<std::ptrdiff_t>(idx));
    }
    queue(PatchKind::Dissoc, join_path(segs, segs.size()), std::nullopt);
}

// Extend adds the elements of an array and Push adds one element. Both queue a Concat whose text
// is `v` as given: [1,2] for an Extend by two elements, 1 for a Push of one.
void ClientState::Impl::apply_append(const std::vector<std::string>& segs, std::string path, Node v, bool extend) {
    std::optional<std::string> text;
    // Written before the walk, because `v` or its elements are moved into the tree further down.
    if (keep) text = text_of(v);
    Node* cur = &root;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const bool last = i + 1 == segs.size();
        if (cur->is_array()) {
            std::size_t idx = 0;
            parse_index(segs[i], idx);
            cur = &cur->arr()[idx];
            continue;
        }
        if (cur->is_null()) *cur = Node::object();
        auto [it, inserted] = cur->obj().try_emplace(segs[i]);
        // Only the last missing node becomes an array and those above it become objects, so
        // pushing 1 to "/a/b" in an empty tree makes {"a":{"b":[1]}}.
        if (inserted) it->second = last ? Node::array() : Node::object();
        cur = &it->second;
    }
    if (extend) {
        for (auto& e : v.arr()) cur->arr().push_back(std::move(e));
    } else {
        cur->arr().push_back(std::move(v));
    }
    if (keep) queue(PatchKind::Concat, std::move(path), std::move(text));
}

ClientState::ClientState() : impl_(std::make_unique<Impl>()) {}
// These are defined here because destroying the held Impl needs its full definition. A moved-from
// ClientState has no tree left and may only be destroyed or assigned to.
ClientState::~ClientState() = default;
ClientState::ClientState(ClientState&&) noexcept = default;
ClientState& ClientState::operator=(ClientState&&) noexcept = default;

// Tells whether a set would leave the tree as it is, without building a node for the value. A
// false may only mean not sure, so the change must then still go through apply. The other kinds
// are not looked at and give false.
bool ClientState::holds(const StateChange& change) const {
    if (change.kind != ChangeKind::Set && change.kind != ChangeKind::SetIfPresent) return false;
    const Node* at = impl_->existing(split_path(change.path));
    return at && same_as_node(*at, change.value);
}

// Success does not mean that something changed: a SetIfPresent on a missing path, a set to an
// equal value and a removal below a missing parent also return without error.
Result<void, StateError> ClientState::apply(StateChange change) {
    auto& s = *impl_;
    const auto segs = split_path(change.path);
    Node v = from_value(std::move(change.value));
    switch (change.kind) {
        case ChangeKind::SetIfPresent:
            // This comes before check, so a SetIfPresent on index 9 of an array of 2 is a quiet
            // success where a Set is refused.
            if (!pointer_lookup(s.root, change.path)) return {};
            [[fallthrough]];
        case ChangeKind::Set:
        case ChangeKind::Merge:
        case ChangeKind::Remove:
        case ChangeKind::Extend:
        case ChangeKind::Push:
            if (auto e = s.check(segs, change.kind, v)) return err(std::move(*e));
            break;
    }
    switch (change.kind) {
        case ChangeKind::Set:
        case ChangeKind::SetIfPresent: s.apply_set(segs, change.path, std::move(v)); break;
        case ChangeKind::Merge: s.merge_walk(segs, std::move(v), false); break;
        case ChangeKind::Remove: s.apply_remove(segs); break;
        case ChangeKind::Extend: s.apply_append(segs, std::move(change.path), std::move(v), true); break;
        case ChangeKind::Push: s.apply_append(segs, std::move(change.path), std::move(v), false); break;
    }
    return {};
}

// Patches already queued stay when this is switched off. Changes made while it is off never reach
// the queue, so whoever follows the patches needs a reset_to_full afterwards.
void ClientState::set_keep_patches(bool keep) { impl_->keep = keep; }
bool ClientState::keeps_patches() const { return impl_->keep; }

void ClientState::reset_to_full() {
    // The queued patches can go, since the full text already holds what they did.
    discard_patches();
    // Queued whatever the keep setting: a full state is asked for on purpose.
    // Room for the last full text and some growth: one buffer, never regrown.
    const std::size_t last = impl_->full_text_size;
    // After a full text of 80000 bytes the next buffer starts at 80000 + 10000 + 4096 = 94096. The
    // first time there is no figure to go by and nothing is reserved.
    std::string text = text_of(impl_->root, last ? last + last / 8 + 4096 : 0);
    impl_->full_text_size = text.size();
    impl_->bytes += 1 + text.size();
    impl_->patches.push_back(Patch{PatchKind::Merge, "/", std::move(text)});
}

void ClientState::discard_patches() {
    impl_->patches.clear();
    impl_->bytes = 0;
}

// Hands the queue over and leaves an empty one. The byte count is cleared with it, or queued_bytes
// would go on counting patches that are gone.
std::vector<Patch> ClientState::take_patches() {
    impl_->bytes = 0;
    return std::exchange(impl_->patches, {});
}

std::size_t ClientState::queued_patches() const { return impl_->patches.size(); }
std::size_t ClientState::queued_bytes() const { return impl_->bytes; }

codec::Value ClientState::snapshot() const { return to_value(impl_->root); }

// Gives a copy, so later changes do not show in it. An empty optional means there is no such node,
// while a node that holds null comes back as a null value. The pointer is read with escapes, and
// "" gives the whole tree.
std::optional<codec::Value> ClientState::get(std::string_view pointer) const {
    const Node* n = pointer_lookup(impl_->root, pointer);
    if (!n) return std::nullopt;
    return to_value(*n);
}

std::string ClientState::text() const { return text_of(impl_->root); }

}  // namespace vellora::uix::state
