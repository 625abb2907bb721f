// Where the content of a new entry comes from: bytes handed in, a download, a
// data: URL, a temporary file the program wrote, or a local file or folder.
// The content is written to the new entry's cache path; a local folder makes
// the folder and its entry instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/db/model.h"
#include "vellora_core/util/error.h"

namespace vellora::fs_watch {
class IgnoreRules;
}
namespace vellora::system_api {
struct Services;
}

namespace vellora::core::api::create_entry {

namespace stdfs = std::filesystem;

enum class SourceKind { Bytes, Download, DataImage, TempFile, Local };

// The HTTP client's download (its own issue): a GET of `url` with the
// referring page, body written to `dest`; Error::HttpApi on failure.
class HttpDownloader {
public:
    virtual ~HttpDownloader() = default;
    virtual Result<void, Error> download_file(const std::string& url, const std::optional<std::string>& referer,
                                              const stdfs::path& dest) = 0;
};

// Host text (matched anywhere in the host name) and the page sent as referrer
// for pictures of that host. Configuration.
struct RefererRow {
    std::string host_text;
    std::string page;
};

// Finds or creates the folder entry of an absolute folder path inside the
// library, with any missing folder entries above it.
using FolderEntryMaker = std::function<Result<db::Entry, Error>(const stdfs::path& folder)>;

// What the sources need beyond the library context.
struct SourceServices {
    std::shared_ptr<HttpDownloader> downloader;  // none: downloads fail
    std::vector<RefererRow> referers;
    // The program's own temporary folder: "tempfile://" paths must lie inside.
    stdfs::path temp_root;
    FolderEntryMaker ensure_folder_entry;
    // The desktop's services: the shell's thumbnails and icons of files. None: native thumbnails fail.
    std::shared_ptr<const system_api::Services> system;
};

struct FetchRequest {
    SourceKind kind = SourceKind::Local;
    std::string url;
    std::optional<std::vector<std::uint8_t>> data;
    std::optional<std::string> link;
    bool is_move = false;
    stdfs::path cache_path;
    stdfs::path target_path;
    db::SyncMode parent_mode = db::SyncMode::Normal;
};

// Fills the cache path; for a local folder returns the folder's entry, which
// ends the creation.
Result<std::optional<db::Entry>, Error> fetch_content(platform::FileSystem& files, const fs_watch::IgnoreRules* ignores,
                                                      const SourceServices& services, FetchRequest req);

std::optional<std::string> referer_for(const std::vector<RefererRow>& table, std::string_view url,
                                       const std::optional<std::string>& link);

// Creates or truncates, reserves the whole length, writes and syncs. Error::Io.
Result<void, Error> write_file(platform::FileSystem& files, const stdfs::path& path, const std::uint8_t* bytes,
                               std::size_t size);

// The path of a "file://" (or, with `tempfile`, "tempfile://") URL; no
// percent-decoding. The path must be absolute and exist; a temporary file
// must resolve inside `temp_root`.
Result<stdfs::path, Error> local_source_path(platform::FileSystem& files, std::string_view url, bool tempfile,
                                             const stdfs::path& temp_root = {});

// The Base64 text after the first comma of a data: URL.
Result<std::vector<std::uint8_t>, Error> decode_data_url(std::string_view url);

// True when `path` is one of `folders` or lies below one, both as the disk
// resolves them (links followed); what cannot be resolved is taken as written.
bool within_folders(platform::FileSystem& files, const stdfs::path& path, const std::vector<stdfs::path>& folders);

// Makes the folder (and its parents) unless something is there, with the
// path held as a runtime ignore while it is made.
Result<void, Error> ensure_dir_locked(platform::FileSystem& files, const fs_watch::IgnoreRules* ignores,
                                      const stdfs::path& path);

}  // namespace vellora::core::api::create_entry
