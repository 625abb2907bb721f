/*
 * Finds the user's folders from environment variables, falling back to the home directory, and the
 * running program from a /proc link. Callers go through known_folders(), which prefers an
 * installed override to the built-in object. The environment is read again on each lookup, so
 * changes take effect at once.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vellora::platform {

namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all count as absent, which sends the caller to its fallback.
std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;  // XDG: relative values are ignored
    return p;
}

std::optional<fs::path> home_dir() {
    if (auto h = env_path("HOME")) return h;
    struct passwd pw;
    struct passwd* out = nullptr;
    char buf[4096];
    // The entry's strings live in buf, so the path is copied out before returning. An entry too
    // large for buf counts as no home.
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir && *out->pw_dir)
        return fs::path(out->pw_dir);
    return std::nullopt;
}

class XdgFolders : public KnownFolders {
public:
    std::optional<fs::path> path(KnownFolder folder) const override {
        // One variable moves all three folders under a single root and takes precedence over HOME
        // and the XDG variables.
        if (auto root = env_path("VELLORA_FOLDERS_ROOT")) {
            switch (folder) {
                case KnownFolder::Profile: return *root / "home";
                case KnownFolder::RoamingAppData: return *root / "config";
                case KnownFolder::LocalAppData: return *root / "data";
            }
        }
        switch (folder) {
            case KnownFolder::Profile: return home_dir();
            case KnownFolder::RoamingAppData:
                if (auto p = env_path("XDG_CONFIG_HOME")) return p;
                if (auto h = home_dir()) return *h / ".config";
                return std::nullopt;
            case KnownFolder::LocalAppData:
                if (auto p = env_path("XDG_DATA_HOME")) return p;
                if (auto h = home_dir()) return *h / ".local" / "share";
                return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<fs::path> executable_path() const override { return program_of("/proc/self/exe"); }
};

std::atomic<KnownFolders*> g_override{nullptr};

}  // namespace

std::optional<fs::path> program_of(const fs::path& exe_link) {
    std::error_code ec;
    std::string p = fs::read_symlink(exe_link, ec).string();
    if (ec) return std::nullopt;
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux appends this suffix when the running file has been unlinked: "/opt/app (deleted)"
    // becomes "/opt/app". The existence test spares a file really named that way.
    if (p.size() > kDeleted.size() && p.ends_with(kDeleted) && !fs::exists(p, ec)) p.resize(p.size() - kDeleted.size());
    return fs::path(p);
}

KnownFolders& known_folders() {
    static XdgFolders machine;
    KnownFolders* o = g_override.load();
    return o ? *o : machine;
}

// The pointer is not owned, so the object must outlive its use; null restores the built-in
// folders.
void set_known_folders(KnownFolders* folders) { g_override.store(folders); }

}  // namespace vellora::platform
