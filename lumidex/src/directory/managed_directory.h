// The directory the index works through: it records every file the engine
// creates in ".managed.json" before creating it, ends written files with the
// footer and strips it on reading, and removes the files nothing uses any more.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>

#include "lumidex/src/directory/directory.h"

namespace lumidex {

inline constexpr const char* MANAGED_FILE_NAME = ".managed.json";

struct GarbageCollectionResult {
    std::vector<std::string> deleted_files;
    std::vector<std::string> failed_to_delete_files;
};

class ManagedDirectory final : public Directory {
public:
    static LumidexResult<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

    ManagedDirectory(const ManagedDirectory& other);
    ManagedDirectory& operator=(const ManagedDirectory& other);
    ManagedDirectory(ManagedDirectory&&) noexcept = default;
    ManagedDirectory& operator=(ManagedDirectory&&) noexcept = default;

    IoResult<void> register_file_as_managed(const std::string& path) const;
    // `living_files` is called once, while the meta lock is held.
    LumidexResult<GarbageCollectionResult> garbage_collect(
        const std::function<std::set<std::string>()>& living_files) const;
    std::set<std::string> managed_paths() const;

    std::unique_ptr<Directory> box_clone() const override;
    std::string debug_text() const override;
    vellora::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
        const std::string& path) const override;
    vellora::Result<FileSlice, OpenReadError> open_read(const std::string& path) const override;
    vellora::Result<void, DeleteError> delete_file(const std::string& path) const override;
    vellora::Result<bool, OpenReadError> exists(const std::string& path) const override;
    vellora::Result<FileWriter, OpenWriteError> open_write(const std::string& path) const override;
    vellora::Result<std::vector<uint8_t>, OpenReadError> atomic_read(const std::string& path) const override;
    IoResult<void> atomic_write(const std::string& path, Bytes data) const override;
    IoResult<void> sync_directory() const override;
    vellora::Result<LockGuard, LockError> acquire_lock(const LockRecord& lock) const override;
    LumidexResult<WatchHandle> watch(WatchCallback callback) const override;

    const Directory& inner() const { return *directory_; }

private:
    struct Meta {
        std::shared_mutex mu;
        std::set<std::string> managed_paths;
    };
    ManagedDirectory(std::unique_ptr<Directory> d, std::shared_ptr<Meta> m) : directory_(std::move(d)), meta_(std::move(m)) {}
    static IoResult<void> save_managed_paths(const Directory& directory, const std::set<std::string>& paths);
    std::unique_ptr<Directory> directory_;
    std::shared_ptr<Meta> meta_;
};

}  // namespace lumidex
