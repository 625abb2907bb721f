#include "vellora_core/util/name.h"

#include <limits>
#include <string>

#include "base/utf8.h"

namespace vellora::core::util::name {

namespace {

uint64_t run_value(std::string_view digits) {
    uint64_t v = 0;
    for (char c : digits) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

NameKey name_key(std::string_view name) {
    enum class State { Text, Digits, Dot };
    State state = State::Text;
    size_t run_start = 0;
    size_t dot = 0;
    // Bytewise is enough: digits and '.' are ASCII and never part of a
    // multi-byte UTF-8 sequence.
    for (size_t i = 0; i < name.size() && state != State::Dot; ++i) {
        char c = name[i];
        bool digit = c >= '0' && c <= '9';
        if (state == State::Text) {
            if (digit) {
                run_start = i;
                state = State::Digits;
            } else if (c == '.') {
                dot = i;
                run_start = i;
                state = State::Dot;
            }
        } else {  // Digits
            if (c == '.') {
                dot = i;
                state = State::Dot;
            } else if (!digit) {
                state = State::Text;
            }
        }
    }
    switch (state) {
        case State::Text: return {name, 0, name.substr(name.size())};
        case State::Digits:
            return {name.substr(0, run_start), run_value(name.substr(run_start)), name.substr(name.size())};
        case State::Dot:
            return {name.substr(0, run_start), run_value(name.substr(run_start, dot - run_start)),
                    name.substr(dot)};
    }
    return {name, 0, name.substr(name.size())};
}

std::string dedupe_name(std::string_view stem) {
    // "-(digits)" at the very end, ASCII digits only.
    if (stem.size() >= 4 && stem.back() == ')') {
        size_t close = stem.size() - 1;
        size_t i = close;
        while (i > 0 && stem[i - 1] >= '0' && stem[i - 1] <= '9') --i;
        if (i < close && i >= 2 && stem[i - 1] == '(' && stem[i - 2] == '-') {
            std::int64_t n = 0;
            bool fits = true;
            for (size_t k = i; k < close && fits; ++k) {
                n = n * 10 + (stem[k] - '0');
                fits = n <= std::numeric_limits<std::int32_t>::max();
            }
            // A counter that cannot count further starts a new one, so every
            // call still gives a new name.
            if (fits && n < std::numeric_limits<std::int32_t>::max())
                return std::string(stem.substr(0, i)) + std::to_string(n + 1) + ")";
        }
    }
    return std::string(stem) + "-(1)";
}

std::string dedupe_name_within(std::string_view stem, std::size_t tail_bytes, std::size_t max_bytes) {
    std::string next = dedupe_name(stem);
    if (next.size() + tail_bytes <= max_bytes) return next;
    // dedupe_name always ends in "-(n)": that counter is what is kept.
    const std::size_t counter = next.rfind("-(");
    if (counter == std::string::npos) return next;
    const std::size_t keep = next.size() - counter + tail_bytes;
    if (keep > max_bytes) return next;  // no stem can make room: the name stays too long
    std::string out(utf8::cut(std::string_view(next).substr(0, counter), max_bytes - keep));
    out += std::string_view(next).substr(counter);
    return out;
}

}  // namespace vellora::core::util::name
