/*
 * Passes log events from the calling thread to the installed sinks. An event is first checked
 * against the filter, then its message and field values are escaped, and it is stamped with the
 * time, the thread's name and a copy of the thread's open spans before each sink receives it in
 * the caller's own thread. The filter and the sink list share one registry behind a reader-writer
 * lock, so several threads can be inside the same sink at once and the sinks here lock for
 * themselves. Span names live in a thread-local stack that needs no lock.
 */
#include "base/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "base/thread_name.h"

namespace vellora::log {

namespace {

// `mu` guards both other fields: the setters take it exclusively, while logging, flushing and
// closing spans share it. Sinks are called with it held, so a sink must not call set_filter,
// set_sinks or add_sink from its own methods: the exclusive lock would wait for the shared one of
// the same thread.
struct Registry {
    std::shared_mutex mu;
    Filter filter{Level::info};
    std::vector<std::shared_ptr<Sink>> sinks{stderr_sink()};
};

// Built on first use, so code that runs during static initialization can log as well.
Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: threads may log during exit
    return *r;
}

thread_local std::vector<std::string> t_spans;

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The result points into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// `target` lies under `prefix` when equal or followed by "::".
bool under(std::string_view target, std::string_view prefix) {
    // The size test comes first: it also keeps the substr on the next line from starting past the
    // end, which would throw. With prefix "a", target "a::b" matches but "ab" does not.
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

class StderrSink : public Sink {
public:
    void write(const Record& r) override {
        // Formatted before the lock is taken, so threads wait for each other only during the
        // write. The newline joins the same buffer, so a line goes out in a single fwrite.
        std::string line = format_line(r);
        line.push_back('\n');
        std::lock_guard lock(mu_);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    void flush() override { std::fflush(stderr); }

private:
    std::mutex mu_;
};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
        case Level::off: return "OFF";
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer.
    return "?";
}

// `out` is written only on success; on false it keeps what it held.
bool parse_level(std::string_view text, Level& out) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
        {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off}};
    for (auto& [name, level] : kNames) {
        if (iequals(text, name)) {
            out = level;
            return true;
        }
    }
    return false;
}

// A repeated target overwrites its earlier level, so the later directive wins and each target is
// held once.
void Filter::add(std::string target, Level level) {
    for (auto& d : directives_) {
        if (d.first == target) {
            d.second = level;
            return;
        }
    }
    directives_.emplace_back(std::move(target), level);
}

Filter Filter::parse(std::string_view text, std::vector<std::string>* bad, Level default_level) {
    Filter f(default_level);
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view part = trim(text.substr(0, comma));
        // "info,x=warn" yields "info" and leaves "x=warn". With no comma left, the substr above
        // has taken the whole rest, and the empty view ends the loop.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (part.empty()) continue;
        size_t eq = part.find('=');
        Level level;
        if (eq == std::string_view::npos) {
            // A bare word that names a level is never taken as a target. Several bare levels may
            // occur; the last one stays the default.
            if (parse_level(part, level)) {
                f.default_ = level;
            } else {
                f.add(std::string(part), Level::trace);  // a bare target enables everything under it
            }
            continue;
        }
        std::string_view target = trim(part.substr(0, eq));
        // The split is at the first '=', so "a=b=warn" has the level text "b=warn" and is reported
        // as bad. A bad part is skipped and the rest still takes effect.
        if (target.empty() || !parse_level(trim(part.substr(eq + 1)), level)) {
            if (bad) bad->emplace_back(part);
            continue;
        }
        f.add(std::string(target), level);
    }
    return f;
}

Level Filter::level_for(std::string_view target) const {
    const std::pair<std::string, Level>* best = nullptr;
    for (auto& d : directives_) {
        // Order of the directives does not matter, only length. There can be no tie: two prefixes
        // of one target with equal length are the same string, and add holds each string once.
        if (under(target, d.first) && (!best || d.first.size() > best->first.size())) best = &d;
    }
    return best ? best->second : default_;
}

void set_filter(Filter filter) {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    r.filter = std::move(filter);
}

void set_sinks(std::vector<std::shared_ptr<Sink>> sinks) {
    auto& r = registry();
    // Waits for running writes to end, so once this returns the replaced sinks get no more calls
    // from the registry. A sink whose last owner was the list is destroyed here, under the lock.
    std::unique_lock lock(r.mu);
    r.sinks = std::move(sinks);
}

void add_sink(std::shared_ptr<Sink> sink) {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    r.sinks.push_back(std::move(sink));
}

void flush() {
    auto& r = registry();
    std::shared_lock lock(r.mu);
    for (auto& s : r.sinks) s->flush();
}

bool enabled(std::string_view target, Level level) {
    // Off is the highest value, so without this test an event of level off would pass even a
    // filter set to off.
    if (level == Level::off) return false;
    auto& r = registry();
    std::shared_lock lock(r.mu);
    // A filter at warn (3) lets error (4) through and stops info (2); at off (5) it stops
    // everything.
    return level >= r.filter.level_for(target);
}

// Must cover the same characters as escape_controls, which returns its input unchanged when this
// says false: one added only there would go out as written.
static bool needs_escape(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative without the cast and count as
        // control characters.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // The two separators are E2 80 A8 and E2 80 A9 in UTF-8. The bound stops a sequence cut
        // off at the end of the text from being read past it.
        if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9))
            return true;
    }
    return false;
}

// Control characters (C0, DEL) and the line and paragraph separators written as escapes.
static std::string escape_controls(std::string_view s) {
    if (!needs_escape(s)) return std::string(s);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 16);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            // High half first: 0x1b gives '1' and then 'b'.
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            // Skips two of the three bytes; the loop's own step passes the third.
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void emit(std::string_view target, Level level, std::string_view message, std::vector<Field> fields) {
    if (!enabled(target, level)) return;
    // Messages and values often carry outside text (file names, origins):
    // escaped here, once for every sink, so that none can start a line of its own.
    for (auto& f : fields) {
        if (needs_escape(f.value)) f.value = escape_controls(f.value);
    }
    // Built before the registry is locked for the sinks, so the copying holds up no one. A filter
    // set after the check above no longer stops this event.
    Record rec{std::chrono::system_clock::now(), level, std::string(target), escape_controls(message),
               std::move(fields), t_spans, vellora::thread::current_name()};
    auto& r = registry();
    std::shared_lock lock(r.mu);
    for (auto& s : r.sinks) s->write(rec);
}

void emit(std::string_view target, Level level, std::string_view message,
          std::initializer_list<Field> fields) {
    // Checked before the list is copied into a vector, so a filtered event skips that copy. The
    // vector argument below selects the other overload; a braced list would call this one again.
    if (!enabled(target, level)) return;
    emit(target, level, message, std::vector<Field>(fields));
}

Span::Span(std::string name) : opened_(std::chrono::steady_clock::now()) {
    t_spans.push_back(std::move(name));
}

Span::~Span() {
    // Taken before the lock, so time spent waiting for it is not counted as part of the span.
    auto open_for = std::chrono::steady_clock::now() - opened_;
    {
        auto& r = registry();
        std::shared_lock lock(r.mu);
        // Must run before the pop, because sinks are promised the closing span as the last entry.
        for (auto& s : r.sinks) s->span_closed(t_spans, open_for);
    }
    // Drops the top entry without looking at its name, so spans have to close on the thread that
    // opened them and in reverse order, as scoped locals do.
    t_spans.pop_back();
}

std::vector<std::string> current_spans() { return t_spans; }

std::shared_ptr<Sink> stderr_sink() { return std::make_shared<StderrSink>(); }

std::string format_line(const Record& r) {
    using namespace std::chrono;
    auto since = r.time.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    // Only the part beyond whole seconds: 12.345678 s gives 12 in `secs` and 345678 here.
    auto micros = duration_cast<microseconds>(since - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // The reentrant form, since threads format at the same time and gmtime would share one static
    // result.
    gmtime_r(&t, &tm);
    char stamp[96];  // room for every field at its widest, whatever the year
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
    std::string out = stamp;
    std::string_view lvl = level_name(r.level);
    // Right-aligns the names: "INFO" gets two spaces and "ERROR" one, so what follows starts in
    // the same column.
    out.append(lvl.size() < 5 ? 6 - lvl.size() : 1, ' ');
    out += lvl;
    if (!r.thread.empty()) {
        out += ' ';
        out += r.thread;
    }
    out += ' ';
    // Spans "a" and "b" come out as "a:b: " in front of the target.
    for (auto& s : r.spans) {
        out += s;
        out += ':';
    }
    if (!r.spans.empty()) out += ' ';
    out += r.target;
    out += ": ";
    out += r.message;
    for (auto& f : r.fields) {
        out += ' ';
        out += f.key;
        out += '=';
        out += f.value;
    }
    return out;
}

// Held through a shared_ptr, so copies of a CaptureSink share one list of records.
struct CaptureSink::State {
    mutable std::mutex mu;
    std::vector<Record> records;
};

std::shared_ptr<CaptureSink::State> CaptureSink::make_state() { return std::make_shared<State>(); }

void CaptureSink::write(const Record& record) {
    std::lock_guard lock(state_->mu);
    // Stores a copy, as the record handed in is a local of emit.
    state_->records.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(state_->mu);
    // Returns a copy, which the caller can read while other threads go on logging.
    return state_->records;
}

bool CaptureSink::contains(std::string_view part) const {
    std::lock_guard lock(state_->mu);
    // Searches messages only, not fields, and in their escaped form: a newline has to be looked
    // for as a backslash and 'n'.
    return std::any_of(state_->records.begin(), state_->records.end(),
                       [&](const Record& r) { return r.message.find(part) != std::string::npos; });
}

void CaptureSink::clear() {
    std::lock_guard lock(state_->mu);
    state_->records.clear();
}

}  // namespace vellora::log
