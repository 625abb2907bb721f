// What the program's TIFF readers share: the first four bytes of a TIFF,
// classic or big (64-bit offsets), in either byte order, so a form one
// reader knows is known to all; and the start of libtiff's RGBA reading
// with the alpha of every picture kept and its form told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct tiff;
struct _TIFFRGBAImage;

namespace vellora::platform {

inline bool is_tiff_signature(const void* head, std::size_t size) {
    if (size < 4) return false;
    const auto* h = static_cast<const std::uint8_t*>(head);
    return std::memcmp(h, "II*\0", 4) == 0 || std::memcmp(h, "MM\0*", 4) == 0 ||
           std::memcmp(h, "II+\0", 4) == 0 || std::memcmp(h, "MM\0+", 4) == 0;
}

// TIFFRGBAImageBegin on `img`, with the alpha of grey pictures read as
// stored (libtiff's own reader drops that of 16-bit grey). `premultiplied`
// tells whether the colours it gives carry their alpha multiplied in:
// libtiff multiplies unassociated alpha into RGB only and passes any other
// as stored. A strip or tile that fails to decode makes the image's read
// fail. False (nothing to end) as Begin fails.
bool tiff_rgba_begin(_TIFFRGBAImage& img, tiff* t, char (&message)[1024], bool& premultiplied);

}  // namespace vellora::platform
