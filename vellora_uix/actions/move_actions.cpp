// Moving entries into a folder before or after an anchor: the new rankings
// are computed at once, then one entry moves per step, so a pause or an abort
// lands between two entries. A taken name asks the user, unless an answer for
// all clashes is stored. Folder moves then fix the folders' order; the edge
// move puts one folder first or last among its siblings.
#include <deque>

#include "base/log.h"
#include "vellora_uix/actions/families.h"

namespace vellora::uix::actions {

namespace {

// Two tasks change positions in the library through the ActionContext handed to them.
// MoveEntryTask::prepare drains the selection, has the library compute the rankings and fills a
// queue; run then takes one item per call until the queue is empty, and finish closes the action.
// Between calls the whole state sits in the task, so a paused move resumes where it stopped, with
// the clashing item back at the front. MoveFolderToEdgeTask needs a single library call and ends
// in its first run.
constexpr const char* kMoveTarget = "vellora_uix::app::actions::move_entry";
constexpr const char* kEdgeTarget = "vellora_uix::app::actions::move_folder_to_edge";

struct MoveItem {
    std::int64_t id = 0;
    std::int64_t ranking = 0;
    // Starts as Abort, so a name clash comes back as an error that run can put to the user; run
    // changes it to Rename or Replace for this item alone.
    core::api::NameConflictAction conflict = core::api::NameConflictAction::Abort;
};

class MoveEntryTask final : public ActionTask {
public:
    MoveEntryTask(EntrySelection targets, std::optional<std::int64_t> parent_id, std::optional<std::int64_t> at,
                  bool before, bool folders)
        : targets_(std::move(targets)),
          at_(at),
          parent_id_(parent_id.value_or(core::db::ROOT_ID)),
          before_(before),
          folders_(folders) {}

    ActionStatus prepare(ActionContext& ctx) override {
        ctx.report_progress(total_, done_, "准备移动文件");
        std::vector<std::int64_t> ids;
        while (true) {
            auto next = targets_.next(ctx.library);
            if (!next.ok() || !next.value()) break;
            ids.push_back(*next.value());
        }
        auto rankings = ctx.library.sort_entries(std::move(ids), parent_id_, at_, before_);
        if (!rankings.ok()) {
            ctx.report_error("Library(" + rankings.error().debug() + ")");
            return ActionStatus::Aborted;
        }
        // No rankings means nothing to move, which ends the action without an error or a success
        // report.
        if (rankings->empty()) return ActionStatus::Ended;
        total_ = rankings->size();
        queue_.clear();
        for (const auto& [id, ranking] : *rankings) queue_.push_back(MoveItem{id, ranking});
        ctx.report_progress(total_, done_, "正在移动文件 ...");
        return ActionStatus::Running;
    }

    ActionStatus run(ActionContext& ctx) override {
        if (queue_.empty()) return finish(ctx);
        MoveItem item = queue_.front();
        queue_.pop_front();
        ++done_;
        auto r = ctx.library.move_entry(false, item.id, parent_id_, item.ranking, item.conflict);
        if (r.ok()) {
            moved_.push_back(item.id);
        } else if (r.error().kind() == core::ErrorKind::EntryAlreadyExists) {
            // The answer is looked up only after a failed move. Once the user has replied, the
            // next run tries the same item with Abort again, and if it still clashes the answer is
            // found here.
            auto answer = ctx.answer(protocol::OptionKind::EntryNameConflict);
            if (!answer) {
                // The item goes back and its count is taken back, so that done_ plus the queue's
                // length stays equal to total_. With 3 items, a clash on the second takes done_
                // from 1 to 2 and back to 1, with 2 still queued.
                queue_.push_front(item);
                --done_;
                ctx.ask_option(name_conflict_options(*ctx.files, r.error().text()));
                return ActionStatus::Paused;
            }
            // Answers 2 and 3 only change the item and queue it again; the move itself happens in
            // the next run, under the new conflict rule.
            switch (*answer) {
                case 2:
                    item.conflict = core::api::NameConflictAction::Rename;
                    queue_.push_front(item);
                    --done_;
                    break;
                case 3:
                    item.conflict = core::api::NameConflictAction::Replace;
                    queue_.push_front(item);
                    --done_;
                    break;
                // Entries moved in earlier runs are not put back by this task, and finish is not
                // reached.
                case 4: return ActionStatus::Aborted;
                default: break;  // skip this item
            }
        } else {
            log::error(kMoveTarget, "移动失败", {{"error", r.error().log_debug()}});
            // Any other error costs this item alone: it counts as done, and the next run goes on
            // with the queue.
            ctx.report_error(r.error().debug());
        }
        ctx.report_progress(total_, done_, "正在移动文件");
        return ActionStatus::Running;
    }

private:
    ActionStatus finish(ActionContext& ctx) {
        if (folders_) {
            auto r = ctx.library.sort_folders(moved_, parent_id_, at_, before_);
            if (r.ok()) {
                ctx.report_success("成功移动文件夹");
            } else {
                log::error(kMoveTarget, "排序失败", {{"error", r.error().log_debug()}});
                ctx.report_error("排序失败");
            }
            return ActionStatus::Ended;
        }
        std::vector<std::int64_t> moved = std::move(moved_);
        moved_.clear();
        // Taken before the list is moved into the refresh message, since the success text needs it
        // afterwards.
        const std::size_t count = moved.size();
        post(ctx.senders.first, RecordRefresh(refresh::PageResults{
                                    refresh::EntriesMoved{std::move(moved), at_.value_or(0), parent_id_, before_}}));
        ctx.report_success("成功移动 " + std::to_string(count) + " 个文件");
        return ActionStatus::Ended;
    }

    EntrySelection targets_;
    std::optional<std::int64_t> at_;
    std::deque<MoveItem> queue_;
    // Ids whose move succeeded, in queue order. Skipped and failed items are missing, so the count
    // in the success text can be lower than total_.
    std::vector<std::int64_t> moved_;
    std::int64_t parent_id_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    bool before_;
    bool folders_;
};

class MoveFolderToEdgeTask final : public ActionTask {
public:
    MoveFolderToEdgeTask(std::int64_t id, bool top) : id_(id), top_(top) {}

    ActionStatus run(ActionContext& ctx) override {
        auto r = ctx.library.move_folder_to_edge(id_, top_ ? core::library::FolderEdge::Front
                                                         : core::library::FolderEdge::Back);
        // The user gets a fixed text either way; the library's error goes to the log only.
        if (r.ok()) {
            ctx.report_success("移动成功");
        } else {
            log::error(kEdgeTarget, "db error", {{"error", r.error().log_debug()}});
            ctx.report_error("移动失败");
        }
        return ActionStatus::Ended;
    }

private:
    std::int64_t id_;
    bool top_;
};

}  // namespace

std::unique_ptr<ActionTask> make_move_entries(EntrySelection targets, std::optional<std::int64_t> parent_id,
                                              std::optional<std::int64_t> at, bool before, bool folders) {
    return std::make_unique<MoveEntryTask>(std::move(targets), parent_id, at, before, folders);
}

std::unique_ptr<ActionTask> make_move_folder_to_edge(std::int64_t id, bool top) {
    return std::make_unique<MoveFolderToEdgeTask>(id, top);
}

}  // namespace vellora::uix::actions
