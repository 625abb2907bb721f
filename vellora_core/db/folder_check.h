// FolderCheck: tells whether a library's folder and its main.db are still the
// ones that were opened. A folder removed under the running program must not
// take writes: they would go into a deleted file (the process still holds it
// open) and the folder would be re-created without its metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/file_system.h"

namespace vellora::core::db {

class FolderCheck {
public:
    // Notes the identity (device and inode) of `root` as it is now.
    static std::shared_ptr<FolderCheck> watch(std::string root, std::string database_file,
                                              std::shared_ptr<platform::FileSystem> files);
    FolderCheck(const FolderCheck&) = delete;

    // None while all is in place; once the root is gone or replaced, or the
    // database file unlinked, the error text naming the folder, from then on.
    std::optional<std::string> check();

private:
    FolderCheck(std::string root, std::string database_file, std::shared_ptr<platform::FileSystem> files);

    std::mutex mu_;
    std::shared_ptr<platform::FileSystem> files_;
    std::string root_;
    std::string database_file_;
    bool have_root_ = false;
    std::uint64_t dev_ = 0;
    std::uint64_t ino_ = 0;
    bool have_db_ = false;
    std::uint64_t db_dev_ = 0;
    std::uint64_t db_ino_ = 0;
    std::optional<std::string> gone_;
};

}  // namespace vellora::core::db
