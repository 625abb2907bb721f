// One drag, from the converted arguments to the end of DoDragDrop: the data
// object's blocks, the drag image, the drop source and the drag itself.
// Nothing of it reaches the script; failures are printed one line each.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "base/result.h"
#include "platform/clipboard_formats.h"
#include "platform/drag_drop.h"
#include "platform/image_codecs.h"
#include "platform/ole_memory.h"
#include "platform/os_error.h"
#include "platform/shell_items.h"
#include "vellora_dnd/args.h"
#include "vellora_dnd/data_object.h"
#include "vellora_dnd/drag_image.h"

namespace vellora::dnd {

// The platform services a drag uses.
struct DragPlatform {
    platform::FormatRegistry& formats;
    platform::ShellItems& shell_items;
    platform::OleMemory& memory;
    platform::ImageCodecs& codecs;
    platform::DragDrop& drag;
    std::ostream& errors;  // standard error in the addon
};

inline constexpr const char* kDoDragDropText = "Unexpected error occurred when calling DoDragDrop";

// The error's text (the one it was raised with, else the system's text for
// its code), a space and the code in parentheses as 0x and eight upper-case
// digits; the code alone when there is no text.
std::string render_error(const platform::OsError& error);

void start_drag(DragPlatform& platform, ThreadDragState& state, const DragRequest& request);

Result<void, platform::OsError> do_drag_drop(DragPlatform& platform, ThreadDragState& state,
                                             std::shared_ptr<DragDataObject> data,
                                             std::optional<DragImage> image,
                                             std::shared_ptr<bool> in_first_target);

}  // namespace vellora::dnd
