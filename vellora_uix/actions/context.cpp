/*
 * Writes an action's progress, outcome and open question into the shared state, and looks up the
 * answers stored for it. Progress, error and success reports start from the same record head and
 * are merged at the action's own path, while the pause flag and the question live on paths below
 * it. These changes leave through post_change, which hands them to the first sender. A report does
 * not stop a task by itself: the status the task returns does that.
 */
#include <array>

#include "vellora_uix/actions/task.h"

namespace vellora::uix::actions {

namespace {

// The index is the action kind, so the order matters: 0 gives copy-file, 2 gives page and 36 gives
// sort-tag-groups. A name inserted in the middle shifts all those after it.
constexpr std::array<std::string_view, 37> kActionNames = {
    "copy-file",
    "copy-file-path",
    "page",  // the paste action; the client knows it by this name
    "create-entry",
    "create-folder",
    "sort-subfolders-by-name",
    "delete-all-trash-entries",
    "delete-entry",
    "move-entry",
    "move-folder",
    "move-folder-to-edge",
    "move-entry-to-trash",
    "open-entry-with",
    "refresh-thumbs",
    "customize-thumb",
    "re-upload-files",
    "restore-all-trash-entries",
    "restore-trash-entry",
    "update-entry-description",
    "update-entry-link",
    "update-entry-rating",
    "update-entry-name",
    "update-entry-sync-normal",
    "update-entry-only-local",
    "update-entry-only-online",
    "update-entry-tags",
    "add-entry-tags",
    "remove-entry-tags",
    "create-tag",
    "delete-tags",
    "rename-tags",
    "create-tag-group",
    "delete-tag-group",
    "update-tag-group-name",
    "update-tag-group-color",
    "move-tags-to-group",
    "sort-tag-groups",
};

codec::Value record_head(const ActionReports& ctx) {
    codec::Value v = codec::Value::object();
    v.push("action_id", ctx.id);
    v.push("name", std::string(ctx.name()));
    return v;
}

}  // namespace

// A kind of 37 or more gives an empty name instead of reading past the table.
std::string_view action_name(std::size_t kind) { return kind < kActionNames.size() ? kActionNames[kind] : ""; }

std::string_view kind_word(const core::db::Entry& entry) {
    return entry.kind == core::db::EntryKind::Folder ? "文件夹" : "文件";
}

std::string ActionReports::record_path() const { return "/actions/~i" + std::to_string(id); }

void ActionReports::post_change(state::StateChange change) const { post(senders.first, std::move(change)); }

void ActionReports::report_progress(std::uint64_t total, std::uint64_t done, std::string_view message) const {
    codec::Value v = record_head(*this);
    v.push("total", total);
    v.push("done", done);
    v.push("message", std::string(message));
    v.push("started?", true);
    // A total of 0 stands for an unknown size: 5 done of 0 stays unfinished, while 3 of 3 already
    // reads as finished before any success report.
    v.push("finished?", total != 0 && done == total);
    post_change(state::StateChange::merge(record_path(), std::move(v)));
}

void ActionReports::report_error(std::string_view message) const {
    codec::Value v = record_head(*this);
    v.push("error", std::string(message));
    v.push("started?", true);
    v.push("finished?", true);
    post_change(state::StateChange::merge(record_path(), std::move(v)));
}

void ActionReports::report_success(std::string_view message) const {
    codec::Value v = record_head(*this);
    v.push("message", std::string(message));
    v.push("started?", true);
    v.push("finished?", true);
    post_change(state::StateChange::merge(record_path(), std::move(v)));
}

void ActionReports::set_paused(bool paused) const {
    post_change(state::StateChange::set(record_path() + "/paused?", paused));
}

void ActionReports::ask_option(const state::Options& options) const {
    // The pause flag goes out before the question; clear_option undoes the two in reverse order.
    set_paused(true);
    post_change(state::StateChange::merge(record_path() + "/options", state::options_value(options)));
}

void ActionReports::clear_option() const {
    post_change(state::StateChange::remove(record_path() + "/options"));
    set_paused(false);
}

// Empty means that no answer of this kind is stored, which is the caller's cue to ask.
std::optional<std::uint16_t> ActionContext::answer(protocol::OptionKind kind) const {
    auto it = answers.find(kind);
    if (it == answers.end()) return std::nullopt;
    return it->second;
}

}  // namespace vellora::uix::actions
