// The file-system directory: files are memory-mapped for reading and the
// mappings shared while any reader holds one; small files are replaced
// atomically and durably; "meta.json" is polled for changes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "lumidex/src/directory/directory.h"
#include "platform/file_system.h"

namespace lumidex {

// The directory's one way to the disk: every file call it makes goes to the
// file system given here, and the steps of `atomic_write` and
// `sync_directory` are virtual so tests can record their order and make one
// of them fail.
class FileLayer {
public:
    explicit FileLayer(std::shared_ptr<vellora::platform::FileSystem> files);
    virtual ~FileLayer() = default;
    const std::shared_ptr<vellora::platform::FileSystem>& files() const { return files_; }
    // Creates a new file exclusively in `dir` under a fresh ".tmp" name.
    virtual IoResult<std::pair<int, std::filesystem::path>> create_temp(const std::filesystem::path& dir);
    virtual IoResult<void> write_all(int fd, Bytes data, const std::filesystem::path& path);
    virtual IoResult<void> sync_file(int fd, const std::filesystem::path& path);
    virtual void close(int fd);
    virtual IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
    virtual void remove(const std::filesystem::path& path);
    virtual IoResult<void> sync_dir(const std::filesystem::path& dir);

private:
    std::shared_ptr<vellora::platform::FileSystem> files_;
};

class MmapDirectory final : public Directory {
public:
    struct Inner;
    static vellora::Result<MmapDirectory, OpenDirectoryError> open(
        const std::filesystem::path& path, std::shared_ptr<FileLayer> layer,
        std::shared_ptr<vellora::Clock> clock = nullptr);  // the watcher's thread keeps the clock alive

    std::unique_ptr<Directory> box_clone() const override;
    std::string debug_text() const override;
    vellora::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
        const std::string& path) const override;
    vellora::Result<void, DeleteError> delete_file(const std::string& path) const override;
    vellora::Result<bool, OpenReadError> exists(const std::string& path) const override;
    vellora::Result<FileWriter, OpenWriteError> open_write(const std::string& path) const override;
    vellora::Result<std::vector<uint8_t>, OpenReadError> atomic_read(const std::string& path) const override;
    IoResult<void> atomic_write(const std::string& path, Bytes data) const override;
    IoResult<void> sync_directory() const override;
    vellora::Result<LockGuard, LockError> acquire_lock(const LockRecord& lock) const override;
    LumidexResult<WatchHandle> watch(WatchCallback callback) const override;

    const std::filesystem::path& root() const;
    // Files whose mapping the directory remembers, to hand out again.
    std::size_t remembered_files() const;

private:
    explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// CRC-32 of the file's lines without their terminators, so a rewrite that only
// changes line endings looks the same.
IoResult<uint32_t> meta_file_checksum(const std::filesystem::path& path, vellora::platform::FileSystem& files);

}  // namespace lumidex
