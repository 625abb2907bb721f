// Entry creation: one source (a download, a data: URL, uploaded bytes, a
// temporary file, a local file or folder) becomes a new entry. The parent and
// the name are settled, a clash with an existing name is resolved, the content
// is written to the new entry's cache path, moved into its folder under a
// lockdown, and the row is written through the store. The cloud learns of a
// new file only once its content is uploaded (create_remote_file).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vellora_core/api/content_source.h"
#include "vellora_core/api/entry_source.h"
#include "vellora_core/api/op_frame.h"
#include "vellora_core/media/encoded_thumbnail.h"

namespace vellora::core::api::create_entry {

using Bytes = std::vector<std::uint8_t>;

// The content sources' services (HTTP client, referring pages, the program's
// temporary folder) come from the context's `sources`. Folder entries for a
// folder source are made through the library's own folder creation whatever
// is given there.

// Decoding supplied image bytes and making the thumbnail of at most
// `max_size` pixels wide, encoded as the thumbnail store keeps it, with its
// size. The image thumbnail maker implements it; the context's
// `image_thumbnailer` holds it.
class ImageThumbnailer {
public:
    virtual ~ImageThumbnailer() = default;
    virtual Result<media::EncodedThumbnail, Error> thumbnail_from_bytes(std::span<const std::uint8_t> bytes,
                                                                        std::string_view mime,
                                                                        std::uint32_t max_size) = 0;
    // An image file the user chose, decoded scaled to at most the thumbnail
    // width and stored as the thumbnail under "thumb/" + key in `side`'s
    // store; the stored one. What the scaled decode cannot read is made as
    // `side`'s entries of that picture get theirs.
    virtual Result<db::ThumbRecord, Error> thumbnail_from_file(const FileSide& side, const std::string& key,
                                                               const std::filesystem::path& file,
                                                               std::string_view mime) = 0;
};

inline constexpr std::uint32_t kThumbnailSize = 480;

// The library's metadata and cache folders and what lies in them (links
// resolved): no import takes content from there.
bool in_own_folders(const LocalSide& ctx, const std::filesystem::path& path);

// The name of the entry whose cached copy (in the cache folder, named by its
// id) lies at `path`; none for any other file.
std::optional<std::string> cached_copy_name(LocalSide& ctx, const std::filesystem::path& path);

// A request from the collection of sources. A parent still pending is
// Error::FolderNotExists "Invalid parent ID: <key>"; a parent inside the trash
// is the user error "Can not create entry in trash folder: <id>".
ApiResult<Entry> create_from_source(LocalSide& ctx, CreateEntryArgs args);

// The live file entry whose own file a request moves in (the request's name
// is the entry's, and the file is the one its row records): such a drop is a
// move of that entry, not a new one. None for anything else, a copy included,
// and for a target folder in the trash.
ApiResult<MaybeEntry> entry_moved_in(LocalSide& ctx, const CreateEntryArgs& args);

// Bytes uploaded by the interface; a clash of names is solved by renaming.
ApiResult<Entry> create_from_data(LocalSide& ctx, std::int64_t parent_id, std::string name,
                                  std::optional<std::string> url, std::optional<std::string> link,
                                  std::optional<std::string> description, Bytes data, std::optional<Bytes> thumbnail);

// The common core of both. An empty name is taken from the URL's domain
// ("a.b.c" -> "a-b-c"); a folder source gives the folder's entry.
ApiResult<Entry> create_entry(LocalSide& ctx, std::optional<std::string> url, std::optional<Bytes> data,
                              std::optional<Bytes> thumbnail, bool is_move, NameConflictAction conflict_action,
                              std::int64_t parent_id, std::string name, std::optional<std::string> link,
                              std::optional<std::string> description, std::optional<std::string> tags,
                              std::optional<std::int32_t> rating, std::optional<DateTime> creation);

// Writes a prepared file entry row (also the import's way in).
ApiResult<Entry> create_file_entry(Stores& ctx, Entry entry);

// After the content of a new file was uploaded: the create_entry record for
// the cloud, then REMOTE | REMOTE_BLOB. None when the row is gone.
ApiResult<MaybeEntry> create_remote_file(Stores& ctx, const Entry& entry);

// The thumbnail of a new entry from image bytes that came with it, stored
// under the entry's content hash, its size and hash in the entry's metadata
// and in those of the other entries of that content that show a thumbnail;
// then LOCAL_THUMB set and LOCAL_BLOB_FAIL and REMOTE_THUMB cleared.
// FileError "File has no hash: <id>" without a hash.
ApiResult<MaybeEntry> make_supplied_thumbnail(LocalSide& ctx, const Entry& entry, std::span<const std::uint8_t> bytes);

}  // namespace vellora::core::api::create_entry
