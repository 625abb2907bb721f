// Description, link and rating over the action's targets, one target per step
// so that a pause or an abort lands between two entries; a failed target is
// reported and skipped. The rename is one step.
#include <functional>

#include "base/log.h"
#include "vellora_uix/actions/families.h"

namespace vellora::uix::actions {

namespace {

using Apply = std::function<Result<std::optional<core::db::Entry>, core::Error>(const core::library::Library&, std::int64_t)>;

struct ListTexts {
    const char* target;
    const char* progress;
    const char* success_tail;
    const char* failed;
};

constexpr ListTexts kDescriptionTexts{"vellora_uix::app::actions::update_entry_description", "正在修改文件描述",
                                      " 个文件描述", "Error updating entry description"};
constexpr ListTexts kLinkTexts{"vellora_uix::app::actions::update_entry_link", "正在修改链接地址", " 个文件链接",
                               "Error updating entry link"};
constexpr ListTexts kRatingTexts{"vellora_uix::app::actions::update_entry_rating", "正在修改评分", " 个文件评分",
                                 "Error updating entry rating"};

// Counts what it expects once, then takes one target per call of run.
class AttributeListTask final : public ActionTask {
public:
    AttributeListTask(EntrySelection targets, ListTexts texts, Apply apply)
        : targets_(std::move(targets)), texts_(texts), apply_(std::move(apply)) {}

    ActionStatus prepare(ActionContext& ctx) override {
        if (targets_.mode == EntrySelection::Mode::Listed) {
            total_ = targets_.ids.size();
        } else if (targets_.loader) {
            total_ = targets_.loader->count(run_query_of(ctx.library));
        }
        return ActionStatus::Running;
    }

    ActionStatus run(ActionContext& ctx) override {
        auto next = targets_.next(ctx.library);
        if (!next.ok()) {
            log::error(texts_.target, "Error load next item", {{"error", next.error().log_debug()}});
            ctx.report_error(next.error().debug());
            return ActionStatus::Ended;
        }
        if (!next.value()) {
            // Every target whose call succeeded, not every target taken.
            ctx.report_success("已成功修改 " + std::to_string(succeeded_) + texts_.success_tail);
            return ActionStatus::Ended;
        }
        ++done_;
        auto r = apply_(ctx.library, *next.value());
        if (!r.ok()) {
            log::error(texts_.target, texts_.failed, {{"error", r.error().log_debug()}});
            ctx.report_error(r.error().debug());
            return ActionStatus::Running;
        }
        ++succeeded_;
        ctx.report_progress(total_, done_, texts_.progress);
        return ActionStatus::Running;
    }

private:
    EntrySelection targets_;
    ListTexts texts_;
    Apply apply_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t succeeded_ = 0;
};

constexpr const char* kRenameTarget = "vellora_uix::app::actions::update_entry_name";

class UpdateNameTask final : public ActionTask {
public:
    UpdateNameTask(std::int64_t id, std::string name) : id_(id), name_(std::move(name)) {}

    ActionStatus run(ActionContext& ctx) override {
        auto fetched = ctx.library.fetch_entry(id_);
        if (!fetched.ok()) {
            log::error(kRenameTarget, "db error", {{"error", fetched.error().log_debug()}});
            return ActionStatus::Ended;
        }
        if (!fetched.value()) {
            ctx.report_error("文件或文件夹不存在");
            return ActionStatus::Ended;
        }
        const core::db::Entry& entry = *fetched.value();
        std::string word(kind_word(entry));
        auto r = ctx.library.update_entry_name(id_, name_);
        if (r.ok()) {
            ctx.report_success("成功修改" + word + "名");
            return ActionStatus::Ended;
        }
        const core::Error& e = r.error();
        std::string text;
        if (e.is_unique_violation()) {
            text = word + "已经存在: " + name_;
        } else if (e.is_path_error()) {
            text = "无效" + word + " '" + name_ + "'：" + e.debug();
        } else {
            log::error(kRenameTarget, "Error update entry name", {{"error", e.log_debug()}});
            text = e.debug();
        }
        ctx.report_error(text);
        // The client may already show the new name; the stored one goes back.
        post(ctx.senders.first, RecordRefresh(refresh::EntryRecord{core::records::UiEntry::from_entry(entry)}));
        return ActionStatus::Ended;
    }

private:
    std::int64_t id_;
    std::string name_;
};

}  // namespace

std::unique_ptr<ActionTask> make_update_description(EntrySelection targets, std::string description) {
    return std::make_unique<AttributeListTask>(
        std::move(targets), kDescriptionTexts,
        [description = std::move(description)](const core::library::Library& lib, std::int64_t id) {
            return lib.update_entry_description(id, description);
        });
}

std::unique_ptr<ActionTask> make_update_link(EntrySelection targets, std::string link) {
    return std::make_unique<AttributeListTask>(
        std::move(targets), kLinkTexts,
        [link = std::move(link)](const core::library::Library& lib, std::int64_t id) { return lib.update_entry_link(id, link); });
}

std::unique_ptr<ActionTask> make_update_rating(EntrySelection targets, std::optional<std::int32_t> rating) {
    return std::make_unique<AttributeListTask>(
        std::move(targets), kRatingTexts,
        [rating](const core::library::Library& lib, std::int64_t id) { return lib.update_entry_rating(id, rating); });
}

std::unique_ptr<ActionTask> make_update_name(std::int64_t id, std::string name) {
    return std::make_unique<UpdateNameTask>(id, std::move(name));
}

}  // namespace vellora::uix::actions
