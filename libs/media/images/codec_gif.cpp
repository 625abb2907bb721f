// GIF through giflib: the first frame, composed on the logical screen.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "libs/media/images/decode.h"

namespace vellora::media::images {
namespace {

struct GifInput {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;
};

int read_mem(GifFileType* gif, GifByteType* out, int n) {
    auto* m = static_cast<GifInput*>(gif->UserData);
    std::size_t k = std::min<std::size_t>(std::size_t(n), m->data.size() - m->pos);
    std::memcpy(out, m->data.data() + m->pos, k);
    m->pos += k;
    return int(k);
}

MediaError gif_error(int code) {
    const char* s = GifErrorString(code);
    return image_error::decoding("GIF", s ? s : "unknown error");
}

}  // namespace

ImageResult decode_gif(std::span<const std::uint8_t> data) {
    GifInput mem{data};
    int code = 0;
    GifFileType* gif = DGifOpen(&mem, read_mem, &code);
    if (!gif) return err(gif_error(code));
    struct Close {
        GifFileType* g;
        ~Close() {
            int e = 0;
            DGifCloseFile(g, &e);
        }
    } close{gif};
    const std::uint32_t sw = std::uint32_t(std::max(0, gif->SWidth)), sh = std::uint32_t(std::max(0, gif->SHeight));
    if (!fits_budget(sw, sh, 4)) return err(image_error::limits());
    int transparent = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return err(gif_error(gif->Error));
        if (type == TERMINATE_RECORD_TYPE) return err(image_error::decoding("GIF", "no image in the file"));
        if (type == EXTENSION_RECORD_TYPE) {
            int fn = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &fn, &ext) == GIF_ERROR) return err(gif_error(gif->Error));
            if (fn == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
                GraphicsControlBlock gcb;
                if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
            }
            while (ext) {
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return err(gif_error(gif->Error));
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return err(gif_error(gif->Error));
        const GifImageDesc& d = gif->Image;
        ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        if (!map) return err(image_error::decoding("GIF", "no colour table"));
        // The frame's indices are reserved beside the screen.
        if (d.Width <= 0 || d.Height <= 0 || !fits_budget(std::uint64_t(d.Width), std::uint64_t(d.Height), 1))
            return err(image_error::decoding("GIF", "bad frame size"));
        // Rows are kept in the order they arrive; the canvas is made only once
        // every row has decoded. Reserved pages are not touched until a row
        // lands in them, so a header without its data costs no memory.
        const std::size_t fw = std::size_t(d.Width), fh = std::size_t(d.Height);
        std::vector<GifPixelType> idx;
        idx.reserve(fw * fh);
        for (std::size_t k = 0; k < fh; ++k) {
            idx.resize((k + 1) * fw);
            if (DGifGetLine(gif, &idx[k * fw], d.Width) == GIF_ERROR) return err(gif_error(gif->Error));
        }
        // The frame row that the k-th decoded row is: interlaced files send
        // every 8th row from 0, every 8th from 4, every 4th from 2, then every 2nd from 1.
        auto row_of = [&](std::size_t k) -> std::size_t {
            if (!d.Interlace) return k;
            static constexpr std::size_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass) {
                const std::size_t n = fh > kStart[pass] ? (fh - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
                if (k < n) return kStart[pass] + k * kStep[pass];
                k -= n;
            }
            return fh;
        };
        DecodedImage out{sw, sh, ColorType::Rgba8, std::vector<std::uint8_t>(std::size_t(sw) * sh * 4, 0)};
        for (std::size_t k = 0; k < fh; ++k) {
            const long oy = long(d.Top) + long(row_of(k));
            if (oy < 0 || oy >= long(sh)) continue;
            for (std::size_t x = 0; x < fw; ++x) {
                const long ox = long(d.Left) + long(x);
                if (ox < 0 || ox >= long(sw)) continue;
                const int c = idx[k * fw + x];
                if (c == transparent || c >= map->ColorCount) continue;
                std::uint8_t* o = &out.pixels[(std::size_t(oy) * sw + std::size_t(ox)) * 4];
                o[0] = map->Colors[c].Red;
                o[1] = map->Colors[c].Green;
                o[2] = map->Colors[c].Blue;
                o[3] = 255;
            }
        }
        return out;
    }
}

}  // namespace vellora::media::images
