// The library-bound application state: built when a library opens, filled
// from the library's lists once the pool has loaded them.
#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "vellora_uix/engine/application.h"
#include "vellora_uix/engine/library_kv.h"

namespace vellora::uix {

using core::library::Library;
namespace rm = protocol::route_match;

namespace {
state::Shortcut make_shortcut(std::uint8_t id, const char* name, protocol::RouteMatch route) {
    return state::Shortcut{id, name, std::move(route), false, 0};
}
state::Shortcut browser_shortcut() { return make_shortcut(5, "~:title|browser", rm::Browser{}); }
}  // namespace

state::Sidebar new_sidebar(const settings::Settings& settings) {
    state::Sidebar sidebar;
    sidebar.shortcuts.push_back(make_shortcut(1, "~:title|all-files", rm::FilesAll{}));
    sidebar.shortcuts.push_back(make_shortcut(2, "~:title|uncategorized-files", rm::FilesUncategorized{}));
    sidebar.shortcuts.push_back(make_shortcut(3, "~:title|all-tags", rm::TagsAll{}));
    sidebar.shortcuts.push_back(make_shortcut(4, "~:title|trash", rm::FilesTrash{2}));
    sidebar.browser_shortcut_enabled = settings.preferences.enable_embed_browser();
    if (sidebar.browser_shortcut_enabled) sidebar.shortcuts.push_back(browser_shortcut());
    return sidebar;
}

void sync_browser_shortcut(state::Sidebar& sidebar, const settings::Settings& settings) {
    const bool wanted = settings.preferences.enable_embed_browser();
    auto& list = sidebar.shortcuts;
    const bool present = std::any_of(list.begin(), list.end(), [](auto& s) { return s.id == 5; });
    sidebar.browser_shortcut_enabled = wanted;
    if (wanted == present) return;
    if (wanted) {
        list.push_back(browser_shortcut());
    } else {
        list.erase(std::remove_if(list.begin(), list.end(), [](auto& s) { return s.id == 5; }), list.end());
    }
}

state::AppState build_app_state(settings::Settings settings, const Library& library) {
    state::AppState app;
    app.client_version = library.client_version();
    app.auth = library.get_auth();
    app.connection_state = library.connection_state();
    app.sync_state = library.sync_state();
    app.file_server = library.file_server_url();
    app.hosts = library.hosts();
    app.status = library.status();
    LibraryKv kv(library);
    app.kv_state.load(kv);
    app.sidebar = new_sidebar(settings);
    const auto& stored = app.kv_state.expanded_folders().ids;
    app.sidebar.expanded.insert(stored.begin(), stored.end());
    app.settings = std::move(settings);
    return app;
}

AppStateSnapshot load_snapshot(const Library& library) {
    AppStateSnapshot s;
    s.folders = library.folder_tree();
    auto tags = library.load_all_tags();
    if (tags.ok()) s.tags = std::move(tags).value();
    auto groups = library.load_all_tag_groups();
    if (groups.ok()) s.tag_groups = std::move(groups).value();
    auto count = [](std::int64_t n) { return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)); };
    s.all_count = count(library.fe_folder_counts(1));
    s.uncategorized_count = count(library.folder_file_count(1));
    s.trash_count = count(library.fe_folder_counts(2));
    return s;
}

}  // namespace vellora::uix
