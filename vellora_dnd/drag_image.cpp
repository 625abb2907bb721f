/*
 * Turns encoded image bytes into a bitmap handle with its size, and keeps the thread's OLE, COM
 * and codec set-up. Loading takes the class object from the thread state, then decodes, converts
 * and copies the pixels; the first step that fails ends it with that error.
 */
#include "vellora_dnd/drag_image.h"

#include <limits>
#include <new>
#include <vector>

namespace vellora::dnd {

using platform::OsError;

ThreadDragState::~ThreadDragState() {
    // The class object goes first because COM objects must be released before COM is shut down on
    // the thread.
    codec_class_.reset();
    if (com_init_) com_.co_uninitialize();
    if (ole_) com_.ole_uninitialize();
}

void ThreadDragState::ensure_ole() {
    if (ole_) return;
    (void)com_.ole_initialize();
    ole_ = true;
}

void ThreadDragState::ensure_com() {
    if (com_init_) return;
    (void)com_.co_initialize(platform::ApartmentKind::single_threaded);
    com_init_ = true;
}

Result<std::shared_ptr<platform::ImageCodecClass>, OsError> ThreadDragState::codec_class(
    platform::ImageCodecs& codecs) {
    // Whatever the first call yields, success or error, answers later calls too, even if they pass
    // other codecs.
    if (!codec_class_) codec_class_.emplace(codecs.get_class_object());
    return *codec_class_;
}

Result<DragImage, OsError> load_drag_image(ThreadDragState& state, platform::ImageCodecs& codecs,
                                           std::span<const uint8_t> bytes) {
    VL_TRY_ASSIGN(auto cls, state.codec_class(codecs));
    VL_TRY_ASSIGN(auto factory, cls->create_instance());
    // The stream takes its length as a 32-bit count.
    if (bytes.size() > std::numeric_limits<uint32_t>::max())
        return err(OsError::from_code(platform::E_INVALIDARG));
    VL_TRY_ASSIGN(platform::BitmapSource frame, factory->decode_first_frame(bytes));
    VL_TRY_ASSIGN(platform::BitmapSource converted, platform::convert_to_bgra(std::move(frame)));
    if (converted.format != platform::PixelFormat::bgra32)
        return err(OsError{platform::E_FAIL, std::string(kOnlyBgraText)});
    const uint32_t w = converted.width;
    const uint32_t h = converted.height;
    // Four bytes a pixel with no padding: a width of 100 gives rows of 400 bytes. The format check
    // above makes this hold.
    const size_t stride = static_cast<size_t>(w) * 4;
    std::vector<uint8_t> buffer;
    try {
        buffer.assign(stride * h, 0);
    } catch (const std::bad_alloc&) {
        return err(OsError::from_code(platform::E_OUTOFMEMORY));
    }
    VL_TRY(converted.copy_pixels(static_cast<uint32_t>(stride), buffer));
    DragImage image;
    image.bitmap = platform::create_bitmap(w, h, 1, 32, buffer);
    if (!image.bitmap) return err(OsError::from_code(platform::E_OUTOFMEMORY));
    image.width = w;
    image.height = h;
    return image;
}

}  // namespace vellora::dnd
