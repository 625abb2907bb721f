#include "vellora_core/entry_state/cloud.h"

#include "vellora_core/util/http_api_error.h"

namespace vellora::core {
namespace {

Error cloud_not_built(const char* what) { return Error::user(std::string(what) + " is not built"); }

}  // namespace

namespace entry_state {
bool is_cloud_not_found(const Error& e) {
    const HttpApiError* h = e.http_api();
    if (!h) return false;
    if (const ApiError* a = h->api()) return a->code == 404;
    const auto* http = std::get_if<http_api_error::Http>(&h->value);
    return http && http->resource_not_found;
}
}  // namespace entry_state

bool RemoteThumb::matches(const db::ThumbRecord& r) const {
    return hash == r.hash && width == r.width && height == r.height && size.value_or(0) == r.size &&
           content_type.value_or("") == r.content_type;
}

namespace http::client {

Result<RemoteThumb, Error> get_thumbnail(const Context&, const std::string&) {
    return err(cloud_not_built("The cloud client's thumbnail request"));
}
Result<std::vector<std::uint8_t>, Error> download(const Context&, const std::string&) {
    return err(cloud_not_built("The cloud client's object download"));
}
Result<RemoteBlob, Error> upload_blob(const Context&, const std::vector<std::uint8_t>&, std::int32_t, const std::string&,
                                      const std::string&, const std::string&, const std::string&) {
    return err(cloud_not_built("The cloud client's blob upload"));
}
Result<void, Error> create_thumbnail(const Context&, const std::string&, const std::string&, std::int32_t,
                                     const std::string&, std::int32_t, std::int32_t) {
    return err(cloud_not_built("The cloud client's thumbnail registration"));
}

}  // namespace http::client

namespace blocks {

std::optional<std::string> object_url(const config::Hosts& hosts, const std::string& hash, const std::string& bucket,
                                      const std::string& suffix) {
    auto it = hosts.buckets.find(bucket);
    if (it == hosts.buckets.end()) return std::nullopt;
    return it->second + "/" + hash + "-" + suffix;
}
Result<std::vector<std::uint8_t>, Error> open_object(const std::string&, const std::string&,
                                                     const std::vector<std::uint8_t>&, std::int32_t) {
    return err(cloud_not_built("The content blocks' object decryption"));
}
Result<Sealed, Error> seal_object(const std::string&, const std::vector<std::uint8_t>&) {
    return err(cloud_not_built("The content blocks' object encryption"));
}

}  // namespace blocks
}  // namespace vellora::core
