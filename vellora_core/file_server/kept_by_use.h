// What the file server's small caches share: entries kept by name, each with
// the time it was last used, the least recently used given up first and the
// unused swept after a moment.
#pragma once

#include <chrono>
#include <optional>

namespace vellora::core::file_server {

// The entry used longest ago, passing over `spare` (an entry just used);
// end() when there is none.
template <class Map>
typename Map::iterator least_recently_used(Map& kept, const typename Map::key_type* spare = nullptr) {
    auto oldest = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (spare && it->first == *spare) continue;
        if (oldest == kept.end() || it->second.used < oldest->second.used) oldest = it;
    }
    return oldest;
}

// Erases what was not used for `idle`, calling `dropped` with each before it
// goes; when to sweep next, none while nothing is kept.
template <class Map, class Dropped>
std::optional<std::chrono::steady_clock::time_point> sweep_unused(Map& kept, std::chrono::steady_clock::time_point now,
                                                                  std::chrono::steady_clock::duration idle,
                                                                  Dropped dropped) {
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto it = kept.begin(); it != kept.end();) {
        const auto due = it->second.used + idle;
        if (due <= now) {
            dropped(it->second);
            it = kept.erase(it);
            continue;
        }
        if (!next || due < *next) next = due;
        ++it;
    }
    return next;
}

}  // namespace vellora::core::file_server
