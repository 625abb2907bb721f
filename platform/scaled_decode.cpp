#include "platform/scaled_decode.h"

#include <fcntl.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>

#include "platform/decode_budget.h"
#include "platform/file_system.h"
#include "platform/jpeg_frame.h"
#include "platform/tiff_format.h"
#include "platform/webp_format.h"

namespace vellora::platform {
namespace {

// Sums of source pixels per target pixel; rows arrive one at a time.
// Its memory per target pixel: four sums, a count and the result.
constexpr std::uint64_t kAccumulatorBytesPerPixel = 4 * 8 + 4 + 4;

class AreaAccumulator {
public:
    AreaAccumulator(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h)
        : sw_(src_w), sh_(src_h), dw_(dst_w), dh_(dst_h), sums_(std::size_t(dst_w) * dst_h * 4, 0),
          counts_(std::size_t(dst_w) * dst_h, 0), run_end_(dst_w, 0) {
        // Source column x lands in target column x * dw / sw; the columns of
        // one target column are a run, summed in registers and added once.
        for (std::uint32_t x = 0; x < sw_; ++x) run_end_[std::uint32_t(std::uint64_t(x) * dw_ / sw_)] = x + 1;
        for (std::uint32_t tx = 1; tx < dw_; ++tx) run_end_[tx] = std::max(run_end_[tx], run_end_[tx - 1]);
    }

    // One source row of RGBA pixels.
    void add_row(std::uint32_t y, const std::uint8_t* rgba) {
        if (y >= sh_) return;
        ++rows_;
        const std::uint32_t ty = std::uint32_t(std::uint64_t(y) * dh_ / sh_);
        std::uint64_t* sum_row = &sums_[std::size_t(ty) * dw_ * 4];
        std::uint32_t* count_row = &counts_[std::size_t(ty) * dw_];
        std::uint32_t x = 0;
        for (std::uint32_t tx = 0; tx < dw_; ++tx) {
            const std::uint32_t end = run_end_[tx];
            std::uint64_t r = 0, g = 0, b = 0, a = 0;
            const std::uint8_t* p = rgba + std::size_t(x) * 4;
            for (std::uint32_t i = x; i < end; ++i, p += 4) {
                r += p[0];
                g += p[1];
                b += p[2];
                a += p[3];
            }
            std::uint64_t* s = sum_row + std::size_t(tx) * 4;
            s[0] += r;
            s[1] += g;
            s[2] += b;
            s[3] += a;
            count_row[tx] += end - x;
            x = end;
        }
    }

    // A picture none of whose rows could be read has nothing to show.
    bool empty() const { return rows_ == 0; }

    ScaledRgba finish() const {
        ScaledRgba out{dw_, dh_, std::vector<std::uint8_t>(std::size_t(dw_) * dh_ * 4, 0)};
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            const std::uint32_t n = counts_[i];
            if (n == 0) continue;
            for (int c = 0; c < 4; ++c) out.pixels[i * 4 + c] = std::uint8_t((sums_[i * 4 + c] + n / 2) / n);
        }
        return out;
    }

private:
    std::uint32_t sw_, sh_, dw_, dh_;
    std::vector<std::uint64_t> sums_;
    std::vector<std::uint32_t> counts_;
    std::vector<std::uint32_t> run_end_;  // one past the last source column of each target column
    std::uint64_t rows_ = 0;
};

OsError scaled_fail(std::string what) { return OsError::fail(std::move(what)); }

OsError seam_fail(const std::error_code& e) { return OsError::from_errno(e.value() ? e.value() : EIO); }

// The file opened read-only through the seam, read at its own position by
// the codecs' callbacks; the first read error is kept, so that a file that
// could not be read is reported as such and not as a picture cut short.
struct SeamFile {
    FileSystem& files;
    UniqueFd fd;
    std::uint64_t pos = 0;
    std::optional<std::error_code> failed;
    std::shared_ptr<const void> mapped;

    static Result<std::unique_ptr<SeamFile>, OsError> open(FileSystem& files, const std::string& path) {
        auto fd = files.open(path, O_RDONLY);
        if (!fd.ok()) return err(seam_fail(fd.error()));
        return std::unique_ptr<SeamFile>(new SeamFile{files, std::move(fd).value()});
    }
    // Up to n bytes at the position; -1 on a read error.
    long read(void* buf, std::size_t n) {
        auto got = read_full_at(files, fd.get(), buf, n, pos);
        if (!got.ok()) {
            if (!failed) failed = got.error();
            return -1;
        }
        pos += *got;
        return long(*got);
    }
};

Result<std::vector<std::uint8_t>, OsError> scaled_read_file(FileSystem& files, const std::string& path) {
    auto fd = files.open(path, O_RDONLY);
    if (!fd.ok()) return err(seam_fail(fd.error()));
    auto st = files.fstat(fd->get());
    if (!st.ok()) return err(seam_fail(st.error()));
    std::uint8_t head[12];
    auto head_got = read_full_at(files, fd->get(), head, std::size_t(std::min<std::uint64_t>(sizeof head, st->size)), 0);
    if (!head_got.ok()) return err(seam_fail(head_got.error()));
    const std::uint64_t used = webp_data_length(head, *head_got, st->size);
    // The bytes are work memory of the decode, held beside its buffers: a
    // file larger than the decode memory is refused unread.
    if (!decode_memory().reserve(used)) return err(scaled_fail("The image exceeds the decoding memory limit"));
    // One sized read: byte-wise iteration costs more than the scaled decode.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(std::max<std::uint64_t>(used, *head_got)));
    std::memcpy(data.data(), head, *head_got);
    auto got = read_full_at(files, fd->get(), data.data() + *head_got, data.size() - *head_got, *head_got);
    if (!got.ok()) return err(seam_fail(got.error()));
    if (*head_got + *got != data.size()) return err(OsError::from_errno(EIO));
    return data;
}

// The first `n` bytes of the file (fewer when it is shorter).
Result<std::size_t, OsError> scaled_read_head(FileSystem& files, const std::string& path, std::uint8_t* head,
                                              std::size_t n) {
    auto fd = files.open(path, O_RDONLY);
    if (!fd.ok()) return err(seam_fail(fd.error()));
    auto got = read_full_at(files, fd->get(), head, n, 0);
    if (!got.ok()) return err(seam_fail(got.error()));
    return *got;
}

ssize_t seam_cookie_read(void* cookie, char* buf, std::size_t n) {
    return static_cast<SeamFile*>(cookie)->read(buf, n);
}

int seam_cookie_seek(void* cookie, off64_t* pos, int whence) {
    auto* f = static_cast<SeamFile*>(cookie);
    if (whence != SEEK_SET || *pos < 0) return -1;
    f->pos = std::uint64_t(*pos);
    return 0;
}

tsize_t seam_tiff_read(thandle_t h, tdata_t buf, tsize_t n) {
    return n <= 0 ? 0 : tsize_t(static_cast<SeamFile*>(h)->read(buf, std::size_t(n)));
}
tsize_t seam_tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t seam_tiff_size(thandle_t h) {
    auto* f = static_cast<SeamFile*>(h);
    auto st = f->files.fstat(f->fd.get());
    if (!st.ok()) {
        if (!f->failed) f->failed = st.error();
        return 0;
    }
    return st->size;
}
toff_t seam_tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<SeamFile*>(h);
    const toff_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? seam_tiff_size(h) : 0;
    f->pos = base + off;
    return f->pos;
}
int seam_tiff_close(thandle_t) { return 0; }
// The file mapped as libtiff maps what it opens itself; without a mapping it reads.
int seam_tiff_map(thandle_t h, tdata_t* base, toff_t* size) {
    auto* f = static_cast<SeamFile*>(h);
    const toff_t n = seam_tiff_size(h);
    if (n == 0) return 0;
    auto m = f->files.map_read_only(f->fd.get(), std::size_t(n));
    if (!m.ok()) return 0;
    f->mapped = std::move(m).value();
    *base = const_cast<void*>(f->mapped.get());
    *size = n;
    return 1;
}
void seam_tiff_unmap(thandle_t h, tdata_t, toff_t) { static_cast<SeamFile*>(h)->mapped.reset(); }

using TiffPtr = std::unique_ptr<TIFF, void (*)(TIFF*)>;

TiffPtr seam_tiff_open(SeamFile& f) {
    return TiffPtr(TIFFClientOpen("input", "r", &f, seam_tiff_read, seam_tiff_write, seam_tiff_seek, seam_tiff_close,
                                  seam_tiff_size, seam_tiff_map, seam_tiff_unmap),
                   TIFFClose);
}

Result<ScaledRgba, OsError> scaled_jpeg(FileSystem& files, const std::string& path, std::uint32_t limit, bool turned) {
    VL_TRY_ASSIGN(std::vector<std::uint8_t> data, scaled_read_file(files, path));
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    if (!tj) return err(scaled_fail("cannot start the JPEG decoder"));
    int w = 0, h = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(tj.get(), data.data(), static_cast<unsigned long>(data.size()), &w, &h, &sub, &cs) != 0)
        return err(scaled_fail(std::string("JPEG: ") + tjGetErrorStr2(tj.get())));
    if (w <= 0) return err(scaled_fail("zero width"));
    const JpegFrame info = read_jpeg_frame(data);
    if (info.scans > kJpegMostScans) return err(scaled_fail("JPEG: more scans than an encoder writes"));
    if (!jpeg_data_can_fill(std::uint64_t(w), std::uint64_t(h), data.size(), info))
        return err(scaled_fail("JPEG: the image data is too short for its size"));
    // A progressive frame holds its coefficients at full size whatever the scale.
    if (const std::uint64_t work = jpeg_work_bytes_per_pixel(info);
        work && !reserve_decode(std::uint64_t(w), std::uint64_t(h), work))
        return err(scaled_fail("JPEG too large to scale"));
    std::uint32_t tw = 0, th = 0;
    scaled_size(std::uint32_t(w), std::uint32_t(h), limit, tw, th, turned);
    if (!reserve_decode(tw, th, kAccumulatorBytesPerPixel)) return err(scaled_fail("JPEG: target too large"));
    // The smallest DCT scale still at least as wide as the target.
    int n = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&n);
    int best_w = w, best_h = h;
    for (int i = 0; i < n; ++i) {
        const int sw = TJSCALED(w, factors[i]);
        const int sh = TJSCALED(h, factors[i]);
        if (std::uint32_t(sw) >= tw && std::uint32_t(sh) >= th && sw < best_w) {
            best_w = sw;
            best_h = sh;
        }
    }
    if (!reserve_decode(std::uint64_t(best_w), std::uint64_t(best_h), 4)) return err(scaled_fail("JPEG too large to scale"));
    std::vector<std::uint8_t> px(std::size_t(best_w) * best_h * 4);
    // CMYK and YCCK come out of the codec as CMYK only, and become RGB here.
    const bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
    if (tjDecompress2(tj.get(), data.data(), static_cast<unsigned long>(data.size()), px.data(), best_w, 0, best_h,
                      cmyk ? TJPF_CMYK : TJPF_RGBA, 0) != 0 &&
        tjGetErrorCode(tj.get()) == TJERR_FATAL)
        return err(scaled_fail(std::string("JPEG: ") + tjGetErrorStr2(tj.get())));
    if (cmyk) cmyk_to_rgb(px.data(), px.data(), px.size() / 4, 4, info.adobe);
    data = {};
    AreaAccumulator acc(std::uint32_t(best_w), std::uint32_t(best_h), tw, th);
    for (int y = 0; y < best_h; ++y) acc.add_row(std::uint32_t(y), &px[std::size_t(y) * best_w * 4]);
    return acc.finish();
}

// Everything the read changes lives here, on the heap, so that a longjmp out
// of the codec finds it intact.
struct PngFile {
    std::unique_ptr<SeamFile> in;
    std::FILE* f = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string error_text;
    std::unique_ptr<AreaAccumulator> acc;
    std::vector<std::uint8_t> row;
    std::uint32_t tw = 0, th = 0;
    ~PngFile() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        if (f) std::fclose(f);
    }
};

void scaled_png_error(png_structp png, png_const_charp msg) {
    auto* text = static_cast<std::string*>(png_get_error_ptr(png));
    if (text) *text = msg ? msg : "PNG error";
    png_longjmp(png, 1);
}
void scaled_png_warning(png_structp, png_const_charp) {}

// Adam7's last pass holds every odd row at full width; an interlaced picture
// is averaged from those rows (from every row when it has only one).
Result<ScaledRgba, OsError> scaled_png(FileSystem& files, const std::string& path, std::uint32_t limit, bool turned) {
    auto owned = std::make_unique<PngFile>();
    PngFile& p = *owned;
    VL_TRY_ASSIGN(p.in, SeamFile::open(files, path));
    // libpng reads a stdio stream; this one reads through the seam.
    p.f = ::fopencookie(p.in.get(), "rb", cookie_io_functions_t{seam_cookie_read, nullptr, seam_cookie_seek, nullptr});
    if (!p.f) return err(OsError::from_errno(errno ? errno : ENOMEM));
    p.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &p.error_text, scaled_png_error, scaled_png_warning);
    if (!p.png) return err(scaled_fail("cannot start the PNG decoder"));
    p.info = png_create_info_struct(p.png);
    if (!p.info) return err(scaled_fail("cannot start the PNG decoder"));
    if (setjmp(png_jmpbuf(p.png))) {
        if (p.in->failed) return err(seam_fail(*p.in->failed));
        // A truncated file keeps the rows read so far, if it has any.
        if (p.acc && !p.acc->empty()) return p.acc->finish();
        return err(scaled_fail("PNG: " + p.error_text));
    }
    png_init_io(p.png, p.f);
    // A checksum failure at the end of the data would keep the rows read so
    // far anyway, so the checksum over every inflated byte is not computed.
    png_set_option(p.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_read_info(p.png, p.info);
    const png_uint_32 w = png_get_image_width(p.png, p.info);
    const png_uint_32 h = png_get_image_height(p.png, p.info);
    if (w == 0) return err(scaled_fail("zero width"));
    png_set_expand(p.png);
    png_set_strip_16(p.png);
    png_set_gray_to_rgb(p.png);
    png_set_add_alpha(p.png, 0xff, PNG_FILLER_AFTER);
    const bool interlaced = png_get_interlace_type(p.png, p.info) != PNG_INTERLACE_NONE;
    const int passes = interlaced ? png_set_interlace_handling(p.png) : 1;
    png_read_update_info(p.png, p.info);
    scaled_size(w, h, limit, p.tw, p.th, turned);
    if (!reserve_decode(p.tw, p.th, kAccumulatorBytesPerPixel)) return err(scaled_fail("PNG: target too large"));
    if (!reserve_decode(png_get_rowbytes(p.png, p.info), 1, 1)) return err(scaled_fail("PNG: rows too large"));
    p.row.assign(png_get_rowbytes(p.png, p.info), 0);
    if (p.row.size() < std::size_t(w) * 4) return err(scaled_fail("PNG: unexpected row size"));
    const bool last_pass_only = interlaced && h >= 2;
    p.acc = std::make_unique<AreaAccumulator>(w, last_pass_only ? h / 2 : h, p.tw, p.th);
    for (int pass = 0; pass < passes; ++pass) {
        const bool keep = !interlaced || pass == passes - 1 || !last_pass_only;
        for (png_uint_32 y = 0; y < h; ++y) {
            png_read_row(p.png, p.row.data(), nullptr);
            if (!keep) continue;
            if (last_pass_only) {
                if (y % 2 == 1) p.acc->add_row(y / 2, p.row.data());
            } else if (!interlaced || pass == passes - 1) {
                p.acc->add_row(y, p.row.data());
            }
        }
    }
    return p.acc->finish();
}

// The pixels of the block of `cols` x `rows` at (col, row), packed, its first
// stored row first and nothing mirrored: libtiff's own strip and tile reads
// flip into a bottom-first raster one strip or tile at a time, which is
// right only for pictures stored upright.
bool tiff_read_stored(TIFF* tif, std::uint32_t col, std::uint32_t row, std::uint32_t cols, std::uint32_t rows,
                      std::uint32_t* raster) {
    char message[1024] = {};
    TIFFRGBAImage img;
    bool premultiplied = false;
    if (!tiff_rgba_begin(img, tif, message, premultiplied)) return false;
    // Asked for in its own orientation, a picture is read as stored.
    img.req_orientation = img.orientation;
    img.row_offset = int(row);
    img.col_offset = int(col);
    const int ok = TIFFRGBAImageGet(&img, raster, cols, rows);
    TIFFRGBAImageEnd(&img);
    return ok != 0;
}

Result<ScaledRgba, OsError> scaled_tiff(FileSystem& files, const std::string& path, std::uint32_t limit, bool turned) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    VL_TRY_ASSIGN(auto in, SeamFile::open(files, path));
    TiffPtr tif = seam_tiff_open(*in);
    if (in->failed) return err(seam_fail(*in->failed));
    if (!tif) return err(scaled_fail("TIFF: cannot open"));
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    if (w == 0) return err(scaled_fail("zero width"));
    if (!reserve_decode(w, 1, 4)) return err(scaled_fail("TIFF: rows too large"));
    // The picture is given upright, as its Orientation tag shows it: stored
    // rows and columns are mirrored as they are read, and a picture stored
    // sideways (5 to 8) is gathered with its rows as the target's columns
    // and turned once it is small.
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    const bool sideways = orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT;
    // Stored column 0 is shown on the right (2, 3) or at the bottom (7, 8).
    const bool mirror_columns = orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_BOTRIGHT ||
                                orientation == ORIENTATION_RIGHTBOT || orientation == ORIENTATION_LEFTBOT;
    // Stored row 0 is shown at the bottom (3, 4) or on the right (6, 7).
    const bool flip_rows = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT ||
                           orientation == ORIENTATION_RIGHTTOP || orientation == ORIENTATION_RIGHTBOT;
    std::uint32_t tw = 0, th = 0;
    scaled_size(w, h, limit, tw, th, turned != sideways);
    if (!reserve_decode(tw, th, kAccumulatorBytesPerPixel + (sideways ? 4 : 0)))
        return err(scaled_fail("TIFF: target too large"));
    AreaAccumulator acc(w, h, tw, th);
    auto add_row = [&](std::uint32_t y, const std::uint8_t* rgba) { acc.add_row(flip_rows ? h - 1 - y : y, rgba); };
    // A file cut short keeps the rows read so far; one of which no row could
    // be read (cut after its header, samples the reader does not know) fails.
    auto done = [&]() -> Result<ScaledRgba, OsError> {
        if (in->failed) return err(seam_fail(*in->failed));
        if (acc.empty()) return err(scaled_fail("TIFF: cannot decode the image data"));
        ScaledRgba gathered = acc.finish();
        if (!sideways) return gathered;
        ScaledRgba out{th, tw, std::vector<std::uint8_t>(gathered.pixels.size())};
        for (std::uint32_t y = 0; y < tw; ++y)
            for (std::uint32_t x = 0; x < th; ++x)
                std::memcpy(&out.pixels[(std::size_t(y) * th + x) * 4], &gathered.pixels[(std::size_t(x) * tw + y) * 4], 4);
        return out;
    };
    std::vector<std::uint8_t> line(std::size_t(w) * 4);
    // Colours that carry their alpha multiplied in are made straight again,
    // as every other decoder gives them.
    bool premultiplied = false;
    {
        char message[1024] = {};
        TIFFRGBAImage img;
        if (tiff_rgba_begin(img, tif.get(), message, premultiplied)) TIFFRGBAImageEnd(&img);
    }
    // `n` stored pixels from column x0 on, into the row as it is gathered.
    auto put = [&](std::uint8_t* row, const std::uint32_t* abgr, std::uint32_t x0, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t v = abgr[i];
            const std::uint32_t x = mirror_columns ? w - 1 - (x0 + i) : x0 + i;
            std::uint8_t* d = &row[std::size_t(x) * 4];
            d[0] = std::uint8_t(TIFFGetR(v));
            d[1] = std::uint8_t(TIFFGetG(v));
            d[2] = std::uint8_t(TIFFGetB(v));
            d[3] = std::uint8_t(TIFFGetA(v));
            if (premultiplied && d[3] != 0 && d[3] != 255)
                for (int c = 0; c < 3; ++c) d[c] = std::uint8_t(std::min(255u, (d[c] * 255u + d[3] / 2u) / d[3]));
        }
    };
    if (TIFFIsTiled(tif.get())) {
        std::uint32_t tile_w = 0, tile_h = 0;
        TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tile_w);
        TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &tile_h);
        // A tile, a band of them and the codec's own copy of a tile.
        if (tile_w == 0 || tile_h == 0 || !reserve_decode(tile_w, tile_h, 8) || !reserve_decode(w, tile_h, 4))
            return err(scaled_fail("TIFF: bad tiles"));
        // One row of tiles at a time.
        std::vector<std::uint32_t> tile(std::size_t(tile_w) * tile_h);
        std::vector<std::uint8_t> band(std::size_t(w) * tile_h * 4);
        for (std::uint32_t ty = 0; ty < h; ty += tile_h) {
            const std::uint32_t rows = std::min(tile_h, h - ty);
            for (std::uint32_t tx = 0; tx < w; tx += tile_w) {
                const std::uint32_t cols = std::min(tile_w, w - tx);
                if (!tiff_read_stored(tif.get(), tx, ty, cols, rows, tile.data())) return done();
                for (std::uint32_t r = 0; r < rows; ++r)
                    put(&band[std::size_t(r) * w * 4], &tile[std::size_t(r) * cols], tx, cols);
            }
            for (std::uint32_t r = 0; r < rows; ++r) add_row(ty + r, &band[std::size_t(r) * w * 4]);
        }
        return done();
    }
    std::uint32_t rows_per_strip = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip) || rows_per_strip == 0 || rows_per_strip > h)
        rows_per_strip = h;
    // The strip and the codec's own copy of it.
    if (!reserve_decode(w, rows_per_strip, 8)) return err(scaled_fail("TIFF: strips too large"));
    std::vector<std::uint32_t> strip(std::size_t(w) * rows_per_strip);
    for (std::uint32_t y = 0; y < h; y += rows_per_strip) {
        const std::uint32_t rows = std::min(rows_per_strip, h - y);
        if (!tiff_read_stored(tif.get(), 0, y, w, rows, strip.data())) return done();
        for (std::uint32_t r = 0; r < rows; ++r) {
            put(line.data(), &strip[std::size_t(r) * w], 0, w);
            add_row(y + r, line.data());
        }
    }
    return done();
}

Result<ScaledRgba, OsError> scaled_webp(FileSystem& files, const std::string& path, std::uint32_t limit, bool turned) {
    VL_TRY_ASSIGN(std::vector<std::uint8_t> data, scaled_read_file(files, path));
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return err(scaled_fail("cannot start the WebP decoder"));
    if (WebPGetFeatures(data.data(), data.size(), &config.input) != VP8_STATUS_OK)
        return err(scaled_fail("WebP: cannot read the header"));
    if (config.input.width <= 0) return err(scaled_fail("zero width"));
    std::uint32_t tw = 0, th = 0;
    const auto sw = std::uint32_t(config.input.width), sh = std::uint32_t(config.input.height);
    scaled_size(sw, sh, limit, tw, th, turned);
    config.options.use_scaling = 1;
    config.options.scaled_width = int(tw);
    config.options.scaled_height = int(th);
    config.output.colorspace = MODE_RGBA;
    // The output, the scaler's rows, which span the full width, and the
    // full-size picture a lossless bitstream (or an alpha plane) is decoded
    // into before it is scaled.
    const std::uint64_t codec = config.input.format == 1 ? (config.input.has_alpha ? 5 : 0)
                                                         : (config.input.format == 2 ? 4 : 5);
    if (!reserve_decode(tw, th, 4) || !reserve_decode(std::uint32_t(config.input.width), 64, 4) ||
        (codec != 0 && !reserve_decode(sw, sh, codec)))
        return err(scaled_fail("WebP too large to scale"));
    ScaledRgba out{tw, th, std::vector<std::uint8_t>(std::size_t(tw) * th * 4)};
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out.pixels.data();
    config.output.u.RGBA.stride = int(tw * 4);
    config.output.u.RGBA.size = out.pixels.size();
    const VP8StatusCode st = WebPDecode(data.data(), data.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (st != VP8_STATUS_OK) return err(scaled_fail("WebP: decoding failed"));
    return out;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t w, std::uint32_t h) {
    // The longest side the thumbnails' encoder takes.
    constexpr std::uint32_t kMax = WEBP_MAX_DIMENSION;
    if (w == 0) return {0, 0};
    const std::uint64_t height = std::uint64_t(width) * h / w;
    if (height <= kMax) return {std::max<std::uint32_t>(1, width), std::max<std::uint32_t>(1, std::uint32_t(height))};
    return {std::max<std::uint32_t>(1, std::uint32_t(std::uint64_t(kMax) * w / h)), kMax};
}

void scaled_size(std::uint32_t w, std::uint32_t h, std::uint32_t limit, std::uint32_t& out_w, std::uint32_t& out_h,
                 bool turned) {
    if (w == 0) {
        out_w = out_h = 0;
        return;
    }
    // A turned picture is sized as shown, then given back as stored.
    if (turned && h > 0) {
        const auto [shown_w, shown_h] = fitted_size(std::min(limit, h), h, w);
        out_w = shown_h;
        out_h = shown_w;
        return;
    }
    std::tie(out_w, out_h) = fitted_size(std::min(limit, w), w, h);
}

Result<ScaledRgba, OsError> scaled_decode_jpeg(const std::string& path, std::uint32_t limit, bool turned,
                                               FileSystem& files) {
    DecodeScope memory;
    std::uint8_t head[3] = {};
    {
        VL_TRY_ASSIGN(std::size_t got, scaled_read_head(files, path, head, sizeof head));
        if (got < 3 || head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF)
            return err(scaled_fail("not a JPEG file"));
    }
    return scaled_jpeg(files, path, limit, turned);
}

Result<ScaledRgba, OsError> scaled_decode_tiff(const std::string& path, std::uint32_t limit, bool turned,
                                               FileSystem& files) {
    DecodeScope memory;
    {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        VL_TRY_ASSIGN(auto in, SeamFile::open(files, path));
        TiffPtr tif = seam_tiff_open(*in);
        if (in->failed) return err(seam_fail(*in->failed));
        if (!tif) return err(scaled_fail("not a TIFF file"));
        // Colours and turns the generic reader would treat otherwise than the
        // full decode are left to it.
        std::uint16_t photometric = 0, bits = 0, orientation = ORIENTATION_TOPLEFT;
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
        if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric) || bits != 8 ||
            orientation != ORIENTATION_TOPLEFT ||
            (photometric != PHOTOMETRIC_RGB && photometric != PHOTOMETRIC_MINISBLACK))
            return err(scaled_fail("TIFF: not a plain RGB or grey picture"));
    }
    return scaled_tiff(files, path, limit, turned);
}

namespace {

enum class ScaledKind { None, Jpeg, Png, Tiff, Webp };

// Which scaled decoder takes a file by its first (at least 12) bytes.
ScaledKind scaled_kind(const std::uint8_t* head) {
    if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return ScaledKind::Jpeg;
    if (std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return ScaledKind::Png;
    if (is_tiff_signature(head, 4)) return ScaledKind::Tiff;
    if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0) return ScaledKind::Webp;
    return ScaledKind::None;
}

}  // namespace

bool scaled_decoder_reads(const std::string& path, FileSystem& files) {
    std::uint8_t head[21] = {};
    auto got = scaled_read_head(files, path, head, sizeof head);
    if (!got.ok() || *got < 12) return true;
    switch (scaled_kind(head)) {
        case ScaledKind::None: return false;
        // The extended header's flags tell an animation, which the WebP decoder refuses.
        case ScaledKind::Webp: return !(*got == sizeof head && std::memcmp(head + 12, "VP8X", 4) == 0 && (head[20] & 0x02));
        default: return true;
    }
}

Result<ScaledRgba, OsError> scaled_decode(const std::string& path, std::uint32_t limit, bool turned,
                                          FileSystem& files) {
    DecodeScope memory;
    std::uint8_t head[16] = {};
    {
        VL_TRY_ASSIGN(std::size_t got, scaled_read_head(files, path, head, sizeof head));
        if (got < 12) return err(scaled_fail("file too short for an image"));
    }
    switch (scaled_kind(head)) {
        case ScaledKind::Jpeg: return scaled_jpeg(files, path, limit, turned);
        case ScaledKind::Png: return scaled_png(files, path, limit, turned);
        case ScaledKind::Tiff: return scaled_tiff(files, path, limit, turned);
        case ScaledKind::Webp: return scaled_webp(files, path, limit, turned);
        case ScaledKind::None: break;
    }
    return err(scaled_fail("no scaling decoder for this format"));
}

}  // namespace vellora::platform
