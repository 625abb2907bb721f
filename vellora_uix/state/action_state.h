// ActionState: the ids that tags created by name inside user actions were
// given, so that later actions can resolve the name. Shared between the engine
// and the action threads; it lives as long as the engine, across library
// switches, and is never cleared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vellora_protocol/payload/values.h"
#include "vellora_uix/state/client_state.h"

namespace vellora::uix::state {

class ActionState {
public:
    // A later id for the same name replaces the earlier one.
    void update(std::string name, std::uint64_t id);
    std::optional<std::uint64_t> read(std::string_view name) const;

    // A real id is taken as it is, a temporary one is looked up and skipped
    // when unknown; the order of the list is kept.
    std::vector<std::int64_t> resolve(const std::vector<protocol::Id>& refs) const;

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, std::uint64_t, std::less<>> ids_;
};

// The Set of "/tempids/~s" + temp id to "~n" + the tag id, which the action
// posts before it records the pair.
StateChange temp_id_change(std::string_view temp_id, std::uint64_t id);

}  // namespace vellora::uix::state
