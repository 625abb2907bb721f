// The process-wide logging of the program: per-target directives, the daily
// rolling file behind a non-blocking queue, the console, and the optional
// profiling output of span timings.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "libs/settings/settings.h"
#include "vellora_server/setup/log_writer.h"
#include "platform/file_system.h"

namespace vellora::server {

// Directives read before the settings' own, in the same "target=level,..." form.
inline constexpr const char* kLogFilterEnv = "VELLORA_LOG";

enum class LoggingErrorKind { AlreadyInstalled, LogFile, ProfilingFile, Directive };

struct LoggingError {
    LoggingErrorKind kind;
    std::string detail;
    std::string message() const;
};

class ProfilingSink;

// Dropping it flushes the profiling file.
class ProfilingGuard {
public:
    explicit ProfilingGuard(std::shared_ptr<ProfilingSink> sink) : sink_(std::move(sink)) {}
    ~ProfilingGuard();
    ProfilingGuard(ProfilingGuard&&) noexcept = default;
    ProfilingGuard& operator=(ProfilingGuard&&) = delete;

private:
    std::shared_ptr<ProfilingSink> sink_;
};

// Held by the caller until the process ends; dropping them writes out what is queued.
struct LogGuards {
    WriterGuard writer;
    std::optional<ProfilingGuard> profiling;
};

// The global filter: the environment's directives (unparsable ones skipped),
// then each settings entry in order (an invalid one is an error). Targets no
// directive covers are not recorded.
Result<log::Filter, LoggingError> build_filter(std::optional<std::string_view> env_directives,
                                               const std::vector<std::string>& log_levels);

struct LoggingOptions {
    Clock* clock = &system_clock();  // decides the date of the log file
    // When false, `env_directives` stands in for kLogFilterEnv.
    bool read_env = true;
    std::optional<std::string> env_directives;
    // Unset: the process's standard output.
    std::function<void(std::string_view)> console;
    size_t queue_lines = kLogQueueLines;
};

// The log folder, its files and the profiling file are written through `files`.
// Installs the logging without the once-per-process check; for tests.
Result<LogGuards, LoggingError> install_logging(const settings::Settings& settings,
                                                std::shared_ptr<platform::FileSystem> files,
                                                const LoggingOptions& options);
// Once per process; a second call fails with AlreadyInstalled.
Result<LogGuards, LoggingError> init_logging(const settings::Settings& settings,
                                             std::shared_ptr<platform::FileSystem> files,
                                             const LoggingOptions& options = {});

}  // namespace vellora::server
