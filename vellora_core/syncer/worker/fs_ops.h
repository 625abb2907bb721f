// The file-system side's view of a library: its LibraryOps and LoginState
// over the library operations (always with the Fs source: records only) and
// the context's login, bundled into an FsContext.
#pragma once

#include <memory>

#include "vellora_core/context/context.h"
#include "vellora_core/fs/services.h"

namespace vellora::core::syncer {

class ApiLibraryOps final : public fs::LibraryOps {
public:
    ApiLibraryOps(LocalSide& ctx, const Workers& workers) : ctx_(ctx), workers_(workers) {}
    Result<std::optional<db::Entry>, Error> delete_entry_fs(const db::Entry& entry) override;
    Result<std::optional<db::Entry>, Error> update_entry_only_online(bool local_copy_gone, std::int64_t id) override;
    Result<void, Error> move_entry_to_trash(bool deletion_backup, std::int64_t id) override;
    Result<db::Entry, Error> create_folder(std::int64_t parent_id, std::string name) override;
    Result<std::optional<db::Entry>, Error> rename_entry_fs(std::int64_t id, std::string name) override;
    Result<db::Entry, Error> create_file_entry(db::Entry entry) override;
    Result<std::optional<db::Entry>, Error> update_entry_content(const db::Entry& entry, std::int64_t size,
                                                                std::string content_type, std::string content_hash,
                                                                db::Metadata metadata, std::optional<std::int64_t> inode,
                                                                std::optional<std::int64_t> mtime) override;

private:
    LocalSide& ctx_;
    const Workers& workers_;
};

class ContextLogin final : public fs::LoginState {
public:
    explicit ContextLogin(const CloudSide& ctx) : ctx_(ctx) {}
    bool is_logged_in() const override;

private:
    const CloudSide& ctx_;
};

// An FsContext over a library's context groups; it refers to them, and they must outlive it.
class LibraryFs {
public:
    LibraryFs(LocalSide& ctx, const CloudSide& cloud_side, const Workers& workers);
    LibraryFs(const LibraryFs&) = delete;
    LibraryFs& operator=(const LibraryFs&) = delete;
    fs::FsContext& fs() { return fs_; }

private:
    ApiLibraryOps ops_;
    ContextLogin login_;
    fs::FsContext fs_;
};

// The handler of an entry whose local copy is gone, for Providers::local_entry_missing.
Result<void, Error> local_entry_missing(Context& ctx, const db::Entry& entry);

}  // namespace vellora::core::syncer
