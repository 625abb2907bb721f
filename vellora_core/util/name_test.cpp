/*
 * Feeds names to dedupe_name and compares what comes back: a closing "-(n)" counter goes up by
 * one, and other names get "-(1)" added.
 */
#include "vellora_core/util/name.h"

#include <gtest/gtest.h>

#include <utility>

namespace vellora::core::util::name {
namespace {

TEST(DedupeName, CounterSequence) {
    // The counter must be digits right at the end: "a-(1) " closes with a space and so starts a
    // new one. "a-(01)" counts as 1 and becomes 2, losing its zero.
    const std::pair<const char*, const char*> cases[] = {
        {"a", "a-(1)"},
        {"a-(1)", "a-(2)"},
        {"photo-(9)", "photo-(10)"},
        {"a-(01)", "a-(2)"},
        {"a-(1)-(3)", "a-(1)-(4)"},
        {"a(1)", "a(1)-(1)"},
        {"photo-(x)", "photo-(x)-(1)"},
        {"a-(1) ", "a-(1) -(1)"},
        {"Red.old", "Red.old-(1)"},
        {"", "-(1)"},
        {"a-()", "a-()-(1)"},
        // Counters past the signed 32-bit range start a new counter instead of failing.
        {"a-(2147483646)", "a-(2147483647)"},
        {"a-(2147483647)", "a-(2147483647)-(1)"},
        {"a-(99999999999999999999)", "a-(99999999999999999999)-(1)"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(dedupe_name(in), out) << in;
}

}  // namespace
}  // namespace vellora::core::util::name
