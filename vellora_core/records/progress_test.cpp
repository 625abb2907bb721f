// Task progress and the update check result on the wire.
#include "vellora_core/records/progress.h"

#include <gtest/gtest.h>

#include "vellora_core/records/test_support.h"

namespace vellora::core::records {
namespace {

using namespace testing;
using namespace std::chrono;

constexpr std::string_view kTask =
    R"({"state":"Running","task_id":12,"name":"HashTreeRebuild","total":10,"done":3,"message":null})";

TEST(TaskProgressWire, ExactTextAndReading) {
    TaskProgress p{TaskProgressState::Running, 12, "HashTreeRebuild", 10, 3, std::nullopt};
    EXPECT_EQ(codec::write(p), kTask);
    EXPECT_EQ(*codec::read_text<TaskProgress>(kTask), p);
    EXPECT_EQ(*codec::read<TaskProgress>(without(json(kTask), "message")), p);
    EXPECT_EQ(*codec::read_text<TaskProgress>(R"(["Running",12,"HashTreeRebuild",10,3,null])"), p);
    EXPECT_EQ(*codec::read<TaskProgress>(with(json(kTask), "state", R"({"Running":null})")), p);

    struct Case {
        const char* key;
        const char* text;
        const char* error;
    };
    for (auto [key, text, error] : {
             Case{"task_id", "\"12\"", "invalid type: string \"12\", expected i64"},
             {"task_id", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
             {"total", "-1", "invalid value: integer `-1`, expected u64"},
             {"done", "1.5", "invalid type: floating point `1.5`, expected u64"},
             {"state", "\"running\"", "unknown variant `running`, expected one of `Running`, `Error`, `Finished`"},
             {"extra", "[1]", "<ok>"},
         })
        EXPECT_EQ(error_of<TaskProgress>(with(json(kTask), key, text)), error) << key;
    EXPECT_EQ(error_of<TaskProgress>(json(R"(["Running",12,"n",10,3])")),
              "invalid length 5, expected struct TaskProgress with 6 elements");
    EXPECT_EQ(error_of<TaskProgress>(twice(json(kTask), "name", "\"x\"")), "duplicate field `name`");
    EXPECT_EQ(error_of<TaskProgress>(without(without(json(kTask), "name"), "done")), "missing field `name`");
}

TEST(UpdatesWire, ExactTextAndReading) {
    Release r{"1.2.0", "notes", false, true, sys_days{2024y / 3 / 5} + 8h + 9min + 10s + 250ms};
    Updates u{"1.1.0", "1.2.0", {r}, true};
    const std::string text = codec::write(u);
    EXPECT_EQ(text,
              R"({"current_version":"1.1.0","new_version":"1.2.0","new_releases":[{"version":"1.2.0",)"
              R"("content":"notes","alert":false,"force":true,"created_at":"2024-03-05T08:09:10.250Z"}],"force":true})");
    EXPECT_EQ(*codec::read_text<Updates>(text), u);

    auto empty = codec::read_text<Updates>(R"({"current_version":"1","new_releases":[],"force":false})");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->new_version);
    EXPECT_TRUE(empty->new_releases.empty());
    EXPECT_EQ(error_of<Updates>(json(
                  R"({"current_version":"1","new_releases":[{"version":"v","content":"","alert":false,"force":false}],"force":false})")),
              "missing field `created_at`");
    EXPECT_EQ(error_of<Updates>(json(R"({"current_version":"1","new_releases":null,"force":false})")),
              "invalid type: null, expected a sequence");

    const auto rel = [](const char* created) {
        return json(std::string(R"({"version":"v","content":"","alert":false,"force":false,"created_at":)") + created +
                    "}");
    };
    const auto at = [](const char* created) {
        return codec::read<Release>(json(std::string(R"({"version":"v","content":"","alert":false,"force":false,"created_at":)") + created + "}"))->created_at;
    };
    EXPECT_EQ(at("\"2024-03-05 08:09:10\""), at("\"2024-03-05T08:09:10Z\""));
    EXPECT_EQ(at("\"2024-03-05T08:09:10.250+01:00\""), sys_days{2024y / 3 / 5} + 7h + 9min + 10s + 250ms);
    EXPECT_EQ(error_of<Release>(rel("\"2024-03-05\"")), "premature end of input");
    EXPECT_EQ(error_of<Release>(rel("5")), "invalid type: integer `5`, expected a formatted date and time string");
    EXPECT_EQ(error_of<Release>(with(rel("\"2024-03-05 08:09:10\""), "alert", "1")),
              "invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace vellora::core::records
