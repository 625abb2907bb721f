// Open-with hands the entries' files to a program the user picked from those
// the system associates with the type. The program is found by its display
// name among the system's own handlers: a path sent by the client is never
// started.
#include "base/log.h"
#include "libs/system_api/apps.h"
#include "vellora_uix/actions/entry_files.h"
#include "vellora_uix/actions/families.h"

namespace vellora::uix::actions {

namespace {

constexpr const char* kOpenWithTarget = "vellora_uix::app::actions::open_entry_with";
constexpr std::size_t kMaxOpenTargets = 1000;

class OpenEntryWithTask final : public ActionTask {
public:
    OpenEntryWithTask(EntrySelection targets, std::string app_name)
        : targets_(std::move(targets)), app_name_(std::move(app_name)) {}

    ActionStatus prepare(ActionContext& ctx) override {
        ctx.report_progress(0, files_.done(), "收集待打开文件");
        while (true) {
            auto next = targets_.next(ctx.library);
            if (!next.ok() || !next.value()) break;
            files_.add(*next.value());
        }
        if (files_.pending() > kMaxOpenTargets) {
            ctx.report_error("对不起，您选择的文件太多了(最多1000个)");
            return ActionStatus::Ended;
        }
        ctx.report_progress(0, files_.done(), "正在打开文件");
        return ActionStatus::Running;
    }

    ActionStatus run(ActionContext& ctx) override {
        switch (files_.step(ctx)) {
            case EntryFiles::Step::Took: ctx.report_progress(0, files_.done(), "正在打开文件"); return ActionStatus::Running;
            case EntryFiles::Step::Polled: return ActionStatus::Running;
            case EntryFiles::Step::Settled: break;
        }
        std::size_t opened = 0;
        std::size_t failed = files_.failures();
        for (const auto& path : files_.paths()) {
            auto r = system_api::apps::open_with(*ctx.system, path, app_name_);
            if (!r.ok()) {
                log::error(kOpenWithTarget, "failed to open entry", {{"error", r.error().debug()}});
                ctx.report_error(r.error().debug());
                ++failed;
                continue;
            }
            ++opened;
        }
        // When nothing was opened the last error report stays the last word.
        if (opened > 0 || failed == 0) ctx.report_success("已成功打开文件");
        return ActionStatus::Ended;
    }

private:
    EntrySelection targets_;
    std::string app_name_;
    EntryFiles files_{kOpenWithTarget};
};

}  // namespace

std::unique_ptr<ActionTask> make_open_entry_with(EntrySelection targets, std::string app_name) {
    return std::make_unique<OpenEntryWithTask>(std::move(targets), std::move(app_name));
}

}  // namespace vellora::uix::actions
