/*
 * Keeps a map from name to id behind a shared mutex, so that lookups run side by side while an
 * update waits for them and shuts them out.
 */
#include "vellora_uix/state/action_state.h"

#include <mutex>

namespace vellora::uix::state {

void ActionState::update(std::string name, std::uint64_t id) {
    std::unique_lock lock(mu_);
    ids_.insert_or_assign(std::move(name), id);
}

std::optional<std::uint64_t> ActionState::read(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = ids_.find(name);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

// Each name takes the lock anew through read, so an update may land between two elements. With "a"
// known as 7, the list {3, "a", "b"} gives {3, 7}.
std::vector<std::int64_t> ActionState::resolve(const std::vector<protocol::Id>& refs) const {
    std::vector<std::int64_t> out;
    out.reserve(refs.size());
    for (const auto& r : refs) {
        if (const auto* id = std::get_if<std::int64_t>(&r)) {
            out.push_back(*id);
        } else if (auto found = read(std::get<std::string>(r))) {
            out.push_back(static_cast<std::int64_t>(*found));
        }
    }
    return out;
}

StateChange temp_id_change(std::string_view temp_id, std::uint64_t id) {
    std::string path = "/tempids/~s";
    path += temp_id;
    return StateChange::set(std::move(path), codec::Value("~n" + std::to_string(id)));
}

}  // namespace vellora::uix::state
