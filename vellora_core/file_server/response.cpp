/*
 * Writes HTTP answers from bytes in memory or from open files onto a connection, whole or as the
 * ranges asked for. The serve functions for bytes and files settle the request's range with
 * resolve_ranges, build a head, and then send the body through Connection's writes or the kernel's
 * sendfile. The head announces a length before the body goes out, so both must be computed from
 * the same size and ranges. Socket failures pass through send_error, which gives them the codes
 * that ignore_disconnect looks for.
 */
#include "vellora_core/file_server/response.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include "base/log.h"
#include "vellora_core/file_server/random_text.h"

namespace vellora::core::file_server {

namespace {

constexpr std::string_view kResponseTarget = "vellora_core::file_server";

Error errno_error(int e) { return Error::from_io(std::error_code(e, std::system_category())); }

// Recognises an error made by errno_error from the start of its debug text. The colon after the
// number is needed: without it, code 10 would also match 104.
bool is_errno(const Error& e, int code) {
    return e.kind() == ErrorKind::Io && e.debug().rfind("Io(system error " + std::to_string(code) + ":", 0) == 0;
}

struct Civil {
    int year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
Civil civil_from_days(std::int64_t z) {
    // Counts from 1 March of year 0, so that the leap day falls at the end of a counting year. Day
    // 0 becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that year. That
    // gives month index 10, which is January, and day 1; January and February belong to the next
    // calendar year, so 1969 becomes 1970.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{static_cast<int>(y + (m <= 2)), m, d};
}

std::string two_digits(unsigned v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t token_end(std::string_view s, std::size_t at) {
    while (at < s.size() && is_token_char(s[at])) ++at;
    return at;
}

std::size_t spaces_end(std::string_view s, std::size_t at) {
    while (at < s.size() && s[at] == ' ') ++at;
    return at;
}

// The end of the quoted text that starts at `at`; npos when it is none.
std::size_t quoted_end(std::string_view s, std::size_t at) {
    if (at >= s.size() || s[at] != '"') return std::string_view::npos;
    for (++at; at < s.size(); ++at) {
        const char c = s[at];
        if (c == '"') return at + 1;
        // Steps onto the escaped character, so that a quote after a backslash does not end the
        // text; the range check below still applies to it.
        if (c == '\\') ++at;
        if (at >= s.size() || s[at] < ' ' || s[at] > '~') return std::string_view::npos;
    }
    return std::string_view::npos;
}

// type "/" subtype, then any parameters `; name=value` (a token or quoted
// text), spaces only around their semicolons: printable ASCII throughout.
bool is_media_type(std::string_view s) {
    std::size_t at = token_end(s, 0);
    if (at == 0 || at >= s.size() || s[at] != '/') return false;
    const std::size_t sub = at + 1;
    at = token_end(s, sub);
    if (at == sub) return false;
    while (at < s.size()) {
        at = spaces_end(s, at);
        if (at >= s.size() || s[at] != ';') return false;
        at = spaces_end(s, at + 1);
        // An empty parameter is accepted, as in "text/html;" or "a/b;;c=d".
        if (at >= s.size() || s[at] == ';') continue;
        const std::size_t name = at;
        at = token_end(s, name);
        if (at == name || at >= s.size() || s[at] != '=') return false;
        const std::size_t value = at + 1;
        at = value < s.size() && s[value] == '"' ? quoted_end(s, value) : token_end(s, value);
        if (at == std::string_view::npos || at == value) return false;
    }
    return true;
}

// Every Content-Type of an answer goes through here: stored types may come
// from the cloud or another program, and one that is no media type must not
// end its header line; it goes out as bytes of no known type.
std::string_view header_content_type(std::string_view content_type) {
    return is_media_type(content_type) ? content_type : std::string_view("application/octet-stream");
}

// Starts one part of a multipart body. response_head also calls it to count the body, so equal
// arguments must give the same text both times.
std::string part_head(std::string_view boundary, std::string_view content_type, const ResolvedRange& r,
                      std::uint64_t total) {
    return "--" + std::string(boundary) + "\r\nContent-Type: " + std::string(header_content_type(content_type)) +
           "\r\nContent-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
           std::to_string(total) + "\r\n\r\n";
}

Result<void, Error> write_unsatisfiable(Connection& c, Clock& clock, std::uint64_t total) {
    return c.write_text("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(total) +
                        "\r\nContent-Length: 0\r\nDate: " + http_date(clock.now()) + "\r\nConnection: close\r\n\r\n");
}

Result<void, Error> write_chunked(Connection& c, std::span<const std::uint8_t> data) {
    for (std::size_t i = 0; i < data.size(); i += kCopyBuffer) {
        VL_TRY(c.write_all(data.subspan(i, std::min(kCopyBuffer, data.size() - i))));
    }
    return {};
}

// The code chosen here decides what ignore_disconnect does: ECONNABORTED is swallowed there, while
// ETIMEDOUT stays an error.
Error send_error(int e) {
    // The send time-out ran out.
    if (e == EAGAIN || e == EWOULDBLOCK) return errno_error(ETIMEDOUT);
    // A client that closes with our bytes unread makes Linux reset the
    // connection: that is the client aborting it.
    if (e == ECONNRESET) return errno_error(ECONNABORTED);
    return errno_error(e);
}

// Copies at most `count` bytes from `offset` (the copy stops early at the
// end of the file): through the kernel where it can, else through a buffer.
// sendfile has no MSG_NOSIGNAL: a client gone away would raise SIGPIPE, so
// the signal is held on this thread for the copy and a pending one taken.
// The server's workers hold it for good: nothing to do on theirs.
thread_local bool sigpipe_held_for_good = false;

// Blocks SIGPIPE for the life of the object and restores the previous mask at the end. The user
// sets `broke` when a send failed with EPIPE, since only then may a SIGPIPE raised by it be
// pending. `held_` stays false when nothing was blocked, and the destructor then leaves the mask
// alone.
class SigpipeHeld {
public:
    SigpipeHeld() {
        if (sigpipe_held_for_good) return;
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    ~SigpipeHeld() {
        if (!held_) return;
        // A signal that the thread had already blocked before is left pending: it is not this
        // guard's to take.
        if (broke && !sigismember(&old_, SIGPIPE)) {
            const timespec none{0, 0};
            // Must run before the mask is restored, as a pending SIGPIPE would be delivered the
            // moment it is unblocked, which by default ends the process. The zero time-out makes
            // it a poll.
            while (::sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
            }
        }
        (void)::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;
    bool broke = false;

private:
    sigset_t pipe_{}, old_{};
    bool held_ = false;
};

// Returns how many bytes are still to be sent by other means: 0 when all went out or the file
// ended, more when sendfile cannot serve these descriptors. `at` is advanced by the kernel, so the
// caller can go on from there.
Result<std::uint64_t, Error> send_file_part(Connection& c, const OpenFile& f, off_t& at, std::uint64_t count) {
    SigpipeHeld guard;
    while (count > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 30));
        const ssize_t n = ::sendfile(c.fd(), f.fd(), &at, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL || errno == ENOSYS) break;
            guard.broke = errno == EPIPE;
            return err(send_error(errno));
        }
        if (n == 0) return std::uint64_t{0};
        count -= static_cast<std::uint64_t>(n);
    }
    return count;
}

// Small parts go through the kernel, saving the calls of a copy; large
// ones stream faster through the buffer on loopback.
constexpr std::uint64_t kSendfileLimit = 1u << 20;

// `size` is the file's length as the answer's head gave it.
Result<void, Error> copy_file_part(Connection& c, const OpenFile& f, std::uint64_t size, std::uint64_t offset,
                                   std::uint64_t count) {
    off_t at = static_cast<off_t>(offset);
    // The amount is what the file can still give, not what was asked: a request for 3 MiB at 512
    // KiB before the end goes through sendfile. The inner min keeps the subtraction from wrapping
    // when the offset lies past the end.
    if (std::min(count, size - std::min(offset, size)) <= kSendfileLimit) {
        VL_TRY_ASSIGN(count, send_file_part(c, f, at, count));
        if (count == 0) return {};
    }
    std::array<std::uint8_t, kCopyBuffer> buf;
    // Starts where sendfile stopped, so that a fallback after a partial send repeats no bytes.
    auto offset_now = static_cast<std::uint64_t>(at);
    while (count > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buf.size()));
        auto n = f.files().read_at(f.fd(), buf.data(), want, offset_now);
        if (!n.ok()) return err(errno_error(n.error().value()));
        if (*n == 0) break;
        VL_TRY(c.write_all(std::span<const std::uint8_t>(buf.data(), *n)));
        count -= *n;
        offset_now += *n;
    }
    return {};
}

// Low byte first, as BMP fields are stored: 24 becomes 18 00 in hexadecimal. The buffer must
// already be long enough.
void put_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Applies to the calling thread alone, so each worker has to call it itself. If blocking fails the
// flag is false and SigpipeHeld goes on guarding each copy.
void hold_sigpipe_for_good() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigpipe_held_for_good = ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into EPIPE
// rather than a signal, so no SigpipeHeld is needed here.
Result<void, Error> Connection::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(send_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Sends head and body with one call where the kernel takes both. `done` counts across the two:
// with a head of 200 bytes, a body of 1000 and 500 sent, the next call starts 300 bytes into the
// body with 700 left.
Result<void, Error> Connection::write_two(std::string_view head, std::span<const std::uint8_t> body) {
    std::size_t done = 0;
    const std::size_t total = head.size() + body.size();
    while (done < total) {
        iovec parts[2];
        int count = 0;
        if (done < head.size()) {
            parts[count++] = {const_cast<char*>(head.data()) + done, head.size() - done};
            parts[count++] = {const_cast<std::uint8_t*>(body.data()), body.size()};
        } else {
            parts[count++] = {const_cast<std::uint8_t*>(body.data()) + (done - head.size()), total - done};
        }
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(send_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void, Error> Connection::write_text(std::string_view text) {
    return write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<void, Error> write_not_found(Connection& c) { return c.write_text(kNotFoundPage); }
Result<void, Error> write_server_error(Connection& c) { return c.write_text(kServerErrorPage); }

std::string http_date(std::chrono::system_clock::time_point t) {
    // Starts with Thursday, the weekday of 1970-01-01, which is day 0.
    static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    // Times before 1970 leave a negative remainder. One second before gives rem 86399 on day -1,
    // which is 23:59:59 on Wednesday, 31 December 1969.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    const Civil c = civil_from_days(days);
    const std::int64_t wd = ((days % 7) + 7) % 7;
    std::string year = std::to_string(c.year);
    while (year.size() < 4) year = "0" + year;
    return std::string(kDays[wd]) + ", " + two_digits(c.day) + " " + kMonths[c.month - 1] + " " + year + " " +
           two_digits(static_cast<unsigned>(rem / 3600)) + ":" + two_digits(static_cast<unsigned>(rem / 60 % 60)) +
           ":" + two_digits(static_cast<unsigned>(rem % 60)) + " GMT";
}

// Turns the parsed range into byte positions, both ends included, that lie within `length`. For a
// length of 100, Suffix 500 becomes 0-99, 50- becomes 50-99, and 200- alone is unsatisfiable. A
// returned vector is never empty, which the callers rely on when they take its first element.
Resolution resolve_ranges(const RangeSpec& spec, std::uint64_t length) {
    if (std::holds_alternative<range_spec::None>(spec)) return resolved::Whole{};
    if (const auto* s = std::get_if<range_spec::Suffix>(&spec)) {
        if (s->length == 0 || length == 0) return resolved::Unsatisfiable{};
        const std::uint64_t n = std::min(s->length, length);
        return std::vector<ResolvedRange>{{length - n, length - 1}};
    }
    const auto& list = std::get<range_spec::Ranges>(spec).list;
    if (list.size() > kMaxRangePieces) return resolved::Whole{};
    std::vector<ResolvedRange> out;
    bool unsatisfiable = false;
    for (const ByteRange& r : list) {
        if (r.last && *r.last < r.first) continue;  // invalid: dropped
        // This also keeps `length - 1` below from wrapping when the length is 0.
        if (r.first >= length) {
            unsatisfiable = true;
            continue;
        }
        out.push_back(ResolvedRange{r.first, std::min(r.last.value_or(length - 1), length - 1)});
    }
    if (!out.empty()) return out;
    if (unsatisfiable) return resolved::Unsatisfiable{};
    // Reached when no range was valid, as with 99-0 alone: the header is then ignored.
    return resolved::Whole{};
}

namespace {

// The head `write_response_head` writes, with the boundary when it is multipart.
std::string response_head(Clock& clock, std::string_view content_type, std::uint64_t total,
                          const std::vector<ResolvedRange>* ranges, std::optional<std::string>& boundary) {
    // Read once, so that Date and Expires are exactly kMaxAge apart.
    const auto now = clock.now();
    const std::string date = http_date(now);
    std::string head;
    if (!ranges || ranges->empty()) {
        const auto expires = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(kMaxAge);
        head = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(total) +
               "\r\nContent-Type: " + std::string(header_content_type(content_type)) +
               "\r\nCache-Control: public, max-age=" + std::to_string(kMaxAge) + "\r\nExpires: " +
               http_date(expires) + "\r\nDate: " + date + "\r\nConnection: close\r\n\r\n";
    } else if (ranges->size() == 1) {
        const ResolvedRange& r = ranges->front();
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(r.first) + "-" +
               std::to_string(r.last) + "/" + std::to_string(total) + "\r\nContent-Length: " +
               std::to_string(r.last - r.first + 1) + "\r\nDate: " + date + "\r\nConnection: close\r\n\r\n";
    } else {
        // Set only for two or more ranges; the caller must put this same text between the parts.
        boundary = random_alphanumeric(16);
        std::uint64_t body = 0;
        // Counts what the callers will write for each part: its head, its bytes and a CRLF. The
        // closing line adds two dashes on each side of the boundary, 20 bytes with its 16
        // characters. A change to the way parts are written has to be made here too, or
        // Content-Length no longer matches the body.
        for (const ResolvedRange& r : *ranges) body += part_head(*boundary, content_type, r, total).size() + (r.last - r.first + 1) + 2;
        body += 2 + boundary->size() + 2;
        head = "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=" + *boundary +
               "\r\nContent-Length: " + std::to_string(body) + "\r\nDate: " + date + "\r\nConnection: close\r\n\r\n";
    }
    return head;
}

}  // namespace

Result<std::optional<std::string>, Error> write_response_head(Connection& c, Clock& clock,
                                                              std::string_view content_type, std::uint64_t total,
                                                              const std::vector<ResolvedRange>* ranges) {
    std::optional<std::string> boundary;
    VL_TRY(c.write_text(response_head(clock, content_type, total, ranges, boundary)));
    return boundary;
}

Result<void, Error> serve_bytes(FileRequest request, std::vector<std::uint8_t> data, std::string_view content_type) {
    return serve_bytes_in_place(std::move(request), data, content_type);
}

// Only looks at the bytes, so they must outlive the call. A request that wants no body gets the
// same head, with the length of the body it would have had.
Result<void, Error> serve_bytes_in_place(FileRequest request, std::span<const std::uint8_t> all,
                                         std::string_view content_type) {
    Connection& c = *request.connection;
    const std::uint64_t total = all.size();
    const Resolution res = resolve_ranges(request.range, total);
    if (std::holds_alternative<resolved::Unsatisfiable>(res)) return write_unsatisfiable(c, *request.clock, total);
    if (std::holds_alternative<resolved::Whole>(res)) {
        if (log::enabled(kResponseTarget, log::Level::trace)) {
            log::trace(kResponseTarget, "writing response: " + std::to_string(total) +
                                            " bytes, content_type: " + std::string(content_type));
        }
        // The head and the body in one send: the same bytes, fewer calls.
        std::optional<std::string> none;
        const std::string head = response_head(*request.clock, content_type, total, nullptr, none);
        return c.write_two(head, request.wants_body() ? all : all.first(0));
    }
    const auto& ranges = std::get<std::vector<ResolvedRange>>(res);
    if (ranges.size() == 1) {
        std::optional<std::string> none;
        const std::string head = response_head(*request.clock, content_type, total, &ranges, none);
        const auto part = all.subspan(ranges[0].first, ranges[0].last - ranges[0].first + 1);
        return c.write_two(head, request.wants_body() ? part : part.first(0));
    }
    VL_TRY_ASSIGN(auto boundary, write_response_head(c, *request.clock, content_type, total, &ranges));
    if (!request.wants_body()) return {};
    for (const ResolvedRange& r : ranges) {
        VL_TRY(c.write_text(part_head(*boundary, content_type, r, total)));
        VL_TRY(write_chunked(c, all.subspan(r.first, r.last - r.first + 1)));
        VL_TRY(c.write_text("\r\n"));
    }
    return c.write_text("--" + *boundary + "--");
}

// `body` is a descriptor that must hold the same bytes as `all` from offset 0, because whatever
// sendfile leaves is sent from `all` at the same position. It serves only whole answers with a
// body; the rest goes to serve_bytes_in_place.
Result<void, Error> serve_bytes_with_body(FileRequest request, std::span<const std::uint8_t> all, int body,
                                          std::string_view content_type) {
    const std::uint64_t total = all.size();
    if (!request.wants_body() || !std::holds_alternative<resolved::Whole>(resolve_ranges(request.range, total)))
        return serve_bytes_in_place(std::move(request), all, content_type);
    Connection& c = *request.connection;
    if (log::enabled(kResponseTarget, log::Level::trace)) {
        log::trace(kResponseTarget, "writing response: " + std::to_string(total) +
                                        " bytes, content_type: " + std::string(content_type));
    }
    std::optional<std::string> none;
    VL_TRY(c.write_text(response_head(*request.clock, content_type, total, nullptr, none)));
    off_t at = 0;
    {
        SigpipeHeld guard;
        while (static_cast<std::uint64_t>(at) < total) {
            const auto left = static_cast<std::size_t>(total - static_cast<std::uint64_t>(at));
            const ssize_t n = ::sendfile(c.fd(), body, &at, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EINVAL || errno == ENOSYS) break;
                guard.broke = errno == EPIPE;
                return err(send_error(errno));
            }
            if (n == 0) break;
        }
    }
    // What the kernel would not send goes from the bytes themselves.
    return c.write_all(all.subspan(static_cast<std::size_t>(at)));
}

Result<OpenFile, Error> OpenFile::open_read(const std::string& path, platform::FileSystem& files) {
    auto fd = files.open(path, O_RDONLY);
    if (!fd.ok()) return err(errno_error(fd.error().value()));
    return OpenFile(files, std::move(fd).value());
}

Result<std::uint64_t, Error> OpenFile::length() const {
    auto st = files_->fstat(fd_.get());
    if (!st.ok()) return err(errno_error(st.error().value()));
    // Linux opens a directory for reading without an error, so it has to be refused here.
    if (st->is_dir()) return err(errno_error(EISDIR));
    return st->size;
}

// Takes the file over, so it lives until the answer is written; serve_open_file only borrows it,
// which suits a file shared through OpenFiles.
Result<void, Error> serve_file(FileRequest request, OpenFile file, std::string_view content_type, std::uint64_t size) {
    return serve_open_file(std::move(request), file, content_type, size);
}

// `size` is the length the caller measured, and ranges, head and copy all go by it. The copy
// passes explicit offsets and does not rely on the descriptor's own position.
Result<void, Error> serve_open_file(FileRequest request, const OpenFile& file, std::string_view content_type,
                                    std::uint64_t size) {
    Connection& c = *request.connection;
    const Resolution res = resolve_ranges(request.range, size);
    if (std::holds_alternative<resolved::Unsatisfiable>(res)) return write_unsatisfiable(c, *request.clock, size);
    if (std::holds_alternative<resolved::Whole>(res)) {
        if (log::enabled(kResponseTarget, log::Level::trace)) {
            log::trace(kResponseTarget, "writing response: " + std::to_string(size) +
                                            " bytes, content_type: " + std::string(content_type));
        }
        VL_TRY(write_response_head(c, *request.clock, content_type, size, nullptr));
        if (!request.wants_body()) return {};
        return copy_file_part(c, file, size, 0, size);  // a file grown since stays at the announced length
    }
    const auto& ranges = std::get<std::vector<ResolvedRange>>(res);
    if (ranges.size() == 1 && log::enabled(kResponseTarget, log::Level::debug)) {
        log::debug(kResponseTarget, "responding file range: " + std::to_string(ranges[0].first) + "-" +
                                        std::to_string(ranges[0].last));
    }
    VL_TRY_ASSIGN(auto boundary, write_response_head(c, *request.clock, content_type, size, &ranges));
    if (!request.wants_body()) return {};
    if (!boundary) return copy_file_part(c, file, size, ranges[0].first, ranges[0].last - ranges[0].first + 1);
    for (const ResolvedRange& r : ranges) {
        VL_TRY(c.write_text(part_head(*boundary, content_type, r, size)));
        VL_TRY(copy_file_part(c, file, size, r.first, r.last - r.first + 1));
        VL_TRY(c.write_text("\r\n"));
    }
    return c.write_text("--" + *boundary + "--");
}

// Writes an uncompressed BMP: 24 bits a pixel for RGB, 32 with alpha for the other color types,
// which are converted to RGBA first if they are not already. The header is 14 bytes of file header
// and 108 of info header, 122 in all.
Result<std::vector<std::uint8_t>, Error> encode_bmp(const media::DecodedImage& image) {
    constexpr std::size_t kHeader = 122;
    const std::uint64_t w = image.width, h = image.height;
    const bool rgb = image.color_type == media::ColorType::Rgb8;
    // Rows are padded to a multiple of 4 bytes, and w % 4 is just the padding for three bytes a
    // pixel: w = 5 gives 15 + 1 = 16, w = 6 gives 18 + 2 = 20.
    const std::uint64_t row = rgb ? w * 3 + w % 4 : w * 4;
    const std::uint64_t pixels = row * h;
    // With both sides at most 2^31 - 1 the product above stays under 2^64, so a wrapped one is
    // caught by the side limits. The last test keeps the file size within its 32-bit field.
    if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF || pixels > 0xFFFFFFFFull - kHeader)
        return err(Error::with_text(ErrorKind::Image, "the image cannot be encoded as BMP"));
    std::vector<std::uint8_t> rgba;
    const std::vector<std::uint8_t>* src = &image.pixels;
    if (!rgb && image.color_type != media::ColorType::Rgba8) {
        rgba = ::vellora::media::to_rgba8(image);
        src = &rgba;
    }
    const std::uint64_t need = w * h * (rgb ? 3 : 4);
    if (src->size() < need) return err(Error::with_text(ErrorKind::Image, "short image data"));
    std::vector<std::uint8_t> out(kHeader + static_cast<std::size_t>(pixels), 0);
    out[0] = 'B';
    out[1] = 'M';
    put_u32(out, 2, static_cast<std::uint32_t>(out.size()));
    put_u32(out, 10, kHeader);
    put_u32(out, 14, 108);  // the version-4 info header
    put_u32(out, 18, static_cast<std::uint32_t>(w));
    put_u32(out, 22, static_cast<std::uint32_t>(h));  // bottom-up rows
    put_u16(out, 26, 1);
    put_u16(out, 28, rgb ? 24 : 32);
    put_u32(out, 30, rgb ? 0 : 3);  // BI_RGB or BI_BITFIELDS
    put_u32(out, 34, static_cast<std::uint32_t>(pixels));
    put_u32(out, 38, 2835);
    put_u32(out, 42, 2835);
    if (!rgb) {
        // Masks for red, green, blue and alpha in a pixel read as a little-endian word. Opaque red
        // is stored as 00 00 FF FF, the word FFFF0000, where the first mask picks out FF.
        put_u32(out, 54, 0x00FF0000);
        put_u32(out, 58, 0x0000FF00);
        put_u32(out, 62, 0x000000FF);
        put_u32(out, 66, 0xFF000000);
    }
    put_u32(out, 70, 0x73524742);  // "sRGB"
    const std::size_t channels = rgb ? 3 : 4;
    for (std::uint64_t y = 0; y < h; ++y) {
        // The first row written is the last of the image, since a positive height means bottom-up.
        // Padding bytes are already zero from the vector's construction.
        const std::uint8_t* in = src->data() + (h - 1 - y) * w * channels;
        std::uint8_t* o = out.data() + kHeader + y * row;
        for (std::uint64_t x = 0; x < w; ++x, in += channels, o += channels) {
            o[0] = in[2];
            o[1] = in[1];
            o[2] = in[0];
            if (!rgb) o[3] = in[3];
        }
    }
    return out;
}

// The Range of the request is not consulted: the image goes out whole.
Result<void, Error> serve_image_as_bmp(FileRequest request, media::DecodedImage image) {
    auto encoded = encode_bmp(image);
    if (!encoded) {
        // Nothing went out yet: the client gets an answer, not a closed connection.
        (void)write_server_error(*request.connection);
        return err(std::move(encoded).error());
    }
    std::vector<std::uint8_t> bmp = std::move(*encoded);
    // Lets go of the decoded pixels before the send, so a slow client holds only the encoded copy
    // in memory.
    image = media::DecodedImage{};
    log::trace(kResponseTarget, "writing response: " + std::to_string(bmp.size()) + " bytes, content_type: image/bmp");
    Connection& c = *request.connection;
    VL_TRY(write_response_head(c, *request.clock, "image/bmp", bmp.size(), nullptr));
    if (!request.wants_body()) return {};
    return write_chunked(c, bmp);
}

// A client that has gone away counts as a finished answer. EPIPE arrives as it is and a reset as
// ECONNABORTED from send_error; a send time-out and other errors are passed on.
Result<void, Error> ignore_disconnect(Result<void, Error> r) {
    if (!r.ok() && (is_errno(r.error(), ECONNABORTED) || is_errno(r.error(), EPIPE))) return {};
    return r;
}

}  // namespace vellora::core::file_server
