// The registry: an action's fields move into a task of its kind.
#include <type_traits>

#include "vellora_uix/actions/families.h"
#include "vellora_uix/actions/manager.h"

namespace vellora::uix::actions {

namespace {

namespace pa = protocol::action;

// Maps each kind of protocol action to a task by calling the maker for it; no action work is done
// here and the registry holds no state. The choice is made by type: std::visit hands over the
// alternative held, and the branch matching that type calls the maker. Many kinds that act on
// several entries first turn their ids and the page into a selection, which the task reads later.
// The tag makers receive the whole action and pick the kind themselves.
class DefaultRegistry final : public ActionRegistry {
public:
    std::unique_ptr<ActionTask> create_task(const PageContext& env, const protocol::Action& action) override {
        // The lambda is instantiated once for each alternative, and `if constexpr` drops the
        // branches for other types; that is why a branch may use a.ids although some kinds have no
        // such field. The return type is written out because std::visit needs the same one from
        // every instantiation.
        return std::visit(
            [&](const auto& a) -> std::unique_ptr<ActionTask> {
                using T = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<T, pa::UpdateEntryDescription>) {
                    return make_update_description(current_page_context(env, a.ids), a.description);
                } else if constexpr (std::is_same_v<T, pa::UpdateEntryLink>) {
                    return make_update_link(current_page_context(env, a.ids), a.link);
                } else if constexpr (std::is_same_v<T, pa::UpdateEntryRating>) {
                    return make_update_rating(current_page_context(env, a.ids), a.rating);
                } else if constexpr (std::is_same_v<T, pa::UpdateEntryName>) {
                    // A rename concerns one entry, so it takes the id directly and needs no page.
                    return make_update_name(a.id, a.name);
                } else if constexpr (std::is_same_v<T, pa::UpdateEntrySyncNormal>) {
                    // Three kinds share one task; the enum value decides which library update it
                    // calls.
                    return make_sync_mode(a.id, SyncModeChange::Normal);
                } else if constexpr (std::is_same_v<T, pa::UpdateEntryOnlyLocal>) {
                    return make_sync_mode(a.id, SyncModeChange::OnlyLocal);
                } else if constexpr (std::is_same_v<T, pa::UpdateEntryOnlyOnline>) {
                    return make_sync_mode(a.id, SyncModeChange::OnlyOnline);
                } else if constexpr (std::is_same_v<T, pa::CreateEntry>) {
                    return make_create_entry(a.sources);
                } else if constexpr (std::is_same_v<T, pa::CreateFolder>) {
                    return make_create_folder(a);
                } else if constexpr (std::is_same_v<T, pa::MoveEntryToTrash>) {
                    // The three trash kinds for chosen entries differ only in the TrashKind
                    // passed.
                    return make_trash_targets(TrashKind::ToTrash, current_page_context(env, a.ids));
                } else if constexpr (std::is_same_v<T, pa::RestoreTrashEntry>) {
                    return make_trash_targets(TrashKind::Restore, current_page_context(env, a.ids));
                } else if constexpr (std::is_same_v<T, pa::DeleteEntry>) {
                    return make_trash_targets(TrashKind::Delete, current_page_context(env, a.ids));
                } else if constexpr (std::is_same_v<T, pa::DeleteAllTrashEntries>) {
                    // The flag tells the two whole-trash actions apart: false deletes, true
                    // restores.
                    return make_whole_trash(false);
                } else if constexpr (std::is_same_v<T, pa::RestoreAllTrashEntries>) {
                    return make_whole_trash(true);
                } else if constexpr (std::is_same_v<T, pa::CopyFile>) {
                    return make_copy_file(current_page_context(env, a.ids));
                } else if constexpr (std::is_same_v<T, pa::CopyFilePath>) {
                    return make_copy_file_path(current_page_context(env, a.ids));
                } else if constexpr (std::is_same_v<T, pa::Paste>) {
                    // Without navigation there is no current folder to ask for; paste then gets an
                    // empty optional instead of a call through a null pointer.
                    return make_paste(env.navigation ? env.navigation->current_folder() : std::nullopt);
                } else if constexpr (std::is_same_v<T, pa::CreateTagGroup> || std::is_same_v<T, pa::DeleteTagGroup> ||
                                     std::is_same_v<T, pa::UpdateTagGroupName> ||
                                     std::is_same_v<T, pa::UpdateTagGroupColor> ||
                                     std::is_same_v<T, pa::MoveTagsToGroup> || std::is_same_v<T, pa::SortTagGroups>) {
                    // The whole action is passed, not `a`, as one maker serves these six kinds and
                    // tells them apart itself.
                    return make_tag_group_action(action);
                } else if constexpr (std::is_same_v<T, pa::CreateTag> || std::is_same_v<T, pa::DeleteTags> ||
                                     std::is_same_v<T, pa::RenameTags>) {
                    // make_tag_action tests for CreateTag and DeleteTags and takes anything else
                    // as RenameTags through std::get, so a fourth kind added to this condition
                    // alone would throw std::bad_variant_access.
                    return make_tag_action(action);
                } else if constexpr (std::is_same_v<T, pa::UpdateEntryTags> || std::is_same_v<T, pa::AddEntryTags> ||
                                     std::is_same_v<T, pa::RemoveEntryTags>) {
                    return make_entry_tags(env, action);
                } else if constexpr (std::is_same_v<T, pa::MoveEntry>) {
                    // The last argument is the folders flag. With false the task finishes by
                    // posting an EntriesMoved refresh; with true, as for MoveFolder below, it
                    // finishes by sorting the moved folders. An absent parent_id becomes the root
                    // inside the task.
                    return make_move_entries(current_page_context(env, a.ids), a.parent_id, a.at, a.before, false);
                } else if constexpr (std::is_same_v<T, pa::MoveFolder>) {
                    return make_move_entries(current_page_context(env, a.ids), a.parent_id, a.at, a.before, true);
                } else if constexpr (std::is_same_v<T, pa::MoveFolderToEdge>) {
                    return make_move_folder_to_edge(a.id, a.top);
                } else if constexpr (std::is_same_v<T, pa::OpenEntryWith>) {
                    // The client's program path is not used: the program is
                    // chosen by name among the system's handlers.
                    return make_open_entry_with(current_page_context(env, a.ids), a.app_name);
                } else if constexpr (std::is_same_v<T, pa::RefreshThumbs>) {
                    return make_refresh_thumbs(current_page_context(env, a.ids));
                } else if constexpr (std::is_same_v<T, pa::CustomizeThumb>) {
                    return make_customize_thumb(a.id, a.path);
                } else if constexpr (std::is_same_v<T, pa::ReUploadFiles>) {
                    return make_re_upload(current_page_context(env, a.ids));
                } else if constexpr (std::is_same_v<T, pa::SortSubfoldersByName>) {
                    return make_sort_subfolders(a.id, a.reverse);
                } else {
                    // The condition depends on T, so it is checked only for a kind that gets past
                    // all branches. sizeof is never 0, so a new action kind without a branch stops
                    // the build instead of failing at run time.
                    static_assert(sizeof(T) == 0, "every action kind has its task");
                }
            },
            static_cast<const protocol::Action::variant&>(action));
    }
};

}  // namespace

// Each call makes a new registry, which has no fields to fill. ActionManager's constructor uses
// this as its default argument, so a manager made without a registry gets one of its own.
std::shared_ptr<ActionRegistry> default_registry() { return std::make_shared<DefaultRegistry>(); }

}  // namespace vellora::uix::actions
