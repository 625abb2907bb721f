// An entry's recorded file identity, time and size against its file on disk:
// the import asks "same file, same time?", the scanner "touched since?", the
// uploader "still what we read?". Each reads the file's metadata once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "platform/file_info.h"
#include "vellora_core/db/model.h"
#include "vellora_core/util/error.h"

namespace vellora::core::util::time {

// A file with both inode and mtime recorded whose file identity and mtime
// match; false without touching the disk for a folder or a missing value.
Result<bool, Error> same_mtime(const db::Entry& entry, const std::filesystem::path& path,
                               const platform::FileInfo& info = platform::file_info());
// True at once for a folder, false at once without a recorded mtime; else
// whether the file's mtime is at or after the recorded one.
Result<bool, Error> modified_since(const db::Entry& entry, const std::filesystem::path& path,
                                   const platform::FileInfo& info = platform::file_info());
// Each of the identity, size and time the row records (those it records)
// equals the file's, from metadata the caller already read.
bool matches_recorded(const db::Entry& entry, std::uint64_t file_id, std::uint64_t size,
                      std::chrono::system_clock::time_point modified);
// Same size and, when an mtime is recorded, the same mtime.
Result<bool, Error> unchanged_on_disk(const db::Entry& entry, const std::filesystem::path& path,
                                      const platform::FileInfo& info = platform::file_info());

}  // namespace vellora::core::util::time
