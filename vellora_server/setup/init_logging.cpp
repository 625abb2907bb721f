/*
 * Sets up logging for the process and returns guards for what has to be flushed at the end. A
 * record that passes the filter goes to the sinks, which format it on the calling thread; file
 * lines then pass through a bounded queue to the daily file, while console text is written
 * directly. Closed spans take a separate path into an optional profiling file. The filter and
 * sinks are process-wide and are replaced only after each step that can fail has succeeded.
 * init_logging adds a once-per-process check around install_logging, which can itself be called
 * repeatedly.
 */
#include "vellora_server/setup/init_logging.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <unistd.h>

#include "vellora_server/setup/log_files.h"
#include "vellora_server/setup/log_format.h"

namespace vellora::server {

namespace {

// 8 << 10 is 8192 bytes; once that much text is pending, it is written out.
constexpr size_t kProfilingBuffer = 8 << 10;

// Shares its writer with the guard that install_logging returns, so both work on the same queue.
class FileSink : public log::Sink {
public:
    explicit FileSink(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
    void write(const log::Record& record) override {
        // Formatted here, on the logging thread; a full queue drops the line.
        std::string line = format_file_line(record);
        line.push_back('\n');
        writer_->push(std::move(line));
    }
    void flush() override { writer_->flush(); }

private:
    std::shared_ptr<NonBlockingWriter> writer_;
};

class ConsoleSink : public log::Sink {
public:
    ConsoleSink(log::Level min, std::function<void(std::string_view)> out, bool colour)
        : min_(min), out_(std::move(out)), colour_(colour) {}
    void write(const log::Record& record) override {
        // A second threshold on top of the global filter, so the console can show less than the
        // file.
        if (record.level < min_) return;
        std::string text = format_console(record, colour_);
        // The text is built before the lock is taken; the lock covers just the output, so records
        // from different threads do not mix.
        std::lock_guard lock(mu_);
        out_(text);
    }
    void flush() override { std::fflush(stdout); }

private:
    log::Level min_;
    std::function<void(std::string_view)> out_;
    bool colour_;
    std::mutex mu_;
};

// Used by init_logging alone, to let one installation through.
std::atomic<bool> g_installed{false};

}  // namespace

// Folded stacks: "outer;inner <nanoseconds open>" for every span that closes.
class ProfilingSink : public log::Sink {
public:
    ProfilingSink(std::shared_ptr<platform::FileSystem> files, platform::UniqueFd fd)
        : files_(std::move(files)), fd_(std::move(fd)) {}
    // Writes the remainder that never reached the buffer threshold.
    ~ProfilingSink() override { flush(); }
    // Ordinary records are ignored; this sink lives on closed spans.
    void write(const log::Record&) override {}
    // A span "inner" inside "outer" that was open for 1500 ns gives the line "outer;inner 1500".
    // The line is built before locking.
    void span_closed(const std::vector<std::string>& stack, std::chrono::nanoseconds open_for) override {
        std::string line;
        for (size_t i = 0; i < stack.size(); ++i) {
            if (i) line += ';';
            line += stack[i];
        }
        line += ' ';
        line += std::to_string(open_for.count());
        line += '\n';
        std::lock_guard lock(mu_);
        pending_ += line;
        // Checked after appending, so the buffer can exceed 8192 bytes by part of a line and lines
        // are not split between writes.
        if (pending_.size() >= kProfilingBuffer) write_out();
    }
    void flush() override {
        std::lock_guard lock(mu_);
        write_out();
    }

private:
    // The caller must hold mu_. The buffer is emptied whatever the write returns, so it cannot
    // grow without bound on a failing disk.
    void write_out() {
        if (!pending_.empty()) (void)platform::write_all(*files_, fd_.get(), pending_);
        pending_.clear();
    }

    std::shared_ptr<platform::FileSystem> files_;
    platform::UniqueFd fd_;
    std::mutex mu_;
    std::string pending_;  // as the stdio buffer of the file would hold it
};

ProfilingGuard::~ProfilingGuard() {
    if (sink_) sink_->flush();
}

std::string LoggingError::message() const {
    switch (kind) {
        case LoggingErrorKind::AlreadyInstalled: return "Logging is already installed";
        case LoggingErrorKind::LogFile: return "Failed to create log file: " + detail;
        case LoggingErrorKind::ProfilingFile: return "Failed to create profiling file: " + detail;
        case LoggingErrorKind::Directive: return "Invalid log directive: " + detail;
    }
    return detail;
}

// Joins the environment text and the settings entries with commas, environment first: "a=info" and
// {"b=debug"} become "a=info,b=debug". A bad settings entry is an error that names the entry.
Result<log::Filter, LoggingError> build_filter(std::optional<std::string_view> env,
                                               const std::vector<std::string>& log_levels) {
    std::string all;
    // Unparsable environment directives are skipped: the final parse drops them.
    if (env) all = std::string(*env);
    for (const auto& entry : log_levels) {
        std::vector<std::string> bad;
        (void)log::Filter::parse(entry, &bad, log::Level::off);
        if (!bad.empty()) return vellora::err(LoggingError{LoggingErrorKind::Directive, entry});
        // Avoids a leading comma when the environment supplied nothing.
        if (!all.empty()) all += ',';
        all += entry;
    }
    return log::Filter::parse(all, nullptr, log::Level::off);
}

Result<LogGuards, LoggingError> install_logging(const settings::Settings& settings,
                                                std::shared_ptr<platform::FileSystem> disk,
                                                const LoggingOptions& options) {
    std::optional<std::string> env;
    // With read_env off, the directives in the options take the place of the environment variable.
    if (!options.read_env) {
        env = options.env_directives;
    } else if (const char* v = std::getenv(kLogFilterEnv)) {
        env = v;
    }
    auto filter = build_filter(env ? std::optional<std::string_view>(*env) : std::nullopt, settings.log_levels);
    if (!filter.ok()) return vellora::err(std::move(filter).error());

    // On a first start the folder does not exist yet: made before it is read.
    platform::FileSystem& files = *disk;
    (void)platform::create_directories(files, settings.log_path);
    // Before any output exists; its messages are recorded once logging is in place.
    const std::string current = std::string(kLogFilePrefix) + "." + utc_date(options.clock->now());
    std::vector<LogNote> notes = prune_log_files(files, settings.log_path, kLogFilePrefix, kLogFilesKept, current);

    auto file = std::make_shared<RollingFileWriter>(settings.log_path, std::string(kLogFilePrefix), *options.clock,
                                                    files);
    if (auto opened = file->open(); !opened.ok())
        return vellora::err(LoggingError{LoggingErrorKind::LogFile, opened.error()});
    // Both lambdas hold the file by shared pointer, so it lives as long as the writer that calls
    // them.
    auto writer = std::make_shared<NonBlockingWriter>([file](std::string_view text) { file->write(text); },
                                                      [file] { file->flush(); }, options.queue_lines);

    std::function<void(std::string_view)> console = options.console;
    // Colour codes only for a terminal: a console written to a file or a pipe gets plain lines.
    const bool colour = !console && ::isatty(STDOUT_FILENO) == 1;
    if (!console) console = [](std::string_view t) { std::fwrite(t.data(), 1, t.size(), stdout); };
    std::vector<std::shared_ptr<log::Sink>> sinks{
        std::make_shared<ConsoleSink>(settings.dev_mode ? log::Level::trace : log::Level::error, std::move(console),
                                      colour),
        std::make_shared<FileSink>(writer)};

    std::shared_ptr<ProfilingSink> profiling;
    if (settings.tracing) {
        // O_TRUNC starts the profile afresh at each installation.
        auto f = files.open(*settings.tracing, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (!f.ok()) {
            return vellora::err(
                LoggingError{LoggingErrorKind::ProfilingFile, *settings.tracing + ": " + f.error().message()});
        }
        profiling = std::make_shared<ProfilingSink>(disk, std::move(f).value());
        sinks.push_back(profiling);
    }

    // From here on nothing returns an error, so a failed installation leaves the previous filter
    // and sinks in place.
    log::set_filter(std::move(filter).value());
    log::set_sinks(std::move(sinks));

    // The notes from pruning were held back until now, when there are sinks to receive them.
    for (auto& n : notes) log::emit("vellora_server", n.level, n.message, std::move(n.fields));
    log::info("vellora_server", "Initialized logging: " + settings.log_path.string());

    // The writer can be moved away because the FileSink holds its own shared reference.
    LogGuards guards{WriterGuard(std::move(writer)), std::nullopt};
    if (profiling) guards.profiling.emplace(std::move(profiling));
    return guards;
}

Result<LogGuards, LoggingError> init_logging(const settings::Settings& settings,
                                             std::shared_ptr<platform::FileSystem> files,
                                             const LoggingOptions& options) {
    // The exchange reads and sets the flag in one step, so of two simultaneous callers just one
    // goes on.
    if (g_installed.exchange(true)) return vellora::err(LoggingError{LoggingErrorKind::AlreadyInstalled, ""});
    auto r = install_logging(settings, std::move(files), options);
    if (!r.ok()) g_installed = false;  // start-up ends anyway; nothing was installed
    return r;
}

}  // namespace vellora::server
