/*
 * Produces a bitmap for a path at a requested size, from the file's contents where they can be
 * pictured and otherwise from a built-in icon. A thumbnail starts with the first 4096 bytes, which
 * decide between page rendering and the image codecs; both routes end in fit_within and then
 * resample. Bytes for the codecs are reserved against the decode memory before the rest is read,
 * and that scope stays open until the thumbnail is finished. The recording classes answer from
 * scripted maps and log requests, RecordingShellImages under a mutex and RecordingSystemIcons
 * without one.
 */
#include "platform/shell_images.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/decode_budget.h"
#include "platform/file_icons.h"
#include "platform/file_system.h"
#include "platform/image_codecs.h"
#include "platform/page_images.h"
#include "platform/webp_format.h"

namespace vellora::platform {

std::pair<uint32_t, uint32_t> fit_within(uint32_t w, uint32_t h, uint32_t max_w, uint32_t max_h, bool scale_up) {
    // An empty picture gives 0 x 0, which also keeps the divisions below from dividing by zero.
    if (w == 0 || h == 0) return {0, 0};
    if (!scale_up && w <= max_w && h <= max_h) return {w, h};
    // Scale by the tighter of the two ratios, in 64 bits.
    uint64_t nw, nh;
    // Compares max_w / w with max_h / h by cross-multiplying, so no rounding enters the choice.
    // For 4000 x 3000 into 256 x 256 it is 768000 against 1024000: the width binds and the height
    // becomes 3000 * 256 / 4000 = 192.
    if (uint64_t{max_w} * h <= uint64_t{max_h} * w) {
        nw = max_w;
        nh = uint64_t{h} * max_w / w;
    } else {
        nh = max_h;
        nw = uint64_t{w} * max_h / h;
    }
    // A very flat picture can round to nothing: 10000 x 10 into 256 x 256 gives a height of 10 *
    // 256 / 10000 = 0, raised to 1 so there is still a row to draw.
    return {static_cast<uint32_t>(std::max<uint64_t>(nw, 1)), static_cast<uint32_t>(std::max<uint64_t>(nh, 1))};
}

namespace {

// Box average when shrinking, nearest sample when growing. BGRA in, BGRA out.
BitmapHandle resample(const BitmapSource& src, uint32_t w, uint32_t h) {
    BitmapHandle out = make_dib_section(w, h);
    for (uint32_t y = 0; y < h; ++y) {
        uint32_t y0 = static_cast<uint32_t>(uint64_t{y} * src.height / h);
        // Each output row covers source rows y0 up to but excluding y1, at least one, so n below
        // is never zero. Shrinking 100 rows to 3 gives 0-33, 33-66 and 66-100; growing 2 to 4
        // reads rows 0, 0, 1, 1.
        uint32_t y1 = std::max(y0 + 1, static_cast<uint32_t>(uint64_t{y + 1} * src.height / h));
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t x0 = static_cast<uint32_t>(uint64_t{x} * src.width / w);
            uint32_t x1 = std::max(x0 + 1, static_cast<uint32_t>(uint64_t{x + 1} * src.width / w));
            uint64_t sum[4] = {0, 0, 0, 0};
            for (uint32_t sy = y0; sy < y1; ++sy)
                for (uint32_t sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 4; ++c) sum[c] += src.pixels[(uint64_t{sy} * src.width + sx) * 4 + c];
            uint64_t n = uint64_t{y1 - y0} * (x1 - x0);
            uint8_t* d = &out->bits[(uint64_t{y} * w + x) * 4];
            for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>(sum[c] / n);
        }
    }
    return out;
}

// A failed stat counts as not a directory, so thumbnail goes on to report the error of open, and
// an icon is chosen by name.
bool is_dir(FileSystem& files, const std::string& path) {
    auto st = files.stat(path);
    return st && st->is_dir();
}

// An error code of zero becomes EIO, so a failure never carries an errno that means success.
OsError io_error(const std::error_code& e) { return OsError::from_errno(e.value() ? e.value() : EIO); }

std::string file_name_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<BitmapHandle, OsError> thumbnail(FileSystem& files, const std::string& path, uint32_t w, uint32_t h,
                                        bool scale_up) {
    if (is_dir(files, path)) return err(OsError::from_code(WTS_E_FAILEDEXTRACTION));
    std::vector<uint8_t> bytes;
    // Declared outside the block below so that it lasts through decoding and resampling, while the
    // descriptor goes out of scope once the bytes are read.
    std::optional<DecodeScope> memory;
    {
        auto fd = files.open(path, O_RDONLY);
        if (!fd) return err(io_error(fd.error()));
        std::vector<uint8_t> head(4096);
        auto n = read_full_at(files, fd->get(), head.data(), head.size(), 0);
        if (!n) return err(io_error(n.error()));
        // A file shorter than the buffer leaves only its real bytes for the format checks.
        head.resize(*n);
        if (const PageFormat page = page_format(head, path); page != PageFormat::none) {
            auto drawn = render_page_image(files, page, path, w, h);
            if (!drawn.ok()) return err(OsError::from_code(WTS_E_FAILEDEXTRACTION));
            // The renderer is not told of scale_up, so its picture is fitted here under the same
            // rule as a decoded one.
            auto [tw, th] = fit_within(drawn->width, drawn->height, w, h, scale_up);
            return resample(*drawn, tw, th);
        }
        // A video or an archive of gigabytes would be read whole only to be refused.
        if (!linux_codecs_know(head)) return err(OsError::from_code(WTS_E_FAILEDEXTRACTION));
        // The bytes are work memory of the decode, held beside the picture
        // they become: a file larger than the decode memory is refused unread.
        auto st = files.fstat(fd->get());
        if (!st) return err(io_error(st.error()));
        const std::uint64_t used = webp_data_length(head.data(), head.size(), st->size);
        memory.emplace();
        if (!decode_memory().reserve(used)) return err(OsError::from_code(WTS_E_FAILEDEXTRACTION));
        // The rest from the same descriptor, so the bytes decoded are those of the file whose head was read.
        bytes = std::move(head);
        // The head can already exceed what is wanted: with used at 1000 and a 3000-byte file, it
        // is cut to 1000 and the loop does not run.
        if (bytes.size() > used) bytes.resize(static_cast<std::size_t>(used));
        bytes.reserve(static_cast<std::size_t>(used));
        char buf[65536];
        // Reads continue where the head ended. With used at 100000 and full reads, at goes 4096,
        // 69632, 100000, the last read being cut to 30368 bytes. A file that has grown is not read
        // past used; one that has shrunk ends the loop at a zero read, and the decoder gets the
        // shorter data.
        for (std::uint64_t at = bytes.size(); at < used;) {
            auto got = files.read_at(fd->get(), buf, std::min<std::uint64_t>(sizeof buf, used - at), at);
            if (!got) return err(io_error(got.error()));
            if (*got == 0) break;
            bytes.insert(bytes.end(), buf, buf + *got);
            at += *got;
        }
    }
    auto cls = linux_image_codecs().get_class_object();
    if (!cls.ok()) return err(cls.error());
    auto dec = (*cls)->create_instance();
    if (!dec.ok()) return err(dec.error());
    auto frame = (*dec)->decode_first_frame(bytes);
    if (!frame.ok()) return err(OsError::from_code(WTS_E_FAILEDEXTRACTION));
    // resample indexes four bytes per pixel, so the frame has to be BGRA before it gets there.
    VL_TRY_ASSIGN(BitmapSource bgra, convert_to_bgra(std::move(frame).value()));
    auto [tw, th] = fit_within(bgra.width, bgra.height, w, h, scale_up);
    return resample(bgra, tw, th);
}

class LinuxShellImages : public ShellImageFactory {
public:
    explicit LinuxShellImages(std::shared_ptr<FileSystem> files) : files_(std::move(files)) {}

    Result<void, OsError> open_item(const std::string& path) override {
        if (path.empty() || path[0] != '/') return err(OsError::from_code(E_INVALIDARG));
        if (auto st = files_->stat(path); !st) return err(io_error(st.error()));
        return {};
    }

    Result<BitmapHandle, OsError> get_image(const std::string& path, uint32_t w, uint32_t h,
                                            uint32_t flags) override {
        // Checked first so that a missing file is an error here; the name-based icon below would
        // otherwise hide it.
        VL_TRY(open_item(path));
        bool scale_up = flags & kImageScaleUp;
        if (!(flags & kImageIconOnly)) {
            auto t = thumbnail(*files_, path, w, h, scale_up);
            // Without kImageThumbnailOnly any thumbnail failure, a read error included, falls
            // through to the icon. When both "only" flags are set, the test above lets the icon
            // win.
            if (t.ok() || (flags & kImageThumbnailOnly)) return t;
        }
        FileIconKind kind = is_dir(*files_, path) ? FileIconKind::folder : icon_kind_for_name(file_name_of(path));
        // Icons are square, so the smaller side decides: a 256 x 128 request gets a 128 icon,
        // whatever scale_up says.
        return render_file_icon(kind, std::min(w, h));
    }

    std::optional<std::string> icon_key(const std::string& path) override {
        // By the name alone, as get_image chooses; a missing file has its name's icon.
        const FileIconKind kind = is_dir(*files_, path) ? FileIconKind::folder : icon_kind_for_name(file_name_of(path));
        // The key holds no size, so images of one kind at different sizes share it.
        return "builtin/" + std::to_string(static_cast<int>(kind));
    }

private:
    std::shared_ptr<FileSystem> files_;
};

// An image-list index here is a FileIconKind value: cached_image_index hands one out and
// image_list_icon casts it back.
class LinuxSystemIcons : public SystemIcons {
public:
    Result<std::string, OsError> load_indirect_string(std::string_view location) override {
        // Handlers name their icon files as "@" followed by an absolute path.
        if (location.size() < 2 || location[0] != '@' || location[1] != '/')
            return err(OsError::from_code(E_INVALIDARG));
        return std::string(location.substr(1));
    }
    int cached_image_index(std::string_view location, int32_t) override {
        // Every non-empty location maps to the application icon, and the icon number within the
        // file is ignored.
        return location.empty() ? -1 : static_cast<int>(FileIconKind::application);
    }
    Result<std::optional<BitmapHandle>, OsError> image_list_icon(int index, bool large) override {
        // The value generic serves as the upper bound, so a kind numbered after it would be
        // answered as absent. The -1 of an unresolved reference also ends here, as an empty result
        // and not an error.
        if (index < 0 || index > static_cast<int>(FileIconKind::generic)) return std::optional<BitmapHandle>();
        return std::optional<BitmapHandle>(render_file_icon(static_cast<FileIconKind>(index), large ? 256 : 32));
    }
};

}  // namespace

std::unique_ptr<ShellImageFactory> make_linux_shell_images(std::shared_ptr<FileSystem> files) {
    return std::make_unique<LinuxShellImages>(std::move(files));
}

SystemIcons& linux_system_icons() {
    // Created once, on first use, and never deleted, so the reference stays valid even while other
    // statics are destroyed at exit.
    static LinuxSystemIcons* s = new LinuxSystemIcons();
    return *s;
}

// Paths succeed unless set_missing listed them. These calls are not recorded, and get_image does
// not consult this list.
Result<void, OsError> RecordingShellImages::open_item(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = missing_.find(path);
    if (it != missing_.end()) return err(it->second);
    return {};
}

Result<BitmapHandle, OsError> RecordingShellImages::get_image(const std::string& path, uint32_t width,
                                                              uint32_t height, uint32_t flags) {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so requests without an answer show up too.
    requests_.push_back({path, width, height, flags});
    auto it = answers_.find({path, flags});
    if (it == answers_.end()) return err(OsError::from_code(E_FAIL));
    if (!it->second.ok()) return err(it->second.error());
    // Hands out a copy, so one scripted answer serves any number of requests.
    return std::make_unique<GdiBitmap>(it->second.value());
}

void RecordingShellImages::set_missing(std::string path, OsError e) {
    std::lock_guard lock(mu_);
    missing_.insert_or_assign(std::move(path), std::move(e));
}

void RecordingShellImages::set_answer(std::string path, uint32_t flags, Result<GdiBitmap, OsError> answer) {
    std::lock_guard lock(mu_);
    // A later answer for the same path and flags replaces the earlier one.
    answers_.insert_or_assign({std::move(path), flags}, std::move(answer));
}

std::vector<RecordingShellImages::Request> RecordingShellImages::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

Result<std::string, OsError> RecordingSystemIcons::load_indirect_string(std::string_view location) {
    calls.push_back("load_indirect_string " + std::string(location));
    auto it = indirect.find(std::string(location));
    if (it == indirect.end()) return err(OsError::from_code(E_FAIL));
    return it->second;
}

int RecordingSystemIcons::cached_image_index(std::string_view location, int32_t icon_index) {
    calls.push_back("cached_image_index " + std::string(location) + " " + std::to_string(icon_index));
    auto it = indices.find(std::string(location));
    return it == indices.end() ? -1 : it->second;
}

Result<std::optional<BitmapHandle>, OsError> RecordingSystemIcons::image_list_icon(int image_index, bool large) {
    calls.push_back("image_list_icon " + std::to_string(image_index) + (large ? " large" : " small"));
    // A set error wins over every scripted icon, but the call has been logged by then.
    if (image_list_error) return err(*image_list_error);
    auto it = icons.find(image_index);
    if (it == icons.end()) return std::optional<BitmapHandle>();
    return std::optional<BitmapHandle>(std::make_unique<GdiBitmap>(it->second));
}

}  // namespace vellora::platform
