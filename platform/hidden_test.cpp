/*
 * Table-driven checks of two name rules that look at the last path component only, with trailing
 * slashes ignored. Each row pairs a path with its expected answer, and a failing row prints its
 * path.
 */
#include "platform/hidden.h"

#include <gtest/gtest.h>

namespace vellora::platform {
namespace {

// A dot inside a name, the special names "." and "..", and a dotted parent directory do not count
// as hidden.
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

// A bare prefix is not a lock: "~$" needs something after it, and ".~lock." needs both a name and
// the closing "#".
TEST(HiddenAttrTest, OfficeLockNames) {
    struct Case {
        const char* path;
        bool lock;
    } cases[] = {
        {"/lib/~$report.docx", true}, {"~$a", true},   {"/lib/.~lock.report.odt#", true}, {"/lib/.~lock.a#/", true},
        {"/lib/~$", false},           {"/lib/~a", false}, {"/lib/.~lock.#", false},        {"/lib/.~lock.report.odt", false},
        {"/lib/~$x/a.png", false},    {"/lib/a~$b", false}, {"/lib/.hidden", false},       {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_office_lock_name(c.path), c.lock) << c.path;
}

TEST(HiddenAttrTest, SettingReportsSuccess) {
    EXPECT_TRUE(hidden_attr().set_hidden("/lib/.vellora"));
}

}  // namespace
}  // namespace vellora::platform
