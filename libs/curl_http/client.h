// The HTTP client: every outgoing request of the program goes through `send`,
// which runs the whole transfer on the calling thread with that thread's own
// libcurl handle. The typed calls below cover what callers need without a
// request of their own (GET, JSON GET and POST, image and file downloads).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "libs/codec/value.h"
#include "libs/curl_http/error.h"

namespace vellora::platform {
class FileSystem;
}

namespace vellora::curl_http {

// Header names in lower case, each name once, in the order names first came;
// a name keeps all its values in arrival order.
class Headers {
public:
    void append(std::string_view name, std::string value);
    const std::string* first(std::string_view name) const;  // case-insensitive
    const std::vector<std::string>* values(std::string_view name) const;
    bool contains(std::string_view name) const { return first(name) != nullptr; }
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

// A byte source read on demand; an error text ends the transfer.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual Result<std::size_t, std::string> read(std::span<std::uint8_t> buffer) = 0;
};

// One part of a multipart form: a named field, or a file when it has a file name.
struct FormPart {
    std::string name;
    std::vector<std::uint8_t> data;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};

class Body {
public:
    static Body empty() { return Body(); }
    // A multipart form, handed to libcurl whole: it writes the boundary and the length.
    static Body form(std::vector<FormPart> parts);
    static Body bytes(std::vector<std::uint8_t> b);
    static Body bytes(std::string_view text);
    static Body reader(std::unique_ptr<BodyReader> r, std::optional<std::uint64_t> length);

    std::optional<std::uint64_t> length() const;  // the reported length
    bool is_reader() const { return reader_ != nullptr; }
    bool is_form() const { return form_.has_value(); }
    const std::vector<FormPart>& form_parts() const { return *form_; }
    const std::vector<std::uint8_t>& data() const { return bytes_; }
    BodyReader* reader() const { return reader_.get(); }

private:
    std::vector<std::uint8_t> bytes_;
    std::unique_ptr<BodyReader> reader_;
    std::optional<std::uint64_t> reader_length_;
    std::optional<std::vector<FormPart>> form_;
};

struct HttpRequest {
    std::string method = "GET";
    std::string uri;
    Headers headers;
    Body body;
};

// Called with (expected download total, downloaded, downloaded since the last
// call, uploaded); false aborts the transfer.
using ProgressFn = std::function<bool(double, double, double, double)>;

struct RequestOptions {
    bool fail_on_error_ = false;
    bool show_header_ = false;
    std::optional<std::chrono::nanoseconds> timeout_;
    ProgressFn progress_;
    std::optional<std::uint64_t> max_send_speed_;
    std::optional<std::uint64_t> max_recv_speed_;
    std::optional<std::string> referer_;
    // The caller reports a failed transfer itself: it is logged at DEBUG here.
    bool quiet_ = false;

    RequestOptions fail_on_error(bool b) && { fail_on_error_ = b; return std::move(*this); }
    RequestOptions progress(ProgressFn f) && { progress_ = std::move(f); return std::move(*this); }
    RequestOptions max_send_speed(std::uint64_t v) && { max_send_speed_ = v; return std::move(*this); }
    RequestOptions max_recv_speed(std::uint64_t v) && { max_recv_speed_ = v; return std::move(*this); }
    RequestOptions referer(std::string r) && { referer_ = std::move(r); return std::move(*this); }
    RequestOptions quiet(bool b) && { quiet_ = b; return std::move(*this); }
};

struct HttpResponse {
    std::uint16_t status = 0;
    Headers headers;
    std::vector<std::uint8_t> body;  // empty when the body went to a file
};

// Where the response body goes: memory (the default) or an open file.
struct ResponseSink {
    int fd = -1;  // -1: in memory
    platform::FileSystem* files = nullptr;  // writes to `fd` go through it
    static ResponseSink memory() { return {}; }
    static ResponseSink file(int fd, platform::FileSystem& files) { return {fd, &files}; }
};

// How the client runs in this process, handed over once at start-up.
struct ClientSettings {
    // Only in development mode do VL_CURL_SSL_VERIFY_PEER and
    // VL_CURL_SSL_VERIFY_HOST switch verification off (read here).
    bool dev_mode = false;
    // A PEM file of trust anchors used instead of the system's roots.
    std::optional<std::filesystem::path> ca_file;
};
void configure(const ClientSettings& settings);

// A request that carries an Authorization header goes only to an https URL;
// any other fails before a byte is sent.
Result<HttpResponse, HttpError> send(HttpRequest request, ResponseSink sink = ResponseSink::memory(),
                                     std::optional<RequestOptions> options = std::nullopt);

// Typed calls. None of them examines the status unless said so.
Result<std::vector<std::uint8_t>, HttpError> get(const std::string& url,
                                                 std::optional<RequestOptions> options = std::nullopt);
Result<codec::Value, HttpError> get_json_with_bearer(const std::string& url, std::optional<std::string> token,
                                                     std::optional<RequestOptions> options = std::nullopt);
Result<codec::Value, HttpError> post_json(const std::string& url, const codec::Value& value,
                                          std::optional<RequestOptions> options = std::nullopt);

// Statuses of 400 and up fail; a content type that is not "image/..." is InvalidImage.
struct DownloadedImage {
    std::optional<std::string> content_type;
    std::vector<std::uint8_t> bytes;
};
Result<DownloadedImage, HttpError> download_image(const std::string& url);

// Through a temporary name beside the destination, flushed, then renamed into
// place and the folder synced; every file call goes through `files`. On
// failure nothing is left at either name.
Result<void, HttpError> download_file(const std::string& url, std::optional<std::string> referer,
                                      const std::filesystem::path& destination, platform::FileSystem& files);
// As download_file, for a picture: a reply whose content type is given and is
// not "image/..." is InvalidImage, and nothing is left at the destination.
Result<void, HttpError> download_image_file(const std::string& url, std::optional<std::string> referer,
                                            const std::filesystem::path& destination, platform::FileSystem& files);
// One hop into `temporary`, following redirects (at most kMaxRedirects); a
// relative location is taken against the URL of the hop that gave it.
Result<void, HttpError> download_file_to(const std::string& url, std::optional<std::string> referer,
                                         const std::filesystem::path& temporary, platform::FileSystem& files);
inline constexpr int kMaxRedirects = 20;

// What a download of outside content may fetch and keep, checked on every hop.
struct DownloadLimits {
    // Asked for the address of each hop, the first one too; false refuses the download.
    std::function<bool(const std::string&)> allow_url;
    // A body past it is refused: at once when its declared length says so, else at the limit.
    std::optional<std::uint64_t> max_bytes;
    // Flushed to disk before the rename and the folder synced after it; a
    // staging copy that is deleted after use needs neither.
    bool durable = true;
};
// As download_file, within `limits`.
Result<void, HttpError> download_file(const std::string& url, const std::filesystem::path& destination,
                                      platform::FileSystem& files, const DownloadLimits& limits);

// A fresh name beside the destination for each call, so that two downloads
// into one folder never share one: photo.jpg -> photo.jpg.<unique>.vl-download-tmp.
std::filesystem::path download_temp_path(const std::filesystem::path& destination);
// `reference` taken against `base` (both absolute or relative URL texts).
std::string resolve_reference(std::string_view base, std::string_view reference);

// The user agent of every request.
extern const char* const kUserAgent;

namespace client {
using curl_http::download_image;
using curl_http::get;
using curl_http::post_json;
// The image download as the tray uses it: the body when its content type is an image.
Result<std::vector<std::uint8_t>, HttpError> send_tray_instance(const std::string& url);
}  // namespace client

}  // namespace vellora::curl_http
