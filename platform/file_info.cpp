/*
 * Reads a file's identity, size, type and times with one statx call, through a single stateless
 * object that all callers share. Kernel timestamps pass through file_time, which clamps them to
 * the range of the system clock.
 */
#include "platform/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace vellora::platform {

namespace {

std::chrono::system_clock::time_point to_time_point(const struct statx_timestamp& ts) {
    return file_time(ts.tv_sec, ts.tv_nsec);
}

class LinuxFileInfo final : public FileInfo {
public:
    Result<FileStat, std::error_code> stat(const std::filesystem::path& path) const override {
        struct statx sx {};
        unsigned mask = STATX_INO | STATX_SIZE | STATX_TYPE | STATX_MTIME | STATX_BTIME;
        if (::statx(AT_FDCWD, path.c_str(), 0, mask, &sx) != 0) {
            return err(std::error_code(errno, std::generic_category()));
        }
        FileStat st;
        st.file_id = sx.stx_ino;
        st.size = sx.stx_size;
        st.is_directory = S_ISDIR(sx.stx_mode);
        st.modified = to_time_point(sx.stx_mtime);
        // The returned mask tells whether a birth time was supplied. Without this test a missing
        // one would read as 1970 instead of staying empty.
        if (sx.stx_mask & STATX_BTIME) st.created = to_time_point(sx.stx_btime);
        return st;
    }

    Result<void, std::error_code> set_creation_time(const std::filesystem::path&,
                                                    std::chrono::system_clock::time_point) override {
        return {};
    }
};

}  // namespace

FileInfo& file_info() {
    static LinuxFileInfo info;
    return info;
}

std::chrono::system_clock::time_point file_time(std::int64_t seconds, std::uint32_t nanoseconds) {
    using Clock = std::chrono::system_clock;
    using std::chrono::duration_cast;
    constexpr auto max_seconds = duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    constexpr auto min_seconds = duration_cast<std::chrono::seconds>(Clock::duration::min()).count();
    // The limits are checked in whole seconds before converting, because the multiplication itself
    // could overflow. With a nanosecond clock max_seconds is 9,223,372,036, so 10,000,000,000
    // gives max().
    if (seconds > max_seconds) return Clock::time_point::max();
    if (seconds < min_seconds) return Clock::time_point::min();
    const auto whole = duration_cast<Clock::duration>(std::chrono::seconds(seconds));
    const auto part = duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds));
    // In the last whole second the fraction can still overflow: with a nanosecond clock only
    // 854,775,807 ns fit after second 9,223,372,036. A negative whole needs no test, since the
    // added part is never negative.
    if (whole.count() > 0 && part > Clock::duration::max() - whole) return Clock::time_point::max();
    return Clock::time_point(whole + part);
}

}  // namespace vellora::platform
