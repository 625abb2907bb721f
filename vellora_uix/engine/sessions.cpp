#include "vellora_uix/engine/sessions.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "libs/paths/paths.h"
#include "libs/settings/app_dirs.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "vellora_core/library/library.h"
#include "vellora_core/records/account.h"
#include "vellora_uix/engine/library_folder.h"
#include "vellora_uix/state/reply_text.h"

namespace vellora::uix {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "vellora_uix::app::sessions";

std::optional<core::records::Owner> owner_at(std::string_view path, const keystore::KeySetting& key,
                                             const std::shared_ptr<platform::FileSystem>& files, bool& failed) {
    failed = false;
    auto owner = core::library::folder_owner(std::string(path), key, *files);
    if (!owner.ok()) {
        log::error(kTarget, "Failed to open metadata", {{"error", owner.error().log_text()}});
        failed = true;
        return std::nullopt;
    }
    return *owner;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
}  // namespace

codec::Value Session::serialize() const {
    codec::Value v = codec::Value::object();
    v.push("name", name);
    v.push("path", path);
    v.push("phone", phone);
    v.push("user_id", user_id);
    return v;
}

std::shared_ptr<platform::FileSystem> Sessions::disk() const { return files; }

std::vector<Session> Sessions::list(const std::vector<std::string>& paths) const {
    std::vector<Session> out;
    for (const auto& p : paths) {
        bool failed = false;
        auto owner = owner_at(p, key, disk(), failed);
        if (!owner) continue;
        out.push_back(Session{owner->user_id, owner->name, p, owner->phone});
    }
    return out;
}

std::optional<core::records::Owner> Sessions::open_library_metadata(std::string_view path) const {
    bool failed = false;
    return owner_at(path, key, disk(), failed);
}

Result<void, core::Error> Sessions::validate_library_path(std::int64_t user_id, std::string_view path) const {
    const fs::path target{std::string(path)};
    // A relative or otherwise unusable path is refused with the path's own error.
    if (auto abs = paths::AbsPath::try_from_path(target); !abs.ok()) {
        return err(core::Error::user(abs.error().message()));
    }
    if (auto exe = platform::known_folders().executable_path()) {
        if (path_within(lower(target.string()), lower(exe->parent_path().string()))) {
            return err(core::Error::user(std::string(reply_text::kInstallFolder),
                                         std::string(reply_text::kInstallFolderEnglish)));
        }
    }
    if (!disk()->stat(target).ok() || !LibraryFolder::check_files(*disk(), target)) return {};
    auto owner = open_library_metadata(path);
    if (owner && owner->user_id == user_id) return {};
    return err(core::Error::user(std::string(reply_text::kSameNameLibrary),
                                 std::string(reply_text::kSameNameLibraryEnglish)));
}

fs::path Sessions::suggest_library_location(const std::vector<std::string>& libraries, bool dev_mode,
                                            std::int64_t user_id) const {
    if (!dev_mode) {
        for (const auto& s : list(libraries)) {
            if (s.user_id != user_id) continue;
            if (disk()->stat(fs::path(s.path)).ok()) return fs::path(s.path);
            break;
        }
    }
    const fs::path base = settings::home_app_dir();
    if (!disk()->stat(base).ok()) return base;
    if (LibraryFolder::check_files(*disk(), base)) {
        auto owner = open_library_metadata(base.string());
        if (owner && owner->user_id == user_id) return base;
    }
    for (std::uint64_t n = 1;; ++n) {
        auto candidate = settings::home_subdir(std::string(settings::kProductFolder) + "-" + std::to_string(n));
        if (!disk()->stat(candidate).ok()) return candidate;
    }
}

}  // namespace vellora::uix
