// An in-process image list: equal-sized 32-bit images kept in order, as the
// list view shows them. Images are copied in; indices shift on removal.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gdi_bitmap.h"

namespace vellora::platform {

class ImageList {
public:
    ImageList(std::uint32_t cx, std::uint32_t cy, std::uint32_t grow) : cx_(cx), cy_(cy), grow_(grow) {}

    int add(const GdiBitmap& bitmap);         // the new index
    bool remove(int index);                   // -1 removes every image
    bool replace(int index, const GdiBitmap& bitmap);
    std::size_t count() const { return images_.size(); }
    const GdiBitmap& image(std::size_t i) const { return images_.at(i); }
    std::uint32_t cx() const { return cx_; }
    std::uint32_t cy() const { return cy_; }
    std::uint32_t grow() const { return grow_; }

private:
    std::uint32_t cx_, cy_, grow_;
    std::vector<GdiBitmap> images_;
};

// CreateBitmap(w, h, 0 planes, 0 bits, no bits): a blank bitmap without pixel memory.
BitmapHandle create_bitmap(std::uint32_t width, std::uint32_t height);

}  // namespace vellora::platform
