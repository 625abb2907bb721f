// The picture under the cursor: the encoded image of startDrag decoded by the
// platform imaging component (first frame, 32-bit BGRA, not premultiplied,
// full size) into a 32-bit bitmap. The thread state holds what a thread keeps
// between drags: its OLE and COM set-up and the imaging class object, got
// once (a failure is kept too) and released when the thread ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "platform/com_runtime.h"
#include "platform/gdi_bitmap.h"
#include "platform/image_codecs.h"
#include "platform/os_error.h"

namespace vellora::dnd {

struct DragImage {
    platform::BitmapHandle bitmap;  // dropping it is DeleteObject
    uint32_t width = 0;
    uint32_t height = 0;
};

class ThreadDragState {
  public:
    explicit ThreadDragState(platform::ComRuntime& com) : com_(com) {}
    ~ThreadDragState();
    ThreadDragState(const ThreadDragState&) = delete;
    ThreadDragState& operator=(const ThreadDragState&) = delete;

    void ensure_ole();  // OleInitialize once; its answer is not looked at
    void ensure_com();  // CoInitializeEx, single-threaded, once
    Result<std::shared_ptr<platform::ImageCodecClass>, platform::OsError> codec_class(
        platform::ImageCodecs& codecs);

  private:
    platform::ComRuntime& com_;
    bool ole_ = false;
    bool com_init_ = false;
    std::optional<Result<std::shared_ptr<platform::ImageCodecClass>, platform::OsError>>
        codec_class_;
};

inline constexpr const char* kOnlyBgraText = "Only 32-bit BGRA IWICBitmapSource is supported";

Result<DragImage, platform::OsError> load_drag_image(ThreadDragState& state,
                                                     platform::ImageCodecs& codecs,
                                                     std::span<const uint8_t> bytes);

}  // namespace vellora::dnd
