// The cloud side of the pipeline: the gates of the four cloud steps and the
// calls into the cloud client and the object encryption that the thumbnail
// steps make; the gates keep the steps from calling at all while the library
// may not use the cloud.
#pragma once

#include "vellora_core/context/context.h"
#include "vellora_core/db/model.h"

namespace vellora::core::entry_state {

bool fetch_thumbnail_applies(const Stores& ctx, const CloudSide& cloud_side, const db::Entry& e);
bool fetch_file_applies(const Stores& ctx, const CloudSide& cloud_side, const db::Entry& e);
bool upload_file_applies(const Stores& ctx, const CloudSide& cloud_side, const db::Entry& e);
bool upload_thumbnail_applies(const Stores& ctx, const CloudSide& cloud_side, const db::Entry& e);
// A cloud answer that the object is not there: an error reply 404, or the
// client's resource-not-found.
bool is_cloud_not_found(const Error& e);

}  // namespace vellora::core::entry_state

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "vellora_core/util/error.h"

namespace vellora::core {

// The cloud's thumbnail descriptor of a content hash.
struct RemoteThumb {
    std::string hash;
    std::string bucket;
    std::string suffix;
    std::string secret;
    std::string chunker;
    std::optional<std::int32_t> size;
    std::optional<std::string> content_type;
    std::int32_t width = 0;
    std::int32_t height = 0;

    // The same thumbnail as the stored record (absent size 0, absent type "").
    bool matches(const db::ThumbRecord& r) const;
};

// The cloud client's calls the pipeline makes, over the library's cloud client.
// The blob upload refuses an answer whose size is not the length sent.
namespace http::client {
Result<RemoteThumb, Error> get_thumbnail(const CloudSide& ctx, const std::string& file_hash);
Result<std::vector<std::uint8_t>, Error> download_object(const std::string& url);
struct RemoteBlob {
    std::string hash;
};
Result<RemoteBlob, Error> upload_blob(const CloudSide& ctx, const std::vector<std::uint8_t>& encrypted, std::int32_t raw_size,
                                      const std::string& hash, const std::string& suffix, const std::string& secret,
                                      const std::string& chunker);
Result<void, Error> create_thumbnail(const CloudSide& ctx, const std::string& file_hash, const std::string& blob_hash,
                                     std::int32_t size, const std::string& content_type, std::int32_t width,
                                     std::int32_t height);
}  // namespace http::client

// The content blocks' object address and encryption.
namespace blocks {
std::optional<std::string> object_url(const config::Hosts& hosts, const std::string& hash, const std::string& bucket,
                                      const std::string& suffix);
Result<std::vector<std::uint8_t>, Error> open_object(const std::string& chunker, const std::string& secret,
                                                     const std::vector<std::uint8_t>& sealed, std::int32_t size);
struct Sealed {
    std::string chunker;
    std::vector<std::uint8_t> bytes;
};
Result<Sealed, Error> seal_object(const std::string& secret, const std::vector<std::uint8_t>& plain);
}  // namespace blocks

}  // namespace vellora::core
