// Bringing an entry's content from the cloud on demand. A fetch runs as a job
// of the pool "fetcher-pool"; a second request for an entry whose fetch is in
// flight joins it, and every holder of its handle receives the one outcome.
// The content is checked before it is used: the block list's shape, every
// block's plain bytes against its hash, and the finished file against the
// entry's content hash; nothing is moved into place when any of them fails.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/channel.h"
#include "base/dynamic_thread_pool.h"
#include "vellora_core/config/hosts.h"
#include "vellora_core/context/context.h"
#include "vellora_core/context/services.h"

namespace vellora::core::blocks {

// RFC 3339, else "%Y-%m-%d %H:%M:%S%.f" as UTC (DateTime error otherwise).
Result<void, Error> set_file_modified_time(platform::FileSystem& files, const std::filesystem::path& path,
                                           const std::string& time);
// A file's creation time cannot be set here: success, with a debug line.
Result<void, Error> set_file_created_time(const std::filesystem::path& path, const std::string& time);

// The one outcome of a fetch, shared by every handle of it.
struct FetchOutcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::filesystem::path, Error>> value;
    bool closed = false;
};

class SharedFetchHandle final : public FetchHandle {
public:
    SharedFetchHandle(std::shared_ptr<FetchOutcome> outcome, std::filesystem::path path, std::int64_t id)
        : outcome_(std::move(outcome)), path_(std::move(path)), id_(id) {}
    std::int64_t entry_id() const override { return id_; }
    std::filesystem::path path() const override { return path_; }
    Result<std::filesystem::path, Error> wait() override;
    Result<std::filesystem::path, Error> recv_timeout(std::chrono::milliseconds limit) override;

private:
    std::shared_ptr<FetchOutcome> outcome_;
    std::filesystem::path path_;
    std::int64_t id_;
};

// The target path of an entry: "<id>.<ext>" in the cache folder for a
// cloud-only entry, else its path in the library.
Result<std::filesystem::path, Error> fetch_target(const Stores& ctx, const db::Entry& entry);

// Ok while the stored entry still has `entry`'s content and `target` as its
// target; a FileError once it changed, went, or moved (into the trash too).
Result<void, Error> fetch_still_wanted(const Stores& ctx, const db::Entry& entry, const std::filesystem::path& target);

// The whole fetch of one file, on the calling thread. `still_wanted`, when
// given, is asked once the content is complete and before it takes the
// target: its error drops the content and is the fetch's outcome.
Result<void, Error> fetch_file(const Context& ctx, Sender<FetcherEvent> events, const db::Entry& entry,
                               const std::filesystem::path& target);
Result<void, Error> fetch_file(const Context& ctx, Sender<FetcherEvent> events, const db::Entry& entry,
                               const std::filesystem::path& target,
                               const std::function<Result<void, Error>()>& still_wanted);

class BlockFetcher final : public Fetcher, public std::enable_shared_from_this<BlockFetcher> {
public:
    BlockFetcher(Sender<FetcherEvent> events, Context ctx);
    Result<std::shared_ptr<FetchHandle>, Error> fetch(const db::Entry& entry) override;
    bool is_fetching(std::int64_t entry_id) const override;

private:
    struct InFlight {
        std::mutex mu;
        std::unordered_map<std::int64_t, std::shared_ptr<SharedFetchHandle>> handles;
    };
    Sender<FetcherEvent> events_;
    Context ctx_;
    std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
    task::DynamicThreadPool pool_;
};

}  // namespace vellora::core::blocks
