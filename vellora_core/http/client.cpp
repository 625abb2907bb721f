/*
 * Turns typed calls on the cloud API into form or multipart POST requests, and their JSON replies
 * into records or errors. Most calls build their fields once and pass an attempt to with_refresh,
 * which may run it a second time after renewing the stored token. An attempt goes through request,
 * which adds the authorization, and then send, which sorts the reply into a value or an
 * HttpApiError. Token requests bypass with_refresh, while the release list and plain downloads use
 * curl_http directly and send no token. The authenticator holds the shared token state, and the
 * account lock serialises its renewal.
 */
#include "vellora_core/http/client.h"

#include <openssl/evp.h>

#include <cctype>
#include <chrono>

#include "base/base64.h"
#include "base/log.h"
#include "base/utf8.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"

namespace vellora::core::http {

namespace {

constexpr const char* kClientTarget = "vellora_core::http::client";
// Goes out with every request that passes through client::send; get_releases and download do not
// carry it.
constexpr const char* kClientVersionHeader = "0.5.2";

using client::ApiResult;
using curl_http::HttpError;
using curl_http::HttpRequest;

// Gives the digest as lowercase hex, high half of each byte first: byte 0x0a becomes "0a". MD5
// yields 16 bytes, so the text is 32 characters long.
std::string cloud_md5_hex(std::string_view in) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Puts a reply that cannot be read into the same error type as a transport or server failure, so
// callers handle one HttpApiError.
HttpApiError json_error(std::string text) { return HttpApiError(HttpError::json(std::move(text))); }

// Only the message of the codec error survives; its type is replaced by json_error's.
template <class T>
ApiResult<T> decode(const codec::Value& v) {
    auto r = codec::read<T>(v);
    if (!r.ok()) return err(json_error(r.error().message()));
    return std::move(r).value();
}

// The member of a one-member reply record, required.
template <class T>
ApiResult<T> decode_member(const codec::Value& v, std::string_view key, std::string_view record) {
    // Two shapes of a record are accepted: an object, looked up by key, and an array, whose first
    // element is taken by position. So {"count":7} and [7] both give 7. An empty array, a scalar
    // or an object without the key ends in the missing-field error.
    const codec::Value* m = v.is_object() ? v.find(key) : (v.is_array() && !v.as_array().empty() ? &v.as_array()[0] : nullptr);
    if (!m) return err(json_error("missing field `" + std::string(key) + "` of struct " + std::string(record)));
    return decode<T>(*m);
}

std::string dec(std::int64_t v) { return std::to_string(v); }
std::string udec(std::uint64_t v) { return std::to_string(v); }

// The core form of the missing-credential error, for ApiClient::login; calls that reach request
// without a credential get an HttpApiError with the same text.
Error no_credential() {
    return Error::wrap(ErrorKind::HttpApi, "The cloud client credential (client_id, app_key) is not set",
                       "ClientCredentialMissing");
}

// The device id of write forms, when the login has a device record.
void add_device(const ApiClient& c, FormPairs& pairs) {
    // With no authenticator or no device record the pairs stay as they are and the request goes
    // out without device_id.
    if (!c.authenticator()) return;
    if (auto d = c.authenticator()->device()) pairs.emplace_back("device_id", dec(d->id));
}

// One refresh at most, serialised per library: a call that waited for
// another's refresh repeats with the token that one stored.
template <class F>
auto with_refresh(const ApiClient& c, F&& attempt) -> decltype(attempt()) {
    // Taken before the attempt, as the token the attempt is about to use. Read after a failure, it
    // could already be another call's new token, and the comparison below would then ask for a
    // needless refresh.
    std::optional<records::Token> used = c.authenticator() ? c.authenticator()->token() : std::nullopt;
    auto first = attempt();
    // Only a rejected access token leads to a refresh; success and every other error go straight
    // back to the caller.
    if (first.ok() || !is_invalid_access_token(first.error())) return first;
    {
        // Held for the check and the refresh only. The block ends before the repeat, so repeated
        // requests of several threads do not wait for each other.
        std::lock_guard lock(const_cast<ApiClient&>(c).account_lock());
        std::optional<records::Token> now = c.authenticator() ? c.authenticator()->token() : std::nullopt;
        // Say calls A and B both fail with token t1. A takes the lock first and stores t2; B then
        // finds t2 instead of t1 and skips its own refresh. A token that has vanished meanwhile
        // counts as unchanged, so refresh_token runs and reports that none is stored.
        const bool changed = now && (!used || now->access_token != used->access_token);
        if (!changed) {
            auto refreshed = client::refresh_token(c);
            if (!refreshed.ok()) {
                // The stored login is dropped only when the server rejects the refresh token
                // itself. After a network failure, for example, it stays, and a later call can try
                // the refresh again.
                if (is_invalid_refresh_token(refreshed.error()) && c.authenticator())
                    (void)c.authenticator()->delete_auth();
                // The caller sees why the refresh failed, not the first attempt's error.
                return err(std::move(refreshed).error());
            }
        }
    }
    // The second result is final, even if it is another invalid-token error, so a call cannot
    // loop.
    return attempt();
}

// The pairs are captured by reference and not changed between attempts, so a repeat sends the same
// fields and differs only in its token.
ApiResult<codec::Value> api_form(const ApiClient& c, const std::string& path, const FormPairs& pairs) {
    return with_refresh(c, [&] { return client::post_pairs(c, c.config().hosts().api, path, pairs); });
}

// Passing no form gives a request with an empty body, but post_form still sets its Content-Type
// header.
ApiResult<codec::Value> api_empty(const ApiClient& c, const std::string& path) {
    return with_refresh(c, [&] { return client::post_form(c, c.config().hosts().api, path, std::nullopt, AuthKind::User); });
}

// For writes whose reply holds nothing the caller needs. The reply must still get through send, so
// one that is not valid JSON makes the write fail.
ApiResult<void> drop(ApiResult<codec::Value> r) {
    if (!r.ok()) return err(std::move(r).error());
    return {};
}

// Separates "the server has no such record" from failure: not-found becomes an empty optional,
// while other errors, and a record that does not decode, stay errors. It relies on send turning a
// 404 of any body into an ApiError with that code.
template <class T>
ApiResult<std::optional<T>> optional_record(ApiResult<codec::Value> r) {
    if (!r.ok()) {
        if (is_not_found(r.error())) return std::optional<T>();
        return err(std::move(r).error());
    }
    VL_TRY_ASSIGN(T v, decode<T>(*r));
    return std::optional<T>(std::move(v));
}

}  // namespace

// Both the authenticator and the credential may be absent. Without the first, requests go out with
// no bearer token; without the second, only the token endpoint is out of reach.
ApiClient::ApiClient(std::shared_ptr<Authenticator> authenticator, config::Config config,
                     std::optional<ClientCredential> credential)
    : authenticator_(std::move(authenticator)), config_(std::move(config)), credential_(std::move(credential)) {}

// Returns the token and device without storing them; saving the reply is left to the caller,
// unlike refresh_token, which stores its result.
Result<LoginReply, Error> ApiClient::login(const records::GrantType& grant) {
    if (!credential_) return err(no_credential());
    // The client:: qualifier is needed: inside the class, a bare login would find this method and
    // not the free function.
    auto r = client::login(*this, grant);
    if (!r.ok()) return err(r.error().to_core());
    return std::move(r).value();
}

Result<records::Account, Error> ApiClient::get_current_account() {
    auto r = client::get_current_account(*this);
    if (!r.ok()) return err(r.error().to_core());
    return std::move(r).value();
}

namespace client {

// Encodes byte by byte in the form style: a space becomes '+', and bytes outside the plain set
// become uppercase %XX. The pair {"q", "a b&c"} gives "q=a+b%26c". Order and repeated keys are
// kept, and an empty list gives an empty string.
std::string form_encode(const FormPairs& pairs) {
    auto enc = [](const std::string& s) {
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        // Unsigned, because a negative char would be invalid for isalnum and would index the hex
        // table out of range. The two bytes of "é" thus come out as %C3%A9.
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [k, v] : pairs) {
        // Each pair adds at least its "=", so the text is empty only before the first pair, even
        // when a key is empty.
        if (!out.empty()) out += '&';
        out += enc(k) + "=" + enc(v);
    }
    return out;
}

std::string join_url(const std::string& base, const std::string& path) {
    // Strips all leading slashes of the path and puts back one, so "/token" and "token" give the
    // same URL. The base is not trimmed and should come without a trailing slash. An empty path
    // leaves the base followed by "/".
    std::size_t skip = path.find_first_not_of('/');
    return base + "/" + (skip == std::string::npos ? std::string() : path.substr(skip));
}

// The password half of the Basic pair is the MD5 hex of the app key, not the key itself.
std::string app_authorization(const ClientCredential& c) {
    return "Basic " + base64::encode(c.client_id + ":" + cloud_md5_hex(c.app_key));
}

// Prepares the URL and authorization only; method, other headers and body are up to the caller.
// App authorization fails here, before anything is sent, when the credential is missing.
ApiResult<HttpRequest> request(const ApiClient& c, const std::string& base, const std::string& path, AuthKind auth) {
    HttpRequest req;
    req.uri = join_url(base, path);
    if (auth == AuthKind::App) {
        if (!c.credential())
            return err(HttpApiError(HttpError::http("The cloud client credential (client_id, app_key) is not set")));
        req.headers.append("Authorization", app_authorization(*c.credential()));
    } else if (c.authenticator()) {
        // The token is read afresh for each request, which is how the second attempt in
        // with_refresh picks up the renewed one. Without a token the header is left out and the
        // server decides.
        if (auto t = c.authenticator()->token()) req.headers.append("Authorization", "Bearer " + t->access_token);
    }
    return req;
}

// One attempt, with no refresh on a rejected token; user calls that need one wrap this in
// with_refresh.
ApiResult<codec::Value> post_form(const ApiClient& c, const std::string& base, const std::string& path,
                                  std::optional<std::string> form, AuthKind auth,
                                  std::optional<std::chrono::milliseconds> timeout) {
    VL_TRY_ASSIGN(HttpRequest req, request(c, base, path, auth));
    req.method = "POST";
    req.headers.append("Accept-Language", settings::locale_display(c.config().locale()));
    req.headers.append("Content-Type", "application/x-www-form-urlencoded");
    // No form and an empty form differ: the first gives Body::empty, the second a byte body of
    // length zero.
    req.body = form ? curl_http::Body::bytes(*form) : curl_http::Body::empty();
    std::optional<curl_http::RequestOptions> options;
    // A timeout given for the call wins over the client's own: 5 s for the call and 30 s on the
    // client gives 5 s. With neither, the options stay unset and curl_http applies its own
    // behaviour.
    if (timeout || c.timeout()) {
        options.emplace();
        options->timeout_ = timeout ? *timeout : *c.timeout();
    }
    // Qualified because HttpRequest belongs to curl_http, so a bare send would also bring that
    // namespace's send into the overload set.
    return client::send(std::move(req), std::move(options));
}

ApiResult<codec::Value> post_pairs(const ApiClient& c, const std::string& base, const std::string& path,
                                   const FormPairs& pairs) {
    return post_form(c, base, path, form_encode(pairs), AuthKind::User);
}

// Must stay outside with_refresh: refresh_token comes through here while the account lock is held,
// and a refresh of its own would go for that lock again.
ApiResult<codec::Value> post_token(const ApiClient& c, const std::string& form) {
    return post_form(c, c.config().hosts().oauth, "/token", form, AuthKind::App);
}

// The shared request of the paged lists. The reverse flag is always sent as text, while since_id
// and limit are left out when unset. It makes a single attempt, so the list calls wrap it in
// with_refresh.
ApiResult<codec::Value> post_list(const ApiClient& c, const std::string& path, std::optional<std::int64_t> since_id,
                                  std::optional<std::uint64_t> limit, bool reverse) {
    FormPairs pairs{{"reverse", reverse ? "true" : "false"}};
    if (since_id) pairs.emplace_back("since_id", dec(*since_id));
    if (limit) pairs.emplace_back("limit", udec(*limit));
    return post_pairs(c, c.config().hosts().api, path, pairs);
}

// The order of checks matters: transport failure, empty body, 404 without JSON, bad UTF-8, bad
// JSON, and only then the status. A 2xx status therefore gives a value only when the body is
// readable JSON too.
ApiResult<codec::Value> send(HttpRequest req, std::optional<curl_http::RequestOptions> options) {
    req.headers.append("VL-Client-Version", kClientVersionHeader);
    // Copied before the request is moved away, as the log lines below need it.
    const std::string url = req.uri;
    auto r = curl_http::send(std::move(req), curl_http::ResponseSink::memory(), std::move(options));
    if (!r.ok()) return err(HttpApiError(std::move(r).error()));
    const std::string_view body(reinterpret_cast<const char*>(r->body.data()), r->body.size());
    // An empty reply is an error whatever its status, 2xx included; the ApiError carries the
    // status as its code.
    if (body.empty()) {
        log::warn(kClientTarget, "Receive empty data, endpoint: " + url);
        ApiError e;
        e.code = r->status;
        return err(HttpApiError(std::move(e)));
    }
    // Servers and proxies answer a missing path with a page of their own:
    // the status says what the reply is, as it does for an empty one.
    if (r->status == 404 && (!utf8::is_valid(body) || !codec::parse(body).ok())) {
        ApiError e;
        e.code = r->status;
        return err(HttpApiError(std::move(e)));
    }
    if (!utf8::is_valid(body)) {
        log::error(kClientTarget, "Invalid response: non utf8 data: " + url);
        return err(HttpApiError(api_error::Utf8{}));
    }
    // The text is known to be valid UTF-8 by now, and a parse failure is reported before the
    // status is looked at.
    auto value = codec::parse(body);
    if (!value.ok()) {
        // A reply cut short may hold tokens: its text stays out of the log.
        log::error(kClientTarget, "Invalid response: " + url + ", status: " + std::to_string(r->status) +
                                      ", length: " + std::to_string(body.size()));
        return err(json_error(value.error().message()));
    }
    if (r->status >= 200 && r->status <= 299) return std::move(value).value();
    ApiError e;
    e.code = r->status;
    std::optional<std::string> kind, message;
    // Members of the error object are optional, and the text ones are ignored when they are not
    // strings, so an odd error body still yields an ApiError with its status. A JSON body that is
    // not an object gives the code alone.
    if (value->is_object()) {
        if (const auto* v = value->find("type"); v && v->is_string()) kind = v->as_string();
        if (const auto* v = value->find("message"); v && v->is_string()) message = v->as_string();
        if (const auto* v = value->find("user_message"); v && v->is_string()) e.user_message = v->as_string();
        if (const auto* v = value->find("data")) e.data = *v;
    }
    // A 404 is an ordinary answer for lookups such as get_entry, so it is not logged here.
    if (r->status != 404) {
        auto opt = [](const std::optional<std::string>& s) {
            return s ? "Some(" + codec::to_text(codec::Value(*s)) + ")" : std::string("None");
        };
        log::info(kClientTarget, "API error, uri: " + url + ", code: " + std::to_string(r->status) + ", kind: " +
                                     opt(kind) + ", message: " + opt(message) + ", user_message: " + opt(e.user_message) +
                                     ", data: " + (e.data ? "Some(" + codec::to_text(*e.data) + ")" : std::string("None")));
    }
    // Kept as optionals until here so that the log can tell a missing member from an empty one;
    // when missing, the ApiError keeps its default.
    if (kind) e.kind = *kind;
    if (message) e.message = *message;
    return err(HttpApiError(std::move(e)));
}

// Each grant type maps to its own set of form fields. The last branch assumes RefreshToken, and
// std::get throws for any other type, so a new grant type needs a branch of its own before it.
ApiResult<LoginReply> login(const ApiClient& c, const records::GrantType& grant) {
    FormPairs pairs;
    if (auto* p = std::get_if<records::grant::Password>(&grant)) {
        pairs = {{"grant_type", "password"}, {"username", p->username}, {"password", p->password}};
    } else if (auto* code = std::get_if<records::grant::Code>(&grant)) {
        pairs = {{"grant_type", "authorization_code"}, {"code", code->code}, {"redirect_uri", code->redirect_uri}};
    } else {
        pairs = {{"grant_type", "refresh_token"},
                 {"refresh_token", std::get<records::grant::RefreshToken>(grant).refresh_token}};
    }
    VL_TRY_ASSIGN(codec::Value reply, post_token(c, form_encode(pairs)));
    // The token's fields sit at the top level of the reply, with the device as a member beside
    // them, so the same value is decoded twice.
    VL_TRY_ASSIGN(records::Token token, decode<records::Token>(reply));
    // The device comes with the token: the id generator takes its seq, so it must be below 4096.
    const codec::Value* d = reply.is_object() ? reply.find("device") : nullptr;
    if (!d) return err(json_error("The token reply has no device"));
    VL_TRY_ASSIGN(records::Device device, decode<records::Device>(*d));
    // 4095 is the highest seq let through. Refusing the login here keeps a larger one from
    // reaching the id generator.
    if (device.seq >= 4096) return err(json_error("Invalid device seq " + std::to_string(device.seq) + ": not below 4096"));
    return LoginReply{std::move(token), device};
}

// Takes no lock itself; with_refresh calls it with the account lock held, and another caller would
// have to do the same to keep refreshes from overlapping.
ApiResult<void> refresh_token(const ApiClient& c) {
    std::optional<records::Token> current = c.authenticator() ? c.authenticator()->token() : std::nullopt;
    // Fails without a request when there is no authenticator, no token or no refresh token. Past
    // this check the authenticator is known to be present, which the set_token call relies on.
    if (!current || !current->refresh_token)
        return err(HttpApiError(api_error::UnexpectedResponse{"no refresh token is stored"}));
    FormPairs pairs{{"grant_type", "refresh_token"}, {"refresh_token", *current->refresh_token}};
    VL_TRY_ASSIGN(codec::Value reply, post_token(c, form_encode(pairs)));
    VL_TRY_ASSIGN(records::Token token, decode<records::Token>(reply));
    // The new token has to be stored before success is reported, because the repeated attempt
    // reads it back from the authenticator. If saving fails, the original call is not repeated.
    if (auto saved = c.authenticator()->set_token(std::move(token)); !saved.ok())
        return err(HttpApiError(api_error::Io{"Failed to save new token: " + saved.error().message()}));
    return {};
}

ApiResult<records::Account> get_current_account(const ApiClient& c) {
    VL_TRY_ASSIGN(codec::Value v, api_empty(c, "/users/get-current-account"));
    return decode<records::Account>(v);
}

// Calls post_form directly since api_form has no timeout parameter. The timeout applies to each
// attempt, so a heartbeat that needs a refresh can take longer than the value given.
ApiResult<codec::Value> heartbeat(const ApiClient& c, std::int64_t device_id, const std::string& client_version,
                                  std::optional<std::chrono::milliseconds> timeout) {
    const FormPairs pairs{{"device_id", dec(device_id)}, {"client_version", client_version}};
    return with_refresh(c, [&] {
        return client::post_form(c, c.config().hosts().api, "/heartbeat", form_encode(pairs), AuthKind::User, timeout);
    });
}

// An id the server does not know gives an empty optional, not an error.
ApiResult<std::optional<syncer::remote::RemoteEntry>> get_entry(const ApiClient& c, std::int64_t id) {
    return optional_record<syncer::remote::RemoteEntry>(api_form(c, "/files/get", {{"id", dec(id)}}));
}

// The whole entry travels as serialised text in a single form field, next to the device id.
ApiResult<void> create_entry(const ApiClient& c, const syncer::remote::RemoteEntry& entry) {
    FormPairs pairs{{"entry", codec::write(entry)}};
    add_device(c, pairs);
    return drop(api_form(c, "/files/create-entry", pairs));
}

// Unlike the lookups, a delete passes a not-found answer on as an error; a caller for whom
// "already gone" is fine must check for it.
ApiResult<void> delete_entry(const ApiClient& c, std::int64_t id) {
    FormPairs pairs{{"id", dec(id)}};
    add_device(c, pairs);
    return drop(api_form(c, "/files/delete", pairs));
}

ApiResult<std::uint64_t> count_entries(const ApiClient& c) {
    VL_TRY_ASSIGN(codec::Value v, api_empty(c, "/files/count-entries"));
    return decode_member<std::uint64_t>(v, "count", "RemoteCount");
}

// The list is the "entries" member of the reply; the record name passed along appears only in the
// missing-field message.
ApiResult<std::vector<syncer::remote::RemoteEntry>> get_entries(const ApiClient& c, std::optional<std::int64_t> since_id,
                                                                std::optional<std::uint64_t> limit, bool reverse) {
    VL_TRY_ASSIGN(codec::Value v, with_refresh(c, [&] { return post_list(c, "/files/get-entries", since_id, limit, reverse); }));
    return decode_member<std::vector<syncer::remote::RemoteEntry>>(v, "entries", "RemoteEntriesResponse");
}

// The layout text is sent as given, with no check against a set of known values.
ApiResult<void> create_folder(const ApiClient& c, std::int64_t id, std::int64_t ranking, const std::string& layout) {
    FormPairs pairs{{"id", dec(id)}, {"ranking", dec(ranking)}, {"layout", layout}};
    add_device(c, pairs);
    return drop(api_form(c, "/files/create-folder", pairs));
}

ApiResult<void> delete_folder(const ApiClient& c, std::int64_t id) {
    FormPairs pairs{{"id", dec(id)}};
    add_device(c, pairs);
    return drop(api_form(c, "/files/delete-folder", pairs));
}

ApiResult<void> create_tag_group(const ApiClient& c, std::int64_t id, const std::string& name, const std::string& color,
                                 std::int64_t ranking) {
    FormPairs pairs{{"id", dec(id)}, {"name", name}, {"color", color}, {"ranking", dec(ranking)}};
    add_device(c, pairs);
    return drop(api_form(c, "/tags/create-group", pairs));
}

ApiResult<void> delete_tag_group(const ApiClient& c, std::int64_t id) {
    FormPairs pairs{{"id", dec(id)}};
    add_device(c, pairs);
    return drop(api_form(c, "/tags/delete-group", pairs));
}

ApiResult<std::vector<syncer::remote::RemoteTag>> get_tags(const ApiClient& c, std::optional<std::int64_t> since_id,
                                                           std::optional<std::uint64_t> limit, bool reverse) {
    VL_TRY_ASSIGN(codec::Value v, with_refresh(c, [&] { return post_list(c, "/tags/get-tags", since_id, limit, reverse); }));
    return decode_member<std::vector<syncer::remote::RemoteTag>>(v, "tags", "RemoteTagsResponse");
}

ApiResult<std::optional<syncer::remote::RemoteTag>> get_tag(const ApiClient& c, std::int64_t id) {
    return optional_record<syncer::remote::RemoteTag>(api_form(c, "/tags/get-tag", {{"id", dec(id)}}));
}

// A tag without a group is sent with no group_id field at all, not with an empty or zero one.
ApiResult<void> create_tag(const ApiClient& c, std::int64_t id, std::optional<std::int64_t> group_id,
                           const std::string& name) {
    FormPairs pairs{{"id", dec(id)}};
    if (group_id) pairs.emplace_back("group_id", dec(*group_id));
    pairs.emplace_back("name", name);
    add_device(c, pairs);
    return drop(api_form(c, "/tags/create-tag", pairs));
}

ApiResult<void> delete_tag(const ApiClient& c, std::int64_t id) {
    FormPairs pairs{{"id", dec(id)}};
    add_device(c, pairs);
    return drop(api_form(c, "/tags/delete-tag", pairs));
}

ApiResult<std::optional<syncer::remote::RemoteFolder>> get_folder(const ApiClient& c, std::int64_t id) {
    return optional_record<syncer::remote::RemoteFolder>(api_form(c, "/files/get-folder", {{"id", dec(id)}}));
}

// Folders, tag groups and media metadata have readers of their own in place of decode_member; a
// reader's failure is turned into the same JSON error as elsewhere.
ApiResult<std::vector<syncer::remote::RemoteFolder>> get_folders(const ApiClient& c, std::optional<std::int64_t> since_id,
                                                                 std::optional<std::uint64_t> limit, bool reverse) {
    VL_TRY_ASSIGN(codec::Value v, with_refresh(c, [&] { return post_list(c, "/files/get-folders", since_id, limit, reverse); }));
    auto r = syncer::remote::read_folders_response(v);
    if (!r.ok()) return err(json_error(r.error().message()));
    return std::move(r).value();
}

ApiResult<std::optional<syncer::remote::RemoteTagGroup>> get_tag_group(const ApiClient& c, std::int64_t id) {
    return optional_record<syncer::remote::RemoteTagGroup>(api_form(c, "/tags/get-group", {{"id", dec(id)}}));
}

ApiResult<std::vector<syncer::remote::RemoteTagGroup>> get_tag_groups(const ApiClient& c,
                                                                      std::optional<std::int64_t> since_id,
                                                                      std::optional<std::uint64_t> limit, bool reverse) {
    VL_TRY_ASSIGN(codec::Value v, with_refresh(c, [&] { return post_list(c, "/tags/get-groups", since_id, limit, reverse); }));
    auto r = syncer::remote::read_tag_groups_response(v);
    if (!r.ok()) return err(json_error(r.error().message()));
    return std::move(r).value();
}

ApiResult<std::vector<syncer::remote::RemoteMediaMetadata>> list_media_metadata(const ApiClient& c,
                                                                                std::optional<std::int64_t> since_id,
                                                                                std::optional<std::uint64_t> limit,
                                                                                bool reverse) {
    VL_TRY_ASSIGN(codec::Value v,
                  with_refresh(c, [&] { return post_list(c, "/files/list-media-metadata", since_id, limit, reverse); }));
    auto r = syncer::remote::read_media_metadata_response(v);
    if (!r.ok()) return err(json_error(r.error().message()));
    return std::move(r).value();
}

// The device id is a parameter here, so the pull does not depend on a stored device record as
// add_device does. A missing cursor is left out of the form, and the limit is always sent.
ApiResult<syncer::remote::RemoteEventsResponse> pull_events(const ApiClient& c, std::int64_t device_id,
                                                            std::uint64_t limit, std::optional<std::int64_t> cursor) {
    FormPairs pairs{{"device_id", dec(device_id)}, {"limit", udec(limit)}};
    if (cursor) pairs.emplace_back("cursor", dec(*cursor));
    VL_TRY_ASSIGN(codec::Value v, api_form(c, "/events/pull", pairs));
    return decode<syncer::remote::RemoteEventsResponse>(v);
}

// Hands back the raw value, and a not-found answer stays an error for the caller to interpret.
ApiResult<codec::Value> get_tombstone(const ApiClient& c, std::int64_t id, std::uint16_t kind) {
    return api_form(c, "/tombstones/get", {{"id", dec(id)}, {"kind", std::to_string(kind)}});
}

// The caller picks both host and path. The user's bearer token goes along to whatever base is
// given, and a rejected one is refreshed as for the API host.
ApiResult<codec::Value> get_hashtree_buckets(const ApiClient& c, const std::string& base, const std::string& path,
                                             const FormPairs& pairs) {
    return with_refresh(c, [&] { return post_pairs(c, base, path, pairs); });
}

ApiResult<codec::Value> get_hashtree_segment(const ApiClient& c, const std::string& base, const std::string& path,
                                             const FormPairs& pairs) {
    return with_refresh(c, [&] { return post_pairs(c, base, path, pairs); });
}

// The empty pair list encodes to an empty string, so this sends a zero-length form body and not
// the bodiless request of api_empty.
ApiResult<codec::Value> update_hashtree(const ApiClient& c, const std::string& base, const std::string& path) {
    return with_refresh(c, [&] { return post_pairs(c, base, path, {}); });
}

// Registers a thumbnail by its hashes, size and dimensions; no image bytes are sent, and no device
// id is added.
ApiResult<void> create_thumbnail(const ApiClient& c, const std::string& file_hash, const std::string& blob_hash,
                                 std::uint64_t size, const std::string& content_type, std::uint64_t width,
                                 std::uint64_t height) {
    return drop(api_form(c, "/files/create-thumbnail",
                         {{"file_hash", file_hash},
                          {"blob_hash", blob_hash},
                          {"size", udec(size)},
                          {"content_type", content_type},
                          {"width", udec(width)},
                          {"height", udec(height)}}));
}

// All events go in one request as a single serialised array, in the order given. An empty list
// still makes a request.
ApiResult<codec::Value> push_events(const ApiClient& c, const std::vector<codec::Value>& events) {
    FormPairs pairs;
    add_device(c, pairs);
    pairs.emplace_back("events", codec::to_text(codec::Value(codec::Array(events.begin(), events.end()))));
    return api_form(c, "/events/push", pairs);
}

ApiResult<files::BlockIndex> get_block_index(const ApiClient& c, const std::string& file_hash) {
    VL_TRY_ASSIGN(codec::Value v, api_form(c, "/files/get-block-index", {{"file_hash", file_hash}}));
    auto idx = files::read_block_index(v);
    if (!idx.ok()) return err(json_error(idx.error().message()));
    return std::move(idx).value();
}

// The blocks must already be JSON text: the string is form-encoded but neither parsed nor checked
// here.
ApiResult<void> create_block_index(const ApiClient& c, const std::string& file_hash, const std::string& blocks_json,
                                   std::int64_t size, const std::string& content_type) {
    return drop(api_form(c, "/files/create-block-index",
                         {{"file_hash", file_hash}, {"blocks", blocks_json}, {"size", dec(size)}, {"content_type", content_type}}));
}

ApiResult<files::RemoteBlob> upload_blob(const ApiClient& c, std::int64_t raw_size, const std::string& hash,
                                         const std::string& suffix, const std::string& secret,
                                         const std::string& chunker, std::vector<std::uint8_t> object) {
    // The size of the object as uploaded, sent as blob_size; raw_size is a separate figure
    // supplied by the caller.
    const std::uint64_t blob_size = object.size();
    auto field = [](std::string name, const std::string& value) {
        return curl_http::FormPart{std::move(name), std::vector<std::uint8_t>(value.begin(), value.end()), std::nullopt,
                                   std::nullopt};
    };
    // Builds the whole request anew on each run: send consumes the previous one, and the repeat
    // needs the refreshed token in its header.
    auto attempt = [&]() -> ApiResult<codec::Value> {
        VL_TRY_ASSIGN(HttpRequest req, request(c, c.config().hosts().api, "/files/upload-blob", AuthKind::User));
        req.method = "POST";
        req.headers.append("Accept-Language", settings::locale_display(c.config().locale()));
        std::vector<curl_http::FormPart> parts;
        // The object is copied, not moved, because the attempt may run twice. A move would leave
        // the repeat with an empty file while blob_size still gave the full length. The cost is a
        // second copy in memory during the upload.
        parts.push_back(curl_http::FormPart{"file", object, hash, std::string("application/octet-stream")});
        parts.push_back(field("raw_size", dec(raw_size)));
        parts.push_back(field("hash", hash));
        parts.push_back(field("suffix", suffix));
        parts.push_back(field("secret", secret));
        parts.push_back(field("chunker", chunker));
        parts.push_back(field("blob_size", udec(blob_size)));
        req.body = curl_http::Body::form(std::move(parts));
        std::optional<curl_http::RequestOptions> options;
        if (c.timeout()) {
            options.emplace();
            options->timeout_ = *c.timeout();
        }
        // The user's upload limit, read again for every upload.
        if (auto limit = c.config().max_send_speed()) {
            // Options may already exist because of the timeout; creating them again would lose it.
            if (!options) options.emplace();
            options->max_send_speed_ = *limit;
        }
        return client::send(std::move(req), std::move(options));
    };
    VL_TRY_ASSIGN(codec::Value v, with_refresh(c, attempt));
    auto blob = files::read_remote_blob(v);
    if (!blob.ok()) return err(json_error(blob.error().message()));
    return std::move(blob).value();
}

ApiResult<codec::Value> get_thumbnail(const ApiClient& c, const std::string& file_hash) {
    return api_form(c, "/files/get-thumbnail", {{"file_hash", file_hash}});
}

// Not-found means the server has no cursor yet and gives an empty optional. The not-found check is
// repeated here because the number sits inside a record, which optional_record would not unwrap.
ApiResult<std::optional<std::int64_t>> get_latest_cursor(const ApiClient& c) {
    auto r = api_empty(c, "/events/pull/get-latest-cursor");
    if (!r.ok()) {
        if (is_not_found(r.error())) return std::optional<std::int64_t>();
        return err(std::move(r).error());
    }
    VL_TRY_ASSIGN(std::int64_t cursor, decode_member<std::int64_t>(*r, "cursor", "RemoteCursor"));
    return std::optional<std::int64_t>(cursor);
}

ApiResult<std::vector<records::Release>> get_releases(const ApiClient& c, const std::string& channel,
                                                      const std::string& since_version) {
    // Sent as the "t" parameter below, so the URL changes from one second to the next.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const std::string url = c.config().hosts().release + "/releases?" +
                            form_encode({{"channel", channel},
                                         {"platform", platform()},
                                         {"arch", arch()},
                                         {"since_version", since_version},
                                         {"t", std::to_string(secs)}});
    // A GET with no bearer token, so the check needs no login. It also bypasses send and its error
    // sorting, and failures come back as curl_http reports them.
    auto r = curl_http::get_json_with_bearer(url, std::nullopt);
    if (!r.ok()) return err(HttpApiError(std::move(r).error()));
    return decode_member<std::vector<records::Release>>(*r, "releases", "ReleasesResponse");
}

// Fetches any URL without authorization or client headers and keeps the whole body in memory. The
// body is not interpreted, so an empty 2xx reply is a success with an empty vector, unlike in
// send.
ApiResult<std::vector<std::uint8_t>> download(const std::string& url, std::optional<curl_http::RequestOptions> options) {
    HttpRequest req;
    req.uri = url;
    auto r = curl_http::send(std::move(req), curl_http::ResponseSink::memory(), std::move(options));
    if (!r.ok()) return err(HttpApiError(std::move(r).error()));
    // Given an error of its own, so that callers can tell a missing object from other bad
    // statuses.
    if (r->status == 404) return err(HttpApiError(HttpError::resource_not_found()));
    if (r->status < 200 || r->status > 299) return err(HttpApiError(HttpError::unexpected_status(r->status)));
    return std::move(r->body);
}

}  // namespace client

}  // namespace vellora::core::http
