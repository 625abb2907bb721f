// Library: the handle of one open asset library. `open` turns a library folder
// and the user's options into a running library (metadata folder, key store,
// configuration, databases, workers, core event loop); `initialize` brings it
// into service, `shutdown` stops what open started. The rest is the facade the
// interface engine reaches the library through: status, entries, folders,
// listings, tags and tag groups, and the operations on them. Copies share the
// same library. What the library is made of (its context) is reached only from
// the core and the composition root, through library_impl.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

// The values the face names are declared in vellora_core/records/ (and the
// library's options beside its providers); callers include the ones they
// use. Paths cross the face as their native text.
namespace vellora::keystore {
class KeySetting;
}
namespace vellora::platform {
class FileSystem;
class HiddenAttr;
}  // namespace vellora::platform

namespace vellora::core {
struct Context;
class Error;
namespace api {
enum class NameConflictAction : std::uint8_t;
struct CreateEntryArgs;
struct EntrySource;
struct FolderPosition;
}  // namespace api
namespace config {
enum class LibraryStatus;
struct Hosts;
}  // namespace config
namespace db {
enum class SortBy : int;
enum class SortOrder : int;
struct Entry;
struct Folder;
struct ImportStatus;
struct Tag;
struct TagGroup;
}  // namespace db
namespace metadata {
class LibraryMetadata;
}
namespace query {
struct Query;
struct QueryResult;
}  // namespace query
namespace records {
enum class ConnectionState : std::uint8_t;
struct Auth;
struct GrantType;
struct LibraryEvent;
struct Owner;
struct SyncState;
struct UiEntry;
struct UiFolder;
struct Updates;
}  // namespace records
}  // namespace vellora::core

namespace vellora::core::library {

struct LibraryOptions;  // providers.h
struct Providers;

// The client version: VL_CLIENT_VERSION when set, else "0.5.2".
std::string client_version();
// The release channel: VL_UPDATE_CHANNEL when set, else from the client
// version ("beta", "alpha" or "stable").
std::string update_channel();

// ---- a library folder that is not open: its metadata folder and key store
// The owner the key store at `root` names (opened with `key`, read through
// `files`); none when it names none.
Result<std::optional<records::Owner>, Error> folder_owner(const std::string& root, const keystore::KeySetting& key,
                                                          platform::FileSystem& files);
// True when the library at `root` has a stored login (the providers' key and
// stored-login reader); false for a root that is not there, and without a reader.
Result<bool, Error> folder_has_login(const std::string& root, const Providers& providers);
// Refuses (InvalidPath) a folder whose path leaves no room within the
// folder-path limit for the library's own folders in it, as an open would;
// reads the path's links, makes and changes nothing.
Result<void, Error> check_root_length(platform::FileSystem& files, const std::string& root);
// Makes the metadata folder with its trash and the cache folder at `root`
// (each left alone when present) and hides them.
Result<void, Error> make_metadata_folders(const std::string& root, platform::HiddenAttr& hidden,
                                          platform::FileSystem& files);
// Removes the folder tree at `path`, a library folder that holds nothing of
// the user's: a missing path is success, links are removed and never
// followed, a refusal because a file is locked is the locked-file error.
Result<void, Error> remove_library_folder(platform::FileSystem& files, const std::string& path);

enum class FolderEdge { Front, Back };

// What an entry's tags become, made from the entry as stored when its write
// runs (Library::edit_entry_tags). It runs on the database writer: it only
// computes.
class EntryTagsEdit {
public:
    virtual std::vector<std::int64_t> tags_of(const db::Entry& stored) const = 0;

protected:
    ~EntryTagsEdit() = default;
};

// A running (or joined) download of one entry's content; copies share it and
// every copy receives the one outcome.
class EntryFetch {
public:
    EntryFetch(const EntryFetch& other) noexcept;
    EntryFetch(EntryFetch&& other) noexcept;
    EntryFetch& operator=(const EntryFetch& other) noexcept;
    EntryFetch& operator=(EntryFetch&& other) noexcept;
    ~EntryFetch();

    std::int64_t entry_id() const;
    // Waits up to `limit_ms` milliseconds: the path the content was written
    // to, Error::channel_recv_timeout(true) when the time ran out, (false)
    // when the download ended without an outcome.
    Result<std::string, Error> recv_timeout(std::int64_t limit_ms) const;

private:
    friend struct LibraryAccess;  // library_impl.h
    struct Handle;
    explicit EntryFetch(Handle* handle) : handle_(handle) {}

    Handle* handle_;  // counted, as Library's state
};

using Rankings = std::vector<std::pair<std::int64_t, std::int64_t>>;

class Library {
public:
    // Runs the open sequence on the calling thread; returns when every
    // service runs. The library's services come from `providers`.
    static Result<Library, Error> open(LibraryOptions options, const Providers& providers);

    // ---- lifecycle
    void initialize() const;
    void import() const;
    void shutdown() const;
    void apply_settings(std::optional<std::string> http_proxy, std::optional<std::uint64_t> max_send_speed,
                        std::optional<std::uint64_t> max_recv_speed, bool pin_folders,
                        std::optional<std::string> cache_path, std::uint64_t max_cache_size,
                        std::vector<std::string> ignore_rules) const;
    bool is_skipping_events() const;
    Result<void, Error> skip_events() const;
    Result<void, Error> signal_event_loop() const;
    std::string file_server_url() const;
    Result<std::uint64_t, Error> library_size() const;
    bool is_initialized() const;

    // ---- status and settings
    config::LibraryStatus status() const;
    bool is_imported() const;
    Result<void, Error> mark_import_finished() const;
    db::ImportStatus import_status() const;
    config::Hosts hosts() const;
    std::string path() const;
    std::string cache_path() const;
    std::string cache_dir() const;
    const metadata::LibraryMetadata& metadata() const;
    // Saves the key store when it has unsaved changes.
    Result<void, Error> save_keystore() const;
    // This library's key store written over the one of the library folder at
    // `root` (opened with `key`) and saved through `files`.
    Result<void, Error> copy_keystore_to(const std::string& root, const keystore::KeySetting& key,
                                         platform::FileSystem& files) const;
    Result<std::uint64_t, Error> cache_size() const;
    std::string client_version() const;
    records::ConnectionState connection_state() const;
    records::SyncState sync_state() const;
    // The stored login; none without an account service or when logged out.
    std::optional<records::Auth> get_auth() const;
    // Logs in with the grant: the token request, the device, the account, the
    // id generator's node, the status "finish_login", then the connection.
    Result<records::Auth, Error> login(const records::GrantType& grant) const;
    // Removes the stored login ("owner" stays) and sets the status "init".
    Result<void, Error> logout() const;
    // The error text once the library's folder is gone (see Database::folder_gone).
    std::optional<std::string> folder_gone() const;
    // Commits the writer's open batch, so that reads on other connections see
    // every write made before.
    void commit_writes() const;

    // ---- interface state: JSON texts in the key-value table
    Result<std::optional<std::string>, Error> get_state_text(const std::string& key) const;
    Result<void, Error> set_state_text(const std::string& key, const std::string& json_text) const;

    // ---- sync and maintenance
    Result<void, Error> pause_sync() const;
    Result<void, Error> resume_sync() const;
    void schedule_anti_entropy() const;
    void rebuild_hashtree() const;
    void rebuild_index() const;
    void remake_thumbs() const;
    Result<records::Updates, Error> check_for_updates(bool manual, std::optional<std::string> ignore_version) const;
    Result<void, Error> push_log_flag(std::string name, std::uint64_t value) const;

    // ---- entries
    Result<std::optional<db::Entry>, Error> fetch_entry(std::int64_t id) const;
    Result<std::optional<records::UiEntry>, Error> fetch_ui_entry(std::int64_t id) const;
    Result<std::vector<db::Entry>, Error> fetch_entries(const std::vector<std::int64_t>& ids) const;
    Result<std::vector<records::UiEntry>, Error> load_entries_by_ids(const std::vector<std::int64_t>& ids) const;
    Result<std::vector<std::int64_t>, Error> find_children_ids(std::int64_t folder_id) const;
    std::optional<std::string> entry_path(std::int64_t id) const;
    // Starts (or joins) the download of a cloud-only entry's content; none
    // for an unknown entry.
    Result<std::optional<EntryFetch>, Error> resolve_entry_file(std::int64_t id) const;
    Result<void, Error> reupload_entries(const std::vector<std::int64_t>& ids) const;
    Result<std::optional<db::Entry>, Error> mark_delete_entry(std::int64_t id) const;
    // The same, only while the entry is still directly in the trash (none
    // otherwise): emptying the trash never takes what was restored meanwhile.
    Result<std::optional<db::Entry>, Error> mark_delete_trashed_entry(std::int64_t id) const;
    Result<std::optional<db::Entry>, Error> move_entry(bool source, std::int64_t id, std::int64_t to_parent_id,
                                                       std::optional<std::int64_t> ranking,
                                                       api::NameConflictAction conflict) const;
    Result<Rankings, Error> sort_entries(std::vector<std::int64_t> ids, std::int64_t parent_id,
                                         std::optional<std::int64_t> anchor, bool before) const;

    // ---- entry operations
    Result<std::optional<db::Entry>, Error> update_entry_name(std::int64_t id, std::string name) const;
    Result<std::optional<db::Entry>, Error> update_entry_description(std::int64_t id, std::string description) const;
    Result<std::optional<db::Entry>, Error> update_entry_link(std::int64_t id, std::string link) const;
    Result<std::optional<db::Entry>, Error> update_entry_rating(std::int64_t id, std::optional<std::int32_t> rating) const;
    Result<std::optional<db::Entry>, Error> add_entry_tags(std::int64_t id, std::vector<std::int64_t> tag_ids) const;
    Result<std::optional<db::Entry>, Error> update_entry_tags(std::int64_t id, std::vector<std::int64_t> tag_ids,
                                                              bool is_add) const;
    Result<std::optional<db::Entry>, Error> remove_entry_tags(std::int64_t id, std::vector<std::int64_t> tag_ids) const;
    // Replaces the entry's tags by what `edit` makes of the entry as stored at
    // the write (read and write are one operation: changes made meanwhile are kept).
    Result<std::optional<db::Entry>, Error> edit_entry_tags(std::int64_t id, const EntryTagsEdit& edit) const;
    Result<std::optional<db::Entry>, Error> update_entry_sync_normal(std::int64_t id) const;
    Result<std::optional<db::Entry>, Error> update_entry_only_local(std::int64_t id) const;
    Result<std::optional<db::Entry>, Error> update_entry_only_online(std::int64_t id) const;
    // The creation requests for the sources; nothing is created.
    Result<std::vector<api::CreateEntryArgs>, Error> create_entry_from_path(std::vector<api::EntrySource> sources) const;
    Result<db::Entry, Error> create_entry_from_source(api::CreateEntryArgs args) const;
    Result<db::Entry, Error> create_entry_from_data(std::int64_t parent_id, std::string name,
                                                    std::optional<std::string> url, std::optional<std::string> link,
                                                    std::optional<std::string> description,
                                                    std::vector<std::uint8_t> data,
                                                    std::optional<std::vector<std::uint8_t>> thumbnail) const;
    Result<db::Entry, Error> create_folder(std::int64_t parent_id, std::string name) const;
    Result<db::Entry, Error> create_folder(std::int64_t parent_id, std::string name,
                                           std::optional<api::FolderPosition> position) const;
    // To the trash folder, or to `to_parent_id` inside it.
    Result<void, Error> move_entry_to_trash(std::int64_t id, std::optional<std::int64_t> to_parent_id = std::nullopt) const;
    Result<std::optional<db::Entry>, Error> restore_trash_entry(std::int64_t id) const;

    // ---- store accessors
    Result<void, Error> refresh_thumbs(const db::Entry& entry) const;
    // The image file the user supplied becomes the entry's thumbnail (scaled
    // to the thumbnail width), its size and hash go into the entry's metadata
    // and it is marked as the entry's own; a file whose type is not a
    // picture's is refused with the user's error.
    Result<void, Error> customize_thumbnail(const db::Entry& entry, const std::string& image) const;
    // A thumbnail the user supplied is the entry's own: kept locally, not
    // failed, and uploaded again when the entry is synchronised.
    Result<void, Error> mark_custom_thumbnail(std::int64_t id) const;
    // The program's temporary folder for files made to be imported; empty
    // when the library has none.
    std::string import_temp_folder() const;
    Result<std::string, Error> get_available_name(std::int64_t parent_id, const std::string& name) const;
    std::int64_t child_folder_count(std::int64_t folder_id) const;
    std::int64_t folder_file_count(std::int64_t folder_id) const;
    std::int64_t fe_folder_counts(std::int64_t folder_id) const;
    std::optional<records::UiFolder> ui_folder(std::int64_t folder_id) const;

    // ---- folders
    // Entry fields only: counts 0, the smallest ranking.
    std::vector<records::UiFolder> all_folders() const;
    // With the folder rows' counts, rankings, layouts and sort settings.
    std::vector<records::UiFolder> folder_tree() const;
    std::vector<std::int64_t> descendant_folder_ids(std::int64_t folder_id) const;
    Result<void, Error> sort_folders(const std::vector<std::int64_t>& ids, std::int64_t parent_id,
                                     std::optional<std::int64_t> at, bool before) const;
    Result<void, Error> sort_subfolders(std::int64_t parent_id, bool reverse) const;
    // First (Front) or last (Back) among its sibling folders.
    Result<void, Error> move_folder_to_edge(std::int64_t folder_id, FolderEdge edge) const;
    Result<std::optional<db::Folder>, Error> update_folder_layout(std::int64_t id,
                                                                  std::optional<std::string> layout) const;
    Result<std::optional<db::Folder>, Error> update_folder_sort_by(std::int64_t id,
                                                                   std::optional<db::SortBy> sort_by) const;
    Result<std::optional<db::Folder>, Error> update_folder_sort_order(std::int64_t id,
                                                                      std::optional<db::SortOrder> sort_order) const;

    // ---- queries
    Result<query::QueryResult, Error> run_query(const query::Query& q) const;
    // Facet counts of the search index; "Indexing not exists" without one.
    Result<std::map<std::string, std::uint64_t>, Error> query_facets(const query::Query& q,
                                                                     std::string_view root) const;
    // The number of entries the query covers: the index counts a filtering
    // query, main.db any other.
    Result<std::uint64_t, Error> query_entries(const query::Query& q) const;
    // The folder itself, its parent and so on up to the root or the trash.
    std::vector<std::int64_t> folder_ancestor_ids(std::int64_t folder_id) const;

    // ---- tags and tag groups
    Result<std::optional<db::Tag>, Error> fetch_tag(std::int64_t id) const;
    Result<std::vector<db::Tag>, Error> find_tags_by_name(const std::string& name) const;
    Result<std::vector<db::Tag>, Error> load_all_tags() const;
    // The entries carrying the tag as main.db holds them now (the trash included).
    Result<std::vector<std::int64_t>, Error> entries_with_tag(std::int64_t tag_id) const;
    Result<std::optional<db::TagGroup>, Error> fetch_tag_group(std::int64_t id) const;
    Result<std::optional<db::TagGroup>, Error> find_tag_group(const std::string& name) const;
    Result<std::vector<db::TagGroup>, Error> load_all_tag_groups() const;
    Result<db::Tag, Error> create_tag(std::string name, std::optional<std::int64_t> group_id) const;
    Result<std::optional<db::Tag>, Error> delete_tag(std::int64_t id) const;
    Result<std::optional<db::Tag>, Error> update_tag_name(std::int64_t id, std::string name) const;
    Result<std::vector<db::Tag>, Error> move_tags_to_group(const std::vector<std::int64_t>& tag_ids,
                                                           std::optional<std::int64_t> group_id) const;
    Result<db::TagGroup, Error> create_tag_group(std::string name, std::optional<std::string> color) const;
    Result<std::optional<db::TagGroup>, Error> delete_tag_group(std::int64_t id) const;
    Result<std::optional<db::TagGroup>, Error> update_tag_group_name(std::int64_t id, std::string name) const;
    Result<std::optional<db::TagGroup>, Error> update_tag_group_color(std::int64_t id,
                                                                      std::optional<std::string> color) const;
    Result<std::optional<db::TagGroup>, Error> update_tag_group_ranking(std::int64_t id, std::int64_t ranking) const;
    Result<Rankings, Error> sort_tag_groups(std::vector<std::int64_t> ids, std::optional<std::int64_t> anchor,
                                            bool before) const;

    struct Services;  // LibraryServices: what open started and shutdown stops
    struct State;     // library_impl.h: the context and services copies share

    Library(const Library& other) noexcept;
    Library(Library&& other) noexcept;
    Library& operator=(const Library& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    ~Library();

private:
    friend struct LibraryAccess;  // library_impl.h

    explicit Library(State* state) : state_(state) {}
    Result<std::optional<db::Entry>, Error> mark_deleted(std::int64_t id, std::optional<std::int64_t> only_in) const;

    State* state_;  // counted: the last copy frees it
};

}  // namespace vellora::core::library
