// `LibraryEvent`: what an open library tells whoever drives it. Written as
// {"type":"<snake_case>","data":...}; variants without content have "type" only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/codec/fwd.h"
#include "vellora_core/records/account.h"
#include "vellora_core/records/db_event.h"
#include "vellora_core/records/progress.h"
#include "vellora_core/records/sync_state.h"

namespace vellora::core::records {

namespace library_event {
struct AuthChanged {
    std::optional<Auth> old;  // null when there was no login before
    Auth auth;
    std::string debug() const;
};
struct AuthDeleted {
    Auth auth;
    std::string debug() const;
};
struct HostsChanged {};
struct FileFetchProgress {
    std::int64_t id = 0;  // entry id, written as a decimal string
    std::uint64_t total = 0;
    std::uint64_t done = 0;
};
struct FileUploadProgress {
    std::int64_t id = 0;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
};
struct FoldersSorted {
    std::vector<std::int64_t> entry_ids;
    std::optional<std::int64_t> at;  // a plain number
    bool before = false;
};
struct Exit {};
VL_CODEC_DECLARE_RECORD(AuthChanged);
VL_CODEC_DECLARE_RECORD(AuthDeleted);
VL_CODEC_DECLARE_RECORD(FileFetchProgress);
VL_CODEC_DECLARE_RECORD(FileUploadProgress);
VL_CODEC_DECLARE_RECORD(FoldersSorted);
}  // namespace library_event

// Alternatives in wire order: auth_changed, auth_deleted,
// connection_state_changed, sync_state_changed, hosts_changed,
// file_fetch_progress, file_upload_progress, folders_sorted, task, db,
// library_status, new_updates, exit.
struct LibraryEvent
    : std::variant<library_event::AuthChanged, library_event::AuthDeleted, ConnectionState, SyncState,
                   library_event::HostsChanged, library_event::FileFetchProgress, library_event::FileUploadProgress,
                   library_event::FoldersSorted, TaskProgress, DbEvent, LibraryStatus, Updates, library_event::Exit> {
    using variant::variant;
};
VL_CODEC_DECLARE_UNION(LibraryEvent);

// "auth_changed" ... "exit".
std::string_view type_name(const LibraryEvent& e);

}  // namespace vellora::core::records
