// Set, add or remove tags on the action's targets, one target per step. Tags
// named by the client with a temporary id are found or made first, and the
// temporary id is remembered for later actions.
#include <functional>

#include "base/log.h"
#include "vellora_uix/actions/families.h"

namespace vellora::uix::actions {

namespace {

namespace pa = protocol::action;

// A temporary id becomes one segment of a state path: nothing that could
// split or end it.
bool plain_segment(const std::string& s) {
    // Also turns down an empty id, which would leave the path without its last segment.
    return !s.empty() && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

}  // namespace

// Turns references into tag ids, creating tags for names the library lacks. The result can be
// shorter than the input, because ids the library no longer knows are dropped, and it can hold
// repeats, because nothing removes them: two references with one new name give the same id twice.
Result<std::vector<std::int64_t>, core::Error> resolve_tag_refs(ActionContext& ctx,
                                                               const std::vector<protocol::TagRef>& refs) {
    // Checks all temporary ids before the first tag is made, so a bad one in the last place does
    // not leave new tags behind from the earlier ones.
    for (const auto& r : refs) {
        if (const auto* n = std::get_if<protocol::tag_ref::Name>(&r); n && !plain_segment(n->temp_id)) {
            return err(core::Error::with_text(core::ErrorKind::InvalidName, n->temp_id));
        }
    }
    std::vector<std::int64_t> out;
    for (const auto& r : refs) {
        if (const auto* id = std::get_if<std::int64_t>(&r)) {
            auto t = ctx.library.fetch_tag(*id);
            if (!t.ok()) return err(std::move(t).error());
            // An unknown tag is not an error: with 4 and 9 asked for and 9 gone, the result is 4
            // alone.
            if (t.value()) out.push_back(*id);
            continue;
        }
        const auto& n = std::get<protocol::tag_ref::Name>(r);
        auto found = ctx.library.find_tags_by_name(n.name);
        if (!found.ok()) return err(std::move(found).error());
        std::int64_t id = 0;
        if (!found.value().empty()) {
            // When several tags share the name, the last one found is used; the second look-up
            // below picks the same way.
            id = found.value().back().id;
        } else {
            auto made = ctx.library.create_tag(n.name, std::nullopt);
            if (made.ok()) {
                id = made.value().id;
            } else {
                // Another create of this name since the look-up: that tag is the one.
                auto again = ctx.library.find_tags_by_name(n.name);
                // If the second look-up does not help either, the error of the create is returned,
                // since that is the cause.
                if (!again.ok() || again.value().empty()) return err(std::move(made).error());
                id = again.value().back().id;
            }
        }
        // Done for found tags as well as new ones, because the client knows the tag only by its
        // temporary id. A tag created here stays, even if a later reference fails.
        ctx.post_change(state::temp_id_change(n.temp_id, static_cast<std::uint64_t>(id)));
        if (ctx.action_state) ctx.action_state->update(n.temp_id, static_cast<std::uint64_t>(id));
        out.push_back(id);
    }
    return out;
}

namespace {

enum class TagEdit : std::uint8_t { Update, Add, Remove };

struct TagEditTexts {
    const char* target;
    const char* progress;
    const char* success;
};

// Remove leaves the switch and uses the last return, which also gives a value outside the enum a
// result.
TagEditTexts texts_of(TagEdit e) {
    switch (e) {
        case TagEdit::Update: return {"vellora_uix::app::actions::update_entry_tags", "正在修改文件标签", "已成功修改文件标签"};
        case TagEdit::Add: return {"vellora_uix::app::actions::add_entry_tags", "正在添加文件标签", "已成功添加文件标签"};
        case TagEdit::Remove: break;
    }
    return {"vellora_uix::app::actions::remove_entry_tags", "正在删除文件标签", "已成功删除文件标签"};
}

// One task for the three edits. Prepare settles the tag ids once, and run then applies the same
// list to one target per call.
class EntryTagsTask final : public ActionTask {
public:
    EntryTagsTask(TagEdit edit, EntrySelection targets, std::vector<protocol::TagRef> refs, std::vector<protocol::Id> ids)
        : edit_(edit), texts_(texts_of(edit)), targets_(std::move(targets)), refs_(std::move(refs)), ids_(std::move(ids)) {}

    ActionStatus prepare(ActionContext& ctx) override {
        // A listed selection knows its size, while any other is counted by its loader. With
        // neither, the total stays 0 and the progress never reads as finished by itself.
        if (targets_.mode == EntrySelection::Mode::Listed) {
            total_ = targets_.ids.size();
        } else if (targets_.loader) {
            total_ = targets_.loader->count(run_query_of(ctx.library));
        }
        // False for a single target and true from two on. Only the update edit passes it to the
        // library.
        merge_ = total_ > 1;
        if (edit_ == TagEdit::Remove) {
            // Removing never creates tags, so the ids are resolved through the action state alone;
            // without one the list is empty.
            tag_ids_ = ctx.action_state ? ctx.action_state->resolve(ids_) : std::vector<std::int64_t>{};
            return ActionStatus::Running;
        }
        auto resolved = resolve_tag_refs(ctx, refs_);
        // Ends before any target is touched, so no entry is left with part of the tags.
        if (!resolved.ok()) {
            log::error(texts_.target, "Error create tags", {{"error", resolved.error().log_debug()}});
            ctx.report_error(resolved.error().debug());
            return ActionStatus::Ended;
        }
        tag_ids_ = std::move(resolved).value();
        return ActionStatus::Running;
    }

    ActionStatus run(ActionContext& ctx) override {
        auto next = targets_.next(ctx.library);
        // Without the next target the task cannot go on, so this error ends it, unlike an error on
        // a single entry further down.
        if (!next.ok()) {
            log::error(texts_.target, "Error load next item", {{"error", next.error().log_debug()}});
            ctx.report_error(next.error().debug());
            return ActionStatus::Ended;
        }
        if (!next.value()) {
            // Posted once after the last target rather than per entry, as the tag list is the same
            // for all of them.
            if (edit_ == TagEdit::Add) post(ctx.senders.first, RecordRefresh(refresh::TagsUsed{tag_ids_}));
            ctx.report_success(texts_.success);
            return ActionStatus::Ended;
        }
        ++done_;
        const std::int64_t id = *next.value();
        // Starts as an empty success only to have a value to assign to; each of the three edits
        // replaces it.
        Result<std::optional<core::db::Entry>, core::Error> r = std::optional<core::db::Entry>();
        switch (edit_) {
            case TagEdit::Update: r = ctx.library.update_entry_tags(id, tag_ids_, merge_); break;
            case TagEdit::Add: r = ctx.library.add_entry_tags(id, tag_ids_); break;
            case TagEdit::Remove: r = ctx.library.remove_entry_tags(id, tag_ids_); break;
        }
        if (!r.ok()) {
            // The failed entry is already in the done count, so the next progress report includes
            // it.
            log::error(texts_.target, "Error updating entry tags", {{"error", r.error().log_debug()}});
            ctx.report_error(r.error().debug());
            return ActionStatus::Running;
        }
        ctx.report_progress(total_, done_, texts_.progress);
        return ActionStatus::Running;
    }

private:
    TagEdit edit_;
    TagEditTexts texts_;
    EntrySelection targets_;
    std::vector<protocol::TagRef> refs_;
    std::vector<protocol::Id> ids_;
    std::vector<std::int64_t> tag_ids_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    bool merge_ = false;
};

}  // namespace

// Add and update carry tag references that may name new tags, remove carries plain ids; the list
// an edit does not use is passed empty. An action of any other type gets the unsupported task.
std::unique_ptr<ActionTask> make_entry_tags(const PageContext& env, const protocol::Action& action) {
    if (const auto* a = std::get_if<pa::UpdateEntryTags>(&action)) {
        return std::make_unique<EntryTagsTask>(TagEdit::Update, current_page_context(env, a->entry_ids), a->tags,
                                               std::vector<protocol::Id>{});
    }
    if (const auto* a = std::get_if<pa::AddEntryTags>(&action)) {
        return std::make_unique<EntryTagsTask>(TagEdit::Add, current_page_context(env, a->entry_ids), a->tags,
                                               std::vector<protocol::Id>{});
    }
    if (const auto* a = std::get_if<pa::RemoveEntryTags>(&action)) {
        return std::make_unique<EntryTagsTask>(TagEdit::Remove, current_page_context(env, a->entry_ids),
                                               std::vector<protocol::TagRef>{}, a->tag_ids);
    }
    return make_unsupported();
}

}  // namespace vellora::uix::actions
