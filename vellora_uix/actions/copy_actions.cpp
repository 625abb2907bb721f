// Copy-file puts the entries' files on the clipboard as a file list, copy-file-
// path their paths as text. Files not on the disk go through the library's
// download; one that cannot be had is left out and reported.
#include <deque>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "libs/system_api/pasteboard.h"
#include "vellora_uix/actions/families.h"

namespace vellora::uix::actions {

namespace {

constexpr const char* kCopyFileTarget = "vellora_uix::app::actions::copy_file";
constexpr const char* kCopyPathTarget = "vellora_uix::app::actions::copy_file_path";
constexpr std::size_t kMaxCopyTargets = 1000;

bool readable_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) && !ec;
}

class CopyFileTask final : public ActionTask {
public:
    explicit CopyFileTask(EntrySelection targets) : targets_(std::move(targets)) {}

    ActionStatus prepare(ActionContext& ctx) override {
        ctx.report_progress(0, done_, "收集待复制文件");
        while (true) {
            auto next = targets_.next(ctx.library);
            if (!next.ok() || !next.value()) break;
            pending_.push_back(*next.value());
        }
        if (pending_.size() > kMaxCopyTargets) {
            ctx.report_error("对不起，您选择的文件太多了（最多 1000 个），请分批复制");
            return ActionStatus::Ended;
        }
        ctx.report_progress(0, done_, "正在复制文件");
        return ActionStatus::Running;
    }

    ActionStatus run(ActionContext& ctx) override {
        if (!pending_.empty()) {
            const std::int64_t id = pending_.front();
            pending_.pop_front();
            ++done_;
            take(ctx, id);
            ctx.report_progress(0, done_, "正在复制文件");
            return ActionStatus::Running;
        }
        auto r = system_api::pasteboard::copy_files(*ctx.system, paths_);
        if (!r.ok()) {
            (void)system_api::pasteboard::log_clipboard_error(r.error());
            log::error(kCopyFileTarget, "error copy files", {{"error", r.error().debug()}});
            ctx.report_error("复制文件出错");
            return ActionStatus::Ended;
        }
        ctx.report_success("成功复制 " + std::to_string(paths_.size()) + " 个文件");
        return ActionStatus::Ended;
    }

private:
    void take(ActionContext& ctx, std::int64_t id) {
        auto path = ctx.library.entry_path(id);
        if (!path) return;
        if (readable_file(*path)) {
            paths_.push_back(path->string());
            return;
        }
        auto fetched = ctx.library.resolve_entry_file(id);
        if (!fetched.ok()) {
            log::error(kCopyFileTarget, "failed to fetch entry " + std::to_string(id), {{"error", fetched.error().debug()}});
            ctx.report_error(fetched.error().debug());
            return;
        }
        if (!fetched.value()) {
            log::warn(kCopyFileTarget, "entry " + std::to_string(id) + " not found");
            return;
        }
        // The download of a cloud-only file; one that failed is left out.
        auto done = (*fetched.value())->wait();
        if (!done.ok()) {
            log::warn(kCopyFileTarget, "Failed to fetch entry " + std::to_string(id), {{"error", done.error().debug()}});
            ctx.report_error(done.error().debug());
            return;
        }
        paths_.push_back(done.value().string());
    }

    EntrySelection targets_;
    std::deque<std::int64_t> pending_;
    std::vector<std::string> paths_;
    std::uint64_t done_ = 0;
};

class CopyFilePathTask final : public ActionTask {
public:
    explicit CopyFilePathTask(EntrySelection targets) : targets_(std::move(targets)) {}

    ActionStatus prepare(ActionContext& ctx) override {
        while (true) {
            auto next = targets_.next(ctx.library);
            if (!next.ok() || !next.value()) break;
            auto path = ctx.library.entry_path(*next.value());
            if (path && readable_file(*path)) paths_.push_back(path->string());
        }
        return ActionStatus::Running;
    }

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
