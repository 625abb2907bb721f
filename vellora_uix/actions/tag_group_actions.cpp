// Tag groups: create, delete, rename, recolour, move tags into or out of one
// (one step each), and sort, one ranking per step.
#include <deque>

#include "base/log.h"
#include "vellora_uix/actions/families.h"

namespace vellora::uix::actions {

namespace {

namespace pa = protocol::action;

constexpr const char* kNoGroup = "标签组不存在";

class TagGroupStepTask final : public ActionTask {
public:
    using Body = std::function<void(ActionContext&)>;
    explicit TagGroupStepTask(Body body) : body_(std::move(body)) {}
    ActionStatus run(ActionContext& ctx) override {
        body_(ctx);
        return ActionStatus::Ended;
    }

private:
    Body body_;
};

// Either the group's name or the report already made.
template <class R>
void report_group_change(ActionContext& ctx, const R& r, const char* target, const char* failed, const std::string& done) {
    if (!r.ok()) {
        log::error(target, failed, {{"error", r.error().log_debug()}});
        ctx.report_error(r.error().debug());
    } else if (!r.value()) {
        ctx.report_error(kNoGroup);
    } else {
        ctx.report_success(done);
    }
}

void create_group(ActionContext& ctx, const pa::CreateTagGroup& a) {
    constexpr const char* target = "vellora_uix::app::actions::create_tag_group";
    auto found = ctx.library.find_tag_group(a.name);
    if (!found.ok()) {
        log::error(target, "db error", {{"error", found.error().log_debug()}});
        ctx.report_error("数据库错误");
        return;
    }
    if (found.value()) {
        ctx.report_error("标签组 '" + a.name + "' 已经存在");
        return;
    }
    auto made = ctx.library.create_tag_group(a.name, a.color);
    if (!made.ok()) {
        // Another create of this name since the look-up: its loser is
        // answered as any create of a name taken.
        if (auto again = ctx.library.find_tag_group(a.name); again.ok() && again.value()) {
            ctx.report_error("标签组 '" + a.name + "' 已经存在");
            return;
        }
        log::error(target, "db error", {{"error", made.error().log_debug()}});
        ctx.report_error(made.error().debug());
        return;
    }
    ctx.report_success("成功创建标签组：" + made.value().name);
}

void delete_group(ActionContext& ctx, std::int64_t id) {
    auto r = ctx.library.delete_tag_group(id);
    report_group_change(ctx, r, "vellora_uix::app::actions::delete_tag_group", "db error",
                        r.ok() && r.value() ? "成功删除标签组：" + r.value()->name : std::string());
}

void move_tags(ActionContext& ctx, const pa::MoveTagsToGroup& a) {
    constexpr const char* target = "vellora_uix::app::actions::move_tags_to_group";
    std::string group_name;
    if (a.group_id) {
        auto g = ctx.library.fetch_tag_group(*a.group_id);
        if (!g.ok()) {
            log::error(target, "db error", {{"error", g.error().log_debug()}});
            ctx.report_error("数据库错误");
            return;
        }
        if (!g.value()) {
            ctx.report_error(kNoGroup);
            return;
        }
        group_name = g.value()->name;
    }
    auto moved = ctx.library.move_tags_to_group(a.tag_ids, a.group_id);
    if (!moved.ok()) {
        log::error(target, "db error", {{"error", moved.error().log_debug()}});
        ctx.report_error("数据库错误");
        return;
    }
    ctx.report_success(a.group_id ? "成功移动标签到标签组: " + group_name : std::string("成功从标签组移出标签"));
}

class SortTagGroupsTask final : public ActionTask {
public:
    explicit SortTagGroupsTask(pa::SortTagGroups a) : a_(std::move(a)) {}

    ActionStatus prepare(ActionContext& ctx) override {
        auto r = ctx.library.sort_tag_groups(a_.group_ids, a_.at, a_.before);
        if (!r.ok()) {
            ctx.report_error(r.error().debug());
            return ActionStatus::Aborted;
        }
        for (const auto& p : r.value()) pending_.push_back(p);
        return ActionStatus::Running;
    }

    ActionStatus run(ActionContext& ctx) override {
        if (!pending_.empty()) {
            auto [id, ranking] = pending_.back();
            pending_.pop_back();
            auto r = ctx.library.update_tag_group_ranking(id, ranking);
            if (!r.ok()) {
                log::error("vellora_uix::app::actions::sort_tag_groups", "标签组排序失败", {{"error", r.error().log_debug()}});
                failed_ = true;
            }
            return ActionStatus::Running;
        }
        post(ctx.senders.first,
             RecordRefresh(refresh::PageResults{refresh::TagGroupsSorted{a_.group_ids, a_.at, a_.before}}));
        // A ranking that was not written is said, not hidden behind success.
        if (failed_) {
            ctx.report_error("标签组排序失败");
        } else {
            ctx.report_success("成功移动标签组");
        }
        return ActionStatus::Ended;
    }

private:
    pa::SortTagGroups a_;
    std::deque<std::pair<std::int64_t, std::int64_t>> pending_;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<ActionTask> make_tag_group_action(const protocol::Action& action) {
    if (const auto* a = std::get_if<pa::CreateTagGroup>(&action)) {
        return std::make_unique<TagGroupStepTask>([a = *a](ActionContext& ctx) { create_group(ctx, a); });
    }
    if (const auto* a = std::get_if<pa::DeleteTagGroup>(&action)) {
        return std::make_unique<TagGroupStepTask>([id = a->id](ActionContext& ctx) { delete_group(ctx, id); });
    }
    if (const auto* a = std::get_if<pa::UpdateTagGroupName>(&action)) {
        return std::make_unique<TagGroupStepTask>([a = *a](ActionContext& ctx) {
            auto r = ctx.library.update_tag_group_name(a.id, a.name);
            // No change is also what a group that keeps its name gets: that
            // one is there, and is named as asked.
            if (r.ok() && !r.value()) {
                auto kept = ctx.library.fetch_tag_group(a.id);
                if (kept.ok() && kept.value()) r = std::move(kept);
            }
            report_group_change(ctx, r, "vellora_uix::app::actions::update_tag_group_name", "Error update tag group name",
                                "成功修改标签组名");
        });
    }
    if (const auto* a = std::get_if<pa::UpdateTagGroupColor>(&action)) {
        return std::make_unique<TagGroupStepTask>([a = *a](ActionContext& ctx) {
            report_group_change(ctx, ctx.library.update_tag_group_color(a.id, a.color),
                                "vellora_uix::app::actions::update_tag_group_color", "Error update tag group color",
                                "成功修改标签组颜色");
        });
    }
    if (const auto* a = std::get_if<pa::MoveTagsToGroup>(&action)) {
        return std::make_unique<TagGroupStepTask>([a = *a](ActionContext& ctx) { move_tags(ctx, a); });
    }
    if (const auto* a = std::get_if<pa::SortTagGroups>(&action)) return std::make_unique<SortTagGroupsTask>(*a);
    return make_unsupported();
}

}  // namespace vellora::uix::actions
