/*
 * Sends the same Range requests to the file server and to nginx, both holding identical bytes, and
 * expects the same status, range headers and body from each. The expected values come from nginx's
 * live answers, so the test holds none of its own and is skipped where nginx is not installed.
 */
#include <gtest/gtest.h>

#include <random>

#include "vellora_core/file_server/nginx_peer.h"
#include "vellora_core/file_server/served_library.h"
#include "vellora_core/file_server/test_socket.h"

namespace vellora::core::file_server {
namespace {

std::string header_line(const std::string& answer, const std::string& name) {
    const std::string head = testing::head_of(answer);
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Skips the line break before the name and the colon and space after it, 4 characters in all.
    // An absent header gives an empty string, so two answers that both lack it compare equal.
    const auto from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
}

TEST(NginxDifferential, SatisfiableSingleRangesMatchThePeer) {
    if (!testing::have_nginx()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps)";
    testing::ServedLibrary lib;
    // The fixed seed gives the same bytes on every run, so a mismatch can be repeated.
    std::mt19937 gen(7);
    std::vector<std::uint8_t> data(100 * 1024);
    for (auto& b : data) b = static_cast<std::uint8_t>(gen());
    const auto entry = lib.add("blob.bin", data);
    const auto www = lib.tmp().root() / "www";
    std::filesystem::create_directories(www);
    std::ofstream(www / "blob.bin", std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                             static_cast<std::streamsize>(data.size()));
    testing::NginxPeer nginx(lib.tmp().root() / "nginx", www);
    ASSERT_TRUE(nginx.running());
    // The file has 102400 bytes, so its last offset is 102399. 102300-999999 is therefore cut to
    // the final 100 bytes, and the suffix -200000, longer than the file, covers all of it.
    const std::vector<std::string> ranges = {"0-0",       "0-99",        "100-",         "-100",        "5000-5099",
                                             "0-102399",  "102300-999999", "-200000",    "102399-",     "1-",
                                             "50000-50000", "0-999999999"};
    for (const auto& r : ranges) {
        const std::string extra = "Range: bytes=" + r + "\r\n";
        const std::string ours = testing::round_trip(
            lib.port(), testing::request_text(lib.port(), "/masters/" + std::to_string(entry.id), extra));
        const std::string theirs =
            testing::round_trip(nginx.port(), testing::request_text(nginx.port(), "/blob.bin", extra));
        EXPECT_EQ(testing::status_line(ours), testing::status_line(theirs)) << r;
        EXPECT_EQ(header_line(ours, "Content-Range"), header_line(theirs, "Content-Range")) << r;
        EXPECT_EQ(header_line(ours, "Content-Length"), header_line(theirs, "Content-Length")) << r;
        // Compared as a plain bool so that a mismatch names the range without printing up to 100
        // KiB of binary data.
        EXPECT_TRUE(testing::body_of(ours) == testing::body_of(theirs)) << r;
    }
}

}  // namespace
}  // namespace vellora::core::file_server
