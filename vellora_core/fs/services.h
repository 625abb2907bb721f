// What the file-system layer needs of the rest of the library: the entry
// store, the id generator, the library operations it calls back, whether a
// user is logged in, the media readers and the file system. The library wires these in; the
// layer itself keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/flake.h"
#include "vellora_core/db/model.h"
#include "vellora_core/media/metadata.h"
#include "vellora_core/util/error.h"

namespace vellora::core::fs {

// The library operations the file-system side calls. They are always called
// for a change that has already happened on disk (the operations' Fs source):
// they change the library records and touch nothing on disk.
class LibraryOps {
public:
    virtual ~LibraryOps() = default;
    // The entry's rows (a folder's with its subtree); the disk is left alone.
    virtual Result<std::optional<db::Entry>, Error> delete_entry_fs(const db::Entry& entry) = 0;
    // The entry and its subtree become cloud-only; none when no entry has the id.
    virtual Result<std::optional<db::Entry>, Error> update_entry_only_online(bool local_copy_gone, std::int64_t id) = 0;
    // Into the trash; with `deletion_backup` under a "删除备份-" name and
    // without touching the disk.
    virtual Result<void, Error> move_entry_to_trash(bool deletion_backup, std::int64_t id) = 0;
    // A folder entry under the parent; the directory is made when missing.
    virtual Result<db::Entry, Error> create_folder(std::int64_t parent_id, std::string name) = 0;
    // The entry's new name in the records (queued for the cloud as a rename).
    virtual Result<std::optional<db::Entry>, Error> rename_entry_fs(std::int64_t id, std::string name) = 0;
    // Stores a fully built file entry.
    virtual Result<db::Entry, Error> create_file_entry(db::Entry entry) = 0;
    // New content facts; status becomes LOCAL_BLOB (plus REMOTE when it was set).
    virtual Result<std::optional<db::Entry>, Error> update_entry_content(const db::Entry& entry, std::int64_t size,
                                                                        std::string content_type, std::string content_hash,
                                                                        db::Metadata metadata, std::optional<std::int64_t> inode,
                                                                        std::optional<std::int64_t> mtime) = 0;
};

// Whether the authenticator holds a stored login.
class LoginState {
public:
    virtual ~LoginState() = default;
    virtual bool is_logged_in() const = 0;
};

// What the image and video readers tell of a file.
struct ImageMd {
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    std::optional<std::uint16_t> orientation;  // EXIF, 1 to 8
    std::optional<bool> color_has_alpha;       // absent when the reader reports no colour type
};

class MediaReaders {
public:
    virtual ~MediaReaders() = default;
    virtual Result<ImageMd, Error> image_metadata(const std::filesystem::path& path) const = 0;
    virtual Result<media::MediaMetadata, Error> extract_media_metadata(const std::filesystem::path& path) const = 0;
};

struct FsContext {
    db::fe::FeStore store;
    std::shared_ptr<db::Flake> flake;
    LibraryOps* ops = nullptr;
    const LoginState* login = nullptr;
    const MediaReaders* media = nullptr;
    std::shared_ptr<platform::FileSystem> files;  // the library's, always given
};

}  // namespace vellora::core::fs
