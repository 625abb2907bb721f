// Routing of one request and the four routes: icons, masters, avatars and
// thumbnails. Runs on the handler pool; cloud-only masters wait in the
// master waiters.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "libs/paths/paths.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/model.h"
#include "vellora_core/file_server/entry_cache.h"
#include "vellora_core/file_server/file_server.h"
#include "vellora_core/file_server/open_files.h"
#include "vellora_core/file_server/response.h"
#include "vellora_core/file_server/thumb_bodies.h"
#include "vellora_core/util/error.h"

namespace vellora::core::file_server {

class MasterWaiters;

// What every request of one server shares.
struct RouteEnv {
    std::uint16_t port = 0;
    ServerSettings settings;
    std::shared_ptr<MasterWaiters> waiters;
    // Refused Host values already warned about (bounded).
    std::mutex warned_mu;
    std::set<std::string, std::less<>> warned_hosts;
    // The masters route's entries and open files, kept between requests.
    EntryCache entries;
    OpenFiles open_files;
    ThumbBodies thumb_bodies;
};

Result<void, Error> route_request(RouteEnv& env, Context& ctx, std::string_view head,
                                  std::unique_ptr<Connection> connection);

// The Host and Origin rule of the file server.
bool peer_allowed(RouteEnv& env, const ParsedHead& head);

db::ThumbRecord apply_image_options(db::ThumbRecord record, const FileRequest& request);

Result<void, Error> serve_icon(LocalSide& ctx, FileRequest request);
Result<void, Error> serve_entry_icon(LocalSide& ctx, FileRequest request, const db::Entry& entry);
Result<void, Error> serve_default_icon(FileSide& ctx, FileRequest request);
Result<db::ThumbRecord, Error> make_default_icon(FileSide& ctx);
Result<void, Error> serve_master(RouteEnv& env, Context& ctx, FileRequest request);
// `kept` and `seen` (the path's stat just taken) let a kept descriptor answer.
Result<void, Error> serve_master_file(FileSide& ctx, FileRequest request, const std::string& content_type,
                                      const std::string& path, OpenFiles* kept = nullptr,
                                      const platform::FsStat* seen = nullptr);
// `bodies` lets a stored thumbnail go out from a memory file.
Result<void, Error> serve_thumb(LocalSide& ctx, FileRequest request, ThumbBodies* bodies = nullptr);
Result<void, Error> serve_avatar(FileSide& ctx, FileRequest request);

// Where a cloud-only entry's cached copy lies; none when its path cannot be made.
std::optional<paths::AbsPathBuf> cache_copy_path(Stores& ctx, const db::Entry& e);

// Requests for masters whose content must first come from the cloud: one
// fetch per entry, every request for it answered when that fetch ends.
class MasterWaiters : public std::enable_shared_from_this<MasterWaiters> {
public:
    explicit MasterWaiters(std::size_t limit);
    ~MasterWaiters();
    // False when the request could not be queued; the caller still has it then.
    bool enqueue(const Context& ctx, const db::Entry& entry, FileRequest& request);
    std::size_t waiting() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellora::core::file_server
