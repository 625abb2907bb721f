/*
 * Checks one registry on its own, then that separate clipboards give out the process registry's
 * numbers.
 */
#include "platform/clipboard_formats.h"

#include <gtest/gtest.h>

#include "platform/clipboard.h"

namespace vellora::platform {
namespace {

TEST(FormatRegistry, OneNumberPerNameSharedWithTheClipboard) {
    FormatRegistry r;
    uint16_t a = r.register_format("Format A");
    EXPECT_GE(a, 0xC000);
    EXPECT_EQ(r.register_format("Format A"), a);
    EXPECT_NE(r.register_format("Format B"), a);
    EXPECT_EQ(r.register_format(""), 0);
    EXPECT_EQ(r.name_of(a), std::optional<std::string>("Format A"));
    EXPECT_EQ(r.name_of(CF_HDROP), std::optional<std::string>("CF_HDROP"));
    // One below the first registered number and no standard format, so it has no name.
    EXPECT_EQ(r.name_of(0xBFFF), std::nullopt);

    InProcessClipboard clipboard;
    uint16_t shared = clipboard.register_format("Shared Format");
    EXPECT_EQ(clipboard_formats().register_format("Shared Format"), shared);
    // A fresh clipboard knows the number already, as clipboards keep none themselves.
    EXPECT_EQ(InProcessClipboard().register_format("Shared Format"), shared);
}

}  // namespace
}  // namespace vellora::platform
