// The client-state tree: one JSON document that holds the whole state of the
// desktop application's interface, and the queue of patches that tell the
// application how its copy has to change. Every change is applied at once and
// queued as the smallest set of patches we can describe it with; an unchanged
// value queues nothing. Integers never equal doubles here (1 and 1.0 differ).
//
// Owned by the engine thread; reached through StateSync (sync.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/codec/value.h"
#include "vellora_protocol/patch.h"

namespace vellora::uix::state {

using protocol::Patch;
using protocol::PatchKind;

enum class ChangeKind : std::uint8_t { Set, SetIfPresent, Remove, Merge, Extend, Push };
std::string_view kind_name(ChangeKind k);  // "Set", "SetIfPresent", ...

// One change of the tree: a path ("/settings/layout"), a kind and, for every
// kind but Remove, a value.
struct StateChange {
    ChangeKind kind = ChangeKind::Set;
    std::string path;
    codec::Value value;

    static StateChange set(std::string path, codec::Value value);
    static StateChange set_if_present(std::string path, codec::Value value);
    static StateChange remove(std::string path);
    static StateChange merge(std::string path, codec::Value value);
    static StateChange extend(std::string path, codec::Value array);
    static StateChange push(std::string path, codec::Value element);
};

// A change the tree refuses; the tree and the queue are left as they were.
enum class StateErrorKind : std::uint8_t {
    ExpectNumberKey,  // "expect number key"
    IndexOutOfRange,  // an array element at or past the end
    CannotAssoc,      // "cannot assoc key <k> to JSON: <node>"
    ExpectArray,      // "expect json array"
};
struct StateError {
    StateErrorKind kind = StateErrorKind::ExpectNumberKey;
    std::string detail;
    std::string message() const;
};

// Path segments: white space at both ends trimmed, leading "/" skipped, split
// at every "/" (empty segments count). "" and "/" are the root.
std::vector<std::string> split_path(std::string_view path);

class ClientState {
public:
    ClientState();  // an empty object, no patches
    ~ClientState();
    ClientState(ClientState&&) noexcept;
    ClientState& operator=(ClientState&&) noexcept;
    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;

    // Applies the change and queues its patches, or refuses it whole.
    Result<void, StateError> apply(StateChange change);
    // Whether the change is a set of what the tree already holds there (its
    // apply would change and queue nothing), told without applying it.
    bool holds(const StateChange& change) const;

    // While off, changes still reach the tree but queue no patches (nor build
    // their texts). On by default.
    void set_keep_patches(bool keep);
    bool keeps_patches() const;

    // Drops the queue and queues one Merge at "/" with the whole tree.
    void reset_to_full();
    void discard_patches();
    std::vector<Patch> take_patches();
    std::size_t queued_patches() const;
    std::size_t queued_bytes() const;  // path and value texts of the queue

    // A deep copy of the tree, members sorted by key.
    codec::Value snapshot() const;
    // The node at a JSON Pointer, copied; none when the pointer names nothing.
    std::optional<codec::Value> get(std::string_view pointer) const;
    // Compact text of the tree, keys sorted.
    std::string text() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Compact JSON text of a value with every object's members sorted by key
// (a repeated key keeps its last value); a double that is not finite is null.
std::string sorted_json_text(const codec::Value& v);
// Equality where an integer never equals a double, and objects compare by
// their sorted, one-per-key members.
bool json_equal(const codec::Value& a, const codec::Value& b);

}  // namespace vellora::uix::state
