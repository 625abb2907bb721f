// Refresh-thumbs makes the library forget what the entry pipeline made for
// the targets (thumbnail, palette, metadata) so it is made again; customize-
// thumb puts a picture the user chose in place of one entry's thumbnail. The
// thumbnail is stored under the content hash, so every entry with the same
// content shows it.
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "libs/paths/paths.h"
#include "vellora_core/fs/mime_lookup.h"
#include "vellora_core/media/media_type.h"
#include "vellora_uix/actions/families.h"

namespace vellora::uix::actions {

namespace {

constexpr const char* kRefreshTarget = "vellora_uix::app::actions::refresh_thumbs";
constexpr const char* kCustomizeTarget = "vellora_uix::app::actions::customize_thumb";

class RefreshThumbsTask final : public ActionTask {
public:
    explicit RefreshThumbsTask(EntrySelection targets) : targets_(std::move(targets)) {}

    ActionStatus run(ActionContext& ctx) override {
        std::vector<std::int64_t> ids;
        while (true) {
            auto next = targets_.next(ctx.library);
            if (!next.ok() || !next.value()) break;
            ids.push_back(*next.value());
        }
        const std::uint64_t n = ids.size();
        std::uint64_t i = 0;
        for (std::int64_t id : ids) {
            ++i;
            auto e = ctx.library.fetch_entry(id);
            if (!e.ok()) {
                log::error(kRefreshTarget, "Error get entry", {{"error", e.error().log_debug()}});
                ctx.report_error(e.error().debug());
                continue;
            }
            if (!e.value()) {
                ctx.report_progress(n, i, "正在刷新缩略图");
                continue;
            }
            auto r = ctx.library.refresh_thumbs(*e.value());
            if (r.ok()) {
                ctx.report_progress(n, i, "正在刷新缩略图");
            } else {
                log::error(kRefreshTarget, "Error refresh_thumbs", {{"error", r.error().log_debug()}});
                ctx.report_error(r.error().debug());
            }
        }
        return ActionStatus::Ended;
    }

private:
    EntrySelection targets_;
};

class CustomizeThumbTask final : public ActionTask {
public:
    CustomizeThumbTask(std::int64_t id, std::string path) : id_(id), path_(std::move(path)) {}

    ActionStatus run(ActionContext& ctx) override {
        ctx.report_progress(1, 0, "正在制作缩略图");
        // Only an absolute path to a regular file is read.
        auto abs = paths::AbsPathBuf::try_from_path_buf(std::filesystem::u8path(path_));
        if (!abs.ok()) return fail(ctx, abs.error().debug());
        auto e = ctx.library.fetch_entry(id_);
        if (!e.ok()) return fail(ctx, e.error());
        if (!e.value()) {
            log::warn(kCustomizeTarget, "Entry not found: " + std::to_string(id_));
            ctx.report_error("文件或文件夹不存在");
            return ActionStatus::Ended;
        }
        const auto file = abs->to_path_buf();
        if (auto st = ctx.files->stat(file); !st.ok() || !st.value().is_regular()) {
            return fail(ctx, core::Error::with_text(core::ErrorKind::InvalidPath, path_).debug());
        }
        const std::string mime = core::fs::mime::lookup_for_path(*ctx.files, file);
        if (!core::media::is_image_like(core::media::mime_kind(mime))) {
            return fail(ctx, core::Error::user("请提供图片类型的文件", "Provide a file that is a picture"));
        }
        const core::db::Entry& entry = *e.value();
        if (!entry.content_hash) {
            return fail(ctx, core::Error::with_text(core::ErrorKind::FileError, "File has no hash: " + entry.name).debug());
        }
        // Without REMOTE_THUMB a synchronised entry uploads the new one.
        auto made = ctx.library.customize_thumbnail(entry, file, mime);
        if (!made.ok()) return fail(ctx, made.error());
        ctx.report_success("已成功替换这个文件的缩略图");
        return ActionStatus::Ended;
    }

private:
    static ActionStatus fail(ActionContext& ctx, const std::string& debug) {
        log::error(kCustomizeTarget, "Error replace thumb", {{"error", debug}});
        ctx.report_error(debug);
        return ActionStatus::Ended;
    }
    static ActionStatus fail(ActionContext& ctx, const core::Error& e) {
        log::error(kCustomizeTarget, "Error replace thumb", {{"error", e.log_debug()}});
        ctx.report_error(e.debug());
        return ActionStatus::Ended;
    }

    std::int64_t id_;
    std::string path_;
};

}  // namespace

std::unique_ptr<ActionTask> make_refresh_thumbs(EntrySelection targets) {
    return std::make_unique<RefreshThumbsTask>(std::move(targets));
}

std::unique_ptr<ActionTask> make_customize_thumb(std::int64_t id, std::string path) {
    return std::make_unique<CustomizeThumbTask>(id, std::move(path));
}

}  // namespace vellora::uix::actions
