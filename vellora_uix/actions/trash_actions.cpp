// Trash, restore and delete: over the action's targets, or over every entry
// directly in the trash folder. One entry per step; a failed entry is logged,
// reported and skipped, and the success texts count the entries whose call
// succeeded.
#include <deque>
#include <functional>

#include "base/log.h"
#include "vellora_uix/actions/families.h"

namespace vellora::uix::actions {

namespace {

constexpr std::int64_t kTrashFolderId = 2;

// True when the entry was handled; false when it was left as it is (not counted).
using TrashCall = std::function<Result<bool, core::Error>(const core::library::Library&, std::int64_t)>;

struct TrashTexts {
    const char* target;
    const char* prepare;  // the first progress text
    const char* progress;
    const char* success_head;
    const char* success_tail;
    const char* failed;
    const char* collect_failed;
};

constexpr TrashTexts kToTrashTexts{"vellora_uix::app::actions::move_entry_to_trash", "准备移动文件", "正在移动文件",
                                   "已将 ", " 个文件移到废纸篓", "Error move item to trash", "Error load next item"};
constexpr TrashTexts kRestoreTexts{"vellora_uix::app::actions::restore_trash_entry", "准备恢复文件", "正在恢复文件",
                                   "已成功恢复 ", " 个文件", "恢复失败", "Error load next item"};
constexpr TrashTexts kDeleteTexts{"vellora_uix::app::actions::delete_entry", "准备删除文件", "正在删除文件",
                                  "成功删除 ", " 个文件", "failed deleting entry", "failed loading next selection item"};
constexpr TrashTexts kDeleteAllTexts{"vellora_uix::app::actions::delete_all_trash_entries", "收集待删除文件",
                                     "正在删除文件", "已成功删除 ", " 个文件", "failed deleting entry",
                                     "failed to get trash entries"};
constexpr TrashTexts kRestoreAllTexts{"vellora_uix::app::actions::restore_all_trash_entries", "收集待恢复文件",
                                      "正在恢复文件", "已成功恢复 ", " 个文件", "Error restore trash entries",
                                      "failed to get trash entries"};

// One target of either task: a failure is reported and the action goes on.
ActionStatus trash_one(ActionContext& ctx, const TrashTexts& texts, const TrashCall& call, std::int64_t id,
                       std::uint64_t total, std::uint64_t& done, std::uint64_t& succeeded) {
    ++done;
    auto r = call(ctx.library, id);
    if (!r.ok()) {
        log::error(texts.target, texts.failed, {{"error", r.error().log_debug()}});
        ctx.report_error(r.error().debug());
        return ActionStatus::Running;
    }
    if (r.value()) ++succeeded;
    ctx.report_progress(total, done, texts.progress);
    return ActionStatus::Running;
}

class TrashTargetsTask final : public ActionTask {
public:
    TrashTargetsTask(EntrySelection targets, TrashTexts texts, TrashCall call)
        : targets_(std::move(targets)), texts_(texts), call_(std::move(call)) {}

    ActionStatus prepare(ActionContext& ctx) override {
        if (targets_.mode == EntrySelection::Mode::Listed) {
            total_ = targets_.ids.size();
        } else if (targets_.loader) {
            total_ = targets_.loader->count(run_query_of(ctx.library));
        }
        ctx.report_progress(total_, done_, texts_.prepare);
        return ActionStatus::Running;
    }

    ActionStatus run(ActionContext& ctx) override {
        auto next = targets_.next(ctx.library);
        if (!next.ok()) {
            log::error(texts_.target, texts_.collect_failed, {{"error", next.error().log_debug()}});
            ctx.report_error(next.error().debug());
            return ActionStatus::Ended;
        }
        if (!next.value()) {
            ctx.report_success(texts_.success_head + std::to_string(succeeded_) + texts_.success_tail);
            return ActionStatus::Ended;
        }
        return trash_one(ctx, texts_, call_, *next.value(), total_, done_, succeeded_);
    }

private:
    EntrySelection targets_;
    TrashTexts texts_;
    TrashCall call_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t succeeded_ = 0;
};

class WholeTrashTask final : public ActionTask {
public:
    WholeTrashTask(TrashTexts texts, TrashCall call) : texts_(texts), call_(std::move(call)) {}

    ActionStatus prepare(ActionContext& ctx) override {
        ctx.report_progress(total_, done_, texts_.prepare);
        auto ids = ctx.library.find_children_ids(kTrashFolderId);
        if (!ids.ok()) {
            log::error(texts_.target, texts_.collect_failed, {{"error", ids.error().log_debug()}});
            ctx.report_error(ids.error().debug());
            return ActionStatus::Ended;
        }
        for (auto id : ids.value()) queue_.push_back(id);
        total_ = queue_.size();
        ctx.report_progress(total_, done_, texts_.progress);
        return ActionStatus::Running;
    }

    ActionStatus run(ActionContext& ctx) override {
        if (queue_.empty()) {
            ctx.report_success(texts_.success_head + std::to_string(succeeded_) + texts_.success_tail);
            return ActionStatus::Ended;
        }
        const std::int64_t id = queue_.front();
        queue_.pop_front();
        return trash_one(ctx, texts_, call_, id, total_, done_, succeeded_);
    }

private:
    TrashTexts texts_;
    TrashCall call_;
    std::deque<std::int64_t> queue_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t succeeded_ = 0;
};

template <class T>
Result<bool, core::Error> handled(Result<T, core::Error> r) {
    if (!r.ok()) return err(std::move(r).error());
    return true;
}

Result<bool, core::Error> to_trash(const core::library::Library& lib, std::int64_t id) {
    return handled(lib.move_entry_to_trash(id));
}
// An entry gone or marked deleted meanwhile comes back as none: not restored.
Result<bool, core::Error> restore(const core::library::Library& lib, std::int64_t id) {
    auto restored = lib.restore_trash_entry(id);
    if (!restored.ok()) return err(std::move(restored).error());
    return restored.value().has_value();
}
Result<bool, core::Error> mark_deleted(const core::library::Library& lib, std::int64_t id) {
    return handled(lib.mark_delete_entry(id));
}
// Collected at the start, an id may have been restored since: it stays, and
// is not counted among the deleted.
Result<bool, core::Error> mark_deleted_in_trash(const core::library::Library& lib, std::int64_t id) {
    auto marked = lib.mark_delete_trashed_entry(id);
    if (!marked.ok()) return err(std::move(marked).error());
    if (marked.value()) return true;
    auto still = lib.fetch_entry(id);
    return still.ok() && !still.value();  // gone already: deleted as asked
}

}  // namespace

std::unique_ptr<ActionTask> make_trash_targets(TrashKind kind, EntrySelection targets) {
    switch (kind) {
        case TrashKind::ToTrash: return std::make_unique<TrashTargetsTask>(std::move(targets), kToTrashTexts, to_trash);
        case TrashKind::Restore: return std::make_unique<TrashTargetsTask>(std::move(targets), kRestoreTexts, restore);
        case TrashKind::Delete: return std::make_unique<TrashTargetsTask>(std::move(targets), kDeleteTexts, mark_deleted);
    }
    return make_unsupported();
}

std::unique_ptr<ActionTask> make_whole_trash(bool restore_all) {
    if (restore_all) return std::make_unique<WholeTrashTask>(kRestoreAllTexts, restore);
    return std::make_unique<WholeTrashTask>(kDeleteAllTexts, mark_deleted_in_trash);
}

}  // namespace vellora::uix::actions
