// The cloud client of one open library: builds the cloud's REST requests
// (host, URL, credential, form, fixed headers), sends them over the HTTP
// client and reads the reply into a JSON value or an HttpApiError; the typed
// calls on top decode their records and refresh an expired access token once.
// Token refreshes of one library run one at a time (a rotating refresh token
// used twice would log the user out); logins and logouts take the same lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "libs/codec/value.h"
#include "libs/curl_http/client.h"
#include "libs/files/block.h"
#include "vellora_core/config/config.h"
#include "vellora_core/config/update_channel.h"
#include "vellora_core/context/cloud_services.h"
#include "vellora_core/http/error.h"
#include "vellora_core/records/account.h"
#include "vellora_core/records/progress.h"
#include "vellora_core/syncer/records/payloads.h"
#include "vellora_core/syncer/records/remote_entry.h"

namespace vellora::core::library {
struct Providers;
}

namespace vellora::core::http {

// The program's OAuth client credential (settings `client_id`, `app_key`).
// Secrets: never logged, no built-in value.
struct ClientCredential {
    std::string client_id;
    std::string app_key;
};

enum class AuthKind { App, User };

using FormPairs = std::vector<std::pair<std::string, std::string>>;

class ApiClient final : public CloudApi {
public:
    ApiClient(std::shared_ptr<Authenticator> authenticator, config::Config config,
              std::optional<ClientCredential> credential);

    Result<LoginReply, Error> login(const records::GrantType& grant) override;
    Result<records::Account, Error> get_current_account() override;
    std::recursive_mutex& account_lock() override { return *refresh_mu_; }

    const std::shared_ptr<Authenticator>& authenticator() const { return authenticator_; }
    const config::Config& config() const { return config_; }
    const std::optional<ClientCredential>& credential() const { return credential_; }
    // A transfer time-out of the REST calls in place of the HTTP client's own.
    void set_timeout(std::optional<std::chrono::milliseconds> t) { timeout_ = t; }
    std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }

private:
    std::optional<std::chrono::milliseconds> timeout_;
    std::shared_ptr<Authenticator> authenticator_;
    config::Config config_;
    std::optional<ClientCredential> credential_;
    std::shared_ptr<std::recursive_mutex> refresh_mu_ = std::make_shared<std::recursive_mutex>();
};

namespace client {

template <class T>
using ApiResult = Result<T, HttpApiError>;

// ---- request building and sending
// application/x-www-form-urlencoded, pairs in order.
std::string form_encode(const FormPairs& pairs);
// base + "/" + path without its leading slashes.
std::string join_url(const std::string& base, const std::string& path);
// "Basic " + base64(client_id ":" md5hex(app_key)).
std::string app_authorization(const ClientCredential& credential);
ApiResult<curl_http::HttpRequest> request(const ApiClient& client, const std::string& base, const std::string& path,
                                          AuthKind auth);
// `timeout`: the transfer time-out of this request, in place of the client's.
ApiResult<codec::Value> post_form(const ApiClient& client, const std::string& base, const std::string& path,
                                  std::optional<std::string> form, AuthKind auth,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);
ApiResult<codec::Value> post_pairs(const ApiClient& client, const std::string& base, const std::string& path,
                                   const FormPairs& pairs);
ApiResult<codec::Value> post_token(const ApiClient& client, const std::string& form);
ApiResult<codec::Value> post_list(const ApiClient& client, const std::string& path, std::optional<std::int64_t> since_id,
                                  std::optional<std::uint64_t> limit, bool reverse);
ApiResult<codec::Value> send(curl_http::HttpRequest request, std::optional<curl_http::RequestOptions> options = std::nullopt);

// ---- typed calls (the refresh rule applies to all but login, refresh_token,
// get_releases and download)
ApiResult<LoginReply> login(const ApiClient& client, const records::GrantType& grant);
ApiResult<void> refresh_token(const ApiClient& client);
ApiResult<records::Account> get_current_account(const ApiClient& client);
// `timeout` bounds each request of the call (a refresh in between included).
ApiResult<codec::Value> heartbeat(const ApiClient& client, std::int64_t device_id, const std::string& client_version,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);
ApiResult<std::optional<syncer::remote::RemoteEntry>> get_entry(const ApiClient& client, std::int64_t id);
ApiResult<void> create_entry(const ApiClient& client, const syncer::remote::RemoteEntry& entry);
ApiResult<void> delete_entry(const ApiClient& client, std::int64_t id);
ApiResult<std::uint64_t> count_entries(const ApiClient& client);
ApiResult<std::vector<syncer::remote::RemoteEntry>> get_entries(const ApiClient& client, std::optional<std::int64_t> since_id,
                                                                std::optional<std::uint64_t> limit, bool reverse);
ApiResult<void> create_folder(const ApiClient& client, std::int64_t id, std::int64_t ranking, const std::string& layout);
ApiResult<void> delete_folder(const ApiClient& client, std::int64_t id);
ApiResult<void> create_tag_group(const ApiClient& client, std::int64_t id, const std::string& name,
                                 const std::string& color, std::int64_t ranking);
ApiResult<void> delete_tag_group(const ApiClient& client, std::int64_t id);
ApiResult<std::vector<syncer::remote::RemoteTag>> get_tags(const ApiClient& client, std::optional<std::int64_t> since_id,
                                                           std::optional<std::uint64_t> limit, bool reverse);
ApiResult<std::optional<syncer::remote::RemoteTag>> get_tag(const ApiClient& client, std::int64_t id);
ApiResult<void> create_tag(const ApiClient& client, std::int64_t id, std::optional<std::int64_t> group_id,
                           const std::string& name);
ApiResult<void> delete_tag(const ApiClient& client, std::int64_t id);
ApiResult<std::optional<syncer::remote::RemoteFolder>> get_folder(const ApiClient& client, std::int64_t id);
ApiResult<std::vector<syncer::remote::RemoteFolder>> get_folders(const ApiClient& client, std::optional<std::int64_t> since_id,
                                                                 std::optional<std::uint64_t> limit, bool reverse);
ApiResult<std::optional<syncer::remote::RemoteTagGroup>> get_tag_group(const ApiClient& client, std::int64_t id);
ApiResult<std::vector<syncer::remote::RemoteTagGroup>> get_tag_groups(const ApiClient& client,
                                                                      std::optional<std::int64_t> since_id,
                                                                      std::optional<std::uint64_t> limit, bool reverse);
ApiResult<std::vector<syncer::remote::RemoteMediaMetadata>> list_media_metadata(const ApiClient& client,
                                                                                std::optional<std::int64_t> since_id,
                                                                                std::optional<std::uint64_t> limit,
                                                                                bool reverse);
// Other devices' events after the cursor (the field is left out without one).
ApiResult<syncer::remote::RemoteEventsResponse> pull_events(const ApiClient& client, std::int64_t device_id,
                                                            std::uint64_t limit, std::optional<std::int64_t> cursor);
ApiResult<codec::Value> get_tombstone(const ApiClient& client, std::int64_t id, std::uint16_t kind);
ApiResult<codec::Value> get_hashtree_buckets(const ApiClient& client, const std::string& base, const std::string& path,
                                             const FormPairs& pairs);
ApiResult<codec::Value> get_hashtree_segment(const ApiClient& client, const std::string& base, const std::string& path,
                                             const FormPairs& pairs);
ApiResult<codec::Value> update_hashtree(const ApiClient& client, const std::string& base, const std::string& path);
ApiResult<void> create_thumbnail(const ApiClient& client, const std::string& file_hash, const std::string& blob_hash,
                                 std::uint64_t size, const std::string& content_type, std::uint64_t width,
                                 std::uint64_t height);
// The queued local events, each already in its JSON form, as one array text
// in the order given; the reply's JSON value.
ApiResult<codec::Value> push_events(const ApiClient& client, const std::vector<codec::Value>& events);
ApiResult<std::optional<std::int64_t>> get_latest_cursor(const ApiClient& client);
// The content's block list; a 404 answer is the caller's "not found".
ApiResult<files::BlockIndex> get_block_index(const ApiClient& client, const std::string& file_hash);
ApiResult<void> create_block_index(const ApiClient& client, const std::string& file_hash, const std::string& blocks_json,
                                   std::int64_t size, const std::string& content_type);
// One stored object as the multipart form: the object as part `file`, then
// its fields. The fields hold the object's key: never logged.
ApiResult<files::RemoteBlob> upload_blob(const ApiClient& client, std::int64_t raw_size, const std::string& hash,
                                         const std::string& suffix, const std::string& secret,
                                         const std::string& chunker, std::vector<std::uint8_t> object);
// The reply of /files/get-thumbnail; the entry pipeline, which declares the
// thumbnail descriptor, reads it.
ApiResult<codec::Value> get_thumbnail(const ApiClient& client, const std::string& file_hash);
ApiResult<std::vector<records::Release>> get_releases(const ApiClient& client, const std::string& channel,
                                                      const std::string& since_version);
// The body of a 2xx reply; 404 is ResourceNotFound, any other status
// UnexpectedStatusCode (an error page is not the object).
ApiResult<std::vector<std::uint8_t>> download(const std::string& url,
                                              std::optional<curl_http::RequestOptions> options = std::nullopt);

// ---- update check
// The release channel (config/update_channel.h).
using config::update_channel;
// The build's own platform and architecture ("linux"; "x64" or "arm64").
std::string platform();
std::string arch();
// Semantic-version order with build metadata; false when either does not parse.
bool is_newer_version(const std::string& candidate, const std::string& current);
Result<records::Updates, Error> check_updates(const ApiClient& client, bool manual,
                                              const std::optional<std::string>& ignore_version);

}  // namespace client

// The cloud client and the update check of every library, with the process's
// client credential (none: logins fail before sending).
void install_cloud(library::Providers& providers, std::optional<std::string> client_id,
                   std::optional<std::string> app_key);

}  // namespace vellora::core::http
