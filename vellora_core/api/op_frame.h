// The frame every library operation shares: the reserved-id refusal, the log
// line naming the operation, the fetch of the current entry, the store reply
// checks, the folder-cache refresh and the lockdown of paths the operation
// itself changes on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/model.h"
#include "vellora_core/syncer/records/operation.h"
#include "vellora_core/util/error.h"

namespace vellora::core::api {

using db::Entry;
using db::Folder;
using db::RESERVE_ID;
using db::Tag;
using db::TagGroup;

template <class T>
using ApiResult = Result<T, Error>;
using MaybeEntry = std::optional<Entry>;

// Ids up to RESERVE_ID (negative ones too) name reserved entries.
inline bool is_reserved(std::int64_t id) { return id <= RESERVE_ID; }
// Error::UnsupportedEntryOperation for a reserved id.
ApiResult<void> check_not_reserved(std::int64_t id);

inline bool is_remote(const Entry& e) { return e.status.contains(db::EntryFlags::REMOTE); }
inline bool is_folder(const Entry& e) { return e.kind == db::EntryKind::Folder; }

// "vellora_core::api::<name>": the log target of one operation.
std::string target_of(std::string_view op_name);
// One INFO line of operation `op_name`.
void log_info(std::string_view op_name, std::string_view message, std::vector<log::Field> fields);
void log_debug(std::string_view op_name, std::string_view message, std::vector<log::Field> fields);
// An id list in log form: "[1, 2, 3]".
std::string ids_text(const std::vector<std::int64_t>& ids);

// The stored entry by id through the writer; none when there is no row.
ApiResult<MaybeEntry> fetch_entry(Stores& ctx, std::int64_t id);

// Commits what the writer has queued, so that a read on a pooled connection
// sees this caller's own earlier writes.
ApiResult<void> commit_pending(Stores& ctx);

// After a change of an entry: a folder's cached node follows the stored row.
void refresh_cached_folder(Stores& ctx, const Entry& stored);

namespace remote = syncer::remote;

// Queues the change for the cloud as one remote_events row.
ApiResult<void> record_remote_event(Stores& ctx, std::int32_t revision, const remote::Operation& op);

// True when the path is ignored by the watcher's rules.
bool is_ignored_path(FileSide& ctx, const std::filesystem::path& path);

// Error::UserError with the given texts when the ignore patterns match the
// path: the watcher and the scans skip it, so an entry the user makes or puts
// there would keep a row that no longer follows its file.
ApiResult<void> check_followed_path(const FileSide& ctx, const std::filesystem::path& path, std::string_view text,
                                    std::string_view english);
// The texts of a creation so refused.
inline constexpr std::string_view kCreateIgnored = "创建失败 资源库会忽略这个名称";
inline constexpr std::string_view kCreateIgnoredEnglish = "Creation failed: the library ignores this name";

// The tag ids of an entry's tags text (trimmed, split at "|", pieces that are
// not unsigned decimal numbers dropped).
std::vector<std::int64_t> read_tag_ids(const std::optional<std::string>& text);

}  // namespace vellora::core::api
