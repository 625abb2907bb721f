// Actions that do their work in one step: the sync-mode changes of one entry
// and the creation of one folder; and the refusal of a kind a maker does not know.
#include "base/log.h"
#include "vellora_protocol/event.h"
#include "vellora_uix/actions/families.h"

namespace vellora::uix::actions {

namespace {

// Each task here does its work in a single run call and returns Ended from it, on success and on
// failure alike, so a failure shows only in the reports and the log. The tasks keep just what
// their maker was given and do the work through ctx.library. Creating a folder also sends view
// events to the first sender, after the library has made the folder. The classes are local to this
// file, so other code gets them through the make_ functions at the end.
struct SyncTexts {
    // Log target and log message of one change; the user sees neither, only the error's own text.
    const char* target;
    const char* failed;
};

class SyncModeTask final : public ActionTask {
public:
    SyncModeTask(std::int64_t id, SyncModeChange change) : id_(id), change_(change) {}

    ActionStatus run(ActionContext& ctx) override {
        // Holds an error until a case below assigns the library's result.
        Result<std::optional<core::db::Entry>, core::Error> r = err(core::Error::make(core::ErrorKind::ChannelSend));
        SyncTexts texts{};
        switch (change_) {
            case SyncModeChange::Normal:
                r = ctx.library.update_entry_sync_normal(id_);
                texts = {"vellora_uix::app::actions::update_entry_sync", "Error update entry sync"};
                break;
            case SyncModeChange::OnlyLocal:
                r = ctx.library.update_entry_only_local(id_);
                texts = {"vellora_uix::app::actions::update_entry_local", "Error update entry local"};
                break;
            case SyncModeChange::OnlyOnline:
                r = ctx.library.update_entry_only_online(id_);
                texts = {"vellora_uix::app::actions::update_entry_online", "Error update entry online"};
                break;
        }
        // Success is silent, also when the result holds no entry.
        if (!r.ok()) {
            log::error(texts.target, texts.failed, {{"error", r.error().log_debug()}});
            ctx.report_error(r.error().debug());
        }
        return ActionStatus::Ended;
    }

private:
    std::int64_t id_;
    SyncModeChange change_;
};

constexpr const char* kUntitledFolder = "未命名文件夹";

class CreateFolderTask final : public ActionTask {
public:
    explicit CreateFolderTask(protocol::action::CreateFolder fields) : f_(std::move(fields)) {}

    ActionStatus run(ActionContext& ctx) override {
        std::int64_t parent = f_.parent_id.value_or(core::db::ROOT_ID);
        std::string name;
        if (f_.name) {
            name = *f_.name;
        } else {
            // The library is asked for a free name based on the default one. If that look-up fails
            // the plain default is tried, and a clash then ends in the already-exists report
            // below.
            auto free = ctx.library.get_available_name(parent, kUntitledFolder);
            name = free.ok() ? free.value() : std::string(kUntitledFolder);
        }
        std::optional<core::api::FolderPosition> position;
        // Without an anchor in `at`, `before` is ignored and the library gets no position. An `at`
        // of 7 with `before` true gives {7, true}.
        if (f_.at) position = core::api::FolderPosition{*f_.at, f_.before};
        auto r = ctx.library.create_folder(parent, name, position);
        if (!r.ok()) {
            if (r.error().kind() == core::ErrorKind::FolderAlreadyExists) {
                ctx.report_error("文件夹 \"" + name + "\" 已经存在");
            } else {
                ctx.report_error(r.error().debug());
            }
            return ActionStatus::Ended;
        }
        // The parent is expanded first and the name editing started after it, in that order on one
        // channel. A failed send is ignored, as the folder exists by now. The root gets no expand
        // event.
        if (parent != core::db::ROOT_ID) {
            (void)ctx.senders.first.send(
                Message(protocol::Event(protocol::ViewEvent(protocol::view::ExpandFolder{parent, true}))));
        }
        // Only a generated name is put up for editing; a name that came with the action is kept.
        if (!f_.name) {
            (void)ctx.senders.first.send(
                Message(protocol::Event(protocol::ViewEvent(protocol::view::StartEditingFolderName{r.value().id}))));
        }
        ctx.report_success("成功创建文件夹：" + r.value().name);
        return ActionStatus::Ended;
    }

private:
    protocol::action::CreateFolder f_;
};

class ReUploadTask final : public ActionTask {
public:
    explicit ReUploadTask(EntrySelection targets) : targets_(std::move(targets)) {}
    ActionStatus run(ActionContext& ctx) override {
        std::vector<std::int64_t> ids;
        while (true) {
            auto next = targets_.next(ctx.library);
            if (!next.ok() || !next.value()) break;
            ids.push_back(*next.value());
        }
        // One call takes the whole list, which is still needed for its size: 3 ids are reported as
        // 3 of 3, although the text speaks only of preparing the upload.
        auto r = ctx.library.reupload_entries(ids);
        if (!r.ok()) {
            log::error("vellora_uix::app::actions::re_upload_files", "Error re_upload_files", {{"error", r.error().log_debug()}});
            ctx.report_error(r.error().debug());
        } else {
            ctx.report_progress(ids.size(), ids.size(), "正在准备上传");
        }
        return ActionStatus::Ended;
    }

private:
    EntrySelection targets_;
};

class SortSubfoldersTask final : public ActionTask {
public:
    SortSubfoldersTask(std::int64_t id, bool reverse) : id_(id), reverse_(reverse) {}
    ActionStatus run(ActionContext& ctx) override {
        auto r = ctx.library.sort_subfolders(id_, reverse_);
        // Success gives no report. On failure the log also records the id and the direction, while
        // the user gets the error's text alone.
        if (!r.ok()) {
            log::error("vellora_uix::app::actions::sort_subfolders_by_name", "Failed to sort subfolders by name",
                       {{"error", r.error().log_debug()}, {"id", id_}, {"reverse", reverse_}});
            ctx.report_error(r.error().debug());
        }
        return ActionStatus::Ended;
    }

private:
    std::int64_t id_;
    bool reverse_;
};

// Gives a maker something to return for a kind it does not know: the action still gets a task,
// whose one step reports the action's name as unsupported.
class UnsupportedKindTask final : public ActionTask {
public:
    ActionStatus run(ActionContext& ctx) override {
        ctx.report_error("暂不支持此操作：" + std::string(ctx.name()));
        return ActionStatus::Ended;
    }
};

}  // namespace

std::unique_ptr<ActionTask> make_sync_mode(std::int64_t id, SyncModeChange change) {
    return std::make_unique<SyncModeTask>(id, change);
}

std::unique_ptr<ActionTask> make_create_folder(protocol::action::CreateFolder fields) {
    return std::make_unique<CreateFolderTask>(std::move(fields));
}

std::unique_ptr<ActionTask> make_re_upload(EntrySelection targets) {
    return std::make_unique<ReUploadTask>(std::move(targets));
}

std::unique_ptr<ActionTask> make_sort_subfolders(std::int64_t id, bool reverse) {
    return std::make_unique<SortSubfoldersTask>(id, reverse);
}

std::unique_ptr<ActionTask> make_unsupported() { return std::make_unique<UnsupportedKindTask>(); }

}  // namespace vellora::uix::actions
