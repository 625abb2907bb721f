// The cloud's object storage and block lists as tests need them: two bucket
// listeners (one plain HTTP, one HTTPS) that serve stored objects by
// "<hash>-<suffix>", the multipart upload of an object, and the block lists
// registered under content hashes. Every stored object is opened here with
// libsodium calls of this file's own and its plain bytes hashed, so a test can
// check what a client sealed without the client's code.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/http_listener.h"
#include "tests/fakes/tls_relay.h"

namespace vellora::fakes {

struct StoredObject {
    std::string bucket, hash, suffix, secret, chunker;
    std::string path;  // "/<hash>-<suffix>" on its bucket
    std::string bytes;
    std::uint64_t raw_size = 0;
    std::uint64_t blob_size = 0;
    bool opened = false;       // the object opened with the sent secret
    std::string plain_sha256;  // of the opened bytes (padded as the descriptor says)
};

struct UploadFields {
    std::map<std::string, std::string> fields;  // every part but `file`
    std::vector<std::string> order;             // part names as sent
    std::string file_name;                      // the `file` part's file name
    std::uint64_t file_size = 0;
};

class FakeObjects {
public:
    explicit FakeObjects(const TlsRelay& certificate);
    bool ok() const { return plain_.ok() && tls_plain_.ok() && tls_.ok(); }
    // Bucket name -> base URL.
    std::map<std::string, std::string> buckets() const;

    ScriptedReply upload_blob(const RecordedRequest& r);
    ScriptedReply create_block_index(const std::map<std::string, std::string>& form);
    ScriptedReply get_block_index(const std::string& file_hash);
    // The thumbnail descriptor made from the last upload of `blob_hash`.
    std::optional<std::string> thumbnail_descriptor(const std::map<std::string, std::string>& form);

    // Stored bytes beyond the quota answer 409 exceeds_space_limit.
    void set_quota(std::optional<std::uint64_t> bytes);
    // The reply of get-block-index for a hash, as given (a crafted list).
    void set_block_index(const std::string& file_hash, std::string json);
    std::optional<std::string> block_index(const std::string& file_hash) const;
    std::size_t block_index_count() const;
    std::vector<StoredObject> objects() const;
    std::vector<UploadFields> uploads() const;
    // Replaces the answer for one object path on both buckets.
    void object_fault(const std::string& path, ScriptedReply reply);
    void clear_object_fault(const std::string& path);
    // The next upload-blob replies wait until the flag is cleared.
    std::shared_ptr<std::atomic<bool>> hold_uploads();
    void release_uploads();
    std::vector<RecordedRequest> object_requests() const;

private:
    HttpListener plain_;
    HttpListener tls_plain_;
    TlsRelay tls_;
    mutable std::mutex mu_;
    std::vector<StoredObject> objects_;
    std::vector<UploadFields> uploads_;
    std::map<std::string, std::string> indexes_;  // content hash -> reply JSON
    std::optional<std::uint64_t> quota_;
    std::uint64_t used_ = 0;
    std::uint64_t counter_ = 0;
    std::shared_ptr<std::atomic<bool>> hold_;
};

}  // namespace vellora::fakes
