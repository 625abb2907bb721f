/*
 * Names, local writes and remote reads for the plugin code each pass a gate here before anything
 * takes effect. A write goes to a temporary file beside its target and is renamed over it only
 * once the content is flushed and closed. A fetch tests the address, then the size, then the
 * status, and only then hands the body on, to the caller or to the JSON parser. No state is kept
 * between calls, and failures come back as values, network ones as a pair of display and debug
 * text.
 */
#include "vellora_uix/plugins/files.h"

#include <fcntl.h>

#include "base/url_host.h"
#include "libs/codec/json_text.h"
#include "libs/curl_http/client.h"
#include "platform/file_system.h"

namespace vellora::uix::plugins {

namespace fs = std::filesystem;

bool plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 4 keeps the NUL in the set: taken as a plain C string the literal would
    // end before it, and a name with an embedded NUL would pass.
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool plugin_id_ok(std::string_view id) {
    if (!plain_name(id) || id == "manifest.json") return false;
    // Only the start counts: ".tmpfoo" is refused, "foo.tmp" is accepted.
    return id.rfind(".staging-", 0) != 0 && id.rfind(".tmp", 0) != 0;
}

Result<void, std::error_code> write_file(platform::FileSystem& files, const fs::path& path, std::string_view bytes) {
    // A bare "cache.json" has an empty parent, so the current folder stands in; the temporary file
    // must share the target's folder for the rename to replace it in one step.
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (auto made = platform::create_directories(files, dir); !made.ok()) return err(made.error());
    auto tmp = platform::create_temp_file(files, dir, ".tmp" + path.filename().string() + ".");
    if (!tmp) return err(tmp.error());
    const fs::path tmp_path = tmp->path;
    // Once the temporary file exists, every error return has to pass through here, or the file
    // stays behind.
    auto fail = [&](std::error_code e) -> Result<void, std::error_code> {
        (void)files.unlink(tmp_path);
        return err(e);
    };
    {
        platform::UniqueFd fd = std::move(tmp->fd);
        if (auto w = platform::write_all(files, fd.get(), bytes); !w.ok()) return fail(w.error());
        if (auto m = files.fchmod(fd.get(), 0644); !m.ok()) return fail(m.error());
        // Flushed before the rename, since otherwise a power cut could leave the final name over
        // missing content.
        if (auto f = files.fsync(fd.get()); !f.ok()) return fail(f.error());
        if (auto c = files.close(std::move(fd)); !c.ok()) return fail(c.error());
    }
    if (auto r = files.rename(tmp_path, path); !r.ok()) return fail(r.error());
    (void)files.sync_dir(dir);
    return {};
}

bool is_stale(platform::FileSystem& files, const fs::path& path, std::chrono::seconds age,
              std::chrono::system_clock::time_point now) {
    auto st = files.stat(path);
    if (!st.ok()) return true;
    const auto modified = st.value().modified;
    // Without this test a file dated ahead of the clock would give a negative difference and count
    // as fresh until the clock caught up.
    if (modified > now) return true;
    return now - modified >= age;
}

bool allowed_url(std::string_view url) {
    auto h = url_host(url);
    if (!h || !h->scheme) return false;
    if (*h->scheme == "https") return true;
    // The host is compared whole, so a longer name that merely begins with "localhost" is refused.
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
    // The body is held in memory: stopped at the limit whatever the server
    // says, and at once when its declared length is already past it.
    bool too_large = false;
    // Returning false ends the transfer. A body of exactly 16777216 bytes passes, one byte more
    // does not.
    opts.progress_ = [&too_large](double total, double now, double, double) {
        constexpr auto limit = static_cast<double>(kMaxFetchBytes);
        too_large = total > limit || now > limit;
        return !too_large;
    };
    auto r = curl_http::send(std::move(req), curl_http::ResponseSink::memory(), std::move(opts));
    // Tested before the transfer's own error, because a stopped transfer also fails and would
    // otherwise be reported without the real reason. The size test covers a body whose excess the
    // callback never saw.
    if (too_large || (r && r->body.size() > kMaxFetchBytes)) {
        return err(from_http(curl_http::HttpError::http("the answer of " + url + " is larger than " +
                                                        std::to_string(kMaxFetchBytes) + " bytes")));
    }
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

Result<void, FetchError> download(platform::FileSystem& files, const std::string& url, const fs::path& destination,
                                  bool durable, std::optional<std::uint64_t> max_bytes) {
    if (!allowed_url(url)) return err(refused(url));
    curl_http::DownloadLimits limits;
    // The check above covers only the first address; this one keeps an https address from
    // redirecting to plain http on another host.
    limits.allow_url = [](const std::string& hop) { return allowed_url(hop); };
    limits.max_bytes = max_bytes;
    limits.durable = durable;
    auto got = curl_http::download_file(url, destination, files, limits);
    if (!got) return err(from_http(got.error()));
    return {};
}

}  // namespace vellora::uix::plugins
