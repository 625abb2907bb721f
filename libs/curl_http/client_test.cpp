#include "libs/curl_http/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "libs/codec/json_text.h"
#include "platform/spawn.h"
#include "tests/fakes/http_listener.h"

namespace vellora::curl_http {
namespace {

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

TEST(HttpClient, BearerTokenOnlyWhenGiven) {
    HttpListener srv;
    srv.reply("/j", ScriptedReply{200, {}, "[1]"});
    ASSERT_TRUE(get_json_with_bearer(srv.url("/j"), std::nullopt));
    ASSERT_TRUE(get_json_with_bearer(srv.url("/j"), std::string("tok")));
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
    EXPECT_EQ(reqs[1].headers["authorization"], "Bearer tok");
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
    // Without a known length nothing is read and the body goes out empty.
    auto unknown = send(HttpRequest{"POST", srv.url("/up"), {}, Body::reader(std::make_unique<Chunks>(false), std::nullopt)});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(srv.requests().back().headers["content-length"], "0");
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
    HttpRequest req{"GET", srv.url("/t"), {}, Body::empty()};
    req.headers.append("Authorization", "Bearer secret-token");
    ASSERT_TRUE(send(std::move(req)));
    std::string trace;
    for (const auto& r : sink->records()) {
        if (r.message.find("CURL VERBOSE OUTPUT") != std::string::npos) trace = r.message;
    }
    // The log escapes line ends, so the trace stays one record.
    EXPECT_NE(trace.find("> authorization:\\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("secret-token"), std::string::npos);
    EXPECT_EQ(trace.find("<< "), std::string::npos);
    sink->clear();
    ASSERT_TRUE(get(srv.url("/t")));
    bool data_line = false;
    for (const auto& r : sink->records()) data_line = data_line || r.message.find("<< hello\\n") != std::string::npos;
    EXPECT_TRUE(data_line);
}

TEST(HttpClient, VerboseSwitchTraceInAChildProcess) {
    ::setenv("VL_CURL_VERBOSE", "1", 1);
    auto r = platform::run_and_wait({"/proc/self/exe", "--gtest_filter=HttpClientVerbose.*"});
    ::unsetenv("VL_CURL_VERBOSE");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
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
    auto r = download_file(srv.url("/first"), std::string("http://ref/"), dest);
    ASSERT_TRUE(r) << r.error().message();
    std::ifstream in(dest);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "payload");
    EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "photo.vl-download-tmp"));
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
                          // A redirect must name an http or https address.
                          Case{"/rel", HttpErrorKind::Http, 0},
                          Case{"/file", HttpErrorKind::Http, 0}}) {
        auto r = download_file(srv.url(c.path), std::nullopt, dest);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().kind, c.kind) << c.path << " " << r.error().debug();
        EXPECT_EQ(r.error().status, c.status) << c.path;
        EXPECT_FALSE(std::filesystem::exists(dest));
        EXPECT_FALSE(std::filesystem::exists(dir / "notes.vl-download-tmp"));
    }
}

TEST(DownloadTempPath, ExtensionIsReplaced) {
    EXPECT_EQ(download_temp_path("/a/photo.jpg"), std::filesystem::path("/a/photo.vl-download-tmp"));
    EXPECT_EQ(download_temp_path("/a/photo.png"), std::filesystem::path("/a/photo.vl-download-tmp"));
    EXPECT_EQ(download_temp_path("/a/notes"), std::filesystem::path("/a/notes.vl-download-tmp"));
    EXPECT_EQ(download_temp_path("/a/.hidden"), std::filesystem::path("/a/.hidden.vl-download-tmp"));
}

}  // namespace
}  // namespace vellora::curl_http
