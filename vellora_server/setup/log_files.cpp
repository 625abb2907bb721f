#include "vellora_server/setup/log_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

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

std::vector<LogNote> prune_log_files(const fs::path& dir, std::string_view prefix, size_t keep) {
    std::vector<LogNote> notes;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        notes.push_back({log::Level::warn, "Failed to read log directory: " + dir.string(), {}});
        return notes;
    }
    std::vector<fs::path> matching;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!utf8::is_valid(name) || name.rfind(prefix, 0) != 0) continue;
        matching.push_back(it->path());
    }
    if (matching.size() <= keep) return notes;
    std::sort(matching.begin(), matching.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    size_t doomed = matching.size() - keep;
    for (size_t i = doomed; i-- > 0;) {
        const fs::path& p = matching[i];
        notes.push_back({log::Level::info, "Removing staled log file: " + p.string(), {}});
        // Plain unlink: a folder of that name fails and is skipped, as any other failure.
        if (::unlink(p.c_str()) != 0) {
            std::string error = std::strerror(errno);
            notes.push_back({log::Level::warn, "Failed to remove staled log file", {{"error", error}}});
        }
    }
    return notes;
}

RollingFileWriter::RollingFileWriter(fs::path dir, std::string prefix, Clock& clock)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), clock_(clock) {}

RollingFileWriter::~RollingFileWriter() {
    if (file_) std::fclose(file_);
}

Result<void, std::string> RollingFileWriter::open() { return open_for(utc_date(clock_.now())); }

Result<void, std::string> RollingFileWriter::open_for(const std::string& date) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    fs::path path = dir_ / (prefix_ + "." + date);
    std::FILE* f = std::fopen(path.c_str(), "ae");
    if (!f) {
        std::string why = std::strerror(errno);
        return vellora::err("cannot open log file " + path.string() + ": " + why);
    }
    if (file_) std::fclose(file_);
    file_ = f;
    date_ = date;
    return {};
}

void RollingFileWriter::write(std::string_view text) {
    std::string today = utc_date(clock_.now());
    if (today != date_ || !file_) {
        (void)open_for(today);
    }
    if (file_) std::fwrite(text.data(), 1, text.size(), file_);
}

void RollingFileWriter::flush() {
    if (file_) std::fflush(file_);
}

fs::path RollingFileWriter::current_path() const { return dir_ / (prefix_ + "." + date_); }

}  // namespace vellora::server
