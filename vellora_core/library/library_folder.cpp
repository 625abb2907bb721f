// The library folders the engine looks at before (or beside) an open library:
// their owner, their stored login, their metadata folders, the key store
// carried over when the library moves, the removal of an empty one.
#include <filesystem>
#include <memory>

#include "libs/keystore/keystore.h"
#include "platform/file_system.h"
#include "vellora_core/fs/remove.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/metadata/metadata.h"
#include "vellora_core/records/account.h"
#include "vellora_core/util/error.h"

namespace vellora::core::library {
namespace {

// The metadata opened here lives only for the call, so it may borrow the
// caller's file system.
std::shared_ptr<platform::FileSystem> borrowed(platform::FileSystem& files) {
    return std::shared_ptr<platform::FileSystem>(std::shared_ptr<platform::FileSystem>(), &files);
}

}  // namespace

Result<std::optional<records::Owner>, Error> folder_owner(const std::string& root, const keystore::KeySetting& key,
                                                          platform::FileSystem& files) {
    VL_TRY_ASSIGN(metadata::LibraryMetadata meta, metadata::LibraryMetadata::open(root, key, borrowed(files)));
    return meta.owner();
}

Result<bool, Error> folder_has_login(const std::string& root, const Providers& providers) {
    return metadata::LibraryMetadata::open_with_auth(root, providers.keystore_key, providers.read_stored_auth,
                                                     providers.file_system);
}

Result<void, Error> make_metadata_folders(const std::string& root, platform::HiddenAttr& hidden,
                                          platform::FileSystem& files) {
    return metadata::LibraryMetadata::create(root, hidden, files);
}

Result<void, Error> remove_library_folder(platform::FileSystem& files, const std::string& path) {
    return ::vellora::core::fs::util::remove_dir_all(files, std::filesystem::path(path));
}

Result<void, Error> Library::save_keystore() const { return metadata().save_keystore(); }

Result<void, Error> Library::copy_keystore_to(const std::string& root, const keystore::KeySetting& key,
                                              platform::FileSystem& files) const {
    VL_TRY_ASSIGN(metadata::LibraryMetadata target, metadata::LibraryMetadata::open(root, key, borrowed(files)));
    auto copied = target.keystore().replace(metadata().keystore().snapshot());
    if (copied.ok()) copied = target.keystore().save();
    if (!copied.ok()) return err(Error::wrap(ErrorKind::Keystore, copied.error().message(), copied.error().debug()));
    return {};
}

}  // namespace vellora::core::library
