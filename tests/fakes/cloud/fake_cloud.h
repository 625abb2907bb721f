// The cloud as tests need it: its REST protocol over real TLS on 127.0.0.1
// (a test CA made at start, trusted by the client only through `ca_file`),
// plus a plain-HTTP listener that must never see a credential. It checks the
// App credential on /token, keeps seeded users, hands out rotating tokens and
// a device per login, and journals every request; faults are scripted per path.
// Its notification WebSocket (`ws_base`, TLS only) logs devices in with their
// access token and pushes the notices a test raises.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/cloud/fake_objects.h"
#include "tests/fakes/cloud/fake_tree.h"
#include "tests/fakes/cloud/ws_server.h"
#include "tests/fakes/http_listener.h"
#include "tests/fakes/tls_relay.h"

namespace vellora::fakes {

struct CloudUser {
    std::string username;
    std::string password;
    std::int64_t user_id = 0;
    std::string phone;
    std::string name;
};

// The TLS ports the clients reach (0: ports the system picks), so that a
// cloud started again can take its predecessor's.
struct FakeCloudPorts {
    std::uint16_t api = 0;
    std::uint16_t ws = 0;
};

// The users, tokens and devices the cloud knows, to hand to a restarted one.
struct FakeCloudAccounts {
    std::vector<CloudUser> users;
    std::map<std::string, std::int64_t> access, refresh;
    std::map<std::int64_t, std::uint16_t> next_seq;
    std::map<std::int64_t, std::int64_t> devices;
    std::uint64_t counter = 0;
};

class FakeCloud {
public:
    // `expected_basic`: the whole Authorization value /token must carry.
    FakeCloud(const std::filesystem::path& pem_dir, std::string expected_basic, FakeCloudPorts ports = {});
    ~FakeCloud() {
        // The routes read the state below, and the program under test may
        // still be calling: the listeners stop before any of it goes.
        plain_.stop();
        ws_.reset();
        objects_.reset();
    }
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    bool ok() const {
        return plain_.ok() && tls_.ok() && http_only_.ok() && ws_ && ws_->port() != 0 && ws_tls_.ok() && objects_->ok();
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(tls_.port()); }
    std::string plain_base() const { return http_only_.url(""); }
    std::string ws_base() const { return "wss://127.0.0.1:" + std::to_string(ws_tls_.port()) + "/ws"; }
    // A ws:// address of the plain listener: nothing may ever arrive there.
    std::string plain_ws_base() const { return "ws://127.0.0.1:" + std::to_string(http_only_.port()) + "/ws"; }
    // The WebSocket server without TLS, for a relay with another certificate.
    std::uint16_t ws_plain_port() const { return ws_->port(); }
    const std::filesystem::path& ca_file() const { return tls_.ca_file(); }
    // The JSON text of a Hosts set whose oauth, api and release bases are this cloud.
    std::string hosts_json() const;

    void add_user(CloudUser user);
    FakeCloudPorts ports() const { return {tls_.port(), ws_tls_.port()}; }
    FakeCloudAccounts accounts() const;
    void restore(FakeCloudAccounts accounts);
    // Every access token handed out so far answers "Invalid access token" from now on.
    void expire_access_tokens();
    // Every refresh token answers "Invalid refresh token" from now on.
    void revoke_refresh_tokens();
    // Replaces the reply of one path (a fault); clear_fault goes back to the protocol.
    void fault(const std::string& path, ScriptedReply reply) { plain_.reply(path, std::move(reply)); }
    void clear_fault(const std::string& path) { plain_.clear_reply(path); }
    void set_releases(std::string json_array);
    // The cursor /events/pull/get-latest-cursor answers; none: 404.
    void set_latest_cursor(std::optional<std::int64_t> cursor);
    // The reply of /files/get-thumbnail for a content hash; other hashes get 404.
    void set_thumbnail(const std::string& file_hash, std::string json);
    void raise(const std::string& heartbeat_flag);  // "new_event", "account_changed", "hashtree_changed"

    // A notice for one device or every device of a user: a frame on its
    // WebSockets and the flag of its next heartbeat. `changed` for hashtree_changed.
    void notify_device(std::int64_t device_id, const std::string& notice, bool changed = true);
    void notify_user(std::int64_t user_id, const std::string& notice, bool changed = true);
    // The device's token expired: its WebSockets close with 4003.
    void expire_device(std::int64_t device_id) { ws_->close_device(device_id, 4003); }
    void ws_fault(WsFault f, std::size_t frames = 0) { ws_->fault(f, frames); }
    std::vector<WsFrame> ws_journal() const { return ws_->journal(); }
    std::size_t ws_accepted() const { return ws_->accepted(); }
    std::size_t ws_logins(std::int64_t device_id) const { return ws_->logins(device_id); }
    std::size_t ws_open() const { return ws_->open_sessions(); }

    // The object storage and block lists (its buckets are in hosts_json()).
    FakeObjects& objects() { return *objects_; }
    const FakeObjects& objects() const { return *objects_; }
    // The account's record store, as the sync calls read it (JSON texts of
    // the cloud's records). Seeded records keep their JSON as given.
    enum class RecordKind { Entry, Folder, Tag, TagGroup, Media };
    void seed(std::int64_t user_id, RecordKind kind, const std::string& json);
    std::optional<std::string> record(std::int64_t user_id, RecordKind kind, std::int64_t id) const;
    std::vector<std::int64_t> record_ids(std::int64_t user_id, RecordKind kind) const;
    // (id, kind, revision) of every record deleted by a pushed event.
    struct Tombstone {
        std::int64_t id = 0;
        RecordKind kind = RecordKind::Entry;
        std::int32_t revision = 0;
    };
    std::vector<Tombstone> tombstones(std::int64_t user_id) const;
    // Logs an event as if `device_id` had pushed it (its data is not checked).
    std::int64_t inject_event(std::int64_t user_id, std::int64_t device_id, std::int32_t revision, std::string data);
    // The newest event id of the account's log; none when it is empty.
    std::optional<std::int64_t> latest_event_id(std::int64_t user_id) const;
    // While held, the device's events are logged and applied but no other
    // device pulls them; released, they are pulled as usual.
    void hold_device_events(std::int64_t device_id, bool held);
    // The data texts of the account's logged events, oldest first.
    std::vector<std::string> event_data(std::int64_t user_id) const;
    // The n-th call (from now, counting from 1) of "/events/push",
    // "/events/pull", "/files/get-entries", "/files/get", "/files/get-block-index", "/files/get-thumbnail"
    // or "/oauth/token"
    // is answered only once released: a push is stored and a pull or a read done before the wait
    // (a block list is looked up after it).
    // `reply_held` tells that the wait began.
    void hold_reply(const std::string& path, std::size_t nth);
    bool reply_held() const;
    void release_reply();

    // The account's hash tree: recomputed only by /hashtree/update (or here),
    // over the synced records (entries above 10000, every folder record, tag
    // group and tag) and the tombstones.
    void update_hash_tree(std::int64_t user_id);
    std::string hash_tree_root(std::int64_t user_id) const;
    // Test controls of the tree, applied from the next recomputation on.
    void flip_tree_leaf(std::int64_t user_id, std::uint16_t kind, std::int64_t id);
    void plant_tree_leaf(std::int64_t user_id, std::uint16_t kind, std::int64_t id, std::int32_t revision,
                         std::string hash_hex);
    // A tombstone without a push (reserved ids and other hostile plants).
    void plant_tombstone(std::int64_t user_id, RecordKind kind, std::int64_t id, std::int32_t revision);
    // Removes a record as a cloud-side delete would, leaving its tombstone.
    void delete_record(std::int64_t user_id, RecordKind kind, std::int64_t id);

    std::vector<RecordedRequest> journal() const { return plain_.requests(); }
    std::size_t count(const std::string& path) const;
    std::vector<RecordedRequest> plain_journal() const { return http_only_.requests(); }
    // The refresh tokens that are still valid.
    std::set<std::string> live_refresh_tokens() const;

private:
    ScriptedReply token(const RecordedRequest& r);
    ScriptedReply account(const RecordedRequest& r);
    ScriptedReply heartbeat(const RecordedRequest& r);
    std::optional<std::int64_t> bearer_user(const RecordedRequest& r, ScriptedReply& refusal);
    std::optional<WsLogin> ws_login(std::int64_t device_id, const std::string& access_token);
    std::string account_json(std::int64_t user_id) const;  // mu_ held
    std::string issue(std::int64_t user_id, bool with_device);
    void install_sync_routes();
    void install_hash_tree_routes();
    // (mu_ held) The record's removal and its tombstone.
    void erase_record(std::int64_t user_id, RecordKind kind, std::int64_t id);
    ScriptedReply push_events(const RecordedRequest& r);
    ScriptedReply pull_events(const RecordedRequest& r);
    // Applies one logged operation to the account's records (mu_ held).
    void apply_event(std::int64_t user_id, std::int32_t revision, const std::string& data);

    HttpListener plain_;     // behind TLS: the protocol
    TlsRelay tls_;
    HttpListener http_only_;  // plain HTTP: nothing with a credential may arrive
    std::unique_ptr<WsServer> ws_;  // stopped first: its logins read the state below
    TlsRelay ws_tls_;
    std::unique_ptr<FakeObjects> objects_;
    std::string expected_basic_;
    mutable std::mutex mu_;
    std::vector<CloudUser> users_;
    std::map<std::string, std::int64_t> access_;   // live access token -> user id
    std::map<std::string, std::string> thumbnails_;  // content hash -> descriptor JSON
    std::optional<std::int64_t> latest_cursor_;
    std::map<std::string, std::int64_t> refresh_;  // unused refresh token -> user id
    std::map<std::int64_t, std::uint16_t> next_seq_;
    std::set<std::string> flags_;
    std::map<std::int64_t, std::int64_t> devices_;                 // device id -> user id
    std::map<std::int64_t, std::set<std::string>> device_flags_;  // per device, for its heartbeat
    std::string releases_ = "[]";
    struct CloudEvent {
        std::int64_t id = 0;
        std::int64_t user = 0;
        std::int64_t device = 0;
        std::int32_t revision = 0;
        std::string data;
        std::string created_at;
    };
    struct AccountRecords {
        std::map<std::int64_t, codec::Value> kinds[5];
        std::vector<Tombstone> tombstones;
    };
    std::map<std::int64_t, FakeHashTree> trees_;  // per user
    std::map<std::int64_t, std::shared_ptr<AccountRecords>> records_;  // per user
    std::vector<CloudEvent> events_;
    // Event ids start well above 1: a library imported while the account has
    // no events takes the cursor 1, and the cloud's ids are never that low.
    std::int64_t event_seq_ = 1000;
    std::set<std::int64_t> held_devices_;
    AccountRecords& account_records(std::int64_t user_id);  // mu_ held
    std::uint64_t counter_ = 0;
    struct ReplyHold {
        std::mutex mu;
        std::condition_variable cv;
        std::string path;
        std::size_t nth = 0, calls = 0;
        bool held = false, released = false;
        void pass(const std::string& p);
        void release();
    };
    std::shared_ptr<ReplyHold> reply_hold_ = std::make_shared<ReplyHold>();
    // Last, so gone first: a held reply goes out before the listeners stop.
    struct ReleaseOnEnd {
        std::shared_ptr<ReplyHold> hold;
        ~ReleaseOnEnd() { hold->release(); }
    } release_on_end_{reply_hold_};
};

}  // namespace vellora::fakes
