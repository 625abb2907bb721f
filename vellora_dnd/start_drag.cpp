/*
 * Builds the data object for a request, loads the picture and runs the drag, printing what goes
 * wrong instead of returning it. `start_drag` makes up to three memory blocks, and one that cannot
 * be made is left out while the drag goes on. It then hands its only references to the data and
 * the image to `do_drag_drop`, which sets up the image before it starts the modal drag. One shared
 * flag links the data object and the drop source, and the thread state must have OLE and COM ready
 * before the steps that need them.
 */
#include "vellora_dnd/start_drag.h"

#include <cstdio>

#include "base/utf8.h"
#include "vellora_dnd/blocks.h"
#include "vellora_dnd/drop_source.h"

namespace vellora::dnd {

using platform::OsError;

namespace {

// A block in global memory of exactly its size; none when it cannot be had.
std::optional<platform::StgMedium> start_global_medium(platform::OleMemory& memory,
                                                       const std::vector<uint8_t>& bytes) {
    auto block = memory.global_alloc(bytes.size());
    // A block of any other size is refused too, so the copy below can neither run past the end nor
    // leave unfilled bytes behind the data.
    if (!block || block->size() != bytes.size()) return std::nullopt;
    std::copy(bytes.begin(), bytes.end(), block->begin());
    return platform::StgMedium{platform::TYMED_HGLOBAL, std::move(*block), false};
}

// The item lists of every path, or none when one path gives none.
std::optional<std::vector<platform::ItemIdList>> start_item_lists(
    platform::ShellItems& items, const std::vector<std::u16string>& paths) {
    // All or nothing: one path without an item list drops the whole shell block, not just that
    // path. The `CF_HDROP` block has been added by then and still offers every path.
    std::vector<platform::ItemIdList> lists;
    lists.reserve(paths.size());
    for (const auto& p : paths) {
        auto list = items.create_from_path(p);
        if (!list) return std::nullopt;  // the lists made so far are freed with the vector
        lists.push_back(std::move(*list));
    }
    return lists;
}

}  // namespace

std::string render_error(const OsError& error) {
    // Ten characters and the terminator need 11 of the 16 bytes. The cast matches `%X`, which
    // takes an unsigned value.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(error.code));
    std::string text = error.message && !error.message->empty()
                           ? *error.message
                           : platform::system_message(error.code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A message of line breaks only ends up here: "\n" is not empty, so it is chosen over the
    // system's text, then trimmed to nothing, and the code stands alone.
    if (text.empty()) return code;
    return text + " (" + code + ")";
}

Result<void, OsError> do_drag_drop(DragPlatform& platform, ThreadDragState& state,
                                   std::shared_ptr<DragDataObject> data,
                                   std::optional<DragImage> image,
                                   std::shared_ptr<bool> in_first_target) {
    // Without an image no manager is made. With one, a failure of the manager ends the call before
    // the drag starts, unlike a failure to load the picture, which `start_drag` only prints.
    if (image) {
        auto manager = platform.drag.create_drag_image_manager();
        if (!manager.ok())
            return err(std::move(manager).error());  // data and bitmap go with this frame
        platform::ShDragImage shdi;
        shdi.width = image->width;
        shdi.height = image->height;
        shdi.offset_x = 10;
        shdi.offset_y = 10;
        shdi.bitmap = std::move(image->bitmap);
        shdi.color_key = 0xFFFFFFFFu;
        platform::HResult h = (*manager)->initialize_from_bitmap(*data, shdi);
        if (!platform::succeeded(h)) return err(OsError::from_code(h));
        // On success the manager owns the bitmap; what is left here (nothing) is deleted at the
        // end.
        image->bitmap = std::move(shdi.bitmap);
    }
    // `start_drag` has done this already; repeating it costs nothing, as the state initialises OLE
    // once, and it lets this function be called by itself.
    state.ensure_ole();
    auto source = std::make_shared<DragDropSource>(std::move(in_first_target));
    // Filled in by the drag but not passed on: the caller learns whether the call succeeded, not
    // whether anything was dropped. A cancelled drag also has a success code.
    uint32_t effect = platform::DROPEFFECT_NONE;
    platform::HResult h =
        platform.drag.do_drag_drop(data, source, platform::DROPEFFECT_COPY, effect);
    // These are this side's last references, so the blocks are released here unless a drop target
    // has kept the data object.
    source.reset();
    data.reset();
    image.reset();
    if (!platform::succeeded(h)) return err(OsError{h, std::string(kDoDragDropText)});
    return {};
}

void start_drag(DragPlatform& platform, ThreadDragState& state, const DragRequest& request) {
    state.ensure_ole();
    // The data object and the drop source get the same flag, so a change made through one is seen
    // by the other.
    auto in_first_target = std::make_shared<bool>(true);
    const uint16_t custom_format = platform.formats.register_format(kCustomFormatName);

    std::vector<std::u16string> paths;
    std::string id_text;
    for (std::size_t i = 0; i < request.entries.size(); ++i) {
        const auto& e = request.entries[i];
        // An entry without a path still adds its id. Entries "12" with a path and "34" without
        // give one path and the text "12,34".
        if (e.path) paths.push_back(utf8::to_utf16(*e.path));
        if (i) id_text += ',';
        id_text += e.id;
    }

    auto data = std::make_shared<DragDataObject>(platform.memory, in_first_target, custom_format);
    if (!paths.empty()) {
        if (auto m = start_global_medium(platform.memory, file_list_block(paths)))
            data->add_format(platform::CF_HDROP, std::move(*m));
        if (auto lists = start_item_lists(platform.shell_items, paths)) {
            if (auto m = start_global_medium(platform.memory, shell_item_list_block(*lists)))
                data->add_format(platform.formats.register_format(kShellIdListFormatName),
                                 std::move(*m));
        }
    }
    // Made whether or not there are paths, and last, so with paths it is the third allocation and
    // without them the first.
    if (auto m = start_global_medium(platform.memory, custom_data_block(utf8::to_utf16(id_text))))
        data->add_format(custom_format, std::move(*m));

    state.ensure_com();
    std::optional<DragImage> image;
    // `state` keeps the outcome of asking for the codec class object, a failure included, so later
    // drags on this thread do not ask again.
    auto loaded = load_drag_image(state, platform.codecs, request.image);
    if (loaded.ok()) {
        image = std::move(loaded).value();
    } else {
        platform.errors << "Error occurred when attaching drag image: "
                        << render_error(loaded.error()) << '\n'
                        << std::flush;
    }

    auto done = do_drag_drop(platform, state, std::move(data), std::move(image),
                             std::move(in_first_target));
    if (!done.ok())
        platform.errors << "do_drag_drop error: " << render_error(done.error()) << '\n'
                        << std::flush;
}

}  // namespace vellora::dnd
