/*
 * Pins the lookups that turn a content type into a kind, an extension into a content type and a
 * file name into a format label, together with the enum's predicates and JSON form. Most tests run
 * a table of inputs through one expectation and print the failing input. The registry is also
 * tested directly, because mime_by_extension relies on it for extensions the program's own rows do
 * not decide.
 */
#include "vellora_core/media/media_type.h"

#include <gtest/gtest.h>

#include "libs/codec/codec.h"
#include "vellora_core/media/mime_db.h"

namespace vellora::core::media {
namespace {

// The slash matters: "text/" is Text while "text" is Other. Near misses pin the exact match:
// "image/x-tif" is a known Image but "image/x-tiff" is not, and "image/jpg" is Other because the
// registered name is image/jpeg.
TEST(MimeKind, ExactCaseSensitiveLookup) {
    struct Case {
        const char* mime;
        MediaType kind;
    };
    const Case cases[] = {
        {"text/", MediaType::Text},
        {"text/plain", MediaType::Text},
        {"text", MediaType::Other},
        {"TEXT/plain", MediaType::Other},
        {"", MediaType::Other},
        {"image/x-tif", MediaType::Image},
        {"image/x-tiff", MediaType::Other},
        {"image/PNG", MediaType::Other},
        {"image/png; charset=x", MediaType::Other},
        {"image/jpg", MediaType::Other},
        {"image/png", MediaType::Image},
        {"application/x-sh", MediaType::Text},
        {"application/folder", MediaType::Folder},
        {"video/x-matroska", MediaType::Video},
        {"audio/x-wav", MediaType::Audio},
        {"application/pdf", MediaType::Pdf},
        {"font/woff2", MediaType::Font},
        {"image/vnd.adobe.photoshop", MediaType::Psd},
        {"application/postscript", MediaType::Eps},
        {"image/gif", MediaType::Gif},
        {"image/svg+xml", MediaType::Svg},
        {"image/x-exr", MediaType::ProprietaryImage},
        {"application/x-indesign", MediaType::ProprietaryImage},
        {"application/octet-stream", MediaType::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_kind(c.mime), c.kind) << c.mime;
}

TEST(MediaTypeTest, PredicatesAndSerialisedNames) {
    const char* names[] = {"folder", "image", "video", "audio", "text", "pdf", "font",
                           "psd", "eps", "gif", "svg", "proprietary_image", "other"};
    // The index is both the enum value and the position in names, so a new or moved enumerator
    // needs the bound, the names and the ranges below changed together. Raster-like is the
    // narrower set: Image, Gif and Svg (1, 9, 10), without Psd, Eps and ProprietaryImage.
    for (int i = 0; i <= 12; ++i) {
        auto t = static_cast<MediaType>(i);
        EXPECT_EQ(is_image_like(t), i == 1 || (i >= 7 && i <= 11)) << i;
        EXPECT_EQ(is_raster_like(t), i == 1 || i == 9 || i == 10) << i;
        EXPECT_EQ(is_audio(t), i == 3) << i;
        EXPECT_EQ(to_text(t), names[i]);
        EXPECT_EQ(codec::write(t), std::string("\"") + names[i] + "\"");
        auto back = codec::read_text<MediaType>(codec::write(t));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, t);
    }
}

// "JPG" breaks the lower-case precondition yet is found, since the registry lookup lowers ASCII
// case itself. "psb" gets a type unrelated to the one for "psd".
TEST(MimeByExtension, OwnRowsThenRegistryThenExtras) {
    struct Case {
        const char* ext;
        std::optional<std::string_view> mime;
    };
    const Case cases[] = {
        {"ai", std::nullopt},  // the registry would say application/postscript
        {"svg", "image/svg+xml"},
        {"ff", "image/farbfeld"},
        {"ifc", "application/step"},
        {"brp", "model/brep"},
        {"brep", "model/brep"},
        {"dfont", "application/x-dfont"},
        {"jpg", "image/jpeg"},
        {"JPG", "image/jpeg"},
        {"psd", "image/vnd.adobe.photoshop"},
        {"psb", "application/vnd.3gpp.pic-bw-small"},
        {"mp4", "video/mp4"},
        {"exr", "image/x-exr"},
        {"indd", "application/x-indesign"},
        {"dds", "image/vnd.ms-dds"},
        {"", std::nullopt},
        {"nosuchext", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_by_extension(c.ext), c.mime) << c.ext;
}

// The order is visible to callers: front() is "jpeg" for image/jpeg, not "jpg". An unknown type
// gives an empty list, not an error.
TEST(MimeDb, ExtensionsOfTypeInRegistryOrder) {
    EXPECT_EQ(mime_db::extensions_of_type("image/jpeg").front(), "jpeg");
    EXPECT_EQ(mime_db::extensions_of_type("video/quicktime").front(), "qt");
    EXPECT_EQ(mime_db::extensions_of_type("application/pdf").front(), "pdf");
    EXPECT_TRUE(mime_db::extensions_of_type("no/such").empty());
}

// The extension outranks the content type: image/png with "logo.AI" gives "AI". The last dot
// decides, so "backup.tar.gz" gives "GZ", but a dot in a directory name, as in "dir.d/readme",
// does not count. An empty extension, as in "name.", falls back on the content type: "PNG" for
// image/png, none for model/off.
TEST(FormatLabel, ExtensionTableAndFallback) {
    struct Case {
        const char* mime;
        const char* name;
        std::optional<std::string> label;
    };
    const Case cases[] = {
        {"image/png", "logo.AI", "AI"},
        {"application/pdf", "doc.pdf", "PDF"},
        {"model/off", "mesh", std::nullopt},
        {"application/x-gzip", "backup.tar.gz", "GZ"},
        {"image/png", "noext", "PNG"},
        {"image/png", "name.", "PNG"},
        {"model/off", "name.", std::nullopt},
        {"model/off", ".bashrc", std::nullopt},
        {"text/plain", "dir.d/readme", std::nullopt},
        {"text/plain", "C:\\x.y\\notes.txt", "TXT"},
        {"video/x-m4v", "a.m4v", "MP4"},
        {"application/x-indesign", "book.indd", "INDD"},
        {"application/octet-stream", "strasse.\xc3\x9f", "SS"},  // full case mapping
    };
    for (const auto& c : cases) EXPECT_EQ(format_label(c.mime, c.name), c.label) << c.mime << " " << c.name;
}

}  // namespace
}  // namespace vellora::core::media
