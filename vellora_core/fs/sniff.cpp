// The signature list of content sniffing: the leading bytes of the common
// image, video, audio, document, font and archive formats. The first match wins.
#include <array>
#include <cstdint>

#include "vellora_core/fs/media_type.h"

#include "platform/tiff_format.h"

namespace vellora::core::fs::media_type {
namespace {

// The length test comes first because compare throws when pos lies beyond the end. With pos 4 and
// a magic of 4 bytes, a head of 7 bytes gives false without a compare.
bool at(std::string_view head, size_t pos, std::string_view magic) {
    return head.size() >= pos + magic.size() && head.compare(pos, magic.size(), magic) == 0;
}

using namespace std::string_view_literals;

// ISO base media files: the major brand of the leading "ftyp" box.
std::optional<std::string_view> iso_bmff(std::string_view head) {
    // The box starts with a 4-byte size, so "ftyp" sits at byte 4 and the major brand fills bytes
    // 8 to 11; hence the minimum of 12 bytes.
    if (!at(head, 4, "ftyp") || head.size() < 12) return std::nullopt;
    std::string_view brand = head.substr(8, 4);
    for (auto b : {"heic"sv, "heix"sv, "hevc"sv, "hevx"sv, "heim"sv, "heis"sv})
        if (brand == b) return "image/heic"sv;
    if (brand == "mif1" || brand == "msf1") return "image/heif"sv;
    if (brand == "avif" || brand == "avis") return "image/avif"sv;
    if (brand == "qt  ") return "video/quicktime"sv;
    if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") return "video/x-m4v"sv;
    if (brand == "M4A " || brand == "M4B ") return "audio/mp4"sv;
    // Returning nothing keeps this brand out of the mp4 default below; the caller goes on with its
    // later checks.
    if (brand == "crx ") return std::nullopt;
    // Any other brand, "isom" for example, counts as mp4.
    return "video/mp4"sv;
}

std::string_view after_space(std::string_view head) {
    // A byte order mark can only stand at the very start, so it is dropped once, before the white
    // space.
    if (at(head, 0, "\xEF\xBB\xBF")) head.remove_prefix(3);
    while (!head.empty() && (head[0] == ' ' || head[0] == '\t' || head[0] == '\r' || head[0] == '\n'))
        head.remove_prefix(1);
    return head;
}

}  // namespace

std::optional<std::string_view> sniff_bytes(std::string_view head) {
    struct Sig {
        size_t pos;
        std::string_view magic;
        std::string_view mime;
    };
    // Signatures with zero bytes need the sv suffix. Without it the view would end at the first
    // zero, and one that begins with a zero would become empty and match every input. The xz entry
    // is split into two literals because a hex escape takes in all hex digits that follow, so the
    // 7 would otherwise join \xFD.
    static constexpr Sig kSigs[] = {
        {0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
        {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
        {0, "GIF87a"sv, "image/gif"},
        {0, "GIF89a"sv, "image/gif"},
        {0, "8BPS"sv, "image/vnd.adobe.photoshop"},
        {0, "%PDF"sv, "application/pdf"},
        {0, "%!PS"sv, "application/postscript"},
        {0, "\xC5\xD0\xD3\xC6"sv, "application/postscript"},
        {0, "\x76\x2F\x31\x01"sv, "image/x-exr"},
        {0, "#?RADIANCE"sv, "image/vnd.radiance"},
        {0, "#?RGBE"sv, "image/vnd.radiance"},
        {0, "DDS "sv, "image/vnd.ms-dds"},
        {0, "farbfeld"sv, "image/farbfeld"},
        {0, "qoif"sv, "image/qoi"},
        {0, "\xFF\x0A"sv, "image/jxl"},
        {0, "\0\0\0\x0CJXL \r\n\x87\n"sv, "image/jxl"},
        {0, "\x06\x06\xED\xF5\xD8\x1D\x46\xE5\xBD\x31\xEF\xE7\xFE\x74\xB7\x1D"sv, "application/x-indesign"},
        {0, "fLaC"sv, "audio/flac"},
        {0, "ID3"sv, "audio/mpeg"},
        {0, "FLV\x01"sv, "video/x-flv"},
        {0, "\0\0\x01\xBA"sv, "video/mpeg"},
        {0, "\0\0\x01\xB3"sv, "video/mpeg"},
        {0, "wOFF"sv, "font/woff"},
        {0, "wOF2"sv, "font/woff2"},
        {0, "OTTO"sv, "font/otf"},
        {0, "\0\x01\0\0\0"sv, "font/ttf"},
        {0, "true\0"sv, "font/ttf"},
        {0, "PK\x03\x04"sv, "application/zip"},
        {0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
        {0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
        {0, "\x1F\x8B"sv, "application/gzip"},
        {0, "BZh"sv, "application/x-bzip2"},
        {0, "\xFD" "7zXZ\0"sv, "application/x-xz"},
        {0, "SQLite format 3\0"sv, "application/vnd.sqlite3"},
        {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "application/x-ole-storage"},
        {0, "\0\0\x01\0"sv, "image/x-icon"},
    };
    if (platform::is_tiff_signature(head.data(), head.size())) return "image/tiff"sv;
    for (const Sig& s : kSigs)
        if (at(head, s.pos, s.magic)) return s.mime;

    // RIFF is a shared container: a 4-byte length follows the tag and the form type at byte 8
    // tells the formats apart. An unlisted form falls through to the later checks.
    if (at(head, 0, "RIFF") && head.size() >= 12) {
        std::string_view form = head.substr(8, 4);
        if (form == "WEBP") return "image/webp"sv;
        if (form == "WAVE") return "audio/x-wav"sv;
        if (form == "AVI ") return "video/x-msvideo"sv;
    }
    if (auto t = iso_bmff(head)) return t;
    if (at(head, 0, "\x1A\x45\xDF\xA3"sv)) {
        // WebM and Matroska open with the same four bytes, so the document type text decides. It
        // is looked for in the first 64 bytes, or in the whole head when that is shorter.
        return head.substr(0, 64).find("webm") != std::string_view::npos ? "video/webm"sv : "video/x-matroska"sv;
    }
    if (at(head, 0, "OggS")) {
        // The byte before each codec name is the packet type and belongs to the match, so the bare
        // word "video" in a comment does not make the file a video.
        return head.substr(0, 64).find("\x01video") != std::string_view::npos ||
                       head.substr(0, 64).find("\x80theora") != std::string_view::npos
                   ? "video/ogg"sv
                   : "audio/ogg"sv;
    }
    // The cast matters where char is signed: 0xFF would then read as -1 and not equal 0xFF.
    if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF) {
        auto b = static_cast<unsigned char>(head[1]);
        // The mask keeps the upper four sync bits and the two layer bits, which are zero in ADTS.
        // A second byte of 0xF1 gives 0xF0 and is AAC; 0xFB gives 0xF2 and falls to the next test.
        // This test must stay first, since 0xF1 passes the wider one too.
        if ((b & 0xF6) == 0xF0) return "audio/aac"sv;   // ADTS
        if ((b & 0xE0) == 0xE0) return "audio/mpeg"sv;  // MPEG audio frame sync
    }
    // Two letters are a weak sign, so a head must also be long enough for the 14-byte bitmap file
    // header.
    if (at(head, 0, "BM") && head.size() >= 14) return "image/bmp"sv;
    std::string_view text = after_space(head);
    if (at(text, 0, "<svg")) return "image/svg+xml"sv;
    if (at(text, 0, "<?xml")) {
        // An SVG may begin with an XML declaration, so the root tag is searched for, but only
        // within the bytes given. One that starts later is reported as plain XML.
        return text.find("<svg") != std::string_view::npos ? "image/svg+xml"sv : "application/xml"sv;
    }
    return std::nullopt;
}

}  // namespace vellora::core::fs::media_type
