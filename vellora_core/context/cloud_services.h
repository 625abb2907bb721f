// The cloud side of an open library as the core sees it: the login, the
// cloud client's calls, the connection, the block-index store, the uploader
// and the block fetcher. The owning subsystems implement them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>

#include "base/result.h"
#include "libs/files/block.h"
#include "vellora_core/context/fetch_handle.h"
#include "vellora_core/db/model.h"
#include "vellora_core/records/account.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_core/util/error.h"

namespace vellora::core {

struct CloudSide;
struct FileSide;

// The library's login, assembled in steps (tokens, then the device, then the
// account); only the complete triple counts as logged in, is persisted and is
// announced. Readers take copies; no lock is held across a call.
class Authenticator {
public:
    virtual ~Authenticator() = default;
    // A copy of the complete login, or none.
    virtual std::optional<records::Auth> get_auth() const = 0;
    virtual bool is_logged_in() const { return get_auth().has_value(); }
    // The tokens in any state that holds them.
    virtual std::optional<records::Token> token() const = 0;
    // The device record of a login in progress or complete.
    virtual std::optional<records::Device> device() const = 0;
    virtual Result<void, Error> set_token(records::Token token) = 0;
    virtual Result<void, Error> set_device(records::Device device) = 0;
    virtual Result<void, Error> set_account(records::Account account) = 0;
    virtual Result<void, Error> save_auth(records::Auth auth) = 0;
    virtual Result<void, Error> delete_auth() = 0;
    // The core event loop has published one of the posted changes; a login
    // waits for its change to be published before it reports its own status.
    virtual void change_published() {}
    virtual void wait_changes_published(std::chrono::milliseconds limit) { (void)limit; }
};

// The cloud calls the library's own operations make (login, update check);
// the cloud client implements them, and the rest of its typed calls are its own.
struct LoginReply {
    records::Token token;
    records::Device device;
};
class CloudApi {
public:
    virtual ~CloudApi() = default;
    // The token request of a login; the reply's device is required.
    virtual Result<LoginReply, Error> login(const records::GrantType& grant) = 0;
    virtual Result<records::Account, Error> get_current_account() = 0;
    // Logins and logouts of one library run one at a time under this lock,
    // the one the token refresh takes.
    virtual std::recursive_mutex& account_lock() = 0;
};

// The connection to the cloud, started and stopped with synchronisation.
class CloudConnection {
public:
    virtual ~CloudConnection() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Closed until the connection reports otherwise.
    virtual records::ConnectionState state() const { return records::ConnectionState::Closed; }
};

// What the cloud connection tells the core event loop.
namespace remote_notification {
struct NewEvent {};
struct AccountChanged {};
struct HashtreeChanged {
    bool changed = false;
};
struct ConnectionStateChanged {
    records::ConnectionState state = records::ConnectionState::Init;
};
}  // namespace remote_notification
using RemoteNotification = std::variant<remote_notification::NewEvent, remote_notification::AccountChanged,
                                        remote_notification::HashtreeChanged, remote_notification::ConnectionStateChanged>;

// The block-index store (blocks.db): the block lists of content this
// machine uploaded or fetched, by content hash. The library only opens it
// and hands it on.
class BlockStore {
public:
    virtual ~BlockStore() = default;
    // The stored list, with size and content type absent.
    virtual Result<std::optional<files::BlockIndex>, Error> get(const std::string& file_hash) = 0;
    // Replaces a row with the same hash; the rows changed.
    virtual Result<int, Error> save(files::BlockIndex index) = 0;
    // The rows deleted (0 when there was none).
    virtual Result<int, Error> remove(const std::string& file_hash) = 0;
};

// The upload of an entry's content, and the entries whose existing block
// index must not be reused (uploaded again in full under new keys).
class Uploader {
public:
    virtual ~Uploader() = default;
    virtual Result<void, Error> upload(const CloudSide& ctx, const FileSide& file_side, const db::Entry& entry,
                                       const std::filesystem::path& path) = 0;
    void mark_for_reupload(std::int64_t id) {
        std::unique_lock lock(mu_);
        marked_.insert(id);
    }
    bool is_marked_for_reupload(std::int64_t id) const {
        std::shared_lock lock(mu_);
        return marked_.count(id) != 0;
    }

protected:
    void unmark(std::int64_t id) {
        std::unique_lock lock(mu_);
        marked_.erase(id);
    }

private:
    mutable std::shared_mutex mu_;
    std::set<std::int64_t> marked_;
};

// The block fetcher's reports to the core event loop.
namespace fetcher_event {
struct Progress {
    std::int64_t id = 0;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
};
struct Fetched {
    std::filesystem::path path;
    std::int64_t id = 0;
    std::optional<std::string> file_hash;  // a different file replaced at the target path
    std::optional<std::string> content_hash;  // of the content that arrived
};
}  // namespace fetcher_event
using FetcherEvent = std::variant<fetcher_event::Progress, fetcher_event::Fetched>;

class Fetcher {
public:
    virtual ~Fetcher() = default;
    virtual Result<std::shared_ptr<FetchHandle>, Error> fetch(const db::Entry& entry) = 0;
    // Whether a download of the entry runs now.
    virtual bool is_fetching(std::int64_t entry_id) const = 0;
};

}  // namespace vellora::core
