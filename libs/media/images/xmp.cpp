/*
 * Streams XMP XML through expat and decodes the first usable Base64 thumbnail as an image. The
 * expat callbacks share one Scan through the user-data pointer: text pieces are gathered there,
 * and the next event of another kind flushes them as one unit, to be decoded if an image start tag
 * came just before. The outcome is left in Scan, where the read loop looks for it after each
 * chunk. The packet header test stands apart and works on plain text without a parser.
 */
#include "libs/media/images/xmp.h"

#include <expat.h>

#include <cstring>
#include <optional>

#include "base/base64.h"
#include "libs/media/images/decode.h"

namespace vellora::media::images::xmp {
namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// quote W d M d MpCehiHzreSzNTczkc d d quote, anywhere in `s`.
bool has_packet_id(std::string_view s) {
    static constexpr std::string_view kMid = "MpCehiHzreSzNTczkc";
    // 1 quote, 4 bytes such as W5M0, 18 for the middle, 2 such as 9d and 1 quote make 26. The loop
    // bound keeps all the indexing below inside the view.
    constexpr std::size_t kLen = 1 + 4 + kMid.size() + 2 + 1;
    for (std::size_t i = 0; i + kLen <= s.size(); ++i) {
        auto q = [](char c) { return c == '"' || c == '\''; };
        auto dg = [](char c) { return c >= '0' && c <= '9'; };
        const char* p = s.data() + i;
        if (!q(p[0]) || p[1] != 'W' || !dg(p[2]) || p[3] != 'M' || !dg(p[4])) continue;
        if (std::string_view(p + 5, kMid.size()) != kMid) continue;
        const char* t = p + 5 + kMid.size();
        if (dg(t[0]) && t[1] == 'd' && q(t[2])) return true;
    }
    return false;
}

// Drops leading white space, ASCII and the Unicode spaces in UTF-8.
std::string_view trim_start(std::string_view s) {
    for (;;) {
        if (!s.empty() && is_ws(static_cast<unsigned char>(s[0]))) { s.remove_prefix(1); continue; }
        static constexpr std::string_view kU[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                  "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
        bool hit = false;
        for (auto u : kU)
            if (s.substr(0, u.size()) == u) { s.remove_prefix(u.size()); hit = true; break; }
        // U+2000 to U+200A share their first two bytes, so one range test on the third (80 to 8A)
        // stands for eleven table entries.
        if (!hit && s.size() >= 3 && s.substr(0, 2) == "\xE2\x80" && static_cast<unsigned char>(s[2]) >= 0x80 &&
            static_cast<unsigned char>(s[2]) <= 0x8A) { s.remove_prefix(3); hit = true; }
        if (!hit) return s;
    }
}

// Pull-style state over expat's callbacks.
struct Scan {
    XML_Parser parser = nullptr;
    enum class State { Scanning, AfterImage } state = State::Scanning;
    std::string text;          // character data gathered since the last other event
    bool text_is_cdata = false;
    bool in_cdata = false;
    bool text_too_long = false;
    bool done = false;
    std::optional<ImageResult> result;

    void stop() {
        done = true;
        // XML_FALSE makes the stop final. Expat may still deliver a few callbacks afterwards,
        // which is why the handlers also look at `done`.
        XML_StopParser(parser, XML_FALSE);
    }
    static bool all_ws(const std::string& t) {
        for (unsigned char c : t)
            if (!is_ws(c)) return false;
        return true;
    }
    // Called before every non-text event: the gathered text becomes one event.
    void flush_text() {
        if (text.empty() && !text_too_long) return;
        // Blank or CDATA text after an image start uses up the AfterImage state without giving a
        // result, and the scan goes on.
        bool is_char_data = !text_is_cdata && !all_ws(text);
        if (state == State::AfterImage) {
            state = State::Scanning;
            if (is_char_data) {
                if (text_too_long)
                    result = ImageResult(err(MediaError::invalid_image(
                        "The base64 thumbnail embedded in XMP is invalid: the text is too long")));
                else
                    result = decode_xmp_image(text);
                // The scan ends even if the decode failed: the first real image text decides, and
                // later thumbnails are not tried.
                stop();
            }
        }
        text.clear();
        text_too_long = false;
        text_is_cdata = false;
    }
    // A non-text event; true when it is to be handled (not swallowed after an image start).
    bool other_event() {
        flush_text();
        if (done) return false;
        if (state == State::AfterImage) {
            state = State::Scanning;
            // With no text in between, this event is the end tag of an empty image element or a
            // nested tag. It is swallowed, and the search goes on from the next event.
            return false;
        }
        return true;
    }
};

void XMLCALL on_start(void* u, const XML_Char* name, const XML_Char**) {
    auto* s = static_cast<Scan*>(u);
    if (!s->other_event()) return;
    // The parser runs without namespace processing, so names arrive as written. The same element
    // under another prefix does not match.
    if (std::strcmp(name, "xmpGImg:image") == 0) s->state = Scan::State::AfterImage;
}

void XMLCALL on_end(void* u, const XML_Char* name) {
    auto* s = static_cast<Scan*>(u);
    if (!s->other_event()) return;
    // Leaving either element stops the scan with no result, which the read loop reports as not
    // found.
    if (std::strcmp(name, "xmp:Thumbnails") == 0 || std::strcmp(name, "x:xmpmeta") == 0) s->stop();
}

void XMLCALL on_text(void* u, const XML_Char* t, int len) {
    auto* s = static_cast<Scan*>(u);
    if (s->done) return;
    if (s->in_cdata != s->text_is_cdata && !s->text.empty()) s->flush_text();
    if (s->done) return;
    s->text_is_cdata = s->in_cdata;
    if (s->text.size() + std::size_t(len) > kMaxImageText) {
        // The flag holds until the next flush, so a short piece after a dropped one is not
        // appended. A text of exactly kMaxImageText bytes is still kept.
        s->text_too_long = true;
        return;
    }
    if (!s->text_too_long) s->text.append(t, std::size_t(len));
}

void XMLCALL on_cdata_start(void* u) {
    auto* s = static_cast<Scan*>(u);
    // Flushing before the flag changes keeps plain text and CDATA apart, each judged by its own
    // kind.
    s->flush_text();
    s->in_cdata = true;
}
void XMLCALL on_cdata_end(void* u) {
    auto* s = static_cast<Scan*>(u);
    s->flush_text();
    s->in_cdata = false;
}

void XMLCALL on_pi(void* u, const XML_Char*, const XML_Char*) { static_cast<Scan*>(u)->other_event(); }

// A document type declaration ends the scan as malformed: no entity of a
// document is ever expanded.
void XMLCALL on_doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* s = static_cast<Scan*>(u);
    s->done = true;
    XML_StopParser(s->parser, XML_FALSE);
}

ImageResult not_found() { return err(MediaError::invalid_image("Cannot decode XMP thumbnail")); }

}  // namespace

bool is_xpacket_header(std::string_view text) {
    if (text.substr(0, 9) != "<?xpacket") return false;
    // The trim may remove nothing, so `<?xpacketbegin=` passes too.
    std::string_view rest = trim_start(text.substr(9));
    if (rest.substr(0, 6) != "begin=") return false;
    return has_packet_id(rest.substr(6));
}

ImageResult decode_xmp_image(std::string_view text) {
    std::string t;
    t.reserve(text.size());
    // Only line feeds are dropped; a carriage return or a blank reaches the Base64 decoder as it
    // is.
    for (char c : text)
        if (c != '\n') t += c;
    auto bytes = base64::decode(t);
    if (!bytes) return err(MediaError::invalid_image("The base64 thumbnail embedded in XMP is invalid: " + bytes.error()));
    auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
    return decode_guessed({p, bytes->size()});
}

ImageResult read_xmp_thumbnail(ByteReader& source) {
    // Naming the encoding here overrides the one in the document's XML declaration.
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (!p) return not_found();
    struct Free {
        XML_Parser p;
        ~Free() { XML_ParserFree(p); }
    } free_parser{p};
    Scan s;
    s.parser = p;
    XML_SetUserData(p, &s);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    XML_SetCdataSectionHandler(p, on_cdata_start, on_cdata_end);
    XML_SetProcessingInstructionHandler(p, on_pi);
    XML_SetStartDoctypeDeclHandler(p, on_doctype);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    std::uint8_t buf[8192];
    for (;;) {
        auto n = source.read_some(buf, sizeof buf);
        if (!n) return not_found();
        // An empty read is the end of the input. Telling expat so makes it report elements left
        // open as an error.
        bool last = *n == 0;
        XML_Status st = XML_Parse(p, reinterpret_cast<const char*>(buf), int(*n), last ? XML_TRUE : XML_FALSE);
        // The result is looked at before the status, because a stopped parser returns
        // XML_STATUS_ERROR even when the thumbnail was found.
        if (s.result) return std::move(*s.result);
        if (s.done || st == XML_STATUS_ERROR) return not_found();
        if (last) {
            s.flush_text();
            if (s.result) return std::move(*s.result);
            return not_found();
        }
    }
}

ImageResult read_xmp_thumbnail(std::span<const std::uint8_t> xml) {
    MemReader r(xml);
    return read_xmp_thumbnail(r);
}

}  // namespace vellora::media::images::xmp
