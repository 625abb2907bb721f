/*
 * Carries the pipeline's calls to the cloud and turns every failure into the core Error that the
 * steps sort by kind. Calls that need the library's client get it from api_client first and stop
 * there when there is none; download_object needs only a URL. For a thumbnail, get_thumbnail
 * yields the descriptor, object_url makes its address, download_object brings the sealed bytes,
 * and open_object decrypts them with the descriptor's chunker and secret. seal_object is the
 * reverse, for bytes to be uploaded.
 */
#include "vellora_core/entry_state/cloud.h"

#include "libs/chunker/aead.h"
#include "libs/codec/codec.h"
#include "vellora_core/context/context.h"
#include "vellora_core/http/client.h"
#include "vellora_core/http/error.h"
#include "vellora_core/util/http_api_error.h"

namespace vellora::core {
namespace {

// The library's cloud client; a library opened without one (local mode, tests) has none.
Result<const http::ApiClient*, Error> api_client(const CloudSide& ctx) {
    // The cast gives null both for an empty pointer and for a client of another type, so both end
    // in the same error. The pointer returned is borrowed: ctx.cloud keeps ownership.
    const auto* c = dynamic_cast<const http::ApiClient*>(ctx.cloud.get());
    if (!c) return err(Error::user("This library has no cloud client"));
    return c;
}

}  // namespace

VL_CODEC_DECLARE_RECORD(RemoteThumb);
// Only size and content_type may be missing from the reply; without any other field the read fails
// and get_thumbnail returns an error.
VL_CODEC_RECORD(RemoteThumb, "struct RemoteThumb",
                field<&RemoteThumb::hash>("hash"),
                field<&RemoteThumb::bucket>("bucket"),
                field<&RemoteThumb::suffix>("suffix"),
                field<&RemoteThumb::secret>("secret"),
                field<&RemoteThumb::chunker>("chunker"),
                field<&RemoteThumb::size>("size", optional),
                field<&RemoteThumb::content_type>("content_type", optional),
                field<&RemoteThumb::width>("width"),
                field<&RemoteThumb::height>("height"))

namespace entry_state {
bool is_cloud_not_found(const Error& e) {
    const HttpApiError* h = e.http_api();
    if (!h) return false;
    // A parsed API error decides alone: a code of 500 returns false here, and resource_not_found
    // is looked at only for plain HTTP errors.
    if (const ApiError* a = h->api()) return a->code == 404;
    const auto* http = std::get_if<http_api_error::Http>(&h->value);
    return http && http->resource_not_found;
}
}  // namespace entry_state

bool RemoteThumb::matches(const db::ThumbRecord& r) const {
    // Bucket, suffix, secret and chunker are not compared, so the same picture sealed under
    // another secret still matches.
    return hash == r.hash && width == r.width && height == r.height && size.value_or(0) == r.size &&
           content_type.value_or("") == r.content_type;
}

namespace http::client {

Result<RemoteThumb, Error> get_thumbnail(const CloudSide& ctx, const std::string& file_hash) {
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(ctx));
    auto reply = get_thumbnail(*api, file_hash);
    if (!reply.ok()) return err(reply.error().to_core());
    auto thumb = codec::read<RemoteThumb>(*reply);
    // An unreadable reply is reported as a JSON error of the HTTP API, not as a missing thumbnail.
    if (!thumb.ok()) return err(http::HttpApiError(curl_http::HttpError::json(thumb.error().message())).to_core());
    return std::move(thumb).value();
}
Result<std::vector<std::uint8_t>, Error> download_object(const std::string& url) {
    auto body = download(url);
    if (!body.ok()) return err(body.error().to_core());
    return std::move(body).value();
}
Result<RemoteBlob, Error> upload_blob(const CloudSide& ctx, const std::vector<std::uint8_t>& encrypted, std::int32_t raw_size,
                                      const std::string& hash, const std::string& suffix, const std::string& secret,
                                      const std::string& chunker) {
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(ctx));
    auto blob = upload_blob(*api, raw_size, hash, suffix, secret, chunker, encrypted);
    if (!blob.ok()) return err(blob.error().to_core());
    // The cloud must have received the whole object, as for content blocks.
    if (blob->size != encrypted.size())
        return err(Error::with_text(ErrorKind::UploadError, "Upload response blob size mismatch: " +
                                                                std::to_string(encrypted.size()) + " != " +
                                                                std::to_string(blob->size) +
                                                                ", blob: " + blob->debug_without_secret()));
    return RemoteBlob{blob->hash};
}
Result<void, Error> create_thumbnail(const CloudSide& ctx, const std::string& file_hash, const std::string& blob_hash,
                                     std::int32_t size, const std::string& content_type, std::int32_t width,
                                     std::int32_t height) {
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(ctx));
    // The casts would turn a negative number into a huge one, so callers must pass size, width and
    // height of zero or more.
    auto r = create_thumbnail(*api, file_hash, blob_hash, static_cast<std::uint64_t>(size), content_type,
                              static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
    if (!r.ok()) return err(r.error().to_core());
    return {};
}

}  // namespace http::client

namespace blocks {

std::optional<std::string> object_url(const config::Hosts& hosts, const std::string& hash, const std::string& bucket,
                                      const std::string& suffix) {
    auto it = hosts.buckets.find(bucket);
    // A bucket the hosts do not list gives no address; download_thumbnail reports that as
    // InvalidUrl.
    if (it == hosts.buckets.end()) return std::nullopt;
    return it->second + "/" + hash + "-" + suffix;
}
Result<std::vector<std::uint8_t>, Error> open_object(const std::string& chunker_text, const std::string& secret,
                                                     const std::vector<std::uint8_t>& sealed, std::int32_t size) {
    // The kind matters to the caller: fetch_file_thumbnail answers a Chunker error by removing
    // REMOTE_THUMB, while other failures leave the bit set.
    auto wrap = [](const chunker::Error& e) { return Error::wrap(ErrorKind::Chunker, e.text(), e.debug()); };
    auto options = chunker::parse_descriptor(chunker_text);
    if (!options.ok()) return err(wrap(options.error()));
    chunker::SpanReader reader(sealed);
    std::vector<std::uint8_t> plain;
    chunker::VectorWriter writer(plain);
    const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
    // A missing or negative size is passed as 0, which still opens the object: the test opens its
    // sealed "thumb" that way.
    auto opened = chunker::decrypt(*options, reader, writer, size > 0 ? static_cast<std::uint64_t>(size) : 0, key);
    if (!opened.ok()) return err(wrap(opened.error()));
    return plain;
}
Result<Sealed, Error> seal_object(const std::string& secret, const std::vector<std::uint8_t>& plain) {
    const chunker::ChunkerOptions options{chunker::default_encryption(), false};
    chunker::SpanReader reader(plain);
    // The descriptor travels with the bytes because open_object needs it to choose the same
    // decryption.
    Sealed out{options.descriptor(), {}};
    const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
    // The secret's raw bytes are the key and must number 32, or the result is a Chunker error.
    // Five plain bytes become 45 sealed ones.
    auto sealed = chunker::encrypt(options, reader, out.bytes, plain.size(), key);
    if (!sealed.ok()) return err(Error::wrap(ErrorKind::Chunker, sealed.error().text(), sealed.error().debug()));
    return out;
}

}  // namespace blocks
}  // namespace vellora::core
