#include "vellora_uix/plugins/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/url_host.h"
#include "libs/codec/json_text.h"
#include "libs/curl_http/client.h"
#include "platform/file_system.h"

namespace vellora::uix::plugins {

namespace fs = std::filesystem;

bool plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Result<void, std::error_code> write_file(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    const fs::path dir = path.parent_path();
    if (!dir.empty()) fs::create_directories(dir, ec);
    if (ec) return err(ec);
    std::string tmpl = (dir.empty() ? fs::path(".") : dir).string() + "/.tmp" + path.filename().string() + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return err(std::error_code(errno, std::generic_category()));
    auto fail = [&](int e) -> Result<void, std::error_code> {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return err(std::error_code(e, std::generic_category()));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmpl.c_str());
        return err(std::error_code(e, std::generic_category()));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmpl.c_str());
        return err(std::error_code(e, std::generic_category()));
    }
    const int dfd = ::open((dir.empty() ? fs::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

bool is_stale(const fs::path& path, std::chrono::seconds age, std::chrono::system_clock::time_point now) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return true;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > now) return true;
    return now - modified >= age;
}

bool allowed_url(std::string_view url) {
    auto h = url_host(url);
    if (!h || !h->scheme) return false;
    if (*h->scheme == "https") return true;
    return *h->scheme == "http" && (h->host == "127.0.0.1" || h->host == "[::1]" || h->host == "localhost");
}

namespace {

FetchError from_http(const curl_http::HttpError& e) { return {e.message(), e.debug()}; }

FetchError refused(const std::string& url) {
    return {"Unsupported URL scheme: " + url, "Http(\"only https addresses are fetched: " + url + "\")"};
}

}  // namespace

Result<std::vector<std::uint8_t>, FetchError> fetch(const std::string& url, std::chrono::seconds timeout) {
    if (!allowed_url(url)) return err(refused(url));
    curl_http::HttpRequest req;
    req.uri = url;
    curl_http::RequestOptions opts;
    opts.timeout_ = timeout;
    opts.quiet_ = true;  // the callers log a failure once, as a warning
    auto r = curl_http::send(std::move(req), curl_http::ResponseSink::memory(), std::move(opts));
    if (!r) return err(from_http(r.error()));
    if (r->status < 200 || r->status > 299) return err(from_http(curl_http::HttpError::unexpected_status(r->status)));
    return std::move(r->body);
}

Result<codec::Value, FetchError> fetch_json(const std::string& url, std::chrono::seconds timeout) {
    auto body = fetch(url, timeout);
    if (!body) return err(std::move(body).error());
    auto v = codec::parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!v) return err(FetchError{"Invalid json " + v.error().message(), "Json(" + v.error().message() + ")"});
    // A parsed value: members in byte order, one per key.
    return v->normalized();
}

Result<void, FetchError> download(const std::string& url, const fs::path& destination, bool durable,
                                  std::optional<std::uint64_t> max_bytes) {
    auto files = platform::linux_file_system();
    std::string current = url;
    // Stops at the limit whatever the server says, and at the first bytes
    // when the declared length is already past it.
    bool too_large = false;
    std::optional<curl_http::RequestOptions> options;
    if (max_bytes) {
        const auto limit = static_cast<double>(*max_bytes);
        options = curl_http::RequestOptions().progress([&too_large, limit](double total, double now, double, double) {
            too_large = total > limit || now > limit;
            return !too_large;
        });
    }
    // Redirects are followed by hand so that every hop is checked like the first.
    for (int hop = 0; hop <= curl_http::kMaxRedirects; ++hop) {
        if (!allowed_url(current)) return err(refused(current));
        std::string tmp = destination.string() + ".XXXXXX";
        const int fd = ::mkstemp(tmp.data());
        if (fd < 0) return err(from_http(curl_http::HttpError::io(std::error_code(errno, std::generic_category()).message())));
        curl_http::HttpRequest req;
        req.uri = current;
        auto r = curl_http::send(std::move(req), curl_http::ResponseSink::file(fd, *files), options);
        const bool synced = r && r->status == 200 && (!durable || ::fsync(fd) == 0);
        const bool closed = ::close(fd) == 0;
        if (too_large) {
            ::unlink(tmp.c_str());
            const std::string text = "the download is larger than " + std::to_string(*max_bytes) + " bytes";
            return err(FetchError{text, "Http(\"" + text + ": " + current + "\")"});
        }
        if (!r) {
            ::unlink(tmp.c_str());
            return err(from_http(r.error()));
        }
        if (r->status == 200) {
            if (!synced || !closed || ::rename(tmp.c_str(), destination.c_str()) != 0) {
                const int e = errno;
                ::unlink(tmp.c_str());
                return err(from_http(curl_http::HttpError::io(std::error_code(e, std::generic_category()).message())));
            }
            return {};
        }
        ::unlink(tmp.c_str());
        const std::string* location = r->headers.first("location");
        if ((r->status == 301 || r->status == 302 || r->status == 307 || r->status == 308) && location) {
            current = curl_http::resolve_reference(current, *location);
            continue;
        }
        if (r->status == 404) return err(from_http(curl_http::HttpError::resource_not_found()));
        return err(from_http(curl_http::HttpError::unexpected_status(r->status)));
    }
    return err(from_http(curl_http::HttpError::resource_not_found()));
}

}  // namespace vellora::uix::plugins
