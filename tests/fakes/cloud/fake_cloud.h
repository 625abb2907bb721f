// The cloud as tests need it: its REST protocol over real TLS on 127.0.0.1
// (a test CA made at start, trusted by the client only through `ca_file`),
// plus a plain-HTTP listener that must never see a credential. It checks the
// App credential on /token, keeps seeded users, hands out rotating tokens and
// a device per login, and journals every request; faults are scripted per path.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

class FakeCloud {
public:
    // `expected_basic`: the whole Authorization value /token must carry.
    FakeCloud(const std::filesystem::path& pem_dir, std::string expected_basic);

    bool ok() const { return plain_.ok() && tls_.ok() && http_only_.ok(); }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(tls_.port()); }
    std::string plain_base() const { return http_only_.url(""); }
    const std::filesystem::path& ca_file() const { return tls_.ca_file(); }
    // The JSON text of a Hosts set whose oauth, api and release bases are this cloud.
    std::string hosts_json() const;

    void add_user(CloudUser user);
    // Every access token handed out so far answers "Invalid access token" from now on.
    void expire_access_tokens();
    // Every refresh token answers "Invalid refresh token" from now on.
    void revoke_refresh_tokens();
    // Replaces the reply of one path (a fault); clear_fault goes back to the protocol.
    void fault(const std::string& path, ScriptedReply reply) { plain_.reply(path, std::move(reply)); }
    void clear_fault(const std::string& path) { plain_.clear_reply(path); }
    void set_releases(std::string json_array);
    void raise(const std::string& heartbeat_flag);  // "new_event", "account_changed", "hashtree_changed"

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
    std::string issue(std::int64_t user_id, bool with_device);

    HttpListener plain_;     // behind TLS: the protocol
    TlsRelay tls_;
    HttpListener http_only_;  // plain HTTP: nothing with a credential may arrive
    std::string expected_basic_;
    mutable std::mutex mu_;
    std::vector<CloudUser> users_;
    std::map<std::string, std::int64_t> access_;   // live access token -> user id
    std::map<std::string, std::int64_t> refresh_;  // unused refresh token -> user id
    std::map<std::int64_t, std::uint16_t> next_seq_;
    std::set<std::string> flags_;
    std::string releases_ = "[]";
    std::uint64_t counter_ = 0;
};

}  // namespace vellora::fakes
