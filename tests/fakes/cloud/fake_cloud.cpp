/*
 * Answers a client's cloud requests from tables in memory, so that a test can script accounts,
 * tokens, thumbnails, releases and notices. The constructor registers the HTTP handlers; those
 * that need a login go through bearer_user, which maps the bearer token to a user, and blob and
 * block work is passed on to objects_. The token handler hands out the access tokens and device
 * ids that the other handlers and the WebSocket login check later. A notice is both stored for the
 * next heartbeat and pushed over the socket. Handlers and the test's own calls share the tables,
 * and mu_ guards them.
 */
#include "tests/fakes/cloud/fake_cloud.h"

#include <cctype>
#include <cstdlib>

namespace vellora::fakes {

namespace {

std::string cloud_form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // Decodes one byte per escape, so a UTF-8 character comes back from its several
            // escapes in turn: "%C3%A9" gives the two bytes of "é". A "%" without two hex digits
            // after it falls through and is kept as it stands.
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits before decoding, so an escaped "&" or "=" inside a value does not cut it. "a=1&&b" gives
// (a, 1), an empty pair and (b, empty); a trailing "&" adds nothing.
std::vector<std::pair<std::string, std::string>> cloud_form(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        auto eq = pair.find('=');
        out.emplace_back(cloud_form_decode(pair.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : cloud_form_decode(pair.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return out;
}

// The first field of that name wins. A missing field and an empty one both give an empty string,
// so callers cannot tell them apart.
std::string cloud_field(const std::vector<std::pair<std::string, std::string>>& form, const std::string& key) {
    for (const auto& [k, v] : form)
        if (k == key) return v;
    return {};
}

std::string cloud_json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

ScriptedReply cloud_error(int status, const std::string& type, const std::string& message) {
    return ScriptedReply{status, {{"Content-Type", "application/json"}},
                         R"({"type":)" + cloud_json_text(type) + R"(,"message":)" + cloud_json_text(message) + "}"};
}

// The body must already be JSON text; it is sent unquoted and unchecked.
ScriptedReply cloud_json(std::string body) { return ScriptedReply{200, {{"Content-Type", "application/json"}}, std::move(body)}; }

}  // namespace

// tls_ is built from the port of plain_, and ws_tls_ from ws_ and tls_, so the header has to
// declare the members in that order: C++ initialises by declaration order, not by this list. The
// handlers capture this, so the object must stay in place while its servers can call them.
FakeCloud::FakeCloud(const std::filesystem::path& pem_dir, std::string expected_basic, FakeCloudPorts ports)
    : tls_(plain_.port(), pem_dir, false, ports.api),
      ws_(std::make_unique<WsServer>([this](std::int64_t device, const std::string& token) { return ws_login(device, token); })),
      ws_tls_(ws_->port(), tls_, ports.ws),
      objects_(std::make_unique<FakeObjects>(tls_)),
      expected_basic_(std::move(expected_basic)) {
    plain_.route("/token", [this](const RecordedRequest& r) { return token(r); });
    plain_.route("/users/get-current-account", [this](const RecordedRequest& r) { return account(r); });
    plain_.route("/heartbeat", [this](const RecordedRequest& r) { return heartbeat(r); });
    auto get_thumbnail = [this](const RecordedRequest& r) {
        ScriptedReply refusal;
        if (!bearer_user(r, refusal)) return refusal;
        const std::string hash = cloud_field(cloud_form(r.body), "file_hash");
        ScriptedReply reply;
        {
            std::lock_guard l(mu_);
            auto it = thumbnails_.find(hash);
            reply = it == thumbnails_.end() ? cloud_error(404, "not_found", "Thumbnail not found")
                                            : cloud_json(it->second);
        }
        // Called with mu_ released, so a wait in here does not keep other handlers or the test
        // from the tables. The reply is settled already: a thumbnail set in the meantime shows
        // only in the next request.
        reply_hold_->pass("/files/get-thumbnail");
        return reply;
    };
    // Also under the prefix of the hosts VL_ENDPOINT makes.
    plain_.route("/files/get-thumbnail", get_thumbnail);
    plain_.route("/api/v1/files/get-thumbnail", get_thumbnail);
    auto latest_cursor = [this](const RecordedRequest& r) {
        ScriptedReply refusal;
        auto bearer = bearer_user(r, refusal);
        if (!bearer) return refusal;
        std::lock_guard l(mu_);
        // A cursor set by the test goes before the events and is given to whichever user asks.
        std::optional<std::int64_t> latest = latest_cursor_;
        if (!latest) {
            // Runs to the end on purpose: the last event of this user in list order counts. With
            // events 3 and 5 of this user and then 9 of another, the answer is 5.
            for (const auto& e : events_)
                if (e.user == *bearer) latest = e.id;
        }
        if (!latest) return cloud_error(404, "not_found", "No events");
        return cloud_json(R"({"cursor":)" + std::to_string(*latest) + "}");
    };
    plain_.route("/events/pull/get-latest-cursor", latest_cursor);
    plain_.route("/api/v1/events/pull/get-latest-cursor", latest_cursor);
    plain_.route("/events/push", [this](const RecordedRequest& r) {
        ScriptedReply refusal;
        if (!bearer_user(r, refusal)) return refusal;
        return cloud_json("{}");
    });
    // Under the bare paths and under the prefix of the hosts VL_ENDPOINT makes.
    for (const std::string prefix : {"", "/api/v1"}) {
        plain_.route(prefix + "/files/create-thumbnail", [this](const RecordedRequest& r) {
            ScriptedReply refusal;
            if (!bearer_user(r, refusal)) return refusal;
            std::map<std::string, std::string> form;
            // Here a repeated field keeps its last value, unlike cloud_field, which takes the
            // first.
            for (auto& [k, v] : cloud_form(r.body)) form[k] = v;
            // Bucket, suffix, secret and descriptor come from the upload of blob_hash.
            if (auto d = objects_->thumbnail_descriptor(form)) {
                std::lock_guard l(mu_);
                thumbnails_[form["file_hash"]] = *d;
            }
            // The answer is the same when no descriptor could be made; the client learns of it
            // only from get-thumbnail, which then has nothing new for that hash.
            return cloud_json("{}");
        });
        plain_.route(prefix + "/files/upload-blob", [this](const RecordedRequest& r) {
            ScriptedReply refusal;
            if (!bearer_user(r, refusal)) return refusal;
            return objects_->upload_blob(r);
        });
        plain_.route(prefix + "/files/create-block-index", [this](const RecordedRequest& r) {
            ScriptedReply refusal;
            if (!bearer_user(r, refusal)) return refusal;
            std::map<std::string, std::string> form;
            for (auto& [k, v] : cloud_form(r.body)) form[k] = v;
            return objects_->create_block_index(form);
        });
        plain_.route(prefix + "/files/get-block-index", [this](const RecordedRequest& r) {
            ScriptedReply refusal;
            if (!bearer_user(r, refusal)) return refusal;
            // Passed before the index is read, the other way round than for thumbnails, so the
            // reply shows the blocks as they are once this call returns.
            reply_hold_->pass("/files/get-block-index");
            return objects_->get_block_index(cloud_field(cloud_form(r.body), "file_hash"));
        });
    }
    plain_.route("/releases", [this](const RecordedRequest&) {
        std::lock_guard l(mu_);
        return cloud_json(R"({"releases":)" + releases_ + "}");
    });
    plain_.route("/hosts", [this](const RecordedRequest&) { return cloud_json(hosts_json()); });
    // The same endpoints under the path prefixes of the hosts VL_ENDPOINT makes.
    plain_.route("/oauth/token", [this](const RecordedRequest& r) {
        ScriptedReply reply = token(r);
        // The tokens are issued and a used refresh token is gone before this call, so a client
        // that gives up waiting here cannot use the old refresh token again.
        reply_hold_->pass("/oauth/token");
        return reply;
    });
    plain_.route("/api/v1/users/get-current-account", [this](const RecordedRequest& r) { return account(r); });
    plain_.route("/api/v1/heartbeat", [this](const RecordedRequest& r) { return heartbeat(r); });
    plain_.route("/release/releases", [this](const RecordedRequest&) {
        std::lock_guard l(mu_);
        return cloud_json(R"({"releases":)" + releases_ + "}");
    });
    install_sync_routes();
    install_hash_tree_routes();
}

std::string FakeCloud::hosts_json() const {
    const std::string b = cloud_json_text(base());
    std::string buckets = "{";
    for (const auto& [name, url] : objects_->buckets()) {
        // A length above 1 means that a bucket already follows the opening brace, so the comma
        // goes between entries and not before the first.
        if (buckets.size() > 1) buckets += ",";
        buckets += cloud_json_text(name) + ":" + cloud_json_text(url);
    }
    buckets += "}";
    return R"({"oauth":)" + b + R"(,"api":)" + b + R"(,"ws":)" + cloud_json_text(ws_base()) +
           R"(,"release":)" + b + R"(,"plugins":)" + b + R"(,"buckets":)" + buckets + "}";
}

void FakeCloud::set_latest_cursor(std::optional<std::int64_t> cursor) {
    std::lock_guard l(mu_);
    latest_cursor_ = cursor;
}

void FakeCloud::set_thumbnail(const std::string& file_hash, std::string json) {
    std::lock_guard l(mu_);
    thumbnails_[file_hash] = std::move(json);
}

void FakeCloud::add_user(CloudUser user) {
    std::lock_guard l(mu_);
    users_.push_back(std::move(user));
}

// Copies the tables under one lock, so the tokens, devices and counter in the result belong to the
// same moment. Together with restore it carries logins over to another instance.
FakeCloudAccounts FakeCloud::accounts() const {
    std::lock_guard l(mu_);
    return FakeCloudAccounts{users_, access_, refresh_, next_seq_, devices_, counter_};
}

void FakeCloud::restore(FakeCloudAccounts a) {
    std::lock_guard l(mu_);
    users_ = std::move(a.users);
    access_ = std::move(a.access);
    refresh_ = std::move(a.refresh);
    next_seq_ = std::move(a.next_seq);
    devices_ = std::move(a.devices);
    // The counter has to come along with the tokens. Restored at 5, the next login gets tok-at-6
    // and device 9006; starting again from 0 would hand out names that restored logins already
    // hold.
    counter_ = a.counter;
}

// Refresh tokens stay valid, so a client can recover with a refresh_token grant and need not log
// in again.
void FakeCloud::expire_access_tokens() {
    std::lock_guard l(mu_);
    access_.clear();
}

// Access tokens already issued keep working until expire_access_tokens; only the next refresh
// fails.
void FakeCloud::revoke_refresh_tokens() {
    std::lock_guard l(mu_);
    refresh_.clear();
}

void FakeCloud::set_releases(std::string json_array) {
    std::lock_guard l(mu_);
    releases_ = std::move(json_array);
}

// The flag belongs to no device: the first accepted heartbeat takes it, whichever user sends it.
void FakeCloud::raise(const std::string& flag) {
    std::lock_guard l(mu_);
    flags_.insert(flag);
}

// The query string is cut off before comparing, so "/hosts?x=1" counts for "/hosts". A route under
// a prefix is a path of its own and is counted apart.
std::size_t FakeCloud::count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : plain_.requests())
        if (r.path.substr(0, r.path.find('?')) == path) ++n;
    return n;
}

std::set<std::string> FakeCloud::live_refresh_tokens() const {
    std::lock_guard l(mu_);
    std::set<std::string> out;
    for (const auto& [t, _] : refresh_) out.insert(t);
    return out;
}

// The caller holds mu_. One counter numbers both tokens and the device, so the third call gives
// tok-at-3, tok-rt-3 and device 9003. Tokens issued earlier stay valid.
std::string FakeCloud::issue(std::int64_t user_id, bool with_device) {
    ++counter_;
    const std::string at = "tok-at-" + std::to_string(counter_), rt = "tok-rt-" + std::to_string(counter_);
    access_[at] = user_id;
    refresh_[rt] = user_id;
    std::string body = R"({"access_token":")" + at + R"(","refresh_token":")" + rt + "\"";
    if (with_device) {
        // A user not seen before starts from zero, so the first device gets seq 1.
        const std::uint16_t seq = ++next_seq_[user_id];
        devices_[9000 + static_cast<std::int64_t>(counter_)] = user_id;
        body += R"(,"device":{"id":)" + std::to_string(9000 + counter_) + R"(,"seq":)" + std::to_string(seq) + "}";
    }
    return body + "}";
}

ScriptedReply FakeCloud::token(const RecordedRequest& r) {
    auto auth = r.headers.find("authorization");
    if (auth == r.headers.end() || auth->second != expected_basic_)
        return cloud_error(401, "invalid_client", "Invalid client credential");
    const auto form = cloud_form(r.body);
    const std::string grant = cloud_field(form, "grant_type");
    std::lock_guard l(mu_);
    if (grant == "password") {
        for (const auto& u : users_) {
            if (u.username == cloud_field(form, "username") && u.password == cloud_field(form, "password"))
                return cloud_json(issue(u.user_id, true));
        }
        return cloud_error(401, "invalid_grant", "Invalid username or password");
    }
    if (grant == "authorization_code") {
        // The code is not used up, and it logs in the user that was added first.
        if (cloud_field(form, "code") == "good-code" && !users_.empty()) return cloud_json(issue(users_.front().user_id, true));
        return cloud_error(401, "invalid_grant", "Invalid authorization code");
    }
    if (grant == "refresh_token") {
        auto it = refresh_.find(cloud_field(form, "refresh_token"));
        if (it == refresh_.end()) return cloud_error(401, "invalid_grant", "Invalid refresh token");
        // Read before the erase, which invalidates the iterator.
        const std::int64_t user = it->second;
        refresh_.erase(it);  // rotated: a used refresh token is refused
        // A refresh registers a further device too, with a new id and the user's next seq.
        return cloud_json(issue(user, true));
    }
    return cloud_error(400, "unsupported_grant_type", "Unsupported grant type");
}

// Gives the token's user, or fills refusal with the 401 to send back. It takes mu_ itself, so
// handlers call it before they lock.
std::optional<std::int64_t> FakeCloud::bearer_user(const RecordedRequest& r, ScriptedReply& refusal) {
    auto auth = r.headers.find("authorization");
    std::lock_guard l(mu_);
    if (auth != r.headers.end() && auth->second.rfind("Bearer ", 0) == 0) {
        if (auto it = access_.find(auth->second.substr(7)); it != access_.end()) return it->second;
    }
    refusal = cloud_error(401, "invalid_grant", "Invalid access token");
    return std::nullopt;
}

// Takes no lock; the callers hold mu_. An unknown user gives an empty string, which both callers
// treat as a failed lookup.
std::string FakeCloud::account_json(std::int64_t user_id) const {
    for (const auto& u : users_) {
        if (u.user_id == user_id)
            return R"({"user_id":")" + std::to_string(u.user_id) + R"(","phone":)" + cloud_json_text(u.phone) +
                   R"(,"name":)" + cloud_json_text(u.name) + R"(,"avatar":null})";
    }
    return {};
}

ScriptedReply FakeCloud::account(const RecordedRequest& r) {
    ScriptedReply refusal;
    auto user = bearer_user(r, refusal);
    if (!user) return refusal;
    std::lock_guard l(mu_);
    std::string body = account_json(*user);
    if (body.empty()) return cloud_error(404, "not_found", "No such account");
    return cloud_json(std::move(body));
}

// ws_ calls this for a login. Token and device must belong to the same user, but need not come
// from the same login: a device from an earlier login still works with a newer access token.
std::optional<WsLogin> FakeCloud::ws_login(std::int64_t device_id, const std::string& access_token) {
    std::lock_guard l(mu_);
    auto at = access_.find(access_token);
    auto dev = devices_.find(device_id);
    if (at == access_.end() || dev == devices_.end() || dev->second != at->second) return std::nullopt;
    std::string body = account_json(at->second);
    if (body.empty()) return std::nullopt;
    return WsLogin{at->second, std::move(body)};
}

namespace {
std::string cloud_notice_text(const std::string& notice, bool changed) {
    if (notice == "hashtree_changed")
        return std::string(R"({"type":"hashtree_changed","changed":)") + (changed ? "true" : "false") + "}";
    return R"({"type":")" + notice + R"("})";
}
}  // namespace

void FakeCloud::notify_device(std::int64_t device_id, const std::string& notice, bool changed) {
    {
        std::lock_guard l(mu_);
        device_flags_[device_id].insert(notice);
    }
    // Sent after mu_ is released, because ws_ calls back into ws_login, which takes it. The flag
    // is stored first, so a device that is not connected still finds the notice in its next
    // heartbeat.
    ws_->send_to_device(device_id, cloud_notice_text(notice, changed));
}

void FakeCloud::notify_user(std::int64_t user_id, const std::string& notice, bool changed) {
    {
        std::lock_guard l(mu_);
        // Each device gets its own copy of the flag, so one device's heartbeat does not use up the
        // notice for the others.
        for (const auto& [device, user] : devices_)
            if (user == user_id) device_flags_[device].insert(notice);
    }
    ws_->send_to_user(user_id, cloud_notice_text(notice, changed));
}

ScriptedReply FakeCloud::heartbeat(const RecordedRequest& r) {
    ScriptedReply refusal;
    if (!bearer_user(r, refusal)) return refusal;
    std::int64_t device = 0;
    for (const auto& [k, v] : cloud_form(r.body))
        if (k == "device_id") device = std::strtoll(v.c_str(), nullptr, 10);
    std::lock_guard l(mu_);
    auto take = [&](const char* f) {
        // Adds the two counts rather than using ||, which would skip the second erase. With the
        // flag raised both globally and for the device, one heartbeat reports true and clears
        // both, and the next reports false.
        const bool on = (flags_.erase(f) + device_flags_[device].erase(f)) != 0;
        return std::string("\"") + f + "\":" + (on ? "true" : "false");
    };
    std::string body = "{" + take("new_event") + "," + take("account_changed") + "," + take("hashtree_changed") + "}";
    return cloud_json(body);
}

}  // namespace vellora::fakes
