// What the library sends to the cloud's hash-tree endpoints and how it reads
// their replies. Every hash and leaf id in a reply must be even-length
// hexadecimal and every leaf id 10 bytes; anything else ends the run with a
// sync error naming the value, and nothing local is written.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/result.h"
#include "libs/codec/value.h"
#include "vellora_core/context/context.h"
#include "vellora_core/hashtree/tree.h"

namespace vellora::core::http {
class ApiClient;
}

namespace vellora::core::hashtree {

using RemoteBuckets = std::map<std::uint32_t, std::vector<Bytes>>;

// The reply readers, also used on their own by tests: Error::Json when the
// record does not match, Error::HashTreeSync for an unusable hash or id.
Result<RemoteBuckets, Error> read_buckets_reply(const codec::Value& reply, const std::vector<std::uint32_t>& requested);
Result<std::vector<RemoteLeaf>, Error> read_segment_reply(const codec::Value& reply, std::uint32_t segment);
// An {"error": v} reply: Error::HashTreeSync with the compact JSON of v.
std::optional<Error> error_reply(const codec::Value& reply);

// The client of the library's cloud, or Error::UserError when it has none.
Result<const http::ApiClient*, Error> api_client(const CloudSide& ctx);

Result<RemoteBuckets, Error> fetch_buckets(Stores& ctx, const CloudSide& cloud_side, std::uint32_t level,
                                           const std::vector<std::uint32_t>& buckets);
Result<std::vector<RemoteLeaf>, Error> fetch_segment(Stores& ctx, const CloudSide& cloud_side, std::uint32_t segment);

}  // namespace vellora::core::hashtree
