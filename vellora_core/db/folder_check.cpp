#include "vellora_core/db/folder_check.h"

#include <sys/stat.h>

#include <cerrno>

namespace vellora::core::db {

FolderCheck::FolderCheck(std::string root, std::string database_file, std::shared_ptr<platform::FileSystem> files)
    : files_(std::move(files)), root_(std::move(root)), database_file_(std::move(database_file)) {
    if (auto st = files_->stat(root_); st.ok()) {
        have_root_ = true;
        dev_ = st->device;
        ino_ = st->inode;
    }
}

std::shared_ptr<FolderCheck> FolderCheck::watch(std::string root, std::string database_file,
                                                std::shared_ptr<platform::FileSystem> files) {
    return std::shared_ptr<FolderCheck>(new FolderCheck(std::move(root), std::move(database_file), std::move(files)));
}

std::optional<std::string> FolderCheck::check() {
    std::lock_guard lock(mu_);
    if (gone_ || !have_root_) return gone_;
    auto lost = [&] {
        gone_ = "The library folder " + root_ + " is gone: the library can no longer be written";
        return gone_;
    };
    // Only a folder that is not there (or another one in its place) is gone: a
    // look that failed otherwise (EIO, EACCES) says nothing, and gone is for good.
    if (auto st = files_->stat(root_); !st.ok()) {
        if (st.error() == std::errc::no_such_file_or_directory || st.error() == std::errc::not_a_directory) return lost();
        return std::nullopt;
    } else if (st->device != dev_ || st->inode != ino_) {
        return lost();
    }
    // The file itself is never opened here: closing a second descriptor of a
    // database would drop the locks SQLite holds on it. Its name must still
    // lead to the file first seen (so it is still linked, not replaced).
    auto st = files_->stat(database_file_);
    if (!st.ok()) {
        if (st.error() == std::errc::no_such_file_or_directory || st.error() == std::errc::not_a_directory) return lost();
        return std::nullopt;
    }
    if (!have_db_) {
        have_db_ = true;
        db_dev_ = st->device;
        db_ino_ = st->inode;
    } else if (st->device != db_dev_ || st->inode != db_ino_) {
        return lost();
    }
    return std::nullopt;
}

}  // namespace vellora::core::db
