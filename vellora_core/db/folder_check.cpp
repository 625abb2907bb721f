#include "vellora_core/db/folder_check.h"

#include <sys/stat.h>

#include <cerrno>

namespace vellora::core::db {

FolderCheck::FolderCheck(std::string root, std::string database_file)
    : root_(std::move(root)), database_file_(std::move(database_file)) {
    struct stat st {};
    if (::stat(root_.c_str(), &st) == 0) {
        have_root_ = true;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

std::shared_ptr<FolderCheck> FolderCheck::watch(std::string root, std::string database_file) {
    return std::shared_ptr<FolderCheck>(new FolderCheck(std::move(root), std::move(database_file)));
}

std::optional<std::string> FolderCheck::check() {
    std::lock_guard lock(mu_);
    if (gone_ || !have_root_) return gone_;
    auto lost = [&] {
        gone_ = "The library folder " + root_ + " is gone: the library can no longer be written";
        return gone_;
    };
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) return lost();
    // The file itself is never opened here: closing a second descriptor of a
    // database would drop the locks SQLite holds on it. Its name must still
    // lead to the file first seen (so it is still linked, not replaced).
    if (::stat(database_file_.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return lost();
        return std::nullopt;
    }
    if (!have_db_) {
        have_db_ = true;
        db_dev_ = st.st_dev;
        db_ino_ = st.st_ino;
    } else if (st.st_dev != db_dev_ || st.st_ino != db_ino_ || st.st_nlink == 0) {
        return lost();
    }
    return std::nullopt;
}

}  // namespace vellora::core::db
