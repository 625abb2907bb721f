// Sessions: the libraries the user has used, each shown with the account that
// owns it. The path list lives in the settings, the owner in each library's
// key store; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/keystore/key.h"
#include "libs/codec/value.h"
#include "vellora_core/records/account.h"
#include "vellora_core/library/library.h"

namespace vellora::platform {
class FileSystem;
}

namespace vellora::uix {

struct Session {
    std::int64_t user_id = 0;
    std::string name;
    std::string path;
    std::string phone;

    // {"name":..,"path":..,"phone":..,"user_id":<number>}
    codec::Value serialize() const;
};

// The key stores of the libraries open with `key` (the `keystore_key` setting),
// read through `files` (the engine's, always given).
struct Sessions {
    keystore::KeySetting key;
    std::shared_ptr<platform::FileSystem> files;

    // The libraries of `paths` whose owner can be read, in that order.
    std::vector<Session> list(const std::vector<std::string>& paths) const;
    std::optional<core::records::Owner> open_library_metadata(std::string_view path) const;
    // Refuses a place inside the program's own folder, and a folder that
    // already holds a library this user does not own.
    Result<void, core::Error> validate_library_path(std::int64_t user_id, std::string_view path) const;
    // Where this user's library should go: a known library of theirs that
    // still exists (not in development mode), else the product folder in the
    // profile when it is free or theirs, else the first free "Vellora-<n>".
    std::filesystem::path suggest_library_location(const std::vector<std::string>& libraries, bool dev_mode,
                                                   std::int64_t user_id) const;

private:
    std::shared_ptr<platform::FileSystem> disk() const;
};

}  // namespace vellora::uix
