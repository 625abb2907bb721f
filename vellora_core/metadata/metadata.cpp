/*
 * Makes and opens the metadata folder of a library and moves its few records in and out of the key
 * store. The RecordJson forms at the top turn each record into JSON for the store's typed get and
 * set. open resolves the root first, and the instance's paths derive from that resolved root.
 * Setters change the store in memory; the change reaches the disk through save_keystore, which
 * write_status and remove_auth call themselves and which set_auth and store_status leave to the
 * caller. Key-store failures are wrapped as ErrorKind::Keystore.
 */
#include "vellora_core/metadata/metadata.h"

#include <system_error>
#include <vector>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "platform/hidden.h"
#include "platform/file_system.h"
#include <mutex>

namespace vellora::keystore {

// The key-store forms of the library's records are their codec forms.
template <>
struct RecordJson<core::config::LibraryStatus> {
    static Result<std::string, std::string> to_json(core::config::LibraryStatus s) { return codec::write(s); }
    static Result<core::config::LibraryStatus, std::string> from_json(std::string_view json) {
        auto r = codec::read_text<core::config::LibraryStatus>(json);
        if (!r.ok()) return err(r.error().message());
        return *r;
    }
};

// Every other record the key store keeps is written and read by its codec form.
template <class T>
struct CodecRecordJson {
    static Result<std::string, std::string> to_json(const T& o) { return codec::write(o); }
    static Result<T, std::string> from_json(std::string_view json) {
        auto r = codec::read_text<T>(json);
        if (!r.ok()) return err(r.error().message());
        return std::move(r).value();
    }
};
// These specialisations must stand before the first typed get or set below: C++ does not allow one
// to be declared after the general template has been used for that type.
template <>
struct RecordJson<core::records::Owner> : CodecRecordJson<core::records::Owner> {};
template <>
struct RecordJson<core::records::Auth> : CodecRecordJson<core::records::Auth> {};
template <>
struct RecordJson<core::records::AuthV1> : CodecRecordJson<core::records::AuthV1> {};
// Used for "auth_version".
template <>
struct RecordJson<std::uint32_t> : CodecRecordJson<std::uint32_t> {};

}  // namespace vellora::keystore

namespace vellora::core::metadata {

namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kTarget = "vellora_core::metadata";

Error keystore_error(const keystore::KeystoreError& e) { return Error::wrap(ErrorKind::Keystore, e.message(), e.debug()); }

std::string quoted_debug(const stdfs::path& p) { return debug_quote(p.string()); }

void hide(platform::HiddenAttr& hidden, const stdfs::path& dir, std::string_view warning) {
    // A folder that is already hidden (or cannot be asked) keeps its attributes.
    if (hidden.is_hidden(dir)) return;
    if (!hidden.set_hidden(dir)) log::warn(kTarget, std::string(warning) + quoted_debug(dir), {});
}

// Absolute, with links and dot components resolved; the path must exist.
Result<stdfs::path, Error> normalise(platform::FileSystem& files, const stdfs::path& root) {
    std::error_code ec;
    // A relative root is taken from the current directory. The error_code form reports a failure
    // as a value where the other would throw.
    stdfs::path abs = stdfs::absolute(root, ec);
    if (ec) return err(Error::from_io(ec));
    auto canon = files.real_path(abs);
    if (!canon.ok()) {
        const std::error_code e = canon.error();
        // The second code arises when a component in the middle of the path is a file. Other
        // failures, such as a missing permission, do not prove that the path is absent and stay
        // I/O errors.
        if (e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory) {
            return err(Error::with_text(ErrorKind::InvalidPath, "The library path does not exist: " + root.string()));
        }
        return err(Error::from_io(e));
    }
    return std::move(canon).value();
}

}  // namespace

Result<void, Error> LibraryMetadata::create(const stdfs::path& root, platform::HiddenAttr& hidden,
                                            platform::FileSystem& files, bool for_open) {
    const stdfs::path meta = root / kMetaDirName;
    // Parents stand before their children: .vellora must exist before its trash can be made.
    std::vector<stdfs::path> dirs{meta, meta / "trash", root / kCacheDirName};
    if (for_open) {
        // No database folder means nothing stored yet: the index is made beside it.
        if (!files.stat(meta / "database").ok()) dirs.push_back(meta / "index");
        // Last on purpose: this folder is what the check above looks for. If the work stops before
        // it is made, the next open still finds no database and asks for the index again.
        dirs.push_back(meta / "database");
    }
    if (auto r = platform::create_directories(files, dirs); !r.ok()) return err(Error::from_io(r.error()));
    // Hiding needs the folders to exist, and its failures do not change the result.
    hide_dirs(root, hidden);
    return {};
}

void LibraryMetadata::hide_dirs(const stdfs::path& root) { hide_dirs(root, platform::hidden_attr()); }

void LibraryMetadata::hide_dirs(const stdfs::path& root, platform::HiddenAttr& hidden) {
    hide(hidden, root / kMetaDirName, "Failed to hide meta folder: ");
    hide(hidden, root / kCacheDirName, "Failed to hide cache folder: ");
}

Result<LibraryMetadata, Error> LibraryMetadata::open(const stdfs::path& root, const keystore::KeySetting& key,
                                                     std::shared_ptr<platform::FileSystem> files) {
    // Resolving first means that a relative path, a link and the full path to one folder all lead
    // to the same root and key-store file.
    VL_TRY_ASSIGN(stdfs::path canon, normalise(*files, root));
    log::info(kTarget, "Start opening metadata", {{"path", canon.string()}});
    // files is given away here, so normalise had to use it before.
    auto ks = keystore::Keystore::open(std::move(files), keystore_path(canon), key);
    if (!ks.ok()) return err(keystore_error(ks.error()));
    // Root and key store are held by shared pointers: copies of the object work on one store, and
    // a change made through one is seen by the others.
    return LibraryMetadata(std::make_shared<const stdfs::path>(std::move(canon)),
                           std::make_shared<keystore::Keystore>(std::move(ks).value()));
}

Result<bool, Error> LibraryMetadata::open_with_auth(const stdfs::path& root, const keystore::KeySetting& key,
                                                    const StoredAuthReader& reader,
                                                    std::shared_ptr<platform::FileSystem> files) {
    // Asked before open, which would report a missing root as InvalidPath; here it simply means no
    // login.
    if (!files->stat(root).ok()) return false;
    // Opened even when there is no reader, so a key store that does not open, for instance with
    // the wrong key, is still an error and not false.
    VL_TRY_ASSIGN(LibraryMetadata md, open(root, key, files));
    // Without the authenticator no stored login can be read.
    if (!reader) return false;
    // A login entry that does not read is no login: the library opens
    // logged out (its load warns), as it does on a switch.
    auto auth = reader(md);
    return auth.ok() && auth->has_value();
}

// Uses the root as given, without resolving it.
stdfs::path LibraryMetadata::keystore_path(const stdfs::path& root) { return root / kMetaDirName / "keystore"; }

stdfs::path LibraryMetadata::meta_dir() const { return root() / kMetaDirName; }
stdfs::path LibraryMetadata::database_dir() const { return meta_dir() / "database"; }
stdfs::path LibraryMetadata::trash_dir() const { return meta_dir() / "trash"; }
stdfs::path LibraryMetadata::index_dir() const { return meta_dir() / "index"; }
stdfs::path LibraryMetadata::cache_dir() const { return root() / kCacheDirName; }

std::string LibraryMetadata::name() const {
    stdfs::path r = root();
    // A path ending in a slash has an empty last component: "/data/lib/" becomes "/data/lib" and
    // the name is "lib". For "/" the parent is "/" again and the name stays empty.
    if (!r.has_filename()) r = r.parent_path();
    return r.filename().string();
}

Result<std::optional<records::Owner>, Error> LibraryMetadata::owner() const {
    auto r = keystore_->get<records::Owner>("owner");
    if (!r.ok()) return err(keystore_error(r.error()));
    return std::move(r).value();
}

Result<std::optional<config::LibraryStatus>, Error> LibraryMetadata::read_status() const {
    auto r = keystore_->get<config::LibraryStatus>("status");
    if (!r.ok()) return err(keystore_error(r.error()));
    return *r;
}

Result<void, Error> LibraryMetadata::write_status(config::LibraryStatus status) const {
    auto r = keystore_->set("status", status);
    if (!r.ok()) return err(keystore_error(r.error()));
    save_now();
    return {};
}

void LibraryMetadata::save_now() const {
    auto r = save_keystore();
    if (!r.ok()) log::warn(kTarget, "Failed to save keystore", {{"error", r.error().log_text()}});
}

Result<void, Error> LibraryMetadata::save_keystore() const {
    // Without changes no write happens, so a library that was only opened gets no key-store file.
    if (!keystore_->is_dirty()) return {};
    auto r = keystore_->save();
    if (!r.ok()) return err(keystore_error(r.error()));
    return {};
}

Result<std::optional<records::Auth>, Error> LibraryMetadata::auth() const {
    auto version = keystore_->get<std::uint32_t>("auth_version");
    if (!version.ok()) return err(keystore_error(version.error()));
    // The version is tested for presence before its value is read. An absent version or 1 reads
    // "auth" as AuthV1, 2 goes on to the current form, and 3 returns no login before "auth" is
    // looked at.
    if (!*version || **version == 1) {
        auto v1 = keystore_->get<records::AuthV1>("auth");
        if (!v1.ok()) return err(keystore_error(v1.error()));
        if (!*v1) return std::optional<records::Auth>();
        return std::optional<records::Auth>((*v1)->to_auth());
    }
    // A form this build does not know is no login; the entries stay.
    if (**version != 2) return std::optional<records::Auth>();
    auto v2 = keystore_->get<records::Auth>("auth");
    if (!v2.ok()) return err(keystore_error(v2.error()));
    return std::move(v2).value();
}

// If a later set fails, the earlier entries stay changed in memory; nothing is rolled back.
Result<void, Error> LibraryMetadata::set_auth(const records::Auth& auth) const {
    if (auto r = keystore_->set("auth_version", std::uint32_t{2}); !r.ok()) return err(keystore_error(r.error()));
    if (auto r = keystore_->set("auth", auth); !r.ok()) return err(keystore_error(r.error()));
    // A separate copy of the account's identity. remove_auth leaves it in place, so owner() still
    // answers after a logout.
    const records::Owner owner{auth.account.user_id, auth.account.name, auth.account.phone};
    if (auto r = keystore_->set("owner", owner); !r.ok()) return err(keystore_error(r.error()));
    return {};
}

Result<void, Error> LibraryMetadata::store_status(config::LibraryStatus status) const {
    auto r = keystore_->set("status", status);
    if (!r.ok()) return err(keystore_error(r.error()));
    return {};
}

Result<void, Error> LibraryMetadata::remove_auth() const {
    // Removing a key cannot fail. The dropped login is saved at once: a login
    // that stays on disk after a logout would come back at the next start, so
    // a failed save is the caller's to know.
    keystore_->remove("auth_version");
    keystore_->remove("auth");
    // save_keystore rather than save_now, which would only log the failure.
    return save_keystore();
}

}  // namespace vellora::core::metadata
