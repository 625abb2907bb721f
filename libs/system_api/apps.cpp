#include "libs/system_api/apps.h"

#include <sys/stat.h>

#include "base/utf8.h"
#include "libs/system_api/clipboard_formats.h"
#include "libs/system_api/image.h"
#include "libs/system_api/thread_setup.h"
#include "platform/app_handlers.h"
#include "platform/file_system.h"
#include "platform/shell_images.h"

namespace vellora::system_api::apps {

namespace {

using Handlers = std::vector<std::shared_ptr<platform::AssocHandler>>;

Result<Handlers, SystemError> enumerate(const Services& s, const std::string& key) {
    auto en = s.handlers->enum_recommended(key);
    if (!en.ok()) return err(SystemError::from_os(en.error()));
    if (!*en) return err(SystemError::from_os(OsError::no_object()));
    auto batch = (*en)->next(kMaxHandlers);
    if (!batch.ok()) return err(SystemError::from_os(batch.error()));
    Handlers h = std::move(batch).value();
    if (h.size() > kMaxHandlers) h.resize(kMaxHandlers);
    return h;
}

bool exists(const Services& s, const std::string& p) { return s.file_system().stat(p).ok(); }

// For large icons, a MedTile picture next to an AppList one is the bigger tile.
std::string large_variant(const Services& s, const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!utf8::is_valid(name)) return path;
    static const std::string kFrom = "AppList.scale-100", kTo = "MedTile.scale-100";
    std::string changed = name;
    for (size_t pos = 0; (pos = changed.find(kFrom, pos)) != std::string::npos; pos += kTo.size())
        changed.replace(pos, kFrom.size(), kTo);
    if (changed != name && exists(s, dir + changed)) return dir + changed;
    return path;
}

}  // namespace

Result<std::string, SystemError> lookup_key(const std::string& path) {
    std::string last = path;
    while (last.size() > 1 && last.back() == '/') last.pop_back();
    size_t slash = last.rfind('/');
    if (slash != std::string::npos) last = last.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0 || last == "..") return err(SystemError::invalid_path(path));
    return "." + last.substr(dot + 1);
}

Result<std::vector<AppInfoRow>, SystemError> list_handlers(const Services& s, const std::string& path) {
    VL_TRY_ASSIGN(std::string key, lookup_key(path));
    VL_TRY_ASSIGN(Handlers handlers, enumerate(s, key));
    std::vector<AppInfoRow> rows;
    for (const auto& h : handlers) {
        auto name = h->ui_name();
        auto program = h->program_path();
        auto icon = h->icon_location();
        if (!name.ok() || !program.ok() || !icon.ok()) continue;  // unreadable handlers are left out
        rows.push_back(AppInfoRow{clipboard_format::utf8_lossy(*name), *program, icon->location, icon->index, key});
    }
    return rows;
}

Result<void, SystemError> open_with(const Services& s, const std::string& path, const std::string& display_name) {
    VL_TRY_ASSIGN(std::string key, lookup_key(path));
    ensure_com(s);
    VL_TRY_ASSIGN(Handlers handlers, enumerate(s, key));
    for (const auto& h : handlers) {
        auto name = h->ui_name();
        if (!name.ok()) return err(SystemError::from_os(name.error()));
        if (clipboard_format::utf8_lossy(*name) != display_name) continue;
        auto r = h->invoke(path);
        if (!r.ok()) return err(SystemError::from_os(r.error()));
        return {};
    }
    return err(SystemError::invalid_app_name(display_name));
}

Result<RawImage, SystemError> load_icon_with(const Services& s, const std::string& location, int32_t index,
                                             bool large, const ImageFileLoader& loader) {
    if (!location.empty() && location[0] == '@') {
        auto resolved = s.icons->load_indirect_string(location);
        if (!resolved.ok()) return err(SystemError::from_os(resolved.error()));
        std::string file = large ? large_variant(s, *resolved) : *resolved;
        auto img = loader(file);
        if (!img.ok()) return err(SystemError::icon("Fail to load icon using given callback: " + img.error()));
        return std::move(img).value();
    }
    int image_index = s.icons->cached_image_index(location, index);
    if (image_index == -1) return err(SystemError::icon("Shell_GetCachedImageIndex failed"));
    auto icon = s.icons->image_list_icon(image_index, large);
    if (!icon.ok()) return err(SystemError::from_os(icon.error()));
    if (!*icon) return err(SystemError::icon("ImageList_GetIcon returns NULL"));
    auto raw = image::hbitmap_to_raw_image(std::move(**icon));
    if (!raw.ok()) return err(SystemError::from_os(raw.error()));
    return std::move(raw).value();
}

}  // namespace vellora::system_api::apps
