/*
 * Turns a log record into text, for the file or for the console. Both forms share the UTC
 * timestamp and the padded level, then differ in what they show and in what order. The file line
 * leaves the newline to its caller, while the console line carries its own.
 */
#include "vellora_server/setup/log_format.h"

#include <cstdio>
#include <ctime>

namespace vellora::server {

std::string rfc3339_micros(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto since = duration_cast<microseconds>(t.time_since_epoch());
    // Rounding down rather than toward zero keeps the remainder between 0 and 999999 before 1970
    // too: half a second before the epoch gives second -1 and 500000 microseconds, printed as
    // 1969-12-31T23:59:59.500000Z.
    auto secs = floor<seconds>(since);
    long micros = static_cast<long>((since - secs).count());
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[96];  // room for every field at its widest, whatever the year
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    return buf;
}

namespace {

void append_level(std::string& out, log::Level level) {
    std::string_view name = log::level_name(level);
    // Pads on the left to five columns, so "INFO" becomes " INFO" and lines up with "ERROR"; a
    // longer name is left whole.
    if (name.size() < 5) out.append(5 - name.size(), ' ');
    out += name;
}

std::string_view colour_of(log::Level level) {
    switch (level) {
        case log::Level::trace: return "\x1b[35m";
        case log::Level::debug: return "\x1b[34m";
        case log::Level::info: return "\x1b[32m";
        case log::Level::warn: return "\x1b[33m";
        default: return "\x1b[31m";
    }
}

}  // namespace

std::string format_file_line(const log::Record& r) {
    std::string out = rfc3339_micros(r.time);
    out += ' ';
    append_level(out, r.level);
    out += ' ';
    // Spans "sync" and "upload" give "sync:upload: " in front of the message; a record without
    // spans gets neither colon nor extra space.
    for (const auto& s : r.spans) {
        out += s;
        out += ':';
    }
    if (!r.spans.empty()) out += ' ';
    out += r.message;
    for (const auto& f : r.fields) {
        out += ' ';
        out += f.key;
        out += '=';
        out += f.value;
    }
    return out;
}

std::string format_console(const log::Record& r, bool colour) {
    const std::string_view reset = colour ? "\x1b[0m" : "", dim = colour ? "\x1b[2m" : "",
                           bold = colour ? "\x1b[1m" : "";
    std::string out;
    out += dim;
    out += rfc3339_micros(r.time);
    out += reset;
    out += ' ';
    if (colour) out += colour_of(r.level);
    append_level(out, r.level);
    out += reset;
    out += ' ';
    out += bold;
    out += r.target;
    out += reset;
    out += ": ";
    out += r.message;
    for (const auto& f : r.fields) {
        out += ", ";
        out += bold;
        out += f.key;
        out += reset;
        out += ": ";
        out += f.value;
    }
    // Where it happened stays on the same line: one record, one line.
    if (!r.thread.empty()) {
        out += ' ';
        out += dim;
        out += "on ";
        out += reset;
        out += r.thread;
    }
    // Walks the spans backwards, the reverse of the file line: "sync", "upload" comes out as "in
    // upload in sync".
    for (auto it = r.spans.rbegin(); it != r.spans.rend(); ++it) {
        out += ' ';
        out += dim;
        out += "in ";
        out += reset;
        out += *it;
    }
    out += '\n';
    return out;
}

}  // namespace vellora::server
