// Logging facade: structured events with a target (the module path), a level,
// key/value fields and the calling thread's span stack. Sinks and the per-target
// filter are installed by the program's set-up; the default writes to stderr.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vellora::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(Level level);          // "TRACE" ... "ERROR"
bool parse_level(std::string_view text, Level& out);  // case-insensitive name

struct Field {
    std::string key;
    std::string value;

    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
    Field(std::string_view k, const std::string& v) : key(k), value(v) {}
    Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    template <class N, std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>, int> = 0>
    Field(std::string_view k, N v) : key(k), value(std::to_string(v)) {}
};

struct Record {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::vector<std::string> spans;  // outermost first
    std::string thread;              // full thread name, "" when unnamed
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
    virtual void flush() {}
    // A span closed on the calling thread: its stack (outermost first, the
    // closing span last) and how long it was open. For profiling outputs.
    virtual void span_closed(const std::vector<std::string>& stack, std::chrono::nanoseconds open_for) {
        (void)stack;
        (void)open_for;
    }
};

// Directives: a default level plus "target=level" entries; the longest target
// prefix (on "::" boundaries) that matches wins.
class Filter {
public:
    explicit Filter(Level default_level = Level::info) : default_(default_level) {}
    void add(std::string target, Level level);
    // Parses "info,vellora_core=debug,curl_http=warn"; unknown parts are reported in `bad`.
    // `default_level` holds for targets no directive covers, unless a bare level sets it.
    static Filter parse(std::string_view directives, std::vector<std::string>* bad = nullptr,
                        Level default_level = Level::info);
    Level level_for(std::string_view target) const;

private:
    Level default_;
    std::vector<std::pair<std::string, Level>> directives_;
};

void set_filter(Filter filter);
void set_sinks(std::vector<std::shared_ptr<Sink>> sinks);
void add_sink(std::shared_ptr<Sink> sink);
void flush();

bool enabled(std::string_view target, Level level);
void emit(std::string_view target, Level level, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(std::string_view target, Level level, std::string_view message, std::vector<Field> fields);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(t, Level::trace, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(t, Level::debug, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(t, Level::info, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(t, Level::warn, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(t, Level::error, m, f); }

// A span named after an operation; events logged while it lives carry it.
class Span {
public:
    explicit Span(std::string name);
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    std::chrono::steady_clock::time_point opened_;
};

std::vector<std::string> current_spans();

// Writes one line per record to stderr.
std::shared_ptr<Sink> stderr_sink();
// The text form used by the stderr and file sinks (no trailing newline).
std::string format_line(const Record& record);

// Keeps every record in memory; for tests.
class CaptureSink : public Sink {
public:
    void write(const Record& record) override;
    std::vector<Record> records() const;
    bool contains(std::string_view message_part) const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_ = make_state();
    static std::shared_ptr<State> make_state();
};

}  // namespace vellora::log
