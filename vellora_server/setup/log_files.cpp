#include "vellora_server/setup/log_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/utf8.h"

namespace vellora::server {

namespace fs = std::filesystem;

std::string utc_date(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    // to_time_t truncates toward zero; before 1970 that lands a second late.
    if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];  // room for every field at its widest, whatever the year
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

std::vector<LogNote> prune_log_files(platform::FileSystem& files, const fs::path& dir, std::string_view prefix,
                                     size_t keep, std::string_view current) {
    std::vector<LogNote> notes;
    auto items = files.list_dir(dir);
    if (!items.ok()) {
        notes.push_back({log::Level::warn, "Failed to read log directory: " + dir.string(), {}});
        return notes;
    }
    std::vector<fs::path> matching;
    for (const auto& item : *items) {
        if (!utf8::is_valid(item.name) || item.name.rfind(prefix, 0) != 0) continue;
        // The file about to be written stays even where days a clock once
        // ran ahead to sort after it; it counts as one of those kept.
        if (!current.empty() && item.name == current) {
            if (keep > 0) --keep;
            continue;
        }
        matching.push_back(dir / item.name);
    }
    if (matching.size() <= keep) return notes;
    std::sort(matching.begin(), matching.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    size_t doomed = matching.size() - keep;
    for (size_t i = doomed; i-- > 0;) {
        const fs::path& p = matching[i];
        notes.push_back({log::Level::info, "Removing staled log file: " + p.string(), {}});
        // Plain unlink: a folder of that name fails and is skipped, as any other failure.
        if (auto gone = files.unlink(p); !gone.ok()) {
            notes.push_back({log::Level::warn, "Failed to remove staled log file", {{"error", gone.error().message()}}});
        }
    }
    return notes;
}

RollingFileWriter::RollingFileWriter(fs::path dir, std::string prefix, Clock& clock, platform::FileSystem& files)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), clock_(clock), files_(files) {}

RollingFileWriter::~RollingFileWriter() { write_out(); }

// What stdio's buffer of a log file holds before it writes.
constexpr std::size_t kLogFileBuffer = 4096;

void RollingFileWriter::write_out() {
    if (file_.valid() && !pending_.empty()) (void)platform::write_all(files_, file_.get(), pending_);
    pending_.clear();
}

Result<void, std::string> RollingFileWriter::open() { return open_for(utc_date(clock_.now())); }

Result<void, std::string> RollingFileWriter::open_for(const std::string& date) {
    (void)platform::create_directories(files_, dir_);
    fs::path path = dir_ / (prefix_ + "." + date);
    auto f = files_.open(path, O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (!f.ok()) return vellora::err("cannot open log file " + path.string() + ": " + f.error().message());
    write_out();
    file_ = std::move(f).value();
    date_ = date;
    return {};
}

void RollingFileWriter::write(std::string_view text) {
    std::string today = utc_date(clock_.now());
    if (today != date_ || !file_.valid()) {
        (void)open_for(today);
    }
    if (!file_.valid()) return;
    pending_.append(text);
    if (pending_.size() >= kLogFileBuffer) write_out();
}

void RollingFileWriter::flush() { write_out(); }

fs::path RollingFileWriter::current_path() const { return dir_ / (prefix_ + "." + date_); }

}  // namespace vellora::server
