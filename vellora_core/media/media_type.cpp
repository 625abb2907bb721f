/*
 * Sorts files by MIME type: it maps an extension to a type, a type to a MediaType, and a type plus
 * file name to a short display label. Each step is a linear search with exact, case-sensitive
 * comparison through constant tables, so nothing is built at start-up and there is no mutable
 * state here. The extension lookup also asks mime_db, between this file's own rows and its extra
 * rows. The functions don't call one another; a caller feeds the result of mime_by_extension to
 * mime_kind or format_label.
 */
#include "vellora_core/media/media_type.h"

#include <array>
#include <utility>

#include "base/utf8.h"
#include "libs/codec/codec.h"
#include "vellora_core/media/mime_db.h"
#include "vellora_core/media/unicode_case.h"

namespace vellora::core::media {

// These strings are the encoded form of the enum. They are spelled and ordered like kNames, so a
// new kind has to be added to both lists at the same place.
VL_CODEC_ENUM(MediaType, "MediaType", "folder", "image", "video", "audio", "text", "pdf", "font", "psd", "eps", "gif",
              "svg", "proprietary_image", "other")

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Indexed by the numeric value of MediaType, so the order must follow the enum. With too few names
// the array would still compile and end in empty views, which to_text would then return.
constexpr std::array<std::string_view, 13> kNames = {
    "folder", "image", "video", "audio", "text", "pdf", "font", "psd", "eps", "gif", "svg", "proprietary_image", "other"};

// One exact MIME type and the kind it belongs to; several rows may share a kind.
struct KindRow {
    std::string_view mime;
    MediaType kind;
};

// Types under "text/" need no row, because mime_kind settles them before it searches here. Only
// text-like types under "application/" are listed, such as application/json. A type found in
// neither way, for example model/stl, becomes Other.
constexpr KindRow kKinds[] = {
    {"application/folder", MediaType::Folder},
    {"image/avif", MediaType::Image},
    {"image/bmp", MediaType::Image},
    {"image/farbfeld", MediaType::Image},
    {"image/jpeg", MediaType::Image},
    {"image/jxl", MediaType::Image},
    {"image/png", MediaType::Image},
    {"image/tiff", MediaType::Image},
    {"image/x-tif", MediaType::Image},
    {"image/vnd.microsoft.icon", MediaType::Image},
    {"image/webp", MediaType::Image},
    {"image/x-icon", MediaType::Image},
    {"video/mp4", MediaType::Video},
    {"video/mpeg", MediaType::Video},
    {"video/ogg", MediaType::Video},
    {"video/quicktime", MediaType::Video},
    {"video/webm", MediaType::Video},
    {"video/x-flv", MediaType::Video},
    {"video/x-m4v", MediaType::Video},
    {"video/x-matroska", MediaType::Video},
    {"video/x-msvideo", MediaType::Video},
    {"audio/aac", MediaType::Audio},
    {"audio/flac", MediaType::Audio},
    {"audio/mp4", MediaType::Audio},
    {"audio/mpeg", MediaType::Audio},
    {"audio/ogg", MediaType::Audio},
    {"audio/wav", MediaType::Audio},
    {"audio/webm", MediaType::Audio},
    {"audio/x-wav", MediaType::Audio},
    {"application/javascript", MediaType::Text},
    {"application/json", MediaType::Text},
    {"application/x-json", MediaType::Text},
    {"application/x-sh", MediaType::Text},
    {"application/x-shellscript", MediaType::Text},
    {"application/xhtml+xml", MediaType::Text},
    {"application/xml", MediaType::Text},
    {"application/pdf", MediaType::Pdf},
    {"application/font-sfnt", MediaType::Font},
    {"application/font-woff", MediaType::Font},
    {"application/font-woff2", MediaType::Font},
    {"application/vnd.ms-fontobject", MediaType::Font},
    {"application/x-dfont", MediaType::Font},
    {"application/x-font-opentype", MediaType::Font},
    {"application/x-font-truetype", MediaType::Font},
    {"application/x-font-ttf", MediaType::Font},
    {"application/x-font-woff", MediaType::Font},
    {"application/x-font-woff2", MediaType::Font},
    {"font/opentype", MediaType::Font},
    {"font/otf", MediaType::Font},
    {"font/truetype", MediaType::Font},
    {"font/ttf", MediaType::Font},
    {"font/woff", MediaType::Font},
    {"font/woff2", MediaType::Font},
    {"application/photoshop", MediaType::Psd},
    {"application/psd", MediaType::Psd},
    {"application/x-photoshop", MediaType::Psd},
    {"image/psd", MediaType::Psd},
    {"image/vnd.adobe.photoshop", MediaType::Psd},
    {"application/postscript", MediaType::Eps},
    {"image/gif", MediaType::Gif},
    {"image/svg+xml", MediaType::Svg},
    {"application/x-indesign", MediaType::ProprietaryImage},
    {"image/heic", MediaType::ProprietaryImage},
    {"image/heif", MediaType::ProprietaryImage},
    {"image/vnd.ms-dds", MediaType::ProprietaryImage},
    {"image/vnd.radiance", MediaType::ProprietaryImage},
    {"image/x-exr", MediaType::ProprietaryImage},
};

// The program's own rows; an empty type means "no type, look no further".
constexpr Pair kOwnExtensions[] = {
    {"ai", ""},
    {"ff", "image/farbfeld"},
    {"3dm", "model/3dm"},
    {"bim", "model/bim"},
    {"brp", "model/brep"},
    {"brep", "model/brep"},
    {"fbx", "model/fbx"},
    {"ifc", "application/step"},
    {"off", "model/off"},
    {"ply", "model/ply"},
    {"svg", "image/svg+xml"},
    {"icns", "image/x-icns"},
    {"blend", "application/x-blender"},
    {"dfont", "application/x-dfont"},
};

// Types the general registry does not list, asked after it; exact match.
constexpr Pair kExtraExtensions[] = {
    {"dds", "image/vnd.ms-dds"},
    {"indd", "application/x-indesign"},
    {"qoi", "image/qoi"},
    {"tga", "image/x-tga"},
    {"weba", "audio/webm"},
};

// Several types may share one label: image/heic and image/heif both show as HEIF. A type without a
// row is labelled by the file's extension instead, so application/pdf with "a.pdf" gives "PDF".
constexpr Pair kLabels[] = {
    {"audio/aac", "AAC"},
    {"video/x-msvideo", "AVI"},
    {"image/avif", "AVIF"},
    {"application/x-blender", "Blender"},
    {"image/bmp", "BMP"},
    {"text/csv", "CSV"},
    {"application/x-dfont", "DFONT"},
    {"application/msword", "DOC"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "DOC"},
    {"image/vnd.dwg", "DWG"},
    {"application/vnd.ms-fontobject", "EOT"},
    {"image/x-exr", "EXR"},
    {"image/farbfeld", "Farbfeld"},
    {"model/fbx", "FBX"},
    {"audio/flac", "FLAC"},
    {"application/x-shockwave-flash", "Flash"},
    {"video/x-flv", "Flash"},
    {"image/gif", "GIF"},
    {"model/gltf+json", "GLTF"},
    {"model/gltf-binary", "GLTF"},
    {"image/vnd.radiance", "HDR"},
    {"image/heic", "HEIF"},
    {"image/heif", "HEIF"},
    {"text/html", "HTML"},
    {"image/x-icns", "ICNS"},
    {"image/vnd.microsoft.icon", "ICO"},
    {"image/x-icon", "ICO"},
    {"image/jpeg", "JPEG"},
    {"text/markdown", "MD"},
    {"text/x-markdown", "MD"},
    {"video/x-matroska", "MKV"},
    {"video/quicktime", "MOV"},
    {"audio/mpeg", "MP3"},
    {"audio/mp4", "MP4"},
    {"video/mp4", "MP4"},
    {"video/x-m4v", "MP4"},
    {"video/mpeg", "MPEG"},
    {"audio/ogg", "OGG"},
    {"video/ogg", "OGV"},
    {"application/x-font-opentype", "OTF"},
    {"font/opentype", "OTF"},
    {"font/otf", "OTF"},
    {"model/ply", "PLY"},
    {"image/png", "PNG"},
    {"application/vnd.ms-powerpoint", "PPT"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "PPT"},
    {"application/photoshop", "PSD"},
    {"application/psd", "PSD"},
    {"application/x-photoshop", "PSD"},
    {"image/psd", "PSD"},
    {"image/vnd.adobe.photoshop", "PSD"},
    {"model/3dm", "Rhino"},
    {"application/font-sfnt", "SFNT"},
    {"model/stl", "STL"},
    {"image/svg+xml", "SVG"},
    {"image/tiff", "TIFF"},
    {"image/x-tif", "TIFF"},
    {"application/x-font-truetype", "TTF"},
    {"application/x-font-ttf", "TTF"},
    {"font/truetype", "TTF"},
    {"font/ttf", "TTF"},
    {"audio/wav", "WAV"},
    {"audio/x-wav", "WAV"},
    {"audio/webm", "WEBA"},
    {"video/webm", "WEBM"},
    {"image/webp", "WEBP"},
    {"application/font-woff", "WOFF"},
    {"application/font-woff2", "WOFF"},
    {"application/x-font-woff", "WOFF"},
    {"application/x-font-woff2", "WOFF"},
    {"font/woff", "WOFF"},
    {"font/woff2", "WOFF"},
    {"application/xhtml+xml", "XHTML"},
    {"application/vnd.ms-excel", "XLS"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "XLS"},
    {"application/xml", "XML"},
    {"text/xml", "XML"},
};

// Returns the first row whose key equals `key`, or null. The pointer goes into a constant table
// and stays valid. Returning the row, not its value, lets a caller tell a missing key from a row
// whose value is empty, which kOwnExtensions relies on for "ai".
template <std::size_t N>
const Pair* lookup(const Pair (&rows)[N], std::string_view key) {
    for (const Pair& p : rows)
        if (p.first == key) return &p;
    return nullptr;
}

// The extension of the last component ("/" and "\" both separate): none for
// ".bashrc" (its only dot leads) and for "a." (nothing after the dot).
std::optional<std::string_view> label_extension(std::string_view file_name) {
    // Cutting at the last separator first keeps a dot in a directory name from counting:
    // "dir.d/file" has no extension, while "x/archive.tar.gz" gives "gz".
    size_t sep = file_name.find_last_of("/\\");
    std::string_view last = sep == std::string_view::npos ? file_name : file_name.substr(sep + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view ext = last.substr(dot + 1);
    // Invalid UTF-8 is turned away here because format_label passes the result to the Unicode case
    // functions. The returned view points into `file_name` and must not outlive it.
    if (ext.empty() || !utf8::is_valid(ext)) return std::nullopt;
    return ext;
}

}  // namespace

// A value outside the enum's range reads as "other", the last name, instead of indexing past the
// array. A negative value would turn into a huge index and take the same way.
std::string_view to_text(MediaType t) {
    auto i = static_cast<std::size_t>(t);
    return i < kNames.size() ? kNames[i] : kNames.back();
}

// Wider than is_raster_like: this one also accepts Psd, Eps and ProprietaryImage. A kind added to
// the enum counts as not image-like until it is listed here.
bool is_image_like(MediaType t) {
    switch (t) {
        case MediaType::Image:
        case MediaType::Psd:
        case MediaType::Eps:
        case MediaType::Gif:
        case MediaType::Svg:
        case MediaType::ProprietaryImage:
            return true;
        default:
            return false;
    }
}

// Svg is included and Psd, Eps and ProprietaryImage are not, so go by this list and not by the
// name.
bool is_raster_like(MediaType t) { return t == MediaType::Image || t == MediaType::Gif || t == MediaType::Svg; }

bool is_audio(MediaType t) { return t == MediaType::Audio; }

MediaType mime_kind(std::string_view content_type) {
    // The prefix test makes any text type Text, even with parameters, as in "text/html;
    // charset=utf-8". The table below needs the whole string to match, so "application/json;
    // charset=utf-8" ends up as Other.
    if (content_type.size() >= 5 && content_type.substr(0, 5) == "text/") return MediaType::Text;
    for (const KindRow& r : kKinds)
        if (r.mime == content_type) return r.kind;
    return MediaType::Other;
}

// Asks three sources in turn and stops at the first hit: the program's own rows, which thereby
// override the general registry, then mime_db, then the extra rows, which only fill gaps. The
// extension comes without its dot, and own and extra rows match lower case only.
std::optional<std::string_view> mime_by_extension(std::string_view extension) {
    if (const Pair* own = lookup(kOwnExtensions, extension)) {
        // An "ai" row exists but has an empty type, so the search ends here with no type and
        // mime_db is never asked.
        if (own->second.empty()) return std::nullopt;
        return own->second;
    }
    if (auto t = mime_db::type_of_extension(extension)) return t;
    if (const Pair* extra = lookup(kExtraExtensions, extension)) return extra->second;
    return std::nullopt;
}

// Picks the label in the order "AI", table row for the type, upper-cased extension. For image/jpeg
// and "photo.JPG" the table gives "JPEG"; with a type that has no row the same name gives "JPG".
// Without a row and without a usable extension there is no label.
std::optional<std::string> format_label(std::string_view content_type, std::string_view file_name) {
    std::optional<std::string> ext;
    if (auto e = label_extension(file_name)) ext = unicode_lower(*e);
    // Has to come before the table: a file named "logo.ai" with a type that has a row, such as
    // image/svg+xml, would otherwise be labelled "SVG". Since the extension is already
    // lower-cased, "LOGO.AI" matches too.
    if (ext && *ext == "ai") return std::string("AI");
    if (const Pair* l = lookup(kLabels, content_type)) return std::string(l->second);
    if (ext) return unicode_upper(*ext);
    return std::nullopt;
}

}  // namespace vellora::core::media
