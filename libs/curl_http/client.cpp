/*
 * Performs blocking HTTP requests with libcurl and hands back responses, parsed JSON, images or
 * files on disk. Each request ends up in send, which checks the URL and credentials, finds a
 * proxy, sets up the calling thread's handle and lets callbacks fill a Transfer on its stack.
 * Downloads add a layer: download_into reserves a temporary file, hop fetches into it and follows
 * redirects one send at a time, and a rename puts the result in place. Settings from configure are
 * copied under a lock at the start of a request, so a change reaches later requests only.
 */
#include "libs/curl_http/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/hex.h"
#include "base/log.h"
#include "base/utf8.h"
#include "libs/codec/json_text.h"
#include "libs/curl_http/curl_lib.h"
#include "libs/curl_http/proxy.h"
#include "platform/file_system.h"

namespace vellora::curl_http {

const char* const kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_4) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/73.0.3683.103 Safari/537.36 Vellora/0.4.0";

namespace {

constexpr const char* kTarget = "curl_http::client";

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: std::tolower is undefined for a negative char, which bytes from 0x80 up
    // are where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_token_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    // strchr also matches the terminating zero of its string, so a zero byte has to be ruled out
    // separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool valid_header_name(std::string_view n) {
    if (n.empty()) return false;
    return std::all_of(n.begin(), n.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Wider than visible_ascii: bytes from 0x80 up pass. This one judges headers received, the
// narrower one those about to be sent. An empty value passes both.
bool valid_header_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

// Text that cannot be a URI at all (empty, spaces or control bytes); anything
// else goes to libcurl, which refuses what it cannot use (a relative location).
bool valid_uri(std::string_view u) {
    return !u.empty() && std::none_of(u.begin(), u.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
}

// A value outside the recognised words keeps the default. With default_on, "0" or "false" turns
// the switch off while "FALSE" or "no" leaves it on; without it, only "true" and "1" turn it on.
bool env_on(const char* name, bool default_on) {
    const char* v = std::getenv(name);
    if (!v) return default_on;
    std::string_view s(v);
    if (default_on) return !(s == "false" || s == "0");
    return s == "true" || s == "1";
}

// Verification may be switched off only in development mode; the verbose
// trace is read once.
struct Switches {
    // Guards the fields below, which configure may rewrite while other threads are starting
    // requests.
    std::mutex mu;
    bool verbose = env_on("VL_CURL_VERBOSE", false);
    bool verify_peer = true;
    bool verify_host = true;
    std::optional<std::string> ca_file;
};

Switches& switches() {
    static Switches* s = new Switches();  // read by every thread to the end of the process
    return *s;
}

// scheme "://" authority without user info; what a log line may name.
std::string url_base(std::string_view url) {
    auto p = url.find("://");
    if (p == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("/?#")));
    std::string_view rest = url.substr(p + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return lower(url.substr(0, p)) + "://" + std::string(authority);
}

// The text with "***" for the passwords of a request's URL and proxy, as
// written and as decoded: libcurl's error detail quotes a proxy or URL it
// refused just as it was given.
std::string hide_passwords(std::string text, std::string_view url, std::string_view proxy_address = {}) {
    for (std::string_view address : {url, proxy_address}) {
        const std::string_view written = password_in(address);
        // An empty password would match at each position and the replacing loop below would not
        // end.
        if (written.empty()) continue;
        for (const std::string& secret : {std::string(written), percent_decoded(written)}) {
            // The search resumes after the three asterisks just written; starting at the same
            // place would loop forever on a password that is itself made of asterisks.
            for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
                text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

bool is_https(std::string_view url) { return url.size() >= 8 && lower(url.substr(0, 8)) == "https://"; }

// Each base that was refused credentials is named in the log once.
bool first_refusal(const std::string& base) {
    static std::mutex mu;
    static auto* seen = new std::vector<std::string>();
    // Lookup and insertion share one lock, so two threads refused for the same base cannot both be
    // told they are first.
    std::lock_guard l(mu);
    if (std::find(seen->begin(), seen->end(), base) != seen->end()) return false;
    seen->push_back(base);
    return true;
}

// Handles left behind by ended threads; never closed while the process runs.
struct HandleStore {
    std::mutex mu;
    std::vector<CURL*> free;
};
HandleStore& store() {
    static HandleStore* s = new HandleStore();  // lives to the end of the process
    return *s;
}

// Ties a handle to its thread. When the thread ends the handle goes to the store instead of being
// closed, and a later thread can take it over together with the connections libcurl keeps in it.
struct ThreadHandle {
    CURL* h = nullptr;
    bool in_use = false;
    ~ThreadHandle() {
        if (!h) return;
        std::lock_guard l(store().mu);
        store().free.push_back(h);
    }
};

// Returns this thread's handle, making or adopting one on first use. Null means that libcurl could
// not be loaded or gave no handle; nothing is remembered about that here, so the next call tries
// again.
CURL* thread_handle() {
    thread_local ThreadHandle th;
    if (!th.h) {
        const detail::CurlLib& lib = detail::curl_lib();
        if (!lib.failure.empty()) return nullptr;
        static std::once_flag once;
        // Global set-up must come before the first handle and must not run twice at once, hence
        // call_once ahead of easy_init.
        std::call_once(once, [&lib] { lib.global_init(CURL_GLOBAL_DEFAULT); });
        {
            // The inner scope drops the lock before a handle is created, so threads do not wait on
            // each other for that.
            std::lock_guard l(store().mu);
            if (!store().free.empty()) {
                th.h = store().free.back();
                store().free.pop_back();
            }
        }
        if (!th.h) th.h = lib.easy_init();
    }
    return th.h;
}

// State of one request, shared between send and the libcurl callbacks through their user pointer.
// It lives on the stack of send, so the callbacks may use it only while easy_perform runs.
struct Transfer {
    ResponseSink sink;
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Borrowed from the request that send holds; not owned.
    const Body* request_body = nullptr;
    // Bytes of an in-memory body already handed to libcurl.
    std::size_t body_pos = 0;
    ProgressFn* progress = nullptr;
    double last_downloaded = 0;
    std::vector<std::string> verbose_lines;
    bool hide_data = false;
};

// Receives response body chunks. A negative descriptor means collect in memory, otherwise the
// chunk goes to the file. libcurl treats a return other than the chunk's length as a write error
// and stops, which is how the failures below end the transfer.
size_t on_write(char* ptr, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->sink.fd < 0) {
        t->body.insert(t->body.end(), ptr, ptr + len);
        return len;
    }
    // A file sink comes from ResponseSink::file, which names the file system it writes through.
    if (!t->sink.files) {
        log::error(kTarget, "Error writing response data: the file sink has no file system");
        return 0;
    }
    platform::FileSystem& files = *t->sink.files;
    if (auto w = platform::write_all(files, t->sink.fd, std::string_view(ptr, len)); !w.ok()) {
        log::error(kTarget, "Error writing response data: " + w.error().message());
        return 0;
    }
    return len;
}

std::string_view trim_crlf(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

size_t on_header(char* ptr, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line = trim_crlf(std::string_view(ptr, len));
    auto colon = line.find(':');
    // The blank line that closes a header block and the status line are skipped. "HTTP/1.1 200 OK"
    // has no colon, but a reason phrase may contain one, so the prefix is tested too.
    if (!line.empty() && colon != std::string_view::npos && colon > 0 && line.substr(0, 5) != "HTTP/") {
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->headers.emplace_back(std::string(name), std::string(value));
    }
    return len;
}

// Supplies the request body when libcurl asks for more. Returning 0 means the body is finished, so
// a reader signals its end by reading nothing.
size_t on_read(char* buffer, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t room = size * n;
    const Body& b = *t->request_body;
    if (b.is_reader()) {
        auto r = b.reader()->read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), room));
        if (!r) {
            log::error(kTarget, "Error reading http body: " + r.error());
            // Returning 0 here would look like a normal end and send a shortened body; the abort
            // code fails the transfer instead.
            return CURL_READFUNC_ABORT;
        }
        return *r;
    }
    const auto& data = b.data();
    // Never more than what is left: a 10-byte body with room for 4 goes out as 4, 4, 2, and then 0
    // for the end.
    size_t take = std::min(room, data.size() - t->body_pos);
    std::memcpy(buffer, data.data() + t->body_pos, take);
    t->body_pos += take;
    return take;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    double now = static_cast<double>(dlnow);
    double step = now - t->last_downloaded;
    t->last_downloaded = now;
    // libcurl also calls this when nothing new has arrived. Such calls do not reach the caller's
    // function and let the transfer go on.
    if (step <= 0) return 0;
    // The meanings are opposite: the caller's true says continue, while libcurl continues on 0 and
    // aborts on anything else.
    return (*t->progress)(static_cast<double>(dltotal), now, step, static_cast<double>(ulnow)) ? 0 : 1;
}

// Collects the verbose trace as prefixed lines, which send logs in one piece after the transfer.
int on_debug(CURL*, curl_infotype kind, char* data, size_t size, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const char* prefix = nullptr;
    bool is_data = false;
    switch (kind) {
        case CURLINFO_TEXT: prefix = "* "; break;
        case CURLINFO_HEADER_IN: prefix = "< "; break;
        case CURLINFO_HEADER_OUT: prefix = "> "; break;
        case CURLINFO_DATA_IN: prefix = "<< "; is_data = true; break;
        case CURLINFO_DATA_OUT: prefix = ">> "; is_data = true; break;
        default: return 0;
    }
    // Bodies are left out when the request carries credentials, since the reply may hold secrets
    // too, and when a block is over 32767 bytes.
    if (is_data && (size > 32767 || t->hide_data)) return 0;
    // libcurl does not end this data with a zero byte, so the length must be used.
    std::string_view chunk(data, size);
    if (!utf8::is_valid(chunk)) return 0;
    while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        std::string_view line = chunk.substr(0, nl);
        chunk = nl == std::string_view::npos ? std::string_view() : chunk.substr(nl + 1);
        // A carriage return is dropped only as part of a CRLF; one at the end of an unfinished
        // line stays.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (nl == std::string_view::npos && line.empty()) break;
        std::string text(line);
        if (kind == CURLINFO_HEADER_OUT) {
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name = lower(line.substr(0, colon));
                // Keeps the name and its colon but not the value, so the trace shows that
                // credentials were sent without showing them.
                if (name == "authorization" || name == "proxy-authorization") text = std::string(line.substr(0, colon + 1));
            }
        }
        t->verbose_lines.push_back(prefix + text + "\n");
    }
    return 0;
}

// Sets one option; a refusal ends the request before any transfer.
template <class V>
bool set(CURL* h, CURLoption opt, V v, CURLcode& rc) {
    // After the first refusal the remaining calls do nothing, so rc still holds the original cause
    // when send checks it once after all options.
    if (rc != CURLE_OK) return false;
    rc = detail::curl_lib().easy_setopt(h, opt, v);
    return rc == CURLE_OK;
}

}  // namespace

// Names are stored in lower case, so "Set-Cookie" and "set-cookie" share one entry. Its values
// keep their arrival order, and entries stay in the order their names first appeared.
void Headers::append(std::string_view name, std::string value) {
    std::string n = lower(name);
    for (auto& e : entries_) {
        if (e.first == n) {
            e.second.push_back(std::move(value));
            return;
        }
    }
    entries_.emplace_back(std::move(n), std::vector<std::string>{std::move(value)});
}

// Null when the name is absent. The pointer leads into the stored entries, so an append may
// invalidate it.
const std::vector<std::string>* Headers::values(std::string_view name) const {
    std::string n = lower(name);
    for (const auto& e : entries_) {
        if (e.first == n) return &e.second;
    }
    return nullptr;
}

const std::string* Headers::first(std::string_view name) const {
    const auto* v = values(name);
    return v && !v->empty() ? &v->front() : nullptr;
}

Body Body::bytes(std::vector<std::uint8_t> b) {
    Body body;
    body.bytes_ = std::move(b);
    return body;
}

Body Body::bytes(std::string_view text) { return bytes(std::vector<std::uint8_t>(text.begin(), text.end())); }

// Without a length the body is sent chunked; with one, that number is announced as the content
// length, so the reader has to deliver exactly that many bytes.
Body Body::reader(std::unique_ptr<BodyReader> r, std::optional<std::uint64_t> length) {
    Body body;
    body.reader_ = std::move(r);
    body.reader_length_ = length;
    return body;
}

Body Body::form(std::vector<FormPart> parts) {
    Body body;
    body.form_ = std::move(parts);
    return body;
}

std::optional<std::uint64_t> Body::length() const {
    // form() leaves reader_length_ unset, so a form reports no length here.
    if (reader_ || form_) return reader_length_;
    return bytes_.size();
}

// Replaces the settings as a whole. Requests already past their copy of the switches are not
// affected.
void configure(const ClientSettings& settings) {
    Switches& sw = switches();
    std::lock_guard l(sw.mu);
    // Outside development mode the left side is already true, so the environment is not even read.
    sw.verify_peer = !settings.dev_mode || env_on("VL_CURL_SSL_VERIFY_PEER", true);
    sw.verify_host = !settings.dev_mode || env_on("VL_CURL_SSL_VERIFY_HOST", true);
    // Cleared first, so a CA file from an earlier call does not survive a call without one.
    sw.ca_file.reset();
    if (settings.ca_file && !settings.ca_file->empty()) sw.ca_file = settings.ca_file->string();
}

// Runs one request and blocks until it ends. An error status such as 404 is still a successful
// result unless fail_on_error was asked for, and redirects are returned to the caller, since
// libcurl is not told to follow them. The request is taken by value because headers are added to
// it below.
Result<HttpResponse, HttpError> send(HttpRequest request, ResponseSink sink, std::optional<RequestOptions> options) {
    const std::string& url = request.uri;
    if (!valid_uri(url)) {
        HttpError e = HttpError::http("invalid uri: " + hide_passwords(url, url));
        log::error(kTarget, "HTTP Client Error: " + e.message());
        return err(std::move(e));
    }
    const bool has_credentials = request.headers.contains("authorization") ||
                                 request.headers.contains("proxy-authorization");
    // Tested before the handle or proxy is touched, so the credentials do not leave the process.
    // The error and the log name only the base, without path or user info.
    if (has_credentials && !is_https(url)) {
        std::string base = url_base(url);
        if (first_refusal(base)) log::error(kTarget, "Refusing to send credentials to a base that is not https: " + base);
        return err(HttpError::http("Credentials are sent over https only: " + base));
    }
    Proxy proxy = find_proxy(url);
    log::debug(kTarget, request.method + ": " + hide_passwords(url, url) + "; PROXY: " + proxy.display());

    CURL* h = thread_handle();
    const detail::CurlLib& lib = detail::curl_lib();
    if (!h) return err(HttpError::curl(CURLE_FAILED_INIT, lib.failure));
    // The handle is reused by later requests of this thread, so options of the previous one must
    // go. A reset keeps live connections and the DNS cache.
    lib.easy_reset(h);
    // Zeroed because libcurl may fail without writing a message; the text is then empty rather
    // than garbage.
    char errbuf[CURL_ERROR_SIZE] = {0};
    bool verbose = false, verify_peer = true, verify_host = true;
    std::optional<std::string> ca_file;
    {
        // Copied out in a short scope, so the lock is not held during a transfer that may take
        // minutes.
        Switches& sw = switches();
        std::lock_guard l(sw.mu);
        verbose = sw.verbose;
        verify_peer = sw.verify_peer;
        verify_host = sw.verify_host;
        ca_file = sw.ca_file;
    }
    if ((!verify_peer || !verify_host) && is_https(url))
        log::warn(kTarget, "TLS verification is switched off for " + url_base(url));
    Transfer t;
    t.sink = sink;
    // Points into the parameter, which lives until send returns.
    t.request_body = &request.body;
    CURLcode rc = CURLE_OK;
    set(h, CURLOPT_ERRORBUFFER, errbuf, rc);
    set(h, CURLOPT_NOSIGNAL, 1L, rc);
    set(h, CURLOPT_URL, url.c_str(), rc);
    set(h, CURLOPT_USERAGENT, kUserAgent, rc);
    set(h, CURLOPT_FAILONERROR, 0L, rc);
    set(h, CURLOPT_VERBOSE, verbose ? 1L : 0L, rc);
    // Nothing but the web, on the first hop and on every redirect libcurl might take.
    set(h, CURLOPT_PROTOCOLS_STR, "http,https", rc);
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https", rc);
    set(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE), rc);
    set(h, CURLOPT_SSL_VERIFYPEER, verify_peer ? 1L : 0L, rc);
    set(h, CURLOPT_SSL_VERIFYHOST, verify_host ? 2L : 0L, rc);
    if (ca_file) set(h, CURLOPT_CAINFO, ca_file->c_str(), rc);
    set(h, CURLOPT_CONNECTTIMEOUT_MS, 15000L, rc);
    set(h, CURLOPT_TIMEOUT_MS, 600000L, rc);
    // The later setting of an option wins, so these replace the defaults given above, such as the
    // 600000 ms time limit.
    if (options) {
        if (options->fail_on_error_) set(h, CURLOPT_FAILONERROR, 1L, rc);
        if (options->show_header_) set(h, CURLOPT_HEADER, 1L, rc);
        if (options->timeout_) {
            // libcurl counts in whole milliseconds: 2 seconds become 2000, and a fraction of a
            // millisecond is cut off.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*options->timeout_).count();
            set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms), rc);
        }
        // libcurl calls no progress function unless this is switched off; the function itself is
        // set further down.
        if (options->progress_) set(h, CURLOPT_NOPROGRESS, 0L, rc);
        if (options->max_send_speed_)
            set(h, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(*options->max_send_speed_), rc);
        if (options->max_recv_speed_)
            set(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(*options->max_recv_speed_), rc);
        if (options->referer_) set(h, CURLOPT_REFERER, options->referer_->c_str(), rc);
    }
    if (!proxy.is_direct()) {
        set(h, CURLOPT_PROXY, proxy.address.c_str(), rc);
        set(h, CURLOPT_PROXYTYPE, proxy.curl_type(), rc);
    } else {
        // Direct means direct: libcurl would otherwise take the *_proxy variables itself.
        set(h, CURLOPT_PROXY, "", rc);
    }
    // Method names are compared exactly, case included. POST and PUT put libcurl into a sending
    // mode, while a custom request only changes the verb, which is why HEAD needs a second option.
    const std::string& m = request.method;
    if (m == "GET") {
        set(h, CURLOPT_HTTPGET, 1L, rc);
    } else if (m == "POST") {
        set(h, CURLOPT_POST, 1L, rc);
    } else if (m == "PUT") {
        set(h, CURLOPT_UPLOAD, 1L, rc);
    } else if (m == "OPTIONS" || m == "DELETE" || m == "HEAD" || m == "TRACE" || m == "CONNECT" || m == "PATCH") {
        set(h, CURLOPT_CUSTOMREQUEST, m.c_str(), rc);
        // A HEAD answer has no body to wait for.
        if (m == "HEAD") set(h, CURLOPT_NOBODY, 1L, rc);
    }
    // A reader of unknown length goes chunked, with no length of its own.
    const bool form = request.body.is_form();
    const bool chunked = request.body.is_reader() && !request.body.length();
    std::uint64_t body_len = form ? 0 : request.body.length().value_or(0);
    // libcurl reads -1 as size unknown. A 120-byte body gives 120, a reader without a length -1,
    // and a form 0, which is not used as its size.
    const curl_off_t curl_len = chunked ? -1 : static_cast<curl_off_t>(body_len);
    // Frees the form on each return path below. libcurl reads from it during the transfer, so it
    // must live until easy_perform is done.
    struct MimeGuard {
        curl_mime* m = nullptr;
        ~MimeGuard() {
            if (m) detail::curl_lib().mime_free(m);
        }
    } mime;
    if (form) {
        // A form is handed over whole; libcurl writes its boundary and length.
        mime.m = lib.mime_init(h);
        if (!mime.m) return err(HttpError::curl(CURLE_OUT_OF_MEMORY));
        for (const FormPart& fp : request.body.form_parts()) {
            curl_mimepart* part = lib.mime_addpart(mime.m);
            if (!part) return err(HttpError::curl(CURLE_OUT_OF_MEMORY));
            // The steps form a chain: after the first failure the later ones are skipped and that
            // code is returned. libcurl copies names and data, so the parts need not outlive this
            // loop for its sake.
            CURLcode prc = lib.mime_name(part, fp.name.c_str());
            if (prc == CURLE_OK)
                prc = lib.mime_data(part, reinterpret_cast<const char*>(fp.data.data()), fp.data.size());
            if (prc == CURLE_OK && fp.filename) prc = lib.mime_filename(part, fp.filename->c_str());
            if (prc == CURLE_OK && fp.content_type) prc = lib.mime_type(part, fp.content_type->c_str());
            if (prc != CURLE_OK) return err(HttpError::curl(prc));
        }
        set(h, CURLOPT_MIMEPOST, mime.m, rc);
    } else if (m == "POST") {
        set(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr), rc);
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_len, rc);
    } else if (m == "PUT") {
        // Post fields would turn the upload back into a POST; the size goes as the upload's.
        set(h, CURLOPT_INFILESIZE_LARGE, curl_len, rc);
    }
    if (chunked) {
        // A header the caller set already is left as it is, here and for the content length.
        if (!request.headers.contains("transfer-encoding")) request.headers.append("transfer-encoding", "chunked");
    } else if (!form && !request.headers.contains("content-length")) {
        // Added for an empty body as well, so a plain GET carries "content-length: 0".
        request.headers.append("content-length", std::to_string(body_len));
    }

    // Same duty as MimeGuard, for the header list: libcurl does not copy it, so it has to stay
    // alive through the transfer.
    struct SlistGuard {
        curl_slist* l = nullptr;
        ~SlistGuard() {
            if (l) detail::curl_lib().slist_free_all(l);
        }
    } list;
    for (const auto& [name, values] : request.headers.entries()) {
        // append creates an entry together with its first value, so front() has something to read.
        // That first value is the one sent for the name.
        const std::string& v = values.front();
        // This also stops line breaks, which would let a value start a header line of its own. The
        // log gives the name but not the value.
        if (!visible_ascii(v)) {
            log::warn(kTarget, "Header " + name + " left out: its value is not visible ASCII");
            continue;
        }
        curl_slist* next = lib.slist_append(list.l, (name + ": " + v).c_str());
        // On failure slist_append returns null and leaves the old list intact. Storing that null
        // in list.l at once would lose the list and leak it.
        if (!next) return err(HttpError::curl(CURLE_OUT_OF_MEMORY));
        list.l = next;
    }
    // An entry with a name and nothing after the colon makes libcurl drop the header it would
    // otherwise add itself.
    if (chunked) {
        // No wait for a "100 Continue" before the first chunk.
        curl_slist* next = lib.slist_append(list.l, "Expect:");
        if (!next) return err(HttpError::curl(CURLE_OUT_OF_MEMORY));
        list.l = next;
    }
    t.hide_data = has_credentials;
    set(h, CURLOPT_HTTPHEADER, list.l, rc);
    set(h, CURLOPT_WRITEFUNCTION, on_write, rc);
    set(h, CURLOPT_WRITEDATA, &t, rc);
    set(h, CURLOPT_HEADERFUNCTION, on_header, rc);
    set(h, CURLOPT_HEADERDATA, &t, rc);
    // No post fields were given, so libcurl pulls the body through this callback. An empty body
    // needs no callback.
    if (body_len != 0 || chunked) {
        set(h, CURLOPT_READFUNCTION, on_read, rc);
        set(h, CURLOPT_READDATA, &t, rc);
    }
    if (options && options->progress_) {
        // Points into the options parameter, which outlives the transfer.
        t.progress = &options->progress_;
        set(h, CURLOPT_XFERINFOFUNCTION, on_progress, rc);
        set(h, CURLOPT_XFERINFODATA, &t, rc);
    }
    if (verbose) {
        set(h, CURLOPT_DEBUGFUNCTION, on_debug, rc);
        set(h, CURLOPT_DEBUGDATA, &t, rc);
    }
    // The single check for all options set above. The message may quote the URL or proxy, so
    // passwords are masked before it leaves.
    if (rc != CURLE_OK) return err(HttpError::curl(rc, hide_passwords(errbuf, url, proxy.address)));

    rc = lib.easy_perform(h);
    // Leave no pointer into this call's state behind in the handle.
    lib.easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    // The guard frees the form when send returns, while the handle lives on for the next request.
    if (form) lib.easy_setopt(h, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
    lib.easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));

    // Logged as one message, so traces of parallel requests do not mix, and before the result is
    // checked, so failed transfers are traced too.
    if (!t.verbose_lines.empty()) {
        std::string msg = "=========== CURL VERBOSE OUTPUT =============\n";
        for (const auto& l : t.verbose_lines) msg += l;
        msg += "======= END ========";
        log::info(kTarget, hide_passwords(std::move(msg), url, proxy.address));
    }
    if (rc != CURLE_OK) {
        HttpError e = HttpError::curl(rc, hide_passwords(errbuf, url, proxy.address));
        if (options && options->quiet_) {
            log::debug(kTarget, "Http request error: " + e.message());
        } else {
            log::error(kTarget, "Http request error: " + e.message());
        }
        // Through a proxy the connection being made is the one to the proxy, so this failure
        // speaks against the proxy and not the site. Other errors, such as a timeout, do not count
        // against it.
        if (rc == CURLE_COULDNT_CONNECT && !proxy.is_direct()) mark_proxy_dead(proxy);
        return err(std::move(e));
    }
    long status = 0;
    rc = lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) return err(HttpError::curl(rc));

    HttpResponse resp;
    std::optional<std::string> bad;
    // libcurl reports 0 when it received no status. The check also guarantees that the later cast
    // to 16 bits loses nothing.
    if (status < 100 || status > 599) bad = "invalid status code: " + std::to_string(status);
    // The loop runs to the end even after a bad header, so the last problem found is the one
    // reported. One bad header rejects the whole response, though a file sink has already been
    // written by then.
    for (auto& [name, value] : t.headers) {
        if (!valid_header_name(name)) {
            bad = "invalid HTTP header name";
        } else if (!valid_header_value(value)) {
            bad = "failed to parse header value";
        } else {
            resp.headers.append(name, std::move(value));
        }
    }
    if (bad) {
        log::error(kTarget, "HTTP Client Error: " + *bad);
        return err(HttpError::http(*bad));
    }
    resp.status = static_cast<std::uint16_t>(status);
    // Stays empty for a file sink, as on_write then bypasses the memory buffer.
    resp.body = std::move(t.body);
    return resp;
}

// The status is not looked at: without fail_on_error in the options, the body of a 404 page is
// returned as a success.
Result<std::vector<std::uint8_t>, HttpError> get(const std::string& url, std::optional<RequestOptions> options) {
    HttpRequest req;
    req.uri = url;
    auto r = send(std::move(req), ResponseSink::memory(), std::move(options));
    if (!r) return err(std::move(r).error());
    return std::move(r->body);
}

namespace {
// Parses whatever body arrived, regardless of status, so an HTML error page surfaces as a JSON
// error.
Result<codec::Value, HttpError> read_json(const std::vector<std::uint8_t>& body) {
    auto v = codec::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!v) return err(HttpError::json(v.error().message()));
    return std::move(v).value();
}
}  // namespace

Result<codec::Value, HttpError> get_json_with_bearer(const std::string& url, std::optional<std::string> token,
                                                     std::optional<RequestOptions> options) {
    HttpRequest req;
    req.uri = url;
    // Without a token no header is sent. With one, send refuses a URL that is not https.
    if (token) req.headers.append("authorization", "Bearer " + *token);
    auto r = send(std::move(req), ResponseSink::memory(), std::move(options));
    if (!r) return err(std::move(r).error());
    return read_json(r->body);
}

Result<codec::Value, HttpError> post_json(const std::string& url, const codec::Value& value,
                                          std::optional<RequestOptions> options) {
    HttpRequest req;
    req.method = "POST";
    req.uri = url;
    // Without this libcurl would label a POST as form data.
    req.headers.append("content-type", "application/json");
    req.body = Body::bytes(codec::to_text(value));
    auto r = send(std::move(req), ResponseSink::memory(), std::move(options));
    if (!r) return err(std::move(r).error());
    return read_json(r->body);
}

// Fetches an image into memory. Statuses from 400 up become errors, so an error page is not taken
// for a picture. A declared type must start with "image/", while a missing one is let through and
// leaves content_type empty for the caller to judge.
Result<DownloadedImage, HttpError> download_image(const std::string& url) {
    log::debug(kTarget, "Download image: " + hide_passwords(url, url));
    HttpRequest req;
    req.uri = url;
    auto r = send(std::move(req), ResponseSink::memory(), RequestOptions{}.fail_on_error(true));
    if (!r) return err(std::move(r).error());
    DownloadedImage out;
    if (const std::string* ct = r->headers.first("content-type")) {
        if (!visible_ascii(*ct) || ct->rfind("image/", 0) != 0) return err(HttpError::invalid_image());
        out.content_type = *ct;
    }
    out.bytes = std::move(r->body);
    return out;
}

namespace client {
Result<std::vector<std::uint8_t>, HttpError> send_tray_instance(const std::string& url) {
    auto r = download_image(url);
    if (!r) return err(std::move(r).error());
    // Stricter than download_image: a reply that does not state its type is refused here.
    if (!r->content_type) return err(HttpError::invalid_image());
    return std::move(r->bytes);
}
}  // namespace client

// Builds a name beside the destination, so the later rename stays within one folder. For
// "/a/pic.png" the third call in a process gives "/a/pic.png.<salt>-3.vl-download-tmp". The
// counter separates calls within a process, and the salt of process id and clock makes a clash
// between processes unlikely.
std::filesystem::path download_temp_path(const std::filesystem::path& destination) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t n = counter.fetch_add(1) + 1;
    std::uint64_t salt = static_cast<std::uint64_t>(::getpid()) ^
                         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Large enough: the salt is cut to 40 bits, at most 10 hex digits, and with a dash, 16 digits
    // and the final zero that makes 28.
    char unique[40];
    std::snprintf(unique, sizeof unique, "%llx-%llx", static_cast<unsigned long long>(salt & 0xffffffffffULL),
                  static_cast<unsigned long long>(n));
    return destination.parent_path() / (destination.filename().string() + "." + unique + ".vl-download-tmp");
}

namespace {
// RFC 3986 section 5.2.4: "." and ".." segments of a merged path.
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./") {
            in.remove_prefix(2);
        } else if (in.substr(0, 3) == "/./") {
            // Removes two of the three characters, so the second slash stays to open the next
            // segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.substr(0, 4) == "/../" || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // Going up drops the last segment already written: for "/a/b/../c" out is "/a/b",
            // becomes "/a", and ends as "/a/c". At the root there is nothing to drop, so "/../x"
            // gives "/x".
            auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // Starting at 1 skips the segment's own leading slash; otherwise the segment found
            // would be empty and the loop would not advance.
            auto next = in.find('/', in.front() == '/' ? 1 : 0);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    return out;
}

struct UrlParts {
    std::optional<std::string_view> scheme, authority, query, fragment;
    std::string_view path;
};

UrlParts split_url(std::string_view u) {
    UrlParts p;
    auto colon = u.find(':');
    auto stop = u.find_first_of("/?#");
    // A colon ends a scheme only if it comes before any '/', '?' or '#'. So "a/b:c" is a path, and
    // "//h:80/" has a host with a port.
    if (colon != std::string_view::npos && colon > 0 && (stop == std::string_view::npos || colon < stop) &&
        std::isalpha(static_cast<unsigned char>(u[0]))) {
        p.scheme = u.substr(0, colon);
        u.remove_prefix(colon + 1);
    }
    if (u.substr(0, 2) == "//") {
        u.remove_prefix(2);
        auto end = u.find_first_of("/?#");
        p.authority = u.substr(0, end);
        u = end == std::string_view::npos ? std::string_view() : u.substr(end);
    }
    // The fragment is cut off before the query is sought, since it may contain a '?': "p#a?b" has
    // the fragment "a?b" and no query.
    if (auto hash = u.find('#'); hash != std::string_view::npos) {
        p.fragment = u.substr(hash + 1);
        u = u.substr(0, hash);
    }
    if (auto q = u.find('?'); q != std::string_view::npos) {
        p.query = u.substr(q + 1);
        u = u.substr(0, q);
    }
    p.path = u;
    return p;
}
}  // namespace

std::string resolve_reference(std::string_view base_text, std::string_view ref_text) {
    UrlParts b = split_url(base_text), r = split_url(ref_text);
    std::string scheme, authority, path;
    std::optional<std::string_view> query;
    bool has_authority = false;
    if (r.scheme) {
        scheme = std::string(*r.scheme);
        has_authority = r.authority.has_value();
        authority = std::string(r.authority.value_or(""));
        path = remove_dot_segments(r.path);
        query = r.query;
    } else {
        scheme = std::string(b.scheme.value_or(""));
        if (r.authority) {
            has_authority = true;
            authority = std::string(*r.authority);
            path = remove_dot_segments(r.path);
            query = r.query;
        } else {
            has_authority = b.authority.has_value();
            authority = std::string(b.authority.value_or(""));
            // "?n=2" keeps the base path with the new query, and an empty reference keeps both
            // path and query of the base.
            if (r.path.empty()) {
                path = std::string(b.path);
                query = r.query ? r.query : b.query;
            } else {
                if (r.path.front() == '/') {
                    path = remove_dot_segments(r.path);
                } else {
                    std::string merged;
                    if (has_authority && b.path.empty()) {
                        merged = "/" + std::string(r.path);
                    } else {
                        auto slash = b.path.rfind('/');
                        // Everything after the last slash of the base path is replaced: "/a/b"
                        // with "c" merges to "/a/c".
                        merged = (slash == std::string_view::npos ? std::string() : std::string(b.path.substr(0, slash + 1))) +
                                 std::string(r.path);
                    }
                    path = remove_dot_segments(merged);
                }
                query = r.query;
            }
        }
    }
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (has_authority) out += "//" + authority;
    out += path;
    if (query) out += "?" + std::string(*query);
    // A fragment of the base is not carried over, even when the reference is empty.
    if (r.fragment) out += "#" + std::string(*r.fragment);
    return out;
}

namespace {
bool web_scheme(std::string_view url) {
    // The prefixes passed in are lower case, so lowering the URL's side alone makes the comparison
    // ignore case.
    auto lower_prefix = [&](std::string_view p) {
        if (url.size() < p.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
        return true;
    };
    return lower_prefix("http://") || lower_prefix("https://");
}

// A reply that names its content type must name an image.
bool image_reply(const Headers& headers) {
    const std::string* ct = headers.first("content-type");
    if (!ct) return true;
    std::string lower;
    for (char c : *ct) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "IMAGE/PNG" passes and "text/html" does not.
    return visible_ascii(*ct) && lower.rfind("image/", 0) == 0;
}

HttpError io_error(const std::error_code& ec) { return HttpError::io(ec.message()); }

const DownloadLimits kNoLimits{};

// Fetches one URL into the temporary file and calls itself for a redirect. Scheme, allow_url and
// size limit are therefore applied anew at each hop. It leaves the temporary file behind on
// failure; removing it is up to the caller.
Result<void, HttpError> hop(const std::string& url, const std::optional<std::string>& referer,
                            const std::filesystem::path& temporary, int depth, bool images_only,
                            platform::FileSystem& files, const DownloadLimits& limits) {
    // The first request has depth 0, so exactly kMaxRedirects redirects are followed before this
    // gives up.
    if (depth > kMaxRedirects) return err(HttpError::resource_not_found());
    // A download never leaves the web: a redirect to file:// or another
    // scheme would read the machine's own files.
    if (!web_scheme(url) || (limits.allow_url && !limits.allow_url(url))) {
        return err(HttpError::http("Unsupported URL scheme: " + hide_passwords(url, url)));
    }
    // Truncation clears the body a redirect reply left in the same file; without it, a shorter
    // final body would keep the old tail.
    auto fd = files.open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd.ok()) return err(io_error(fd.error()));
    HttpRequest req;
    req.uri = url;
    std::optional<RequestOptions> opts;
    if (referer) opts = RequestOptions{}.referer(*referer);
    // Stops at the limit whatever the server says, and at the first bytes
    // when the declared length is already past it.
    bool too_large = false;
    if (limits.max_bytes) {
        const auto limit = static_cast<double>(*limits.max_bytes);
        if (!opts) opts = RequestOptions{};
        // Captures too_large by reference, which holds because send finishes before hop returns.
        opts->progress_ = [&too_large, limit](double total, double now, double, double) {
            // total is 0 while no length is known, and then the count of received bytes decides.
            // Reaching the limit exactly is allowed: with 100, byte 101 stops it.
            too_large = total > limit || now > limit;
            return !too_large;
        };
    }
    auto r = send(std::move(req), ResponseSink::file(fd->get(), files), std::move(opts));
    Result<void, HttpError> out;
    // Tested before the result of send, which by now is only a general "aborted" error and would
    // hide the reason.
    if (too_large) {
        out = err(HttpError::http("the download is larger than " + std::to_string(*limits.max_bytes) + " bytes"));
    } else if (!r) {
        out = err(std::move(r).error());
    } else if (r->status == 200) {
        if (images_only && !image_reply(r->headers)) {
            out = err(HttpError::invalid_image());
        } else if (limits.durable) {
            // The bytes are flushed before download_into renames the file; the other order could
            // leave the final name on incomplete data after a crash.
            if (auto synced = files.fsync(fd->get()); !synced.ok()) out = err(io_error(synced.error()));
        }
    } else if (r->status == 301 || r->status == 302 || r->status == 307 || r->status == 308) {
        const std::string* loc = r->headers.first("location");
        if (loc && visible_ascii(*loc)) {
            // A location may be relative, so it is resolved against the URL of this hop, not the
            // first one.
            std::string next = resolve_reference(url, *loc);
            // Closed before the next hop opens the same path again.
            if (auto closed = files.close(std::move(fd).value()); !closed.ok()) return err(io_error(closed.error()));
            return hop(next, referer, temporary, depth + 1, images_only, files, limits);
        }
        out = err(HttpError::resource_not_found());
    } else if (r->status == 404) {
        out = err(HttpError::resource_not_found());
    } else {
        out = err(HttpError::unexpected_status(r->status));
    }
    // A late write failure shows only at the close.
    if (auto closed = files.close(std::move(fd).value()); !closed.ok() && out.ok()) out = err(io_error(closed.error()));
    return out;
}
}  // namespace

// Writes straight to the path given, without a rename or clean-up: after an error the file may
// hold partial data, and the caller has to deal with it.
Result<void, HttpError> download_file_to(const std::string& url, std::optional<std::string> referer,
                                         const std::filesystem::path& temporary, platform::FileSystem& files) {
    return hop(url, referer, temporary, 0, false, files, kNoLimits);
}

namespace {
// Downloads beside the destination and moves the file into place only when complete. Until the
// rename, an existing file at the destination is untouched, and each failure up to there tries to
// remove the temporary file.
Result<void, HttpError> download_into(const std::string& url, const std::optional<std::string>& referer,
                                      const std::filesystem::path& destination, bool images_only,
                                      platform::FileSystem& files, const DownloadLimits& limits) {
    log::debug(kTarget, "Download file: " + hide_passwords(url, url) + " => " + destination.string());
    auto parent = destination.parent_path();
    // A bare file name has an empty parent, and the root folder is its own parent.
    if (parent.empty() || parent == destination) return err(HttpError::io("destination has no parent folder"));
    if (auto made = platform::create_directories(files, parent); !made.ok()) return err(io_error(made.error()));
    // The temporary name is reserved first, so no other download can take it.
    std::filesystem::path tmp;
    for (int attempt = 0;; ++attempt) {
        tmp = download_temp_path(destination);
        auto fd = files.open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd.ok()) {
            // Only the name is needed from this open; hop opens the file again by its path.
            if (auto closed = files.close(std::move(fd).value()); !closed.ok()) {
                (void)files.unlink(tmp);
                return err(io_error(closed.error()));
            }
            break;
        }
        // Only a name already taken is worth another try, with a fresh name each time; the
        // eighteenth clash in a row is reported. Other errors, such as a missing permission,
        // return at once.
        if (fd.error() != std::errc::file_exists || attempt > 16) return err(io_error(fd.error()));
    }
    auto r = hop(url, referer, tmp, 0, images_only, files, limits);
    if (!r) {
        (void)files.unlink(tmp);
        return r;
    }
    // The rename replaces an existing destination. The unlink results here are ignored, so the
    // caller gets the error that mattered.
    if (auto moved = files.rename(tmp, destination); !moved.ok()) {
        (void)files.unlink(tmp);
        return err(io_error(moved.error()));
    }
    // The new name must outlive a crash like the bytes under it.
    if (!limits.durable) return {};
    // If this fails the destination is removed again, so an error does not come with a file in
    // place. An older file of that name is already gone, replaced by the rename.
    if (auto synced = files.sync_dir(parent); !synced.ok()) {
        (void)files.unlink(destination);
        return err(io_error(synced.error()));
    }
    return {};
}
}  // namespace

Result<void, HttpError> download_file(const std::string& url, std::optional<std::string> referer,
                                      const std::filesystem::path& destination, platform::FileSystem& files) {
    return download_into(url, referer, destination, false, files, kNoLimits);
}

// The overload for callers that need a size limit, a URL filter or durable writes; it sends no
// referer.
Result<void, HttpError> download_file(const std::string& url, const std::filesystem::path& destination,
                                      platform::FileSystem& files, const DownloadLimits& limits) {
    return download_into(url, std::nullopt, destination, false, files, limits);
}

// The type check happens before the rename, so a reply that is not an image does not replace an
// existing file.
Result<void, HttpError> download_image_file(const std::string& url, std::optional<std::string> referer,
                                            const std::filesystem::path& destination, platform::FileSystem& files) {
    return download_into(url, referer, destination, true, files, kNoLimits);
}

}  // namespace vellora::curl_http
