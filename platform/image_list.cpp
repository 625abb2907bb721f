/*
 * Keeps images in a vector whose positions are the indices callers hold. Adding appends, replacing
 * leaves other indices alone, and removing one lowers each later index by one.
 */
#include "platform/image_list.h"

namespace vellora::platform {

int ImageList::add(const GdiBitmap& bitmap) {
    images_.push_back(bitmap);
    return static_cast<int>(images_.size()) - 1;
}

bool ImageList::remove(int index) {
    if (index == -1) {
        images_.clear();
        return true;
    }
    // The negative test must precede the cast, which would turn -2 into a huge value.
    if (index < 0 || static_cast<std::size_t>(index) >= images_.size()) return false;
    images_.erase(images_.begin() + index);
    return true;
}

bool ImageList::replace(int index, const GdiBitmap& bitmap) {
    if (index < 0 || static_cast<std::size_t>(index) >= images_.size()) return false;
    images_[static_cast<std::size_t>(index)] = bitmap;
    return true;
}

BitmapHandle create_bitmap(std::uint32_t width, std::uint32_t height) {
    auto b = std::make_unique<GdiBitmap>();
    b->width = width;
    b->height = height;
    b->planes = 0;
    b->bits_per_pixel = 0;
    return b;
}

}  // namespace vellora::platform
