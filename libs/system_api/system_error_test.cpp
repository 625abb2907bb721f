#include "libs/system_api/system_error.h"

#include <gtest/gtest.h>

namespace vellora::system_api {
namespace {

TEST(SystemError, DisplayTexts) {
    struct Case {
        SystemError e;
        const char* text;
    };
    const Case cases[] = {
        {SystemError::pasteboard(), "Pasteboard read/write failed"},
        {SystemError::icon("abc"), "Failed to get icon: abc"},
        {SystemError::image("Unable to create ImageBuffer"), "Invalid image: Unable to create ImageBuffer"},
        {SystemError::invalid_app_name("Paint"), "Invalid app name: Paint"},
        {SystemError::invalid_path("/home/u/README"), "Invalid path: /home/u/README"},
        {SystemError::from_os(OsError::fail("GetObject failed")), "Win32 API error: GetObject failed"},
        {SystemError::from_os(OsError::from_code(platform::E_FAIL)), "Win32 API error: Unspecified error"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

TEST(SystemError, DebugFormAndSource) {
    EXPECT_EQ(SystemError::pasteboard().debug(), "Pasteboard");
    EXPECT_EQ(SystemError::icon("abc").debug(), "Icon(\"abc\")");
    EXPECT_EQ(SystemError::from_os(OsError::fail("x")).debug(), "OS(OsError { code: 0x80004005, message: \"x\" })");
    EXPECT_EQ(SystemError::icon("abc").source(), nullptr);
    auto os = SystemError::from_os(OsError::from_errno(2));
    ASSERT_NE(os.source(), nullptr);
    EXPECT_EQ(os.source()->display(), "No such file or directory");
}

}  // namespace
}  // namespace vellora::system_api
