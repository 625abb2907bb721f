// LibraryMetadata: the normalised root of one library folder and the library's
// key store. It makes the hidden metadata folder (.vellora, with its trash) and
// the default cache folder (.vellora.cache), names the paths of the metadata
// folder's parts, and reads and writes the few records the key store keeps for
// the library (set-up status, owner, stored login).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "libs/keystore/keystore.h"
#include "vellora_core/config/status.h"
#include "vellora_core/records/account.h"
#include "vellora_core/util/error.h"

namespace vellora::platform {
class HiddenAttr;
}

namespace vellora::core::metadata {

class LibraryMetadata;

// Reads the stored login of a library from its key store ("auth" in the form
// "auth_version" names); the authenticator provides it.
using StoredAuthReader = std::function<Result<std::optional<records::Auth>, Error>(const LibraryMetadata&)>;

inline constexpr const char* kMetaDirName = ".vellora";
inline constexpr const char* kCacheDirName = ".vellora.cache";

class LibraryMetadata {
public:
    // Makes .vellora, .vellora/trash and .vellora.cache (each left alone when
    // present) and hides the two folders in the root. Error::Io on the first
    // folder that cannot be made. With `for_open`, also .vellora/database and,
    // in a .vellora that has none yet, .vellora/index: what an open makes, all
    // in one step that syncs each parent once.
    static Result<void, Error> create(const std::filesystem::path& root, platform::HiddenAttr& hidden,
                                      platform::FileSystem& files, bool for_open = false);
    // Normalises the root (it must exist) and opens its key store with `key`
    // (the `keystore_key` setting), its reads and saves going through `files`.
    static Result<LibraryMetadata, Error> open(const std::filesystem::path& root, const keystore::KeySetting& key,
                                               std::shared_ptr<platform::FileSystem> files);
    // Only the hiding step of create; failures are logged.
    static void hide_dirs(const std::filesystem::path& root);
    static void hide_dirs(const std::filesystem::path& root, platform::HiddenAttr& hidden);
    // True when the library at `root` has a stored login; false for a root
    // that cannot be queried, without a reader, and for a login entry that
    // does not read (the library then opens logged out).
    static Result<bool, Error> open_with_auth(const std::filesystem::path& root, const keystore::KeySetting& key,
                                              const StoredAuthReader& reader,
                                              std::shared_ptr<platform::FileSystem> files);
    static std::filesystem::path keystore_path(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return *root_; }
    std::filesystem::path meta_dir() const;
    std::filesystem::path database_dir() const;
    std::filesystem::path trash_dir() const;
    std::filesystem::path index_dir() const;
    std::filesystem::path cache_dir() const;

    // The last component of the root; empty when it has none.
    std::string name() const;
    Result<std::optional<records::Owner>, Error> owner() const;
    // The set-up status under "status"; none when absent.
    Result<std::optional<config::LibraryStatus>, Error> read_status() const;
    // Stores the status and saves the key store at once, so that a crash
    // loses no set-up step. A failed save is logged; the value stays in the
    // store and the next save writes it.
    Result<void, Error> write_status(config::LibraryStatus status) const;
    // Saves now and logs a failure (after a change that must not wait for shutdown).
    void save_now() const;
    // Saves the key store when it has unsaved changes.
    Result<void, Error> save_keystore() const;
    // The stored login in the form "auth_version" names: absent or 1 is the
    // older flat form (converted, not written back), 2 the current one, any
    // other none. A value of the wrong shape is Error::Keystore.
    Result<std::optional<records::Auth>, Error> auth() const;
    // Writes "auth_version" 2, "auth" and "owner" into the document, in that
    // order; the caller saves.
    Result<void, Error> set_auth(const records::Auth& auth) const;
    // Drops "auth_version" and "auth" and saves the key store.
    Result<void, Error> remove_auth() const;
    // Stores the status without saving (the next save writes it).
    Result<void, Error> store_status(config::LibraryStatus status) const;

    keystore::Keystore& keystore() const { return *keystore_; }

private:
    LibraryMetadata(std::shared_ptr<const std::filesystem::path> root, std::shared_ptr<keystore::Keystore> ks)
        : root_(std::move(root)), keystore_(std::move(ks)) {}
    std::shared_ptr<const std::filesystem::path> root_;
    std::shared_ptr<keystore::Keystore> keystore_;
};

}  // namespace vellora::core::metadata
