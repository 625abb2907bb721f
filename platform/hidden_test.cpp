#include "platform/hidden.h"

#include <gtest/gtest.h>

namespace vellora::platform {
namespace {

TEST(HiddenAttrTest, DotNameTest) {
    struct Case {
        const char* path;
        bool hidden;
    } cases[] = {
        {"/lib/.vellora", true}, {"/lib/.vellora.cache/", true}, {".hidden", true},   {"a/.b//", true},
        {"/lib/photos", false},  {"/lib/.x/photos", false},      {"", false},         {"/", false},
        {".", false},            {"..", false},                  {"/lib/..", false},  {"a.b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hidden_attr().is_hidden(c.path), c.hidden) << c.path;
}

TEST(HiddenAttrTest, SettingReportsSuccess) {
    EXPECT_TRUE(hidden_attr().set_hidden("/lib/.vellora"));
}

}  // namespace
}  // namespace vellora::platform
