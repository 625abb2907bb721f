#include "vellora_uix/plugins/system_apps.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/log.h"
#include "libs/system_api/apps.h"
#include "libs/system_api/raw_image.h"
#include "platform/file_system.h"
#include "libs/media/images/encode.h"
#include "libs/media/images/load.h"
#include "vellora_uix/plugins/files.h"

namespace vellora::uix::plugins {

namespace fs = std::filesystem;

namespace {

Rgba to_rgba(const system_api::Image8& img) {
    Rgba out{img.width, img.height, {}};
    const std::size_t n = std::size_t{img.width} * img.height;
    out.pixels.resize(n * 4);
    if (img.kind == system_api::Image8::Kind::Rgba8) {
        std::copy_n(img.data.begin(), std::min(img.data.size(), n * 4), out.pixels.begin());
    } else {
        for (std::size_t i = 0; i < n && i * 3 + 2 < img.data.size(); ++i) {
            out.pixels[i * 4] = img.data[i * 3];
            out.pixels[i * 4 + 1] = img.data[i * 3 + 1];
            out.pixels[i * 4 + 2] = img.data[i * 3 + 2];
            out.pixels[i * 4 + 3] = 255;
        }
    }
    return out;
}

// The decoder handed to the system: any picture the image reader knows,
// fitted into side x side, read through the system's file system.
system_api::apps::ImageFileLoader fitted_loader(platform::FileSystem& files, std::uint32_t side) {
    return [&files, side](const std::string& path) -> Result<system_api::RawImage, std::string> {
        auto decoded = ::vellora::media::images::decode_file(files, path);
        if (!decoded) return err(decoded.error().message());
        Rgba rgba{decoded->width, decoded->height, ::vellora::media::to_rgba8(*decoded)};
        Rgba fitted = resize_catmull_rom(rgba, fit_into(rgba.width, rgba.height, side).first,
                                         fit_into(rgba.width, rgba.height, side).second);
        return system_api::RawImage{std::move(fitted.pixels), fitted.width, fitted.height,
                                    system_api::ColorFormat::Rgba};
    };
}

SystemApps::IconSource system_icons(const system_api::Services& system) {
    return [&system](const system_api::AppInfoRow& app, bool large) -> Result<Rgba, std::string> {
        auto raw = system_api::apps::load_icon_with(system, app.icon_location, app.icon_index, large,
                                                    fitted_loader(system.file_system(), large ? 96 : 32));
        if (!raw) return err(raw.error().message());
        auto img = system_api::image::to_dynamic_image(std::move(raw).value());
        if (!img) return err(img.error().message());
        return to_rgba(*img);
    };
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

Result<void, std::string> write_icon(platform::FileSystem& files, const Rgba& image, std::uint32_t side,
                                     const fs::path& path) {
    Rgba fitted = fit_square(image, side);
    ::vellora::media::DecodedImage d{fitted.width, fitted.height, ::vellora::media::ColorType::Rgba8,
                                     std::move(fitted.pixels)};
    auto png = ::vellora::media::images::encode_png(d);
    if (!png) return err(png.error().message());
    auto fd = files.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd.ok()) return err("cannot write " + path.string());
    const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
    if (!platform::write_all(files, fd.value().get(), bytes).ok()) return err("cannot write " + path.string());
    if (!files.close(std::move(fd).value()).ok()) return err("cannot write " + path.string());
    return {};
}

SystemApps::SystemApps(const system_api::Services& system, std::shared_ptr<platform::FileSystem> files,
                       fs::path icon_dir, IconSource icons)
    : system_(system), files_(std::move(files)), icon_dir_(std::move(icon_dir)), icons_(std::move(icons)) {
    if (!icons_) icons_ = system_icons(system_);
}

std::optional<fs::path> SystemApps::make_icons(const fs::path& dir, const system_api::AppInfoRow& app) {
    // A name that is not one plain component would put its files elsewhere.
    if (!plain_name(app.name)) return std::nullopt;
    const fs::path icon = dir / (app.name + ".png");
    platform::FileSystem& files = *files_;
    if (platform::exists_no_follow(files, icon)) return icon;
    auto made = platform::create_temp_file(files, dir, ".tmp");
    if (!made) return std::nullopt;
    const fs::path tmp = made->path;
    (void)files.close(std::move(made->fd));
    auto small = icons_(app, false);
    if (!small) {
        (void)files.unlink(tmp);
        return std::nullopt;
    }
    bool written = false;
    if (write_icon(files, *small, 16, tmp)) {
        // Another lookup may have made the icon meanwhile: its file stays.
        auto moved = files.rename_noreplace(tmp, icon);
        if (!moved.ok()) {
            (void)files.unlink(tmp);
            if (moved.error() != std::errc::file_exists) return std::nullopt;
        }
        written = true;
        log::debug(kSystemAppsTarget, "Temp icon persisted to " + icon.string());
    } else {
        (void)files.unlink(tmp);
    }
    auto large = icons_(app, true);
    const Rgba& big = large ? *large : *small;
    (void)write_icon(files, *small, 32, dir / (app.name + "@2x.png"));
    (void)write_icon(files, big, 96, dir / (app.name + "@6x.png"));
    // Named only when the file is there.
    if (!written) return std::nullopt;
    return icon;
}

std::optional<std::vector<state::AppInfo>> SystemApps::associated_apps(const fs::path& path) {
    auto ext = system_api::apps::lookup_key(path.string());
    // Files without an extension all share one list, like every unknown type.
    const std::string key = ext ? lower(*ext) : std::string();
    {
        std::shared_lock lock(mu_);
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    auto rows = system_api::apps::list_handlers(system_, path.string());
    if (!rows) return std::nullopt;
    bool icons = true;
    if (auto made = platform::create_directories(*files_, icon_dir_); !made.ok()) {
        const bool not_folder = made.error() == std::errc::file_exists;
        log::error(kSystemAppsTarget, "failed to create icon cache path",
                   {{"error", not_folder ? std::string("not a folder") : made.error().message()}});
        icons = false;
    }
    std::vector<state::AppInfo> apps;
    apps.reserve(rows->size());
    for (const auto& row : *rows) {
        state::AppInfo info{row.name, fs::path(row.path), std::nullopt};
        if (icons) info.icon_path = make_icons(icon_dir_, row);
        apps.push_back(std::move(info));
    }
    std::unique_lock lock(mu_);
    cache_.insert_or_assign(key, apps);
    return apps;
}

void install(Services& services, std::shared_ptr<const system_api::Services> system,
             std::shared_ptr<platform::FileSystem> files, fs::path icon_dir) {
    auto apps = std::make_shared<SystemApps>(*system, std::move(files), std::move(icon_dir));
    // The apps hold the services by reference: the closure keeps them alive.
    services.assoc_apps = [apps, system](const fs::path& path) { return apps->associated_apps(path); };
}

}  // namespace vellora::uix::plugins
