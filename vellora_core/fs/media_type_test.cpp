/*
 * Pins down the order in which a type is decided, the outcomes of sniffing and the signatures
 * themselves. Real files in a temporary folder exercise the path-based functions, with names and
 * contents chosen so that it shows which of the two gave the answer. The signature table calls the
 * matcher directly on bytes and needs no files.
 */
#include "vellora_core/fs/media_type.h"
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vellora::core::fs::media_type {
namespace {

using test_support::TempDir;

// The explicit length is needed because the bytes contain zeros: built from the bare literal, the
// string would end after the 8-byte signature. With it come the four length bytes and "IHDR", 16
// in all.
const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);

TEST(FromPath, ExtensionThenContentThenOctetStream) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: the file is not made
        const char* mime;
    };
    // Empty files with a known extension can get their type only from the name. The two ".ai" rows
    // show an extension that does not settle the type, so the content does. ".bashrc" and "notes."
    // have no usable extension either: a leading dot starts a hidden name, and nothing follows the
    // trailing one.
    const Case cases[] = {
        {"photo.PNG", "", "image/png"},  // lower-cased before the lookup
        {"scan.psb", "", "image/vnd.adobe.photoshop"},
        {"scan.psd", "", "image/vnd.adobe.photoshop"},
        {"drawing.svg", "", "image/svg+xml"},
        {"part.ifc", "", "application/step"},
        {"shape.brp", "", "model/brep"},
        {"shape.brep", "", "model/brep"},
        {"clip.mp4", kPng, "video/mp4"},  // a known extension never reads the file
        {"logo.ai", "%PDF-1.5\n", "application/pdf"},
        {"plain.ai", "just text", "application/octet-stream"},
        {"noext", kPng, "image/png"},
        {"empty", "", "application/octet-stream"},
        {"missing.mp4", std::nullopt, "video/mp4"},
        {"missing", std::nullopt, "application/octet-stream"},
        {".bashrc", kPng, "image/png"},
        {"notes.", kPng, "image/png"},
        {"weird.zzzunknown", "GIF89a....", "image/gif"},
    };
    for (const auto& c : cases) {
        // A row without content leaves the file missing, which shows that "missing.mp4" is typed
        // without being opened.
        if (c.content) dir.write(c.name, *c.content);
        EXPECT_EQ(from_path(*platform::linux_file_system(), dir / c.name), c.mime) << c.name;
    }
    // A folder cannot be read: no type from its content.
    std::filesystem::create_directory(dir / "folder");
    // On Linux a folder can be opened for reading but the read itself fails, so this goes through
    // the error branch of the read loop.
    EXPECT_EQ(from_path(*platform::linux_file_system(), dir / "folder"), "application/octet-stream");

    auto abs = paths::AbsPathBuf::try_from_path_buf(dir / "photo.PNG");
    ASSERT_TRUE(abs.ok());
    // Both path-type overloads must agree with the plain path form tested above.
    EXPECT_EQ(from_path(*platform::linux_file_system(), *abs), "image/png");
    EXPECT_EQ(from_path(*platform::linux_file_system(), abs->as_abs_path()), "image/png");
}

TEST(SniffFile, Outcomes) {
    TempDir dir;
    EXPECT_EQ(sniff_file(*platform::linux_file_system(), dir / "missing").outcome, Sniff::Outcome::Io);
    EXPECT_EQ(sniff_file(*platform::linux_file_system(), dir.root()).outcome, Sniff::Outcome::Io);
    EXPECT_EQ(sniff_file(*platform::linux_file_system(), dir.write("t", "hello")).outcome, Sniff::Outcome::NoMatch);
    Sniff s = sniff_file(*platform::linux_file_system(), dir.write("p", kPng));
    EXPECT_EQ(s.outcome, Sniff::Outcome::Detected);
    EXPECT_EQ(s.mime, "image/png");
    // Only the first 8192 bytes count: a signature beyond them is not seen.
    std::string late(8192, ' ');
    // The spaces fill the read window exactly, so the tag starts at offset 8192, the first byte
    // that is not read.
    late += "<svg>";
    EXPECT_EQ(sniff_file(*platform::linux_file_system(), dir.write("late", late)).outcome, Sniff::Outcome::NoMatch);
    EXPECT_EQ(from_content(*platform::linux_file_system(), dir.write("q", "GIF87a")), "image/gif");
    EXPECT_EQ(from_content(*platform::linux_file_system(), dir / "missing"), std::nullopt);
}

TEST(SniffBytes, Signatures) {
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes; as a plain C string the RIFF rows would end after four
    // characters. The "ftyp" literals are split after the length byte because "\x18f" would be
    // read as one longer hex escape. Several rows share a container and differ only further in:
    // RIFF by the name at offset 8, "ftyp" by the brand after it, and the two 0x1A45DFA3 rows by
    // "webm" or "matroska".
    const std::pair<std::string, std::optional<std::string_view>> cases[] = {
        {"\xFF\xD8\xFF\xE1"s, "image/jpeg"},
        {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
        {"RIFF\0\0\0\0WAVEfmt "s, "audio/x-wav"},
        {"RIFF\0\0\0\0AVI LIST"s, "video/x-msvideo"},
        {"\0\0\0\x18" "ftypheic\0\0\0\0"s, "image/heic"},
        {"\0\0\0\x18" "ftypavif\0\0\0\0"s, "image/avif"},
        {"\0\0\0\x14" "ftypqt  \0\0\0\0"s, "video/quicktime"},
        {"\0\0\0\x20" "ftypisom\0\0\0\0"s, "video/mp4"},
        {"\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm"s, "video/webm"},
        {"\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "video/x-matroska"},
        {"II*\0\x08\0\0\0"s, "image/tiff"},
        {"MM\0+\0\x08\0\0"s, "image/tiff"},
        {"II+\0\x08\0\0\0"s, "image/tiff"},
        {"8BPS\0\x01"s, "image/vnd.adobe.photoshop"},
        {"\x76\x2F\x31\x01"s, "image/x-exr"},
        {"ID3\x04"s, "audio/mpeg"},
        {"\xFF\xFB\x90\x00"s, "audio/mpeg"},
        {"fLaC"s, "audio/flac"},
        {"OggS\0\x02"s, "audio/ogg"},
        {"wOF2"s, "font/woff2"},
        {"PK\x03\x04"s, "application/zip"},
        {"\xEF\xBB\xBF  <svg xmlns=\"\">"s, "image/svg+xml"},
        {"<?xml version=\"1.0\"?><note/>"s, "application/xml"},
        {""s, std::nullopt},
        {"BM"s, std::nullopt},  // too short to be a bitmap header
        {"plain words"s, std::nullopt},
    };
    // The matched type is compared as an optional, so a row with none fails if anything at all is
    // recognised.
    for (const auto& [bytes, mime] : cases) EXPECT_EQ(sniff_bytes(bytes), mime) << bytes;
}

TEST(ExtensionByContent, FirstRegistryExtensionOfTheSniffedType) {
    TempDir dir;
    // The names carry no extension, so the answer can come only from the bytes.
    EXPECT_EQ(extension_by_content(*platform::linux_file_system(), dir.write("img", kPng)), "png");
    // Four bytes are enough for a match; "jpeg" rather than "jpg" is the registry's first entry
    // for the type.
    EXPECT_EQ(extension_by_content(*platform::linux_file_system(), dir.write("pic", "\xFF\xD8\xFF\xE0")), "jpeg");
    EXPECT_EQ(extension_by_content(*platform::linux_file_system(), dir.write("doc", "%PDF-1.7")), "pdf");
    // Unknown content and, below, a file that cannot be opened both give no extension.
    EXPECT_EQ(extension_by_content(*platform::linux_file_system(), dir.write("blob", "nothing known")), std::nullopt);
    EXPECT_EQ(extension_by_content(*platform::linux_file_system(), dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace vellora::core::fs::media_type
