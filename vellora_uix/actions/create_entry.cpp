// Imports sources into the library: the library expands them into a flat list
// of items (a folder before its contents), and each step creates one item.
// A taken name asks the user, unless an answer for all clashes is stored.
#include <ctime>
#include <deque>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "base/log.h"
#include "libs/media/images/encode.h"
#include "libs/system_api/pasteboard.h"
#include "libs/system_api/raw_image.h"
#include "vellora_uix/actions/families.h"

namespace vellora::uix::actions {

// Replacing is offered only onto a regular file: replacing a folder would
// take its whole tree with it.
state::Options name_conflict_options(platform::FileSystem& files, const std::string& path) {
    // The numbers are the answer values that CreateEntryTask::run switches on, so they stay fixed
    // even when an option is left out: for a folder the list is 1, 2, 4, and cancel is still 4. If
    // stat fails the path does not count as a regular file, and replacing is not offered.
    state::Options o;
    o.kind = protocol::OptionKind::EntryNameConflict;
    o.title = "同名文件已存在";
    o.message = "文件已存在：" + path + "，是否继续？";
    auto st = files.stat(std::filesystem::u8path(path));
    const bool regular = st.ok() && st.value().is_regular();
    o.options.push_back({1, "跳过"});
    o.options.push_back({2, "重命名"});
    if (regular) o.options.push_back({3, "覆盖"});
    o.options.push_back({4, "取消"});
    // Skipping is the default because it changes nothing that exists.
    o.default_value = 1;
    o.apply_all = true;
    return o;
}

namespace {

constexpr const char* kCreateEntryTarget = "vellora_uix::app::actions::create_entry";
constexpr const char* kImporting = "正在导入文件";

// Works through a queue, one item per run call. An item whose name is taken goes back to the front
// of the queue until an answer settles it, so the order of folders before their contents is kept.
class CreateEntryTask final : public ActionTask {
public:
    explicit CreateEntryTask(std::vector<core::api::EntrySource> sources) : sources_(std::move(sources)) {}

    ActionStatus prepare(ActionContext& ctx) override {
        ctx.report_progress(total_, done_, "收集待导入文件");
        log::debug(kCreateEntryTarget, "Collecting files ...");
        // The sources are moved into the library call; the clear that follows brings the
        // moved-from vector to a known empty state.
        auto items = ctx.library.create_entry_from_path(std::move(sources_));
        sources_.clear();
        if (!items.ok()) {
            log::error(kCreateEntryTarget, "failed to collect entry source", {{"error", items.error().log_debug()}});
            ctx.report_error(items.error().debug());
            return ActionStatus::Ended;
        }
        for (auto& item : items.value()) queue_.push_back(std::move(item));
        // The total is fixed here. Items put back later do not add to it, which is why run takes
        // them off the done count again.
        total_ = queue_.size();
        ctx.report_progress(total_, done_, kImporting);
        return ActionStatus::Running;
    }

    ActionStatus run(ActionContext& ctx) override {
        // An empty queue is the normal end, and also the end of an import that expanded to no
        // items, which then reports 0.
        if (queue_.empty()) {
            ctx.report_success("成功导入 " + std::to_string(created_) + " 个文件");
            return ActionStatus::Ended;
        }
        core::api::CreateEntryArgs item = std::move(queue_.front());
        queue_.pop_front();
        // Counted before the outcome is known, so skipped and failed items move the progress on as
        // well. The branches that put the item back subtract it again.
        ++done_;
        // A pending parent is a folder from this same import, named by a key because it had no id
        // when the list was built. The key is swapped for the real id before the item is created.
        if (const auto* pending = std::get_if<core::api::ParentPending>(&item.parent)) {
            auto it = folder_ids_.find(pending->key);
            if (it == folder_ids_.end()) {
                // Its folder was skipped or failed: the item goes with it.
                ctx.report_progress(total_, done_, kImporting);
                return ActionStatus::Running;
            }
            item = std::move(item).resolve_parent(it->second);
        }
        // Read before the create call. When this item is itself a folder others wait for, its new
        // id is filed under the key so that they can find it.
        auto own_key = item.get_pending_key();
        auto r = ctx.library.create_entry_from_source(item);
        if (r.ok()) {
            ++created_;
            if (own_key) folder_ids_[*own_key] = r.value().id;
        } else if (r.error().kind() == core::ErrorKind::EntryAlreadyExists) {
            auto answer = ctx.answer(protocol::OptionKind::EntryNameConflict);
            if (!answer) {
                // The error's text serves as the path of the existing file, both for the message
                // and for the check whether replacing may be offered.
                state::Options o = name_conflict_options(*ctx.files, r.error().text());
                // With three items and a clash on the second, the done count goes 1, 2 and back to
                // 1, and the task pauses. After the answer the same item is taken from the front
                // and counted again.
                queue_.push_front(std::move(item));
                --done_;
                ctx.ask_option(o);
                return ActionStatus::Paused;
            }
            // Rename and replace do not create anything in this call. They put the item back with
            // its conflict action set, and the next call creates it. This matters for a one-time
            // answer, which the executor erases after this call: the choice now travels with the
            // item.
            switch (*answer) {
                case 2:
                    queue_.push_front(std::move(item).with_conflict_action(core::api::NameConflictAction::Rename));
                    --done_;
                    break;
                case 3:
                    queue_.push_front(std::move(item).with_conflict_action(core::api::NameConflictAction::Replace));
                    --done_;
                    break;
                // The rest of the queue is dropped, while entries already created stay in the
                // library.
                case 4: return ActionStatus::Aborted;
                default: break;  // 1 and anything else: skip this item
            }
        } else {
            log::error(kCreateEntryTarget, "Error create entries", {{"error", r.error().log_debug()}});
            // One failed item does not end the import. If it was a folder, no id is stored for it,
            // so its contents are passed over in turn.
            ctx.report_error(r.error().debug());
        }
        ctx.report_progress(total_, done_, kImporting);
        return ActionStatus::Running;
    }

private:
    std::vector<core::api::EntrySource> sources_;
    std::deque<core::api::CreateEntryArgs> queue_;
    // Maps the pending key of a created folder to its library id.
    std::unordered_map<std::uint64_t, std::int64_t> folder_ids_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t created_ = 0;  // entries made, the count the success text gives
};

constexpr const char* kPasteTarget = "vellora_uix::app::actions::paste";

// What the clipboard holds becomes the sources of an import; from then on the
// paste is an import.
class PasteTask final : public ActionTask {
public:
    explicit PasteTask(std::optional<std::int64_t> folder) : folder_(folder) {}

    ActionStatus prepare(ActionContext& ctx) override {
        std::vector<core::api::EntrySource> sources;
        // Files win over a picture. A failed read of the file list is only logged, and the picture
        // is still tried.
        auto files = system_api::pasteboard::read_files(*ctx.system);
        if (!files.ok()) {
            log::error(kPasteTarget, "failed to read pasteboard", {{"error", files.error().debug()}});
        } else if (files.value()) {
            for (const auto& path : files.value()->paths) {
                auto s = core::api::EntrySource::make(folder_, "file://" + path);
                s.is_move = files.value()->is_move;
                sources.push_back(std::move(s));
            }
        }
        // Reached when there were no files or their list could not be read. With no usable picture
        // either, the task ends before an import is made.
        if (sources.empty()) {
            auto image = system_api::pasteboard::read_image(*ctx.system);
            if (!image.ok()) {
                log::error(kPasteTarget, "failed to read pasteboard", {{"error", image.error().debug()}});
                return ActionStatus::Ended;
            }
            if (!image.value()) return ActionStatus::Ended;
            ctx.report_progress(1, 0, "正在处理图片 ...");
            auto source = image_source(ctx, std::move(*image.value()));
            if (!source) return ActionStatus::Ended;
            sources.push_back(std::move(*source));
        }
        inner_ = std::make_unique<CreateEntryTask>(std::move(sources));
        // The inner task prepares in the same call, so its status becomes that of the paste.
        return inner_->prepare(ctx);
    }

    // Without an inner task there is nothing to import, so the null case ends instead of
    // dereferencing it.
    ActionStatus run(ActionContext& ctx) override { return inner_ ? inner_->run(ctx) : ActionStatus::Ended; }

    // An image that was not imported (skipped, refused, cancelled) leaves no
    // file behind; an imported one is no longer there.
    ~PasteTask() override { drop_temp(); }

private:
    // The clipboard's picture as a PNG file in the program's temporary folder
    // (never the watched library folder), named for the local time.
    std::optional<core::api::EntrySource> image_source(ActionContext& ctx, system_api::RawImage raw) {
        // Converts, encodes, writes and closes in that order; a failure at any of these gives no
        // source, and prepare then ends the paste.
        auto rgb = system_api::image::to_dynamic_image(std::move(raw));
        if (!rgb.ok()) return std::nullopt;
        ::vellora::media::DecodedImage img;
        img.width = rgb->width;
        img.height = rgb->height;
        const bool alpha = rgb->kind == system_api::Image8::Kind::Rgba8;
        img.color_type = alpha ? ::vellora::media::ColorType::Rgba8 : ::vellora::media::ColorType::Rgb8;
        img.pixels = std::move(rgb->data);
        // Brings the buffer to exactly width times height times channels: 2 by 3 pixels take 24
        // bytes with alpha and 18 without. A longer buffer is cut and a shorter one filled with
        // zeros.
        img.pixels.resize(std::size_t{img.width} * img.height * (alpha ? 4 : 3));
        auto png = ::vellora::media::images::encode_png(img);
        if (!png.ok()) return std::nullopt;
        const auto temp_root = ctx.library.import_temp_folder();
        if (temp_root.empty()) return std::nullopt;
        // Kept before temp_ is set, since drop_temp goes through it and the destructor has no
        // context to take it from.
        files_ = ctx.files;
        auto made = platform::create_temp_file(*files_, temp_root, ".tmp");
        if (!made.ok()) return std::nullopt;
        temp_ = made.value().path.string();
        const auto& bytes = png.value();
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const bool written = platform::write_all(*files_, made.value().fd.get(), text).ok();
        // The file is closed even when the write failed, and both results count, as a write error
        // may surface only at close.
        const bool closed = files_->close(std::move(made.value().fd)).ok();
        if (!written || !closed) {
            drop_temp();
            return std::nullopt;
        }
        // The source only refers to the file, so it has to exist until the inner task has imported
        // it. That is why removal waits for the destructor.
        auto s = core::api::EntrySource::make(folder_, "tempfile://" + temp_);
        s.name = clipboard_image_name();
        return s;
    }

    static std::string clipboard_image_name() {
        const std::time_t now = std::time(nullptr);
        // localtime_r fills this local struct, where localtime would hand out a buffer shared
        // between threads.
        std::tm local{};
        ::localtime_r(&now, &local);
        char buf[32];
        // Fourteen digits from year to second, which fit the buffer with room to spare. Two
        // pictures pasted within one second get the same name.
        std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
        return std::string("剪贴板图片-") + buf + ".png";
    }

    // An empty temp_ means there is nothing to remove. Clearing it makes a second call harmless,
    // as when a failed write is followed by the destructor.
    void drop_temp() {
        if (temp_.empty()) return;
        (void)files_->unlink(temp_);
        temp_.clear();
    }

    std::optional<std::int64_t> folder_;
    std::unique_ptr<CreateEntryTask> inner_;
    std::shared_ptr<platform::FileSystem> files_;  // the one the temporary file was made through
    std::string temp_;
};

}  // namespace

std::unique_ptr<ActionTask> make_paste(std::optional<std::int64_t> folder) { return std::make_unique<PasteTask>(folder); }

std::unique_ptr<ActionTask> make_create_entry(std::vector<core::api::EntrySource> sources) {
    return std::make_unique<CreateEntryTask>(std::move(sources));
}

}  // namespace vellora::uix::actions
