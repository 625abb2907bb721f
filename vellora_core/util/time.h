// Record times (UTC, no zone, whole milliseconds when made here), file times
// (milliseconds since 1970) and the text forms the core writes and reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/clock.h"
#include "base/result.h"
#include "platform/file_info.h"
#include "vellora_core/util/date_parse_error.h"
#include "vellora_core/util/error.h"

namespace vellora::core::util::time {

// A UTC date-time without zone, nanosecond resolution.
using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;
static_assert(std::is_same_v<DateTime, std::chrono::system_clock::time_point>);

// The current UTC time, cut to whole milliseconds.
DateTime now(const Clock& clock = system_clock());

// The current local time as "%m%d-%H%M%S" (for example 0501-123456).
std::string compact_stamp(const Clock& clock = system_clock());

// RFC 3339 (any offset, converted to UTC), else "%Y-%m-%d %H:%M:%S%.f" taken
// as UTC; the error is the one of the second form.
Result<DateTime, DateParseError> parse_datetime(std::string_view text);

// 2023-05-01T12:34:56.789Z: always three fraction digits and Z.
std::string to_rfc3339_millis(DateTime t);

// Milliseconds since 1970, rounded towards the earlier millisecond. (DateTime
// and the system clock's time point are the same type.)
int64_t to_millis(std::chrono::system_clock::time_point t);

// A duration with its unit as the logs print it: the largest of s, ms, µs and
// ns that is at most the value, with the fraction's trailing zeros dropped
// (2.5s, 180ms, 12.003µs, 80ns).
std::string duration_text(std::chrono::nanoseconds d);

// The creation time at full precision; absent when it cannot be read.
std::optional<DateTime> file_creation(const std::filesystem::path& path,
                                      const platform::FileInfo& info = platform::file_info());
// The modification time in the written text form; absent when it cannot be read.
std::optional<std::string> file_modification(const std::filesystem::path& path,
                                             const platform::FileInfo& info = platform::file_info());
// The modification file time; Error::Io when the metadata cannot be read.
Result<int64_t, Error> file_mtime_millis(const std::filesystem::path& path,
                                         const platform::FileInfo& info = platform::file_info());

}  // namespace vellora::core::util::time
