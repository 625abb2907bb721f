#include "vellora_core/records/progress.h"

#include <array>

#include "vellora_core/records/wire_kinds.h"

namespace vellora::core::records {

namespace {
constexpr std::array<std::string_view, 3> kStateNames = {"Running", "Error", "Finished"};
}  // namespace

std::string_view to_text(TaskProgressState s) { return kStateNames.at(static_cast<std::size_t>(s)); }

VL_CODEC_ENUM(TaskProgressState, "TaskProgressState", "Running", "Error", "Finished")

VL_CODEC_RECORD(TaskProgress, "struct TaskProgress",
                field<&TaskProgress::state>("state"),
                field<&TaskProgress::task_id>("task_id"),
                field<&TaskProgress::name>("name"),
                field<&TaskProgress::total>("total"),
                field<&TaskProgress::done>("done"),
                field<&TaskProgress::message>("message", optional))

VL_CODEC_RECORD(Release, "struct Release",
                field<&Release::version>("version"),
                field<&Release::content>("content"),
                field<&Release::alert>("alert"),
                field<&Release::force>("force"),
                field<&Release::created_at, wire::DateTimeKind>("created_at"))

VL_CODEC_RECORD(Updates, "struct Updates",
                field<&Updates::current_version>("current_version"),
                field<&Updates::new_version>("new_version", optional),
                field<&Updates::new_releases>("new_releases"),
                field<&Updates::force>("force"))

}  // namespace vellora::core::records
