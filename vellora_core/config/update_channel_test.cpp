/*
 * Checks the channel rule through a table, passing the environment value as an argument so that
 * the process's own variables play no part.
 */
#include "vellora_core/config/update_channel.h"

#include <gtest/gtest.h>

namespace vellora::core::config {
namespace {

TEST(UpdateChannel, EnvironmentThenVersion) {
    struct ChannelCase {
        const char* env;
        const char* version;
        const char* channel;
    };
    // The version "1.0.0-alpha-beta" pins the order of the suffix checks.
    const ChannelCase cases[] = {
        {nullptr, "0.5.2", "stable"},     {nullptr, "1.0.0-beta.2", "beta"}, {nullptr, "1.0.0-alpha", "alpha"},
        {nullptr, "1.0.0-alpha-beta", "beta"}, {"", "1.0.0-beta", ""},   {"nightly", "0.5.2", "nightly"},
        {"\xff", "1.0.0-beta", "beta"},   // not valid text: the version decides
    };
    for (const auto& c : cases) EXPECT_EQ(update_channel_for(c.env, c.version), c.channel) << c.version;
}

}  // namespace
}  // namespace vellora::core::config
