// The shell's per-file images and its image list of program icons.
// ShellImageFactory answers "thumbnail or icon of this file at this size";
// SystemIcons resolves the icon references that open-with handlers carry.
// On Linux, thumbnails come from the image codecs for the formats they read
// (the files read through the given file system) and icons from the built-in icon set; the recording fakes script answers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/gdi_bitmap.h"
#include "platform/os_error.h"

namespace vellora::platform {

// Image request flags, as the callers pass them.
inline constexpr uint32_t kImageScaleUp = 0x100;
inline constexpr uint32_t kImageIconOnly = 0x4;
inline constexpr uint32_t kImageThumbnailOnly = 0x8;

class ShellImageFactory {
public:
    virtual ~ShellImageFactory() = default;
    // Fails when the path cannot be parsed into an item (for example, it does not exist).
    virtual Result<void, OsError> open_item(const std::string& path) = 0;
    // A 32-bit bitmap that fits width × height; icons fill the square.
    virtual Result<BitmapHandle, OsError> get_image(const std::string& path, uint32_t width, uint32_t height,
                                                    uint32_t flags) = 0;
    // Names the icon get_image gives a path when that icon is shared by every
    // path of its kind (a built-in icon set); none when icons are per file.
    virtual std::optional<std::string> icon_key(const std::string& path) {
        (void)path;
        return std::nullopt;
    }
};

class SystemIcons {
public:
    virtual ~SystemIcons() = default;
    // Resolves an indirect reference ("@..."), giving an image-file path.
    virtual Result<std::string, OsError> load_indirect_string(std::string_view location) = 0;
    // The image-list index of an icon reference, or -1.
    virtual int cached_image_index(std::string_view location, int32_t icon_index) = 0;
    // The icon at an index in the jumbo (256) or large (32) list; none when absent.
    virtual Result<std::optional<BitmapHandle>, OsError> image_list_icon(int image_index, bool large) = 0;
};

class FileSystem;

// The machine's shell images; the files they picture are read through `files`.
std::unique_ptr<ShellImageFactory> make_linux_shell_images(std::shared_ptr<FileSystem> files);
SystemIcons& linux_system_icons();

// Fits (w, h) into (max_w, max_h) keeping the aspect; grows only when scale_up.
std::pair<uint32_t, uint32_t> fit_within(uint32_t w, uint32_t h, uint32_t max_w, uint32_t max_h, bool scale_up);

// Scripted answers keyed by path; records every request.
class RecordingShellImages : public ShellImageFactory {
public:
    struct Request {
        std::string path;
        uint32_t width, height, flags;
    };
    Result<void, OsError> open_item(const std::string& path) override;
    Result<BitmapHandle, OsError> get_image(const std::string& path, uint32_t width, uint32_t height,
                                            uint32_t flags) override;

    void set_missing(std::string path, OsError e);
    // Answer for a path and exact flags; unscripted requests fail with E_FAIL.
    void set_answer(std::string path, uint32_t flags, Result<GdiBitmap, OsError> answer);
    std::vector<Request> requests() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, OsError> missing_;
    std::map<std::pair<std::string, uint32_t>, Result<GdiBitmap, OsError>> answers_;
    std::vector<Request> requests_;
};

class RecordingSystemIcons : public SystemIcons {
public:
    Result<std::string, OsError> load_indirect_string(std::string_view location) override;
    int cached_image_index(std::string_view location, int32_t icon_index) override;
    Result<std::optional<BitmapHandle>, OsError> image_list_icon(int image_index, bool large) override;

    std::map<std::string, Result<std::string, OsError>> indirect;  // location -> path or error
    std::map<std::string, int> indices;                           // location -> index (absent: -1)
    std::map<int, GdiBitmap> icons;                                // index -> icon
    std::optional<OsError> image_list_error;
    std::vector<std::string> calls;
};

}  // namespace vellora::platform
