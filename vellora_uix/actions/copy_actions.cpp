// Copy-file puts the entries' files on the clipboard as a file list, copy-file-
// path their paths as text. Files not on the disk go through the library's
// download; one that cannot be had is left out and reported.
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "libs/system_api/pasteboard.h"
#include "vellora_uix/actions/entry_files.h"
#include "vellora_uix/actions/families.h"

namespace vellora::uix::actions {

namespace {

constexpr const char* kCopyFileTarget = "vellora_uix::app::actions::copy_file";
constexpr const char* kCopyPathTarget = "vellora_uix::app::actions::copy_file_path";
// The error text in CopyFileTask::prepare spells this number out, so the two must change together.
constexpr std::size_t kMaxCopyTargets = 1000;

// Tests only that stat succeeds; the path is not opened and its type is not checked.
bool readable_file(platform::FileSystem& files, const std::filesystem::path& p) { return files.stat(p).ok(); }

// Collects ids in prepare, gathers their files over many run calls, and writes the clipboard once
// at the end.
class CopyFileTask final : public ActionTask {
public:
    explicit CopyFileTask(EntrySelection targets) : targets_(std::move(targets)) {}

    // Drains the whole selection in one call, so the limit is checked before any file is looked up
    // or downloaded. 1000 ids pass, 1001 end the action with nothing copied.
    ActionStatus prepare(ActionContext& ctx) override {
        ctx.report_progress(0, files_.done(), "收集待复制文件");
        while (true) {
            auto next = targets_.next(ctx.library);
            if (!next.ok() || !next.value()) break;
            files_.add(*next.value());
        }
        if (files_.pending() > kMaxCopyTargets) {
            ctx.report_error("对不起，您选择的文件太多了（最多 1000 个），请分批复制");
            return ActionStatus::Ended;
        }
        // The total is passed as 0 on purpose of the record: with a real total the last id taken
        // would mark it finished while downloads still run.
        ctx.report_progress(0, files_.done(), "正在复制文件");
        return ActionStatus::Running;
    }

    ActionStatus run(ActionContext& ctx) override {
        // One gathering step per call, so the executor can read a pause or abort in between. Only
        // Settled leaves the switch and reaches the clipboard, which therefore stays untouched
        // until the last download has ended.
        switch (files_.step(ctx)) {
            case EntryFiles::Step::Took: ctx.report_progress(0, files_.done(), "正在复制文件"); return ActionStatus::Running;
            case EntryFiles::Step::Polled: return ActionStatus::Running;
            case EntryFiles::Step::Settled: break;
        }
        auto r = system_api::pasteboard::copy_files(*ctx.system, files_.paths());
        if (!r.ok()) {
            (void)system_api::pasteboard::log_clipboard_error(r.error());
            log::error(kCopyFileTarget, "error copy files", {{"error", r.error().debug()}});
            ctx.report_error("复制文件出错");
            return ActionStatus::Ended;
        }
        // Counts the files gathered, not the entries chosen: five entries with one failed download
        // give 4.
        ctx.report_success("成功复制 " + std::to_string(files_.paths().size()) + " 个文件");
        return ActionStatus::Ended;
    }

private:
    EntrySelection targets_;
    EntryFiles files_{kCopyFileTarget};
};

class CopyFilePathTask final : public ActionTask {
public:
    explicit CopyFilePathTask(EntrySelection targets) : targets_(std::move(targets)) {}

    ActionStatus prepare(ActionContext& ctx) override {
        while (true) {
            auto next = targets_.next(ctx.library);
            if (!next.ok() || !next.value()) break;
            auto path = ctx.library.entry_path(*next.value());
            // No download is started here: an entry without a path, or whose file is not on the
            // disk, is left out without a report.
            if (path && readable_file(*ctx.files, *path)) paths_.push_back(*path);
        }
        return ActionStatus::Running;
    }

    // All paths are known by now, so a single call does the work and ends the action.
    ActionStatus run(ActionContext& ctx) override {
        ctx.report_progress(0, 0, "正在复制文件路径");
        auto r = system_api::pasteboard::copy_text(*ctx.system, paths_);
        if (!r.ok()) {
            (void)system_api::pasteboard::log_clipboard_error(r.error());
            log::error(kCopyPathTarget, "error copy file paths", {{"error", r.error().debug()}});
            ctx.report_error("复制文件路径出错");
            return ActionStatus::Ended;
        }
        ctx.report_success("成功复制 " + std::to_string(paths_.size()) + " 个文件路径");
        return ActionStatus::Ended;
    }

private:
    EntrySelection targets_;
    std::vector<std::string> paths_;
};

}  // namespace

std::unique_ptr<ActionTask> make_copy_file(EntrySelection targets) { return std::make_unique<CopyFileTask>(std::move(targets)); }
std::unique_ptr<ActionTask> make_copy_file_path(EntrySelection targets) {
    return std::make_unique<CopyFilePathTask>(std::move(targets));
}

}  // namespace vellora::uix::actions
