/*
 * Runs lookup_for_path over one table of names and contents in a temporary folder and checks both
 * the type and whether that type counts as an image.
 */
#include "vellora_core/fs/mime_lookup.h"
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "vellora_core/media/media_type.h"

namespace vellora::core::fs::mime {
namespace {

using test_support::TempDir;

TEST(LookupForPath, RegistryThenContentThenOctetStream) {
    TempDir dir;
    // The length of 16 is passed because the text holds NUL bytes: without it the string would end
    // after the first eight bytes.
    const std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
    struct Case {
        const char* name;
        std::string content;
        bool make;
        const char* mime;
        bool image_like;
    };
    const Case cases[] = {
        {"big.psb", "", true, "image/vnd.adobe.photoshop", true},  // the registry says pic-bw-small
        {"big.PSB", "", true, "image/vnd.adobe.photoshop", true},
        {"photo.PNG", "", true, "image/png", true},
        {"note.txt", png, true, "text/plain", false},  // a known extension never reads the file
        {"noext", png, true, "image/png", true},
        {"unknown.zzqq", png, true, "image/png", true},
        {"noext-text", "nothing to see", true, "application/octet-stream", false},
        {"missing", "", false, "application/octet-stream", false},  // a failed read is no answer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With `make` false the path is only composed, so the lookup meets a file that does not
        // exist.
        const auto p = c.make ? dir.write(c.name, c.content) : dir / c.name;
        const std::string got = lookup_for_path(*platform::linux_file_system(), p);
        EXPECT_EQ(got, c.mime);
        EXPECT_EQ(media::is_image_like(media::mime_kind(got)), c.image_like);
    }
}

}  // namespace
}  // namespace vellora::core::fs::mime
