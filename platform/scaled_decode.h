// Decoding an image file straight to a small size: the picture is scaled
// while it is decoded, so memory stays flat whatever the file's size. JPEG
// uses the codec's DCT scaling, PNG and TIFF are read row by row (interlaced
// PNG by its last pass, tiled TIFF by rows of tiles) and averaged into the
// target, WebP uses the decoder's own scaling. Other formats are refused.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace vellora::platform {

struct ScaledRgba {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width x height x 4, top row first
};

// The size a picture shown w x h (w above 0) is given when made `width`
// wide: the height in proportion, never below 1, unless that passes the
// longest side a thumbnail can be encoded with (16383); then the height is
// that side and the width follows in proportion, never below 1.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t w, std::uint32_t h);

// The size a w x h picture gets under the width limit: min(limit, w) wide,
// the height as fitted_size gives it. With `turned` the limit holds for the
// picture turned a quarter (h x w as shown), and the size given is still the
// one before turning. A width of 0 gives 0 x 0.
void scaled_size(std::uint32_t w, std::uint32_t h, std::uint32_t limit, std::uint32_t& out_w, std::uint32_t& out_h,
                 bool turned = false);

// The first frame of the file at `path`, at most `limit` pixels wide (with
// `turned`: at most `limit` high, for a picture that will be turned a
// quarter). A TIFF is given upright, as its Orientation tag shows it, and
// the limit holds for it as shown. A frame of width 0 is an error whose
// message is "zero width".
// The file is read through `files`; a read that fails is that error, not a
// picture cut short.
Result<ScaledRgba, OsError> scaled_decode(const std::string& path, std::uint32_t limit, bool turned = false,
                                          FileSystem& files = *linux_file_system());
// The same for a JPEG file only; any other content is refused.
Result<ScaledRgba, OsError> scaled_decode_jpeg(const std::string& path, std::uint32_t limit, bool turned = false,
                                               FileSystem& files = *linux_file_system());
// The same for a TIFF file whose first page is RGB or grey, 8 bits a sample,
// stored upright; any other content is refused.
Result<ScaledRgba, OsError> scaled_decode_tiff(const std::string& path, std::uint32_t limit, bool turned = false,
                                               FileSystem& files = *linux_file_system());

// Whether scaled_decode has a decoder for the file's format (JPEG, PNG,
// TIFF, a still WebP). A file too short or that cannot be read counts as
// read, so that scaled_decode gives its error.
bool scaled_decoder_reads(const std::string& path, FileSystem& files);

}  // namespace vellora::platform
