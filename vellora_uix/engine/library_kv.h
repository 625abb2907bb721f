// The interface state's store over the open library's key-value table.
#pragma once

#include <optional>
#include <string>

#include "vellora_core/library/library.h"
#include "vellora_uix/state/kv_state.h"

namespace vellora::uix {

// Passes interface state, JSON text under string keys, straight through to the library without
// caching it.
class LibraryKv final : public state::KvStore {
public:
    explicit LibraryKv(const core::library::Library& library) : library_(library) {}

    std::optional<std::string> read(const std::string& key) override {
        auto text = library_.get_state_text(key);
        // The error is dropped here: the caller sees only an empty optional.
        if (!text.ok()) return std::nullopt;
        return std::move(text).value();
    }
    void write(const std::string& key, const std::string& json_text) override {
        (void)library_.set_state_text(key, json_text);
    }

private:
    // A reference, not a copy: the library must outlive this store.
    const core::library::Library& library_;
};

}  // namespace vellora::uix
