#include "libs/curl_http/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/log.h"
#include "libs/codec/json_text.h"
#include "libs/curl_http/proxy.h"
#include "platform/file_system.h"
#include "platform/spawn.h"
#include "tests/fakes/http_listener.h"
#include "tests/fakes/tls_relay.h"
#include "tests/support/temp_dir.h"

#include <thread>

namespace vellora::curl_http {
namespace {

const std::shared_ptr<platform::FileSystem> kMachine = platform::linux_file_system();

using fakes::HttpListener;
using fakes::ScriptedReply;

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(HttpClient, GetSendsZeroLengthAndTheUserAgentAndReturnsAnyStatus) {
    HttpListener srv;
    ASSERT_TRUE(srv.ok());
    srv.reply("/a", ScriptedReply{500, {{"X-One", "1"}, {"X-One", "2"}}, "oops"});
    auto r = send(HttpRequest{"GET", srv.url("/a?q=1"), {}, Body::empty()});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(text(r->body), "oops");
    ASSERT_NE(r->headers.values("x-one"), nullptr);
    EXPECT_EQ(*r->headers.values("X-One"), (std::vector<std::string>{"1", "2"}));
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/a?q=1");
    EXPECT_EQ(reqs[0].headers["content-length"], "0");
    EXPECT_EQ(reqs[0].headers["user-agent"], kUserAgent);
}

TEST(HttpClient, HeadersOutsideVisibleAsciiAreLeftOutAndOwnLengthKept) {
    HttpListener srv;
    srv.reply("/h", ScriptedReply{200, {}, ""});
    HttpRequest req{"POST", srv.url("/h"), {}, Body::bytes("abc")};
    req.headers.append("X-Name", "caf\xc3\xa9");
    req.headers.append("X-Plain", "ok\tyes");
    auto r = send(std::move(req));
    ASSERT_TRUE(r) << r.error().message();
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers.count("x-name"), 0u);
    EXPECT_EQ(reqs[0].headers["x-plain"], "ok\tyes");
    EXPECT_EQ(reqs[0].headers["content-length"], "3");
    EXPECT_EQ(reqs[0].body, "abc");
}

TEST(HttpClient, FailOnErrorTurnsA404IntoACurlError) {
    HttpListener srv;
    auto plain = get(srv.url("/missing"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(text(*plain), "not found");
    auto failing = get(srv.url("/missing"), RequestOptions{}.fail_on_error(true));
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().kind, HttpErrorKind::Curl);
    EXPECT_EQ(failing.error().curl_code, 22);  // CURLE_HTTP_RETURNED_ERROR
}

TEST(HttpClient, PostJsonSendsCompactTextAndReadsTheReplyWhateverTheStatus) {
    HttpListener srv;
    srv.reply("/command", ScriptedReply{401, {{"Content-Type", "application/json"}}, R"({"ok":false})"});
    codec::Value v = codec::parse(R"({"type": "open_main_window"})").value();
    auto r = post_json(srv.url("/command"), v);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(codec::to_text(*r), R"({"ok":false})");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, R"({"type":"open_main_window"})");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
    EXPECT_EQ(reqs[0].headers["content-length"], std::to_string(reqs[0].body.size()));

    srv.reply("/text", ScriptedReply{200, {}, "not json"});
    auto bad = post_json(srv.url("/text"), v);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, HttpErrorKind::Json);
}

// A form goes as one multipart body with the length libcurl computed: fields
// and files in the order given, binary data untouched.
TEST(HttpClient, FormBodiesGoAsMultipartInTheirOrder) {
    HttpListener srv;
    srv.reply("/upload", ScriptedReply{200, {}, "ok"});
    const std::vector<std::uint8_t> blob{0x00, 0xFF, 0x0D, 0x0A, 0x2D, 0x2D, 0x7F};
    HttpRequest req;
    req.method = "POST";
    req.uri = srv.url("/upload");
    req.body = Body::form({FormPart{"hash", {'a', 'b', 'c'}, std::nullopt, std::nullopt},
                           FormPart{"file", blob, std::string("block.bin"), std::string("application/octet-stream")}});
    auto r = send(std::move(req));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string& type = reqs[0].headers["content-type"];
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    const std::string boundary = "--" + type.substr(std::string("multipart/form-data; boundary=").size());
    const std::string& body = reqs[0].body;
    EXPECT_EQ(reqs[0].headers["content-length"], std::to_string(body.size()));
    const std::string file_data(blob.begin(), blob.end());
    const std::string expected = boundary + "\r\nContent-Disposition: form-data; name=\"hash\"\r\n\r\nabc\r\n" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"block.bin\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n" +
                                 file_data + "\r\n" + boundary + "--\r\n";
    EXPECT_EQ(body, expected);
}

TEST(HttpClient, BearerTokenOnlyWhenGivenAndOnlyOverHttps) {
    test_support::TempDir tmp;
    HttpListener srv;
    fakes::TlsRelay tls(srv.port(), tmp.root());
    ASSERT_TRUE(tls.ok());
    configure(ClientSettings{false, tls.ca_file()});
    srv.reply("/j", ScriptedReply{200, {}, "[1]"});
    ASSERT_TRUE(get_json_with_bearer(srv.url("/j"), std::nullopt));
    auto tok = get_json_with_bearer(tls.url("/j"), std::string("tok"));
    ASSERT_TRUE(tok) << tok.error().message();
    // A credential never leaves for a base that is not https, in any letter case.
    for (const std::string& url : {srv.url("/j"), std::string("HTTP://127.0.0.1:") + std::to_string(srv.port()) + "/j"}) {
        auto plain = get_json_with_bearer(url, std::string("tok"));
        ASSERT_FALSE(plain) << url;
        EXPECT_EQ(plain.error().kind, HttpErrorKind::Http);
        EXPECT_EQ(plain.error().message().find("tok"), std::string::npos);
    }
    configure(ClientSettings{});
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
    EXPECT_EQ(reqs[1].headers["authorization"], "Bearer tok");
}

TEST(HttpClient, TrustComesFromTheCaFileAndVerificationStaysOnOutsideDevelopment) {
    test_support::TempDir tmp;
    HttpListener srv;
    srv.reply("/t", ScriptedReply{200, {}, "ok"});
    fakes::TlsRelay trusted(srv.port(), tmp.root());
    test_support::TempDir other_dir;
    fakes::TlsRelay foreign(srv.port(), other_dir.root(), true);
    ASSERT_TRUE(trusted.ok() && foreign.ok());
    // Without the CA file the test CA is unknown.
    configure(ClientSettings{});
    EXPECT_FALSE(get(trusted.url("/t")));
    configure(ClientSettings{false, trusted.ca_file()});
    EXPECT_TRUE(get(trusted.url("/t")));
    auto bad = get(foreign.url("/t"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, HttpErrorKind::Curl);
    // The environment cannot switch verification off outside development mode.
    ::setenv("VL_CURL_SSL_VERIFY_PEER", "0", 1);
    ::setenv("VL_CURL_SSL_VERIFY_HOST", "0", 1);
    configure(ClientSettings{false, trusted.ca_file()});
    EXPECT_FALSE(get(foreign.url("/t")));
    auto sink = std::make_shared<log::CaptureSink>();
    log::set_sinks({sink});
    configure(ClientSettings{true, trusted.ca_file()});
    EXPECT_TRUE(get(foreign.url("/t")));
    bool warned = false;
    for (const auto& r : sink->records())
        warned = warned || r.message.find("TLS verification is switched off") != std::string::npos;
    EXPECT_TRUE(warned);
    log::set_sinks({});
    ::unsetenv("VL_CURL_SSL_VERIFY_PEER");
    ::unsetenv("VL_CURL_SSL_VERIFY_HOST");
    configure(ClientSettings{});
}

TEST(HttpClient, ImageDownloadChecksTheContentType) {
    HttpListener srv;
    srv.reply("/img", ScriptedReply{200, {{"Content-Type", "image/webp"}}, "RIFF"});
    srv.reply("/html", ScriptedReply{200, {{"Content-Type", "text/html"}}, "<p>"});
    auto ok = download_image(srv.url("/img"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->content_type.value_or(""), "image/webp");
    EXPECT_EQ(text(ok->bytes), "RIFF");
    auto html = download_image(srv.url("/html"));
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().message(), "It is not an image");
    auto missing = download_image(srv.url("/none"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().curl_code, 22);
    EXPECT_TRUE(client::send_tray_instance(srv.url("/img")));
    EXPECT_FALSE(client::send_tray_instance(srv.url("/html")));
}

TEST(HttpClient, ErrorsForBadUrlsAndRefusedConnections) {
    auto bad = get("not a url");  // a space: no URI
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, HttpErrorKind::Http);
    std::uint16_t port;
    {
        HttpListener gone;
        port = gone.port();
    }
    auto refused = get("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_couldnt_connect());
    EXPECT_EQ(refused.error().message().rfind("[7] Couldn't connect to server", 0), 0u) << refused.error().message();
}

// Answers one proxy for every request.
class FixedProxy : public ProxyFinder {
public:
    explicit FixedProxy(Proxy proxy) : proxy_(std::move(proxy)) { set_proxy_finder(this); }
    ~FixedProxy() override { set_proxy_finder(nullptr); }
    Proxy find_proxy(const std::string&) override { return proxy_; }
    void mark_proxy_dead(const Proxy&) override {}

private:
    Proxy proxy_;
};

// A proxy address or a request URL may carry a login. When libcurl refuses
// either, its error detail quotes the text: the error and the log lines of the
// request show "***" where the login was, and still name the host.
TEST(HttpClient, RefusedProxiesAndUrlsKeepTheirLoginsOutOfErrorsAndLogs) {
    HttpListener srv;
    ASSERT_TRUE(srv.ok());
    srv.reply("/t", ScriptedReply{200, {}, "hello"});
    struct Case {
        std::string proxy;  // empty: direct
        std::string url;
        std::vector<std::string> hidden;
        std::string shown;  // empty: nothing to look for
    } cases[] = {
        {"http://bob:TopSecret42@127.0.0.1:3128x", srv.url("/t"), {"TopSecret42"}, "bob:***@127.0.0.1:3128x"},
        {"http://bob:TopSecret42@127.0.0.1:99999", srv.url("/t"), {"TopSecret42"}, "bob:***@127.0.0.1:99999"},
        {"bob:TopSecret42@127.0.0.1:3128x", srv.url("/t"), {"TopSecret42"}, "bob:***@127.0.0.1:3128x"},
        {"http://bob:Top%3BSecret42@127.0.0.1:3128x", srv.url("/t"), {"Secret42"}, "bob:***@127.0.0.1:3128x"},
        {"http://bob:Top:Se@cret42@127.0.0.1:3128x", srv.url("/t"), {"Top:", "cret42"}, "bob:***@127.0.0.1:3128x"},
        {"", "http://carol:UrlSecret7@127.0.0.1:99999/t", {"UrlSecret7"}, ""},
        {"", "http://carol:Url Secret7@127.0.0.1/t", {"Secret7"}, "carol:***@127.0.0.1/t"},
        {"http://bob:TopSecret42@127.0.0.1:3128x", "http://carol:UrlSecret7@127.0.0.1/t", {"TopSecret42", "UrlSecret7"},
         "bob:***@127.0.0.1:3128x"},
    };
    auto capture = std::make_shared<log::CaptureSink>();
    log::set_sinks({capture});
    log::set_filter(log::Filter(log::Level::trace));
    for (const auto& c : cases) {
        capture->clear();
        FixedProxy finder(c.proxy.empty() ? Proxy{} : Proxy{Proxy::Kind::Http, c.proxy});
        auto r = get(c.url);
        ASSERT_FALSE(r) << c.proxy << " " << c.url;
        const std::string message = r.error().message();
        if (!c.shown.empty()) {
            EXPECT_NE(message.find(c.shown), std::string::npos) << message;
        }
        const auto records = capture->records();
        EXPECT_FALSE(records.empty()) << c.url;
        for (const auto& secret : c.hidden) {
            EXPECT_EQ(message.find(secret), std::string::npos) << secret << " in " << message;
            for (const auto& rec : records) {
                EXPECT_EQ(rec.message.find(secret), std::string::npos) << secret << " in " << rec.message;
                for (const auto& f : rec.fields) {
                    EXPECT_EQ(f.value.find(secret), std::string::npos) << secret << " in " << f.value;
                }
            }
        }
    }
    log::set_filter(log::Filter(log::Level::info));
    log::set_sinks({});
    EXPECT_EQ(srv.requests().size(), 0u);
}

TEST(HttpClient, MethodsReachTheServerByName) {
    HttpListener srv;
    srv.reply("/m", ScriptedReply{200, {}, "body"});
    for (const char* m : {"DELETE", "PATCH", "PUT", "HEAD"}) {
        auto r = send(HttpRequest{m, srv.url("/m"), {}, Body::bytes(std::string_view(m == std::string("PUT") ? "x" : ""))});
        ASSERT_TRUE(r) << m << " " << r.error().message();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(srv.requests().back().method, m);
    }
    EXPECT_EQ(srv.requests()[2].body, "x");
}

class Chunks : public BodyReader {
public:
    explicit Chunks(bool fail) : fail_(fail) {}
    Result<std::size_t, std::string> read(std::span<std::uint8_t> buf) override {
        if (fail_) return err(std::string("disk gone"));
        std::size_t n = std::min(buf.size(), left_);
        std::fill_n(buf.begin(), n, std::uint8_t{'r'});
        left_ -= n;
        return n;
    }

private:
    bool fail_;
    std::size_t left_ = 5;
};

TEST(HttpClient, ReaderBodiesAndTheirFailures) {
    HttpListener srv;
    srv.reply("/up", ScriptedReply{200, {}, ""});
    auto ok = send(HttpRequest{"POST", srv.url("/up"), {}, Body::reader(std::make_unique<Chunks>(false), 5)});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(srv.requests().back().body, "rrrrr");
    // Without a known length the body goes chunked, with no length header.
    for (const char* method : {"POST", "PUT"}) {
        auto unknown =
            send(HttpRequest{method, srv.url("/up"), {}, Body::reader(std::make_unique<Chunks>(false), std::nullopt)});
        ASSERT_TRUE(unknown) << method;
        auto last = srv.requests().back();
        EXPECT_EQ(last.method, method);
        EXPECT_EQ(last.body, "rrrrr") << method;
        EXPECT_EQ(last.headers.count("content-length"), 0u) << method;
        EXPECT_EQ(last.headers["transfer-encoding"], "chunked") << method;
    }
    auto failed = send(HttpRequest{"POST", srv.url("/up"), {}, Body::reader(std::make_unique<Chunks>(true), 5)});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().curl_code, 42);  // CURLE_ABORTED_BY_CALLBACK
}

TEST(HttpClient, ProgressReportsDownloadStepsAndCanAbort) {
    HttpListener srv;
    srv.reply("/big", ScriptedReply{200, {}, std::string(1 << 20, 'b')});
    double last = 0;
    int calls = 0;
    auto r = get(srv.url("/big"), RequestOptions{}.progress([&](double total, double now, double step, double) {
        ++calls;
        EXPECT_GT(step, 0);
        EXPECT_DOUBLE_EQ(now - step, last);
        EXPECT_TRUE(total == 0 || total == (1 << 20));
        last = now;
        return true;
    }));
    ASSERT_TRUE(r);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(last, 1 << 20);
    auto aborted = get(srv.url("/big"), RequestOptions{}.progress([](double, double, double, double) { return false; }));
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().curl_code, 42);
}

// Runs in a child process started by the test below, with the switch read at its first request.
TEST(HttpClientVerbose, TraceKeepsCredentialsOut) {
    const char* v = std::getenv("VL_CURL_VERBOSE");
    if (!v || std::string_view(v) != "1") GTEST_SKIP() << "runs with VL_CURL_VERBOSE=1 only";
    auto sink = std::make_shared<log::CaptureSink>();
    log::set_sinks({sink});
    HttpListener srv;
    srv.reply("/t", ScriptedReply{200, {}, "hello"});
    test_support::TempDir tmp;
    fakes::TlsRelay tls(srv.port(), tmp.root());
    configure(ClientSettings{false, tls.ca_file()});
    HttpRequest req{"POST", tls.url("/t"), {}, Body::bytes("password=secret-pass")};
    req.headers.append("Authorization", "Bearer secret-token");
    ASSERT_TRUE(send(std::move(req)));
    std::string trace;
    for (const auto& r : sink->records()) {
        if (r.message.find("CURL VERBOSE OUTPUT") != std::string::npos) trace = r.message;
    }
    // The log escapes line ends, so the trace stays one record.
    EXPECT_NE(trace.find("> authorization:\\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("secret-token"), std::string::npos);
    EXPECT_EQ(trace.find("secret-pass"), std::string::npos);
    EXPECT_EQ(trace.find("<< "), std::string::npos);
    EXPECT_EQ(trace.find(">> "), std::string::npos);
    sink->clear();
    ASSERT_TRUE(get(srv.url("/t")));
    bool data_line = false;
    for (const auto& r : sink->records()) data_line = data_line || r.message.find("<< hello\\n") != std::string::npos;
    EXPECT_TRUE(data_line);
    // libcurl writes its refusal of a proxy into the trace too.
    sink->clear();
    {
        FixedProxy finder(Proxy{Proxy::Kind::Http, "http://bob:TopSecret42@127.0.0.1:3128x"});
        ASSERT_FALSE(get(srv.url("/t")));
    }
    EXPECT_TRUE(sink->contains("CURL VERBOSE OUTPUT"));
    EXPECT_FALSE(sink->contains("TopSecret42"));
}

TEST(HttpClient, VerboseSwitchTraceInAChildProcess) {
    test_support::TempDir tmp;
    const auto report = tmp.root() / "child.json";
    ::setenv("VL_CURL_VERBOSE", "1", 1);
    auto r = platform::run_and_wait(
        {"/proc/self/exe", "--gtest_filter=HttpClientVerbose.*", "--gtest_output=json:" + report.string()});
    ::unsetenv("VL_CURL_VERBOSE");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
    // A child that skipped its test, or found none, exits 0 as well: its own
    // report tells whether the trace was checked.
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = codec::parse(text);
    ASSERT_TRUE(parsed.ok()) << text;
    std::string result;
    if (const auto* suites = parsed->find("testsuites")) {
        for (const auto& suite : suites->as_array()) {
            for (const auto& t : suite.find("testsuite")->as_array()) {
                if (t.find("name")->as_string() == "TraceKeepsCredentialsOut") result = t.find("result")->as_string();
            }
        }
    }
    ASSERT_FALSE(result.empty()) << "the child ran no trace test: " << text;
    if (result == "SKIPPED") GTEST_SKIP() << "the child skipped the trace test";
    EXPECT_EQ(result, "COMPLETED");
}

TEST(HttpClient, ErrorTexts) {
    EXPECT_EQ(HttpError::unexpected_status(303).message(), "Unexpected response status code 303");
    EXPECT_EQ(HttpError::resource_not_found().message(), "Required resource is not found");
    EXPECT_EQ(HttpError::curl(7).message(), "[7] Couldn't connect to server");
    EXPECT_EQ(HttpError::curl(7, "detail").message(), "[7] Couldn't connect to server (detail)");
    EXPECT_EQ(HttpError::unexpected_status(206).debug(), "UnexpectedStatusCode(206)");
}

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("vl-dl-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(Download, RedirectThenOkLandsInANewFolder) {
    HttpListener srv;
    srv.reply("/first", ScriptedReply{302, {{"Location", srv.url("/second")}}, "moved"});
    srv.reply("/second", ScriptedReply{200, {}, "payload"});
    auto dest = dir / "sub" / "photo.jpg";
    auto r = download_file(srv.url("/first"), std::string("http://ref/"), dest, *kMachine);
    ASSERT_TRUE(r) << r.error().message();
    std::ifstream in(dest);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "payload");
    for (const auto& e : std::filesystem::directory_iterator(dir / "sub"))
        EXPECT_FALSE(e.path().string().ends_with(".vl-download-tmp")) << e.path();
    EXPECT_EQ(srv.requests()[0].headers["referer"], "http://ref/");
}

TEST_F(Download, FailuresLeaveNothingBehind) {
    HttpListener srv;
    srv.reply("/noloc", ScriptedReply{302, {}, ""});
    srv.reply("/see", ScriptedReply{303, {}, ""});
    srv.reply("/part", ScriptedReply{206, {}, "x"});
    srv.reply("/loop", ScriptedReply{302, {{"Location", srv.url("/loop")}}, ""});
    srv.reply("/rel", ScriptedReply{302, {{"Location", "/second"}}, ""});
    srv.reply("/file", ScriptedReply{302, {{"Location", "file:///etc/hostname"}}, ""});
    auto dest = dir / "notes";
    struct Case { const char* path; HttpErrorKind kind; std::uint16_t status; };
    for (const Case& c : {Case{"/noloc", HttpErrorKind::ResourceNotFound, 0},
                          Case{"/none", HttpErrorKind::ResourceNotFound, 0},
                          Case{"/see", HttpErrorKind::UnexpectedStatusCode, 303},
                          Case{"/part", HttpErrorKind::UnexpectedStatusCode, 206},
                          Case{"/loop", HttpErrorKind::ResourceNotFound, 0},
                          // "/second" is taken against the hop: this listener has no such route.
                          Case{"/rel", HttpErrorKind::ResourceNotFound, 0},
                          Case{"/file", HttpErrorKind::Http, 0}}) {
        auto r = download_file(srv.url(c.path), std::nullopt, dest, *kMachine);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().kind, c.kind) << c.path << " " << r.error().debug();
        EXPECT_EQ(r.error().status, c.status) << c.path;
        EXPECT_FALSE(std::filesystem::exists(dest));
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            EXPECT_FALSE(e.path().string().ends_with(".vl-download-tmp")) << e.path();
    }
}

TEST(DownloadTempPath, EveryCallGivesANameOfItsOwnBesideTheDestination) {
    auto a = download_temp_path("/a/photo.jpg"), b = download_temp_path("/a/photo.png");
    auto c = download_temp_path("/a/photo.jpg");
    for (const auto& p : {a, b, c}) {
        EXPECT_EQ(p.parent_path(), std::filesystem::path("/a"));
        EXPECT_TRUE(p.filename().string().ends_with(".vl-download-tmp")) << p;
    }
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
}

TEST(ResolveReference, RelativeLocationsAgainstTheirHop) {
    struct Case { const char* base; const char* ref; const char* want; };
    for (const Case& c : {Case{"http://h:1/a/b?q=1", "/x", "http://h:1/x"},
                          Case{"http://h:1/a/b?q=1", "x/y", "http://h:1/a/x/y"},
                          Case{"http://h:1/a/b", "../c", "http://h:1/c"},
                          Case{"http://h:1/a/b", "?z=2", "http://h:1/a/b?z=2"},
                          Case{"https://h/a", "//other/p", "https://other/p"},
                          Case{"http://h", "p", "http://h/p"},
                          Case{"http://h/a/b", "./c/./d/../e", "http://h/a/c/e"},
                          Case{"http://h/a", "https://x/y", "https://x/y"},
                          Case{"http://h/a", "file:///etc/hostname", "file:///etc/hostname"}}) {
        EXPECT_EQ(resolve_reference(c.base, c.ref), c.want) << c.base << " + " << c.ref;
    }
}

TEST_F(Download, RelativeRedirectAndTwoNamesOfOneStemAtOnce) {
    HttpListener srv;
    srv.reply("/dir/rel", ScriptedReply{302, {{"Location", "next"}}, ""});
    srv.reply("/dir/next", ScriptedReply{302, {{"Location", "/final"}}, ""});
    srv.reply("/final", ScriptedReply{200, {}, "relative"});
    auto r = download_file(srv.url("/dir/rel"), std::nullopt, dir / "rel.bin", *kMachine);
    ASSERT_TRUE(r) << r.error().message();
    srv.reply("/jpg", ScriptedReply{200, {}, std::string(300000, 'j')});
    srv.reply("/png", ScriptedReply{200, {}, std::string(300000, 'p')});
    Result<void, HttpError> rj, rp;
    std::thread tj([&] { rj = download_file(srv.url("/jpg"), std::nullopt, dir / "photo.jpg", *kMachine); });
    std::thread tp([&] { rp = download_file(srv.url("/png"), std::nullopt, dir / "photo.png", *kMachine); });
    tj.join();
    tp.join();
    ASSERT_TRUE(rj && rp);
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    EXPECT_EQ(read(dir / "rel.bin"), "relative");
    EXPECT_EQ(read(dir / "photo.jpg"), std::string(300000, 'j'));
    EXPECT_EQ(read(dir / "photo.png"), std::string(300000, 'p'));
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_FALSE(e.path().string().ends_with(".vl-download-tmp")) << e.path();
}

TEST_F(Download, OnlyWebSchemesAndAtMostTwentyHops) {
    HttpListener srv;
    for (int i = 0; i < 21; ++i)
        srv.reply("/h" + std::to_string(i), ScriptedReply{302, {{"Location", "/h" + std::to_string(i + 1)}}, ""});
    srv.reply("/h21", ScriptedReply{200, {}, "too far"});
    srv.reply("/ftp", ScriptedReply{302, {{"Location", "ftp://127.0.0.1/x"}}, ""});
    auto far = download_file(srv.url("/h0"), std::nullopt, dir / "far", *kMachine);
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().kind, HttpErrorKind::ResourceNotFound);
    // Twenty hops still arrive.
    auto twenty = download_file(srv.url("/h1"), std::nullopt, dir / "twenty", *kMachine);
    ASSERT_TRUE(twenty) << twenty.error().message();
    auto ftp = download_file(srv.url("/ftp"), std::nullopt, dir / "ftp", *kMachine);
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().kind, HttpErrorKind::Http);
    EXPECT_FALSE(std::filesystem::exists(dir / "ftp"));
}

TEST_F(Download, LimitsAreCheckedOnEveryHop) {
    HttpListener srv;
    srv.reply("/ok/a", ScriptedReply{302, {{"Location", "/ok/b"}}, ""});
    srv.reply("/ok/b", ScriptedReply{200, {}, std::string(2000, 'b')});
    srv.reply("/ok/out", ScriptedReply{302, {{"Location", "/elsewhere"}}, ""});
    srv.reply("/elsewhere", ScriptedReply{200, {}, "never fetched"});
    DownloadLimits limits;
    limits.allow_url = [](const std::string& url) { return url.find("/ok/") != std::string::npos; };
    struct Case { const char* path; std::optional<std::uint64_t> max; bool ok; std::string_view error; };
    for (const Case& c : {Case{"/ok/a", std::nullopt, true, ""},
                          Case{"/ok/a", 2000, true, ""},
                          Case{"/ok/a", 1999, false, "the download is larger than 1999 bytes"},
                          Case{"/ok/out", std::nullopt, false, "Unsupported URL scheme: "},
                          Case{"/elsewhere", std::nullopt, false, "Unsupported URL scheme: "}}) {
        const std::string where = std::string(c.path) + " within " + (c.max ? std::to_string(*c.max) : "no limit");
        limits.max_bytes = c.max;
        limits.durable = !c.max;
        const auto dest = dir / "got";
        std::filesystem::remove(dest);
        auto r = download_file(srv.url(c.path), dest, *kMachine, limits);
        EXPECT_EQ(r.ok(), c.ok) << where;
        if (!r) {
            EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << where << ": " << r.error().message();
        }
        std::error_code ec;
        EXPECT_EQ(std::filesystem::exists(dest), c.ok) << where;
        if (c.ok) {
            EXPECT_EQ(std::filesystem::file_size(dest, ec), 2000u) << where;
        }
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            EXPECT_FALSE(e.path().string().ends_with(".vl-download-tmp")) << where << ": " << e.path();
    }
    for (const auto& r : srv.requests()) EXPECT_NE(r.path, "/elsewhere") << "a refused hop was fetched";
}

}  // namespace
}  // namespace vellora::curl_http
