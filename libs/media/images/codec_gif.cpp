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
        if (d.Width <= 0 || d.Height <= 0 || !fits_budget(std::uint64_t(d.Width), std::uint64_t(d.Height), 1))
            return err(image_error::decoding("GIF", "bad frame size"));
        std::vector<GifPixelType> idx(std::size_t(d.Width) * std::size_t(d.Height));
        if (d.Interlace) {
            static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int y = kStart[pass]; y < d.Height; y += kStep[pass])
                    if (DGifGetLine(gif, &idx[std::size_t(y) * d.Width], d.Width) == GIF_ERROR)
                        return err(gif_error(gif->Error));
        } else {
            for (int y = 0; y < d.Height; ++y)
                if (DGifGetLine(gif, &idx[std::size_t(y) * d.Width], d.Width) == GIF_ERROR)
                    return err(gif_error(gif->Error));
        }
        DecodedImage out{sw, sh, ColorType::Rgba8, std::vector<std::uint8_t>(std::size_t(sw) * sh * 4, 0)};
        for (int y = 0; y < d.Height; ++y) {
            long oy = long(d.Top) + y;
            if (oy < 0 || oy >= long(sh)) continue;
            for (int x = 0; x < d.Width; ++x) {
                long ox = long(d.Left) + x;
                if (ox < 0 || ox >= long(sw)) continue;
                int c = idx[std::size_t(y) * d.Width + x];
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
