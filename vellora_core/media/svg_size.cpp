/*
 * Finds the size of an SVG by feeding its text to expat until the first svg start tag, then
 * working out a size from three attributes. The three entry points differ just in where the bytes
 * come from: each creates one Reader, feeds it until it says stop, and asks for the result. The
 * expat callbacks write what they find into the Reader's state and halt the parser, so the rest of
 * the drawing is not parsed.
 */
#include "vellora_core/media/svg_size.h"

#include <expat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace vellora::core::media::svg {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// An SVG number at the start of `s`: sign, digits, fraction, exponent. Returns
// the characters used (0 when there is no number).
std::size_t scan_number(std::string_view s, double& out) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    // The dot is taken only with digits after it: ".5" is a number, but "5." uses one character
    // and leaves the dot behind, which parse_length then refuses as a unit.
    if (i < s.size() && s[i] == '.') {
        std::size_t j = i + 1, frac = 0;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++frac;
        if (frac > 0) i = j, digits += frac;
    }
    if (digits == 0) return 0;
    // An exponent needs digits, which keeps units starting with "e" intact: "2em" stops after the
    // 2 and leaves "em", while "1e3px" gives 1000 and leaves "px".
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        std::size_t exp = 0;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++exp;
        if (exp > 0) i = j;
    }
    // The copy gives strtod the terminating zero that a string_view lacks, and limits it to the
    // characters scanned above.
    std::string text(s.substr(0, i));
    out = std::strtod(text.c_str(), nullptr);
    return i;
}

bool pixel_like(Unit u) { return u == Unit::None || u == Unit::Px; }

// Rounded half away from zero; negatives and NaN give 0, overflow the maximum.
std::uint64_t to_pixels(double x) {
    if (std::isnan(x) || x <= 0) return 0;
    double r = std::round(x);
    // The bound is 2^64, since the largest 64-bit integer has no exact double. Casting a double at
    // or above it would be undefined behaviour.
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

struct Attrs {
    std::optional<Length> width, height;
    std::optional<ViewBox> view_box;
    bool found = false;
    bool any_size_attribute = false;  // width, height or viewBox written, readable or not
};

// Drops a namespace prefix, so "svg:svg" matches "svg"; the prefix itself is not checked.
std::string_view local_name(const char* qname) {
    std::string_view n(qname);
    auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

struct ParseState {
    XML_Parser parser;
    Attrs attrs;
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** atts) {
    auto* st = static_cast<ParseState*>(user);
    if (local_name(name) != "svg") return;
    for (int i = 0; atts[i] != nullptr; i += 2) {
        auto key = local_name(atts[i]);
        std::string_view value(atts[i + 1]);
        if (key == "width") st->attrs.width = parse_length(value);
        else if (key == "height") st->attrs.height = parse_length(value);
        else if (key == "viewBox") st->attrs.view_box = parse_view_box(value);
        else continue;
        // Set even when the value could not be parsed: width="abc" leaves width empty but still
        // counts as written, and result() then falls back to the default size instead of none.
        st->attrs.any_size_attribute = true;
    }
    st->attrs.found = true;
    // XML_FALSE makes the stop final, and XML_Parse then reports an error. The found flag, set
    // just before, is what tells this stop from broken input.
    XML_StopParser(st->parser, XML_FALSE);
}

// A drawing that declares entities is not read further: no expansion, so no
// entity bombs, and no external fetches.
void XMLCALL on_entity_decl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
    // found stays false, so such a drawing ends up with the default size.
    auto* st = static_cast<ParseState*>(user);
    XML_StopParser(st->parser, XML_FALSE);
}

// Owns the expat parser and the state its callbacks fill. If the parser could not be created,
// feed() refuses at once and result() gives the default size.
class Reader {
public:
    Reader() : parser_(XML_ParserCreate(nullptr)) {
        state_.parser = parser_;
        if (!parser_) return;
        XML_SetUserData(parser_, &state_);
        XML_SetStartElementHandler(parser_, on_start);
        XML_SetEntityDeclHandler(parser_, on_entity_decl);
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~Reader() {
        if (parser_) XML_ParserFree(parser_);
    }
    // Expat holds a pointer to state_ and the destructor frees the parser, so a copy would free it
    // twice and share the first object's state.
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // False once reading should stop (found, error, or stopped).
    bool feed(const char* data, std::size_t n, bool last) {
        if (!parser_) return false;
        if (XML_Parse(parser_, data, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) return false;
        return !state_.attrs.found;
    }

    std::optional<Size> result() const {
        if (!state_.attrs.found) return kDefaultSize;
        const auto& a = state_.attrs;
        // A drawing that writes no width, height or viewBox has no size of its own.
        if (!a.any_size_attribute) return std::nullopt;
        return resolve_size(a.width, a.height, a.view_box).value_or(kDefaultSize);
    }

private:
    XML_Parser parser_;
    ParseState state_{};
};

}  // namespace

// The unit must follow the number directly and match exactly: "10px" is read, "10 px" and "10PX"
// are not.
std::optional<Length> parse_length(std::string_view text) {
    std::string_view s = trim(text);
    double v = 0;
    std::size_t n = scan_number(s, v);
    if (n == 0) return std::nullopt;
    std::string_view unit = s.substr(n);
    static constexpr std::pair<std::string_view, Unit> kUnits[] = {
        {"", Unit::None}, {"em", Unit::Em}, {"ex", Unit::Ex}, {"px", Unit::Px}, {"in", Unit::In},
        {"cm", Unit::Cm}, {"mm", Unit::Mm}, {"pt", Unit::Pt}, {"pc", Unit::Pc}, {"%", Unit::Percent},
    };
    for (const auto& [name, u] : kUnits)
        if (unit == name) return Length{v, u};
    return std::nullopt;
}

std::optional<ViewBox> parse_view_box(std::string_view text) {
    double v[4];
    std::string_view s = text;
    for (int i = 0; i < 4; ++i) {
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
        // One comma may stand between numbers, but not before the first or twice in a row. The
        // separator may also be missing where a sign divides the numbers: "0-5" gives 0 and -5.
        if (i > 0 && !s.empty() && s.front() == ',') {
            s.remove_prefix(1);
            while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
        }
        std::size_t n = scan_number(s, v[i]);
        if (n == 0) return std::nullopt;
        s.remove_prefix(n);
    }
    if (!trim(s).empty()) return std::nullopt;
    return ViewBox{v[0], v[1], v[2], v[3]};
}

std::optional<Size> resolve_size(const std::optional<Length>& w, const std::optional<Length>& h,
                                 const std::optional<ViewBox>& vb) {
    // A matching pair of units decides alone, and the view box is not consulted. Units with no
    // pixel value keep just the ratio at a width of 300: 10cm by 5cm gives 300 x 150. None and Px
    // count as different here, so "100" with "50px" goes on to the view box.
    if (w && h && w->unit == h->unit) {
        if (pixel_like(w->unit)) return Size{to_pixels(w->value), to_pixels(h->value)};
        if (w->value > 0 && h->value > 0) return Size{300, to_pixels(h->value * 300.0 / w->value)};
        return std::nullopt;
    }
    // The view box outranks a single width or height: width="10" with a view box of 64 by 32 gives
    // 64 x 32.
    if (vb) {
        if (vb->width > 0 && vb->height > 0) return Size{to_pixels(vb->width), to_pixels(vb->height)};
        return std::nullopt;
    }
    if (!w) {
        if (h && pixel_like(h->unit)) return Size{300, to_pixels(h->value)};
        return std::nullopt;
    }
    // A lone pixel width gets the default height of 150. Mixed units without a view box end with
    // no size.
    if (pixel_like(w->unit) && !h) return Size{to_pixels(w->value), 150};
    return std::nullopt;
}

std::optional<Size> read_size(std::FILE* file) {
    if (!file) return kDefaultSize;
    Reader reader;
    char buf[8192];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, file);
        // A short read means the end or an error. A file of exactly 8192 bytes takes a second,
        // empty read, which tells expat that the text is complete.
        bool last = n < sizeof buf;
        if (!reader.feed(buf, n, last) || last) break;
    }
    std::fclose(file);
    return reader.result();
}

std::optional<Size> read_size(platform::FileSystem& files, int fd) {
    Reader reader;
    char buf[8192];
    std::uint64_t offset = 0;
    for (;;) {
        // A read error ends the text where it stopped, as a short fread does.
        auto got = platform::read_full_at(files, fd, buf, sizeof buf, offset);
        std::size_t n = got.ok() ? *got : 0;
        offset += n;
        bool last = n < sizeof buf;
        if (!reader.feed(buf, n, last) || last) break;
    }
    return reader.result();
}

// The return value of feed() is not needed, since there is no more to feed and result() covers
// success, broken text and empty input.
std::optional<Size> read_size_bytes(std::string_view bytes) {
    Reader reader;
    reader.feed(bytes.data(), bytes.size(), true);
    return reader.result();
}

}  // namespace vellora::core::media::svg
