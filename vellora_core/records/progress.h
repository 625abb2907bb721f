// Reports of background work and of the client update check: a task's
// progress, and the releases newer than the running client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/codec/fwd.h"

namespace vellora::core::records {

// Written "Running", "Error", "Finished" (capitalised, unlike the other names).
enum class TaskProgressState : std::uint8_t { Running = 0, Error = 1, Finished = 2 };
VL_CODEC_DECLARE_ENUM(TaskProgressState);
std::string_view to_text(TaskProgressState s);

struct TaskProgress {
    TaskProgressState state = TaskProgressState::Running;
    std::int64_t task_id = 0;  // a plain JSON number
    std::string name;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::optional<std::string> message;
    friend bool operator==(const TaskProgress&, const TaskProgress&) = default;
};
VL_CODEC_DECLARE_RECORD(TaskProgress);

struct Release {
    std::string version;
    std::string content;
    bool alert = false;
    bool force = false;
    std::chrono::sys_time<std::chrono::nanoseconds> created_at{};
    friend bool operator==(const Release&, const Release&) = default;
};
VL_CODEC_DECLARE_RECORD(Release);

struct Updates {
    std::string current_version;
    std::optional<std::string> new_version;  // the first release's version
    std::vector<Release> new_releases;
    bool force = false;                      // some release forces the update
    friend bool operator==(const Updates&, const Updates&) = default;
};
VL_CODEC_DECLARE_RECORD(Updates);

}  // namespace vellora::core::records
