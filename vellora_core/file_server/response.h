// How the file server answers: the client connection (every send with
// MSG_NOSIGNAL, time-outs from the socket), the request record the routes
// get, the fixed 404 and 500 pages, the header writer, byte ranges resolved
// against the content (RFC 9110 §14), and the three body senders: bytes in
// memory, an open file, a decoded image as BMP.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/file_server/request.h"
#include "vellora_core/media/decoded_image.h"
#include "vellora_core/util/error.h"

namespace vellora::core::file_server {

inline constexpr std::string_view kNotFoundPage =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "<html><body>404 - File Not Found</body></html>\r\n";
inline constexpr std::string_view kServerErrorPage =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "<html><body>500 - Server Error</body></html>\r\n";
inline constexpr std::size_t kCopyBuffer = 8192;
inline constexpr std::uint64_t kMaxAge = 2592000;
inline constexpr std::size_t kMaxRangePieces = 16;

// One accepted TCP connection, closed when dropped.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }
    Result<void, Error> write_all(std::span<const std::uint8_t> bytes);
    Result<void, Error> write_text(std::string_view text);
    // `head` then `body`, as one stream of bytes.
    Result<void, Error> write_two(std::string_view head, std::span<const std::uint8_t> body);

private:
    int fd_;
};

struct FileRequest {
    RangeSpec range = range_spec::None{};
    Url url;
    std::unique_ptr<Connection> connection;
    HttpMethod method = HttpMethod::Get;
    Clock* clock = &system_clock();

    bool wants_body() const { return method != HttpMethod::Head; }
};

Result<void, Error> write_not_found(Connection& c);
Result<void, Error> write_server_error(Connection& c);

// "Thu, 14 Dec 2023 10:00:00 GMT", with English names whatever the locale.
std::string http_date(std::chrono::system_clock::time_point t);

struct ResolvedRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const ResolvedRange&) const = default;
};
namespace resolved {
struct Whole {
    bool operator==(const Whole&) const = default;
};
struct Unsatisfiable {
    bool operator==(const Unsatisfiable&) const = default;
};
}  // namespace resolved
using Resolution = std::variant<resolved::Whole, std::vector<ResolvedRange>, resolved::Unsatisfiable>;

// The request's ranges against a content of `length` bytes: last positions
// cut to the end, pieces ending before they start dropped, pieces starting
// at or past the end unsatisfiable, more than 16 pieces ignored.
Resolution resolve_ranges(const RangeSpec& spec, std::uint64_t length);

// The status line and headers; the boundary when the head is multipart.
Result<std::optional<std::string>, Error> write_response_head(Connection& c, Clock& clock,
                                                              std::string_view content_type, std::uint64_t total,
                                                              const std::vector<ResolvedRange>* ranges);

Result<void, Error> serve_bytes(FileRequest request, std::vector<std::uint8_t> data, std::string_view content_type);
// The same answer from bytes the caller keeps alive until it returns.
Result<void, Error> serve_bytes_in_place(FileRequest request, std::span<const std::uint8_t> data,
                                         std::string_view content_type);
// The same; a whole body goes from `body`, a memory file holding exactly `data`.
Result<void, Error> serve_bytes_with_body(FileRequest request, std::span<const std::uint8_t> data, int body,
                                          std::string_view content_type);

// An open file descriptor, closed when dropped; its reads go through the
// FileSystem it was opened with (sendfile takes the descriptor itself).
class OpenFile {
public:
    OpenFile(platform::FileSystem& files, platform::UniqueFd fd) : files_(&files), fd_(std::move(fd)) {}
    OpenFile(OpenFile&& o) noexcept = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    OpenFile& operator=(OpenFile&&) = delete;
    int fd() const { return fd_.get(); }
    platform::FileSystem& files() const { return *files_; }

    static Result<OpenFile, Error> open_read(const std::string& path,
                                             platform::FileSystem& files);
    Result<std::uint64_t, Error> length() const;

private:
    platform::FileSystem* files_;
    platform::UniqueFd fd_;
};

Result<void, Error> serve_file(FileRequest request, OpenFile file, std::string_view content_type, std::uint64_t size);
// The same from a descriptor the caller keeps open until it returns.
Result<void, Error> serve_open_file(FileRequest request, const OpenFile& file, std::string_view content_type,
                                    std::uint64_t size);

// The image encoded as BMP with a 122-byte header: 24-bit for 8-bit RGB,
// 32-bit with an alpha mask for everything else.
Result<std::vector<std::uint8_t>, Error> encode_bmp(const media::DecodedImage& image);
Result<void, Error> serve_image_as_bmp(FileRequest request, media::DecodedImage image);

// Blocks SIGPIPE on the calling thread for good (a thread that only
// answers requests), so that its sendfile calls need not hold it each time.
void hold_sigpipe_for_good();

// A client that went away (connection aborted, broken pipe) is no error.
Result<void, Error> ignore_disconnect(Result<void, Error> r);

}  // namespace vellora::core::file_server
