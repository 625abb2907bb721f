// The task makers of each action family, called by the registry.
#pragma once

#include <memory>

#include "vellora_uix/actions/task.h"
#include "vellora_uix/engine/loader.h"
#include "vellora_uix/engine/services.h"

namespace vellora::uix::actions {

// Attributes: description, link, rating over targets; one rename.
std::unique_ptr<ActionTask> make_update_description(EntrySelection targets, std::string description);
std::unique_ptr<ActionTask> make_update_link(EntrySelection targets, std::string link);
std::unique_ptr<ActionTask> make_update_rating(EntrySelection targets, std::optional<std::int32_t> rating);
std::unique_ptr<ActionTask> make_update_name(std::int64_t id, std::string name);

// Sync modes of one entry.
enum class SyncModeChange : std::uint8_t { Normal, OnlyLocal, OnlyOnline };
std::unique_ptr<ActionTask> make_sync_mode(std::int64_t id, SyncModeChange change);

// Creation: imports of sources, one folder.
std::unique_ptr<ActionTask> make_create_entry(std::vector<core::api::EntrySource> sources);
// The clipboard's files imported into `folder` (the root when none).
std::unique_ptr<ActionTask> make_paste(std::optional<std::int64_t> folder);
std::unique_ptr<ActionTask> make_create_folder(protocol::action::CreateFolder fields);
// The question asked when a name is taken at `path` (imports and moves).
state::Options name_conflict_options(platform::FileSystem& files, const std::string& path);

// Moves into a folder (the root when none) before or after an anchor; with
// `folders` the folders' order is fixed afterwards. One folder to an edge.
std::unique_ptr<ActionTask> make_move_entries(EntrySelection targets, std::optional<std::int64_t> parent_id,
                                              std::optional<std::int64_t> at, bool before, bool folders);
std::unique_ptr<ActionTask> make_move_folder_to_edge(std::int64_t id, bool top);

// The entries' files opened with the associated program of that display name.
std::unique_ptr<ActionTask> make_open_entry_with(EntrySelection targets, std::string app_name);

// Forget thumbnails so they are made again; one thumbnail from a picture file.
std::unique_ptr<ActionTask> make_refresh_thumbs(EntrySelection targets);
std::unique_ptr<ActionTask> make_customize_thumb(std::int64_t id, std::string path);

// Trash, restore and delete over targets, and over the whole trash.
enum class TrashKind : std::uint8_t { ToTrash, Restore, Delete };
std::unique_ptr<ActionTask> make_trash_targets(TrashKind kind, EntrySelection targets);
std::unique_ptr<ActionTask> make_whole_trash(bool restore_all);

// The clipboard: the files, or their paths as text.
std::unique_ptr<ActionTask> make_copy_file(EntrySelection targets);
std::unique_ptr<ActionTask> make_copy_file_path(EntrySelection targets);

// Set, add or remove tags on entries; the tag references they name, with the
// temporary ids recorded for later actions.
std::unique_ptr<ActionTask> make_entry_tags(const PageContext& env, const protocol::Action& action);
Result<std::vector<std::int64_t>, core::Error> resolve_tag_refs(ActionContext& ctx,
                                                               const std::vector<protocol::TagRef>& refs);

// Create-tag, delete-tags, rename-tags.
std::unique_ptr<ActionTask> make_tag_action(const protocol::Action& action);
// The merge of rename-tags: the tag kept is the one most entries carry, among
// equal counts the greatest id (0 for none); an entry's tags with each listed
// one replaced by it (the library drops the repeats).
std::int64_t merge_target(std::vector<std::pair<std::uint64_t, std::int64_t>> counts);
std::vector<std::int64_t> merged_tags(std::vector<std::int64_t> tags, const std::vector<std::int64_t>& listed,
                                      std::int64_t target);

// The six tag-group actions.
std::unique_ptr<ActionTask> make_tag_group_action(const protocol::Action& action);

// Upload again; order a folder's subfolders by name.
std::unique_ptr<ActionTask> make_re_upload(EntrySelection targets);
std::unique_ptr<ActionTask> make_sort_subfolders(std::int64_t id, bool reverse);

// A kind handed to the maker of another family: refused, nothing changes.
std::unique_ptr<ActionTask> make_unsupported();

}  // namespace vellora::uix::actions
