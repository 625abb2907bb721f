/*
 * Parses multipart uploads into stored objects and serves them back over two bucket listeners.
 * upload_blob records the request, checks length and quota, opens the ciphertext to hash its plain
 * bytes, then registers a route, so later downloads are answered by the listener itself. Block
 * lists live in a map by file hash, written by create_block_index or set_block_index and read by
 * get_block_index. thumbnail_descriptor needs an earlier accepted upload of the same hash. One
 * mutex guards the lists, the quota count and the hold flag; the object faults and request logs
 * belong to the listeners.
 */
#include "tests/fakes/cloud/fake_objects.h"

#include <openssl/evp.h>
#include <sodium.h>

namespace vellora::fakes {

namespace {

// Quotes a string for the hand-built JSON below, so a"b becomes "a\"b".
std::string objects_json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

ScriptedReply objects_json(int status, std::string body) {
    return ScriptedReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// EVP_Digest sets len to 32 for SHA-256, so the result is 64 lowercase hex digits, high half of
// each byte first: 0xaf gives "af".
std::string objects_sha256(const std::string& bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

// Opens a stored object: ciphertext, 16-byte tag, nonce (24 bytes for kind 3,
// 12 for kind 2), with the secret's bytes as the key.
std::optional<std::string> objects_open(const std::string& object, const std::string& secret, const std::string& chunker) {
    // The decrypt calls take the key as a bare pointer and read 32 bytes from it, so any other
    // length has to be refused first. sodium_init returns 1 when it has already run, hence the
    // test for a negative result.
    if (sodium_init() < 0 || secret.size() != 32) return std::nullopt;
    const bool x = chunker.rfind("3:", 0) == 0;
    if (!x && chunker.rfind("2:", 0) != 0) return std::nullopt;
    const std::size_t ns = x ? 24 : 12;
    // The smallest object is a tag and a nonce around empty text: 40 bytes for kind 3, 28 for kind
    // 2. Without this check the subtractions below would wrap around.
    if (object.size() < 16 + ns) return std::nullopt;
    // n covers ciphertext and tag together, as libsodium expects them, and is also the offset of
    // the nonce. A 100-byte object of kind 3 has n = 76, 60 plain bytes and its nonce at byte 76.
    const std::size_t n = object.size() - ns;
    std::string plain(n - 16, '\0');
    unsigned long long len = 0;
    const auto* c = reinterpret_cast<const unsigned char*>(object.data());
    const auto* k = reinterpret_cast<const unsigned char*>(secret.data());
    auto* m = reinterpret_cast<unsigned char*>(plain.data());
    const int rc = x ? crypto_aead_xchacha20poly1305_ietf_decrypt(m, &len, nullptr, c, n, nullptr, 0, c + n, k)
                     : crypto_aead_chacha20poly1305_ietf_decrypt(m, &len, nullptr, c, n, nullptr, 0, c + n, k);
    // A wrong key or a changed byte fails the tag check and ends here, so no unverified text is
    // returned.
    if (rc != 0) return std::nullopt;
    return plain;
}

// Finds key="..." as plain text in the part's headers and gives an empty string when it is absent.
// The pattern name=" also occurs inside filename=", so a lookup of name relies on name being
// written first.
std::string objects_header_param(const std::string& headers, const std::string& key) {
    const std::string pat = key + "=\"";
    auto at = headers.find(pat);
    if (at == std::string::npos) return {};
    auto end = headers.find('"', at + pat.size());
    return headers.substr(at + pat.size(), end - at - pat.size());
}

}  // namespace

// The relay is given tls_plain_'s port, so tls_plain_ must be declared before tls_ in the class:
// members are built in that order.
FakeObjects::FakeObjects(const TlsRelay& certificate) : tls_(tls_plain_.port(), certificate) {}

// The names must match those upload_blob hands out. The TLS URL is the relay's, while the objects
// themselves are routed on tls_plain_ behind it.
std::map<std::string, std::string> FakeObjects::buckets() const {
    return {{"plain-bucket", plain_.url("")}, {"tls-bucket", tls_.url("")}};
}

ScriptedReply FakeObjects::upload_blob(const RecordedRequest& r) {
    auto ct = r.headers.find("content-type");
    if (ct == r.headers.end()) return objects_json(400, R"({"type":"bad_request","message":"no content type"})");
    const auto b = ct->second.find("boundary=");
    if (b == std::string::npos) return objects_json(400, R"({"type":"bad_request","message":"no boundary"})");
    std::string boundary = ct->second.substr(b + 9);
    // The boundary may be sent in quotes, which are not part of the delimiter.
    if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delim = "--" + boundary;
    UploadFields up;
    std::string file;
    std::size_t at = r.body.find(delim);
    // At the top of each round, at stands on a delimiter. Two dashes after it mark the end of the
    // body; otherwise a line break and the part's headers follow.
    while (at != std::string::npos) {
        at += delim.size();
        if (r.body.compare(at, 2, "--") == 0) break;
        at += 2;  // CRLF
        const auto head_end = r.body.find("\r\n\r\n", at);
        if (head_end == std::string::npos) break;
        const std::string headers = r.body.substr(at, head_end - at);
        // The line break before a delimiter belongs to the delimiter, so searching for both
        // together keeps it out of the file's bytes. Stepping on by 2 afterwards puts at back on
        // the delimiter.
        const auto next = r.body.find("\r\n" + delim, head_end + 4);
        if (next == std::string::npos) break;
        const std::string data = r.body.substr(head_end + 4, next - head_end - 4);
        const std::string name = objects_header_param(headers, "name");
        up.order.push_back(name);
        if (name == "file") {
            file = data;
            up.file_name = objects_header_param(headers, "filename");
        } else {
            up.fields[name] = data;
        }
        at = next + 2;
    }
    up.file_size = file.size();
    std::lock_guard l(mu_);
    // Recorded before the checks below, so uploads() also shows requests refused for their size or
    // the quota.
    uploads_.push_back(up);
    auto field = [&](const char* k) { return up.fields.count(k) ? up.fields.at(k) : std::string(); };
    // Compared as text: a missing field is an empty string and is refused too.
    if (field("blob_size") != std::to_string(file.size()))
        return objects_json(400, R"({"type":"invalid_blob_size","message":"blob_size is not the part's length"})");
    // Reaching the quota exactly is allowed: with 60 of 100 used, 40 more bytes pass and 41 are
    // refused. A refusal leaves used_ and counter_ as they were.
    if (quota_ && used_ + file.size() > *quota_)
        return objects_json(409, R"({"type":"exceeds_space_limit","message":"Exceeds space limit"})");
    used_ += file.size();
    StoredObject o;
    // Accepted uploads alternate between the buckets, the first going to plain-bucket, so two in a
    // row exercise both HTTP and HTTPS.
    o.bucket = (counter_++ % 2 == 0) ? "plain-bucket" : "tls-bucket";
    o.hash = field("hash");
    o.suffix = field("suffix");
    o.secret = field("secret");
    o.chunker = field("chunker");
    o.path = "/" + o.hash + "-" + o.suffix;
    o.bytes = file;
    o.raw_size = std::strtoull(field("raw_size").c_str(), nullptr, 10);
    o.blob_size = file.size();
    // An object that does not open is still stored and answered with 200; its opened flag stays
    // false and its hash empty.
    if (auto plain = objects_open(file, o.secret, o.chunker)) {
        o.opened = true;
        // A last chunker field other than "0" means the hash is taken over text filled with zero
        // bytes up to 2097152. Longer text is hashed as it is.
        if (o.chunker.size() >= 7 && o.chunker.substr(o.chunker.rfind(':') + 1) != "0" && plain->size() < 2097152)
            plain->resize(2097152, '\0');
        o.plain_sha256 = objects_sha256(*plain);
    }
    HttpListener& bucket = o.bucket == "plain-bucket" ? plain_ : tls_plain_;
    // The handler owns a copy of the bytes, so it does not depend on objects_, whose elements move
    // as the vector grows.
    bucket.route(o.path, [bytes = file](const RecordedRequest&) {
        return ScriptedReply{200, {{"Content-Type", "application/octet-stream"}}, bytes};
    });
    // Built before o is moved into objects_ below.
    const std::string reply = R"({"hash":)" + objects_json_text(o.hash) + R"(,"bucket":)" + objects_json_text(o.bucket) +
                              R"(,"suffix":)" + objects_json_text(o.suffix) + R"(,"secret":)" +
                              objects_json_text(o.secret) + R"(,"chunker":)" + objects_json_text(o.chunker) +
                              R"(,"size":)" + std::to_string(file.size()) + "}";
    objects_.push_back(std::move(o));
    ScriptedReply out = objects_json(200, reply);
    out.held = hold_;
    return out;
}

// blocks and size are pasted in unquoted, so they must already be JSON; an empty size becomes
// null. A second call for the same hash replaces the first list.
ScriptedReply FakeObjects::create_block_index(const std::map<std::string, std::string>& form) {
    auto get = [&](const char* k) { return form.count(k) ? form.at(k) : std::string(); };
    const std::string hash = get("file_hash");
    std::string json = R"({"file_hash":)" + objects_json_text(hash) + R"(,"blocks":)" + get("blocks") +
                       R"(,"size":)" + (get("size").empty() ? std::string("null") : get("size")) +
                       R"(,"content_type":)" + objects_json_text(get("content_type")) + "}";
    std::lock_guard l(mu_);
    indexes_[hash] = std::move(json);
    return objects_json(200, "{}");
}

ScriptedReply FakeObjects::get_block_index(const std::string& file_hash) {
    std::lock_guard l(mu_);
    auto it = indexes_.find(file_hash);
    if (it == indexes_.end()) return objects_json(404, R"({"type":"not_found","message":"Block index not found"})");
    return objects_json(200, it->second);
}

// Searches from the newest object back. Bucket, secret and chunker come from the stored object,
// but size, width and height come from the form and are pasted as JSON numbers.
std::optional<std::string> FakeObjects::thumbnail_descriptor(const std::map<std::string, std::string>& form) {
    auto get = [&](const char* k) { return form.count(k) ? form.at(k) : std::string(); };
    std::lock_guard l(mu_);
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
        if (it->hash != get("blob_hash")) continue;
        return R"({"hash":)" + objects_json_text(it->hash) + R"(,"bucket":)" + objects_json_text(it->bucket) +
               R"(,"suffix":)" + objects_json_text(it->suffix) + R"(,"secret":)" + objects_json_text(it->secret) +
               R"(,"chunker":)" + objects_json_text(it->chunker) + R"(,"size":)" + get("size") +
               R"(,"content_type":)" + objects_json_text(get("content_type")) + R"(,"width":)" + get("width") +
               R"(,"height":)" + get("height") + "}";
    }
    return std::nullopt;
}

// An empty value lifts the limit. used_ is kept, so a new quota also counts what was stored
// before.
void FakeObjects::set_quota(std::optional<std::uint64_t> bytes) {
    std::lock_guard l(mu_);
    quota_ = bytes;
}

void FakeObjects::set_block_index(const std::string& file_hash, std::string json) {
    std::lock_guard l(mu_);
    indexes_[file_hash] = std::move(json);
}

std::optional<std::string> FakeObjects::block_index(const std::string& file_hash) const {
    std::lock_guard l(mu_);
    auto it = indexes_.find(file_hash);
    if (it == indexes_.end()) return std::nullopt;
    return it->second;
}

std::size_t FakeObjects::block_index_count() const {
    std::lock_guard l(mu_);
    return indexes_.size();
}

std::vector<StoredObject> FakeObjects::objects() const {
    std::lock_guard l(mu_);
    return objects_;
}

std::vector<UploadFields> FakeObjects::uploads() const {
    std::lock_guard l(mu_);
    return uploads_;
}

void FakeObjects::object_fault(const std::string& path, ScriptedReply reply) {
    plain_.reply(path, reply);
    tls_plain_.reply(path, std::move(reply));
}

void FakeObjects::clear_object_fault(const std::string& path) {
    plain_.clear_reply(path);
    tls_plain_.clear_reply(path);
}

// Each call makes a new flag, while replies already built keep the one they were given. After two
// calls release_uploads clears just the newer flag.
std::shared_ptr<std::atomic<bool>> FakeObjects::hold_uploads() {
    std::lock_guard l(mu_);
    hold_ = std::make_shared<std::atomic<bool>>(true);
    return hold_;
}

// The flag must be cleared before the pointer is dropped, because replies already built share it
// and wait on it.
void FakeObjects::release_uploads() {
    std::lock_guard l(mu_);
    if (hold_) hold_->store(false);
    hold_.reset();
}

// Plain-bucket requests come first, then the TLS bucket's, so the order says nothing about time
// across buckets.
std::vector<RecordedRequest> FakeObjects::object_requests() const {
    auto a = plain_.requests();
    auto b = tls_plain_.requests();
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace vellora::fakes
