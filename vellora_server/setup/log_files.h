// The server's log files: one per UTC day, named "<prefix>.<yyyy-mm-dd>" in
// the log folder, and the start-up pruning that keeps the newest few.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/file_system.h"

namespace vellora::server {

inline constexpr std::string_view kLogFilePrefix = "vellora-server.log";
inline constexpr size_t kLogFilesKept = 15;

// "yyyy-mm-dd" of the UTC day holding `t`.
std::string utc_date(std::chrono::system_clock::time_point t);

// A message the pruning would log; it runs before any output exists, so the
// caller records these once logging is in place.
struct LogNote {
    log::Level level;
    std::string message;
    std::vector<log::Field> fields;
};

// Deletes all but the `keep` last (by name) entries of `dir` whose names begin
// with `prefix`, the newest of the doomed first. The entry named `current`
// (the file about to be written) is one of those kept, wherever it sorts.
// Failures are noted, never fatal.
std::vector<LogNote> prune_log_files(platform::FileSystem& files, const std::filesystem::path& dir,
                                     std::string_view prefix = kLogFilePrefix, size_t keep = kLogFilesKept,
                                     std::string_view current = {});

// Appends lines to the file of the current UTC day (from `clock`), starting a
// new file with the first line written after midnight. One writer thread only.
class RollingFileWriter {
public:
    RollingFileWriter(std::filesystem::path dir, std::string prefix, Clock& clock, platform::FileSystem& files);
    ~RollingFileWriter();
    RollingFileWriter(const RollingFileWriter&) = delete;
    RollingFileWriter& operator=(const RollingFileWriter&) = delete;

    // Creates the folder and today's file; an error text when that fails.
    Result<void, std::string> open();
    // `text` holds whole lines. When the next day's file cannot be opened, the
    // lines go to the current one.
    void write(std::string_view text);
    void flush();
    std::filesystem::path current_path() const;

private:
    Result<void, std::string> open_for(const std::string& date);
    void write_out();

    std::filesystem::path dir_;
    std::string prefix_;
    Clock& clock_;
    platform::FileSystem& files_;
    std::string date_;
    platform::UniqueFd file_;
    std::string pending_;  // lines not yet written, as a stdio buffer would hold them
};

}  // namespace vellora::server
