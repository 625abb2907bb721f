// Tags: create one; delete some or merge some into one, rewriting every entry
// that carries them.
// Those entries are read from main.db, not from the search index: the index
// can still lack changes committed just before the action, and an entry it
// missed would keep the id of a tag that is gone.
#include <algorithm>
#include <deque>
#include <set>

#include "base/log.h"
#include "vellora_uix/actions/families.h"

namespace vellora::uix::actions {

namespace {

namespace pa = protocol::action;

constexpr const char* kCreateTagTarget = "vellora_uix::app::actions::create_tag";
constexpr const char* kDeleteTagTarget = "vellora_uix::app::actions::delete_tag";
constexpr const char* kRenameTagsTarget = "vellora_uix::app::actions::rename_tags";

class CreateTagTask final : public ActionTask {
public:
    explicit CreateTagTask(pa::CreateTag a) : a_(std::move(a)) {}
    ActionStatus run(ActionContext& ctx) override {
        auto found = ctx.library.find_tags_by_name(a_.name);
        if (!found.ok()) {
            log::error(kCreateTagTarget, "db error", {{"error", found.error().log_debug()}});
            ctx.report_error("数据库错误");
            return ActionStatus::Ended;
        }
        for (const auto& t : found.value()) {
            if (t.group_id == a_.group_id) {
                ctx.report_error("标签 '" + a_.name + "' 已经存在");
                return ActionStatus::Ended;
            }
        }
        auto made = ctx.library.create_tag(a_.name, a_.group_id);
        if (!made.ok()) {
            // Another create of this name since the look-up (a second action,
            // a request): its loser is answered as any create of a name taken.
            if (auto again = ctx.library.find_tags_by_name(a_.name); again.ok()) {
                for (const auto& t : again.value()) {
                    if (t.group_id == a_.group_id) {
                        ctx.report_error("标签 '" + a_.name + "' 已经存在");
                        return ActionStatus::Ended;
                    }
                }
            }
            log::error(kCreateTagTarget, "Error creating tag", {{"error", made.error().log_debug()}});
            // A refused name is the user's to fix, not a database failure.
            ctx.report_error(made.error().kind() == core::ErrorKind::InvalidName ? made.error().debug() : "数据库错误");
        }
        return ActionStatus::Ended;
    }

private:
    pa::CreateTag a_;
};

std::vector<std::int64_t> tag_ids_of(const core::db::Entry& e) {
    std::vector<std::int64_t> out;
    if (!e.tags) return out;
    std::size_t start = 0;
    const std::string& t = *e.tags;
    while (start <= t.size()) {
        auto end = t.find('|', start);
        if (end == std::string::npos) end = t.size();
        const std::string piece = t.substr(start, end - start);
        try {
            std::size_t used = 0;
            long long v = std::stoll(piece, &used, 10);
            if (used == piece.size() && !piece.empty()) out.push_back(v);
        } catch (const std::exception&) {
        }
        start = end + 1;
    }
    return out;
}

class DeleteTagsTask final : public ActionTask, private core::library::EntryTagsEdit {
public:
    explicit DeleteTagsTask(std::vector<std::int64_t> ids) : tags_(ids.begin(), ids.end()) {}

    ActionStatus prepare(ActionContext& ctx) override {
        ctx.report_progress(0, 0, "收集待更新文件");
        for (auto id : tags_) {
            auto r = ctx.library.entries_with_tag(id);
            if (!r.ok()) {
                log::error(kDeleteTagTarget, "Error index search entries", {{"error", r.error().log_debug()}});
                ctx.report_error("搜索引擎错误 " + r.error().debug());
                return ActionStatus::Ended;
            }
            for (auto e : r.value()) entries_.push_back(e);
        }
        total_ = entries_.size();
        return ActionStatus::Running;
    }

    ActionStatus run(ActionContext& ctx) override {
        if (!entries_.empty()) {
            const std::int64_t id = entries_.front();
            entries_.pop_front();
            ++done_;
            auto e = ctx.library.fetch_entry(id);
            if (!e.ok()) {
                log::error(kDeleteTagTarget, "Error loading entry", {{"error", e.error().log_debug()}});
                ctx.report_error(e.error().debug());
                return ActionStatus::Running;
            }
            if (!e.value()) return ActionStatus::Running;
            // Taken out of the tags stored at the write, not of those just read:
            // another action may change this entry's tags in between.
            auto r = ctx.library.edit_entry_tags(id, *this);
            if (!r.ok()) {
                log::error(kDeleteTagTarget, "Error update entry tags", {{"error", r.error().log_debug()}});
                ctx.report_error(r.error().debug());
                return ActionStatus::Running;
            }
            ctx.report_progress(total_, done_, "正在删除标签");
            return ActionStatus::Running;
        }
        std::uint64_t deleted = 0;
        for (auto id : tags_) {
            auto r = ctx.library.delete_tag(id);
            if (r.ok()) {
                ++deleted;
            } else {
                log::error(kDeleteTagTarget, "Error delete tag", {{"error", r.error().log_debug()}});
                ctx.report_error(r.error().debug());
            }
        }
        ctx.report_success("成功删除 " + std::to_string(deleted) + " 个标签, 共更新 " + std::to_string(total_) + " 个文件");
        return ActionStatus::Ended;
    }

private:
    std::vector<std::int64_t> tags_of(const core::db::Entry& stored) const override {
        std::vector<std::int64_t> kept;
        for (auto t : tag_ids_of(stored)) {
            if (!tags_.count(t)) kept.push_back(t);
        }
        return kept;
    }

    std::set<std::int64_t> tags_;
    std::deque<std::int64_t> entries_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
};

// Several tags merge into the one most entries carry (among equal counts the
// greatest id) of those still there, which then takes the new name.
class RenameTagsTask final : public ActionTask, private core::library::EntryTagsEdit {
public:
    explicit RenameTagsTask(pa::RenameTags a) : a_(std::move(a)) {}

    ActionStatus prepare(ActionContext& ctx) override {
        ctx.report_progress(0, 0, "收集待更新文件");
        // A listed tag that is gone (deleted meanwhile) is left out: chosen as
        // the target, the live tags would be deleted into nothing.
        std::vector<std::int64_t> live;
        for (auto id : a_.tag_ids) {
            auto t = ctx.library.fetch_tag(id);
            if (!t.ok()) {
                log::error(kRenameTagsTarget, "db error", {{"error", t.error().log_debug()}});
                ctx.report_error(t.error().debug());
                return ActionStatus::Ended;
            }
            if (t.value()) live.push_back(id);
        }
        a_.tag_ids = std::move(live);
        if (a_.tag_ids.empty()) {
            ctx.report_error("标签不存在");
            return ActionStatus::Ended;
        }
        std::vector<std::pair<std::uint64_t, std::int64_t>> counts;
        for (auto id : a_.tag_ids) {
            auto r = ctx.library.entries_with_tag(id);
            if (!r.ok()) {
                log::error(kRenameTagsTarget, "Error index search entries", {{"error", r.error().log_debug()}});
                ctx.report_error("搜索引擎错误 " + r.error().debug());
                return ActionStatus::Ended;
            }
            counts.emplace_back(r.value().size(), id);
            for (auto e : r.value()) entries_.push_back(e);
        }
        target_ = merge_target(std::move(counts));
        for (auto id : a_.tag_ids) {
            if (id != target_) others_.push_back(id);
        }
        total_ = entries_.size();
        return ActionStatus::Running;
    }

    ActionStatus run(ActionContext& ctx) override {
        if (!entries_.empty()) {
            const std::int64_t id = entries_.front();
            entries_.pop_front();
            ++done_;
            auto e = ctx.library.fetch_entry(id);
            if (!e.ok()) {
                log::error(kRenameTagsTarget, "Error loading entry", {{"error", e.error().log_debug()}});
                ctx.report_error(e.error().debug());
                return ActionStatus::Running;
            }
            if (!e.value()) return ActionStatus::Running;
            // Replaced in the tags stored at the write (see delete-tags).
            auto r = ctx.library.edit_entry_tags(id, *this);
            if (!r.ok()) {
                log::error(kRenameTagsTarget, "Error update entry tags", {{"error", r.error().log_debug()}});
                ctx.report_error(r.error().debug());
                return ActionStatus::Running;
            }
            ctx.report_progress(total_, done_, "正在更新文件");
            return ActionStatus::Running;
        }
        // The others go only while the tag they merge into is there.
        if (!target_alive(ctx)) return ActionStatus::Ended;
        for (auto id : others_) {
            auto r = ctx.library.delete_tag(id);
            if (!r.ok()) log::error(kRenameTagsTarget, "Error delete tag", {{"error", r.error().log_debug()}});
        }
        auto renamed = ctx.library.update_tag_name(target_, a_.to);
        if (!renamed.ok()) {
            log::error(kRenameTagsTarget, "db error", {{"error", renamed.error().log_debug()}});
            ctx.report_error(renamed.error().debug());
            return ActionStatus::Ended;
        }
        // None is also the answer for a name left as it was: only a target
        // gone meanwhile is a failure.
        if (!renamed.value() && !target_alive(ctx)) return ActionStatus::Ended;
        post(ctx.senders.first, RecordRefresh(refresh::PageResults{refresh::TagsMerged{a_.tag_ids, target_}}));
        ctx.report_success("更新成功");
        return ActionStatus::Ended;
    }

private:
    // Whether the target tag still exists; reported as an error when it does
    // not or cannot be read.
    bool target_alive(ActionContext& ctx) {
        auto t = ctx.library.fetch_tag(target_);
        if (!t.ok()) {
            log::error(kRenameTagsTarget, "db error", {{"error", t.error().log_debug()}});
            ctx.report_error(t.error().debug());
            return false;
        }
        if (!t.value()) ctx.report_error("标签不存在");
        return t.value().has_value();
    }
    std::vector<std::int64_t> tags_of(const core::db::Entry& stored) const override {
        return merged_tags(tag_ids_of(stored), a_.tag_ids, target_);
    }

    pa::RenameTags a_;
    std::deque<std::int64_t> entries_;
    std::vector<std::int64_t> others_;
    std::int64_t target_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
};

}  // namespace

std::int64_t merge_target(std::vector<std::pair<std::uint64_t, std::int64_t>> counts) {
    if (counts.empty()) return 0;
    std::sort(counts.begin(), counts.end());
    return counts.back().second;
}

std::vector<std::int64_t> merged_tags(std::vector<std::int64_t> tags, const std::vector<std::int64_t>& listed,
                                      std::int64_t target) {
    for (auto& t : tags) {
        if (std::find(listed.begin(), listed.end(), t) != listed.end()) t = target;
    }
    return tags;
}

std::unique_ptr<ActionTask> make_tag_action(const protocol::Action& action) {
    if (const auto* a = std::get_if<pa::CreateTag>(&action)) return std::make_unique<CreateTagTask>(*a);
    if (const auto* a = std::get_if<pa::DeleteTags>(&action)) return std::make_unique<DeleteTagsTask>(a->tag_ids);
    return std::make_unique<RenameTagsTask>(std::get<pa::RenameTags>(action));
}

}  // namespace vellora::uix::actions
