/*
 * Runs the response writers over real loopback sockets and compares the bytes a client receives
 * with answers spelled out by hand, and checks the pure helpers for dates, BMP encoding and
 * disconnects directly. A socket test builds a fresh connection, moves its server end into a
 * request, hands that request to a sender and then reads the client end to the finish. The sender
 * takes the request by value, so the server end is closed by the time the client reads. A manual
 * clock fixed at one instant makes the Date and Expires headers exact strings.
 */
#include "vellora_core/file_server/response.h"
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <regex>

#include "tests/fakes/held_port.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/file_server/test_socket.h"

namespace vellora::core::file_server {
namespace {

using testing::Client;

constexpr std::chrono::system_clock::time_point kAt{std::chrono::seconds(1702548000)};  // 2023-12-14 10:00:00 UTC
constexpr std::string_view kDate = "Thu, 14 Dec 2023 10:00:00 GMT";

// One real loopback connection: the server end goes into a request, the
// client end reads what the responder wrote once the request is dropped.
struct Wire {
    fakes::HeldPort listener;
    std::unique_ptr<Client> client;
    // Owned by nobody until request() hands it to a Connection, which closes it when dropped.
    int server_fd = -1;
    Wire() {
        // The client has to exist before accept is called: both ends live on this one thread, and
        // accept would wait for a connection that nothing else makes. The listener is a member, so
        // it is already set up when this body runs.
        client = std::make_unique<Client>(listener.port);
        server_fd = ::accept(listener.fd, nullptr, nullptr);
    }
    // Call it once per Wire: each call wraps the same descriptor in a new owning Connection, so a
    // second one would close it twice. The clock is kept as a plain pointer and must outlive the
    // request.
    FileRequest request(RangeSpec range, ManualClock& clock, HttpMethod m = HttpMethod::Get) {
        FileRequest r;
        r.range = std::move(range);
        r.connection = std::make_unique<Connection>(server_fd);
        r.method = m;
        r.clock = &clock;
        return r;
    }
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Bytes as printable text: other bytes as \xNN.
std::string shown(std::string_view s) {
    std::string out;
    // The unsigned type matters: as a signed char, 0xc3 would be negative, fail the range test for
    // the wrong reason and index kHex below zero. A carriage return, 0x0d, gives kHex[0] and
    // kHex[13], shown as \x0d.
    for (unsigned char ch : s) {
        if (ch >= 0x20 && ch < 0x7f) {
            out.push_back(static_cast<char>(ch));
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(kHex[ch >> 4]);
            out.push_back(kHex[ch & 15]);
        }
    }
    return out;
}

struct RangeCase {
    std::string name;
    RangeSpec range;
    std::string expected;  // the whole answer; "" for the multipart row
};

std::vector<RangeCase> hello_cases() {
    using namespace range_spec;
    const std::string d(kDate);
    // Expires is the fixed Date plus max-age: 2592000 seconds are 30 days, which leads from 14
    // December to 13 January.
    const std::string whole = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n"
                              "Cache-Control: public, max-age=2592000\r\nExpires: Sat, 13 Jan 2024 10:00:00 GMT\r\n"
                              "Date: " + d + "\r\nConnection: close\r\n\r\nhello";
    // A single range answers with neither Content-Type nor caching headers. The length is passed
    // as text and has to agree with the body, as "2" does with "he".
    auto part = [&](std::string cr, std::string len, std::string body) {
        return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + cr + "\r\nContent-Length: " + len +
               "\r\nDate: " + d + "\r\nConnection: close\r\n\r\n" + body;
    };
    const std::string unsatisfiable = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */5\r\n"
                                      "Content-Length: 0\r\nDate: " + d + "\r\nConnection: close\r\n\r\n";
    // One piece above kMaxRangePieces. Each piece, 0-0, could be satisfied by itself, so only the
    // count can cause the range to be ignored.
    std::vector<ByteRange> seventeen(17, ByteRange{0, 0});
    // Three outcomes are kept apart here. A piece that ends before it starts is dropped, and if
    // nothing remains the whole content goes out with 200; a piece starting at or past byte 5
    // gives 416 unless another piece can be served; a suffix longer than the content still gives
    // 206, with 0-4/5. The UINT64_MAX row guards the arithmetic, since adding one to that last
    // position before cutting it would wrap to zero.
    return {
        {"none", None{}, whole},
        {"0-1", Ranges{{{0, 1}}}, part("0-1/5", "2", "he")},
        {"-2", Suffix{2}, part("3-4/5", "2", "lo")},
        {"3-", Ranges{{{3, std::nullopt}}}, part("3-4/5", "2", "lo")},
        {"3-99 is cut to the end", Ranges{{{3, 99}}}, part("3-4/5", "2", "lo")},
        {"-9 is the whole content", Suffix{9}, part("0-4/5", "5", "hello")},
        {"9- is unsatisfiable", Ranges{{{9, std::nullopt}}}, unsatisfiable},
        {"5-5 is unsatisfiable", Ranges{{{5, 5}}}, unsatisfiable},
        {"-0 is unsatisfiable", Suffix{0}, unsatisfiable},
        {"4-2 alone is invalid", Ranges{{{4, 2}}}, whole},
        {"4-2 is dropped beside 0-1", Ranges{{{4, 2}, {0, 1}}}, part("0-1/5", "2", "he")},
        {"9- beside 0-0 is dropped", Ranges{{{9, std::nullopt}, {0, 0}}}, part("0-0/5", "1", "h")},
        {"17 pieces are ignored", Ranges{seventeen}, whole},
        {"huge last position", Ranges{{{1, UINT64_MAX}}}, part("1-4/5", "4", "ello")},
        {"0-1,3-4", Ranges{{{0, 1}, {3, 4}}}, ""},
    };
}

// The boundary is not known beforehand, so it is captured from the head and then used to build the
// exact body expected.
void expect_multipart(const std::string& got, const std::string& name) {
    // The 180 bytes are two parts of 80 and a closing line of 20. A part is 18 for the dashes and
    // boundary, 2 for the line end, 26 and 28 for its two header lines, 2 for the blank line, 2 of
    // content and 2 for the line end after it.
    const std::regex head("HTTP/1\\.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=([A-Za-z0-9]{16})\r\n"
                          "Content-Length: 180\r\nDate: Thu, 14 Dec 2023 10:00:00 GMT\r\nConnection: close\r\n\r\n");
    std::smatch m;
    // match_continuous ties the match to the first byte, so the length of m[0] is also the offset
    // where the body begins. A failed assertion leaves only this helper, and the caller's loop
    // goes on.
    ASSERT_TRUE(std::regex_search(got, m, head, std::regex_constants::match_continuous)) << name << ": " << got;
    const std::string b = m[1];
    const std::string body = got.substr(m[0].length());
    EXPECT_EQ(body, "--" + b + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/5\r\n\r\nhe\r\n--" + b +
                        "\r\nContent-Type: text/plain\r\nContent-Range: bytes 3-4/5\r\n\r\nlo\r\n--" + b + "--")
        << name;
    EXPECT_EQ(body.size(), 180u) << name;
}

TEST(Responses, HelloInMemoryAndFromAFileOverARealSocket) {
    ManualClock clock(kAt);
    test_support::TempDir tmp;
    const std::string path = tmp.write("hello.txt", "hello").string();
    // Both senders face the same table, so an answer may not depend on whether the content comes
    // from memory or from a descriptor.
    for (bool from_file : {false, true}) {
        for (const auto& c : hello_cases()) {
            Wire w;
            auto req = w.request(c.range, clock);
            // Only the chosen branch runs, so req is moved from once. The lambda returns a value,
            // which rules out the ASSERT macros inside it, as they need a void return.
            Result<void, Error> r = from_file ? [&] {
                auto f = OpenFile::open_read(path, *platform::linux_file_system());
                EXPECT_TRUE(f.ok());
                return serve_file(std::move(req), std::move(*f), "text/plain", 5);
            }()
                                              : serve_bytes(std::move(req), bytes_of("hello"), "text/plain");
            EXPECT_TRUE(r.ok()) << c.name;
            const std::string got = w.client->read_all();
            const std::string name = c.name + (from_file ? " (file)" : " (bytes)");
            if (c.expected.empty()) {
                expect_multipart(got, name);
            } else {
                EXPECT_EQ(got, c.expected) << name;
            }
        }
    }
}

// A file that grows while it is served: the body stays at the length the head
// announced, through the kernel's copy and through the buffer alike.
TEST(Responses, AFileGrownWhileServedSendsOnlyTheAnnouncedLength) {
    ManualClock clock(kAt);
    test_support::TempDir tmp;
    // The file is not changed during the call; it is simply 4096 bytes longer than the announced
    // size from the start, which leaves the sender the same surplus to stop before. With 3
    // announced, the whole 4099-byte file would fit into one kCopyBuffer of 8192; 3 << 20 is
    // 3145728 bytes and far exceeds it.
    for (std::uint64_t announced : {std::uint64_t{3}, std::uint64_t{3} << 20}) {
        const std::string content(static_cast<std::size_t>(announced) + 4096, 'x');
        const std::string path = tmp.write("grown.bin", content).string();
        Wire w;
        auto f = OpenFile::open_read(path, *platform::linux_file_system());
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE(serve_file(w.request(range_spec::None{}, clock), std::move(*f), "application/octet-stream", announced).ok());
        const std::string got = w.client->read_all();
        const auto body = got.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_NE(got.find("Content-Length: " + std::to_string(announced) + "\r\n"), std::string::npos);
        // The 4 is the blank-line sequence that find stopped at, so what is left is the body
        // alone.
        EXPECT_EQ(got.size() - body - 4, announced);
    }
}

// Content types come from stored rows, some of them pulled from the cloud:
// one that is no media type goes out as bytes of no known type, never as
// text that could end the header line it stands in.
TEST(Responses, AContentTypeThatIsNoMediaTypeGoesOutAsBytesOfNoKnownType) {
    struct Case {
        std::string stored;
        std::string sent;
    };
    const std::string octets = "application/octet-stream";
    // The first five rows must pass through unchanged, including a space before a semicolon and an
    // escaped quote inside a quoted value. In the others a control or non-ASCII byte, or a
    // malformed type or parameter, replaces the whole value; quoting or a backslash does not make
    // a line break acceptable. The row with a NUL gives its length, 23, because the string would
    // otherwise end at a valid "image/png".
    const std::vector<Case> cases = {
        {"text/plain", "text/plain"},
        {"image/vnd.adobe.photoshop", "image/vnd.adobe.photoshop"},
        {"text/plain; charset=UTF-8", "text/plain; charset=UTF-8"},
        {"text/plain;charset=utf-8 ; format=flowed", "text/plain;charset=utf-8 ; format=flowed"},
        {"multipart/mixed; boundary=\"a b;c\\\"d\"", "multipart/mixed; boundary=\"a b;c\\\"d\""},
        {"image/png\r\nX-Injected: 1", octets},
        {"image/png\nX-Injected: 1", octets},
        {"image/png\rX-Injected: 1", octets},
        {"text/plain; charset=\"a\r\nX-Injected: 1\"", octets},
        {"text/plain; charset=\"a\\\r\nX-Injected: 1\"", octets},
        {std::string("image/png\0X-Injected: 1", 23), octets},
        {"image/png\t", octets},
        {"image/png\x7f", octets},
        {"image/p\xc3\xa9ng", octets},
        {"", octets},
        {"unknown", octets},
        {"image/", octets},
        {"/png", octets},
        {"image/png/x", octets},
        {"image /png", octets},
        {"image/png; charset", octets},
        {"image/png; =x", octets},
        {"image/png; a=", octets},
        {"image/png; a=\"open", octets},
    };
    ManualClock clock(kAt);
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.stored));
        // The type stands in the main head of a whole answer but in the head of each part of a
        // multipart one, so both places are tried.
        for (bool several : {false, true}) {
            Wire w;
            const RangeSpec range =
                several ? RangeSpec(range_spec::Ranges{{{0, 1}, {3, 4}}}) : RangeSpec(range_spec::None{});
            ASSERT_TRUE(serve_bytes(w.request(range, clock), bytes_of("hello"), c.stored).ok());
            const std::string got = w.client->read_all();
            const auto head_end = got.find("\r\n\r\n");
            ASSERT_NE(head_end, std::string::npos);
            const std::string body = got.substr(head_end + 4);
            std::vector<std::string> lines = testing::head_lines(got.substr(0, head_end + 4));
            ASSERT_FALSE(lines.empty());
            lines.erase(lines.begin());  // the status line
            std::vector<std::string> fields = lines;
            // For several ranges, fields is replaced by the first part's head while lines stays
            // the outer head; otherwise the two are the same.
            if (several) {
                // The first part's own head, after its boundary line.
                EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Length: " + std::to_string(body.size())),
                          lines.end());
                ASSERT_EQ(body.substr(0, 2), "--");
                fields = testing::head_lines(body.substr(body.find("\r\n") + 2));
                // Content-Type and Content-Range; a value that broke its line would add a third.
                EXPECT_EQ(fields.size(), 2u);
            } else {
                EXPECT_EQ(body, "hello");
                // The seven fields of a whole answer, as in the 200 text of hello_cases.
                EXPECT_EQ(fields.size(), 7u);
            }
            for (const auto& line : lines) EXPECT_TRUE(testing::is_field_line(line)) << shown(line);
            for (const auto& line : fields) EXPECT_TRUE(testing::is_field_line(line)) << shown(line);
            EXPECT_NE(std::find(fields.begin(), fields.end(), "Content-Type: " + c.sent), fields.end());
            EXPECT_EQ(got.find("X-Injected"), std::string::npos) << shown(got.substr(0, head_end));
        }
    }
}

TEST(Responses, HeadGetsTheWholeHeadAndNoBody) {
    ManualClock clock(kAt);
    Wire w;
    ASSERT_TRUE(serve_bytes(w.request(range_spec::None{}, clock, HttpMethod::Head), bytes_of("hello"), "text/plain").ok());
    const std::string got = w.client->read_all();
    EXPECT_NE(got.find("Content-Length: 5\r\n"), std::string::npos);
    // Ending on the blank line shows that nothing follows the head, although Content-Length still
    // announces the 5 bytes a GET would receive.
    EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n");
}

TEST(Responses, DatesUseEnglishNamesWhateverTheLocale) {
    EXPECT_EQ(http_date(kAt), kDate);
    EXPECT_EQ(http_date(std::chrono::system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
    // A leap day in a century year, which exists because 2000 is divisible by 400.
    EXPECT_EQ(http_date(std::chrono::system_clock::time_point{std::chrono::seconds(951782400)}),
              "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(Responses, BmpSizesFollowTheFormula) {
    struct Case {
        std::uint32_t w, h;
        media::ColorType t;
        std::size_t size;
    };
    // Rows of 24-bit pixels are padded to a multiple of 4 bytes: width 5 needs 15 + 1, so three
    // rows and the header make 170. The other types take 4 bytes a pixel and need no padding; L8
    // grows from 1 byte to 4.
    const std::vector<Case> cases = {
        {1, 1, media::ColorType::Rgb8, 1 * (3 + 1) + 122},   {5, 3, media::ColorType::Rgb8, 3 * (15 + 1) + 122},
        {4, 2, media::ColorType::Rgb8, 2 * (12 + 0) + 122},  {3, 2, media::ColorType::Rgba8, 2 * 3 * 4 + 122},
        {2, 2, media::ColorType::L8, 2 * 2 * 4 + 122},
    };
    for (const auto& c : cases) {
        // The buffer is sized by the source type, not by the BMP's. Widening the width first keeps
        // the product out of 32-bit arithmetic.
        media::DecodedImage img{c.w, c.h, c.t, std::vector<std::uint8_t>(std::size_t(c.w) * c.h * ::vellora::media::bytes_per_pixel(c.t), 7)};
        auto bmp = encode_bmp(img);
        ASSERT_TRUE(bmp.ok()) << c.w << "x" << c.h;
        EXPECT_EQ(bmp->size(), c.size) << c.w << "x" << c.h;
        EXPECT_EQ((*bmp)[0], 'B');
        // Byte 10 is the low byte of the little-endian offset to the pixels, which start right
        // after the 122-byte header.
        EXPECT_EQ((*bmp)[10], 122);
    }
    // Pixels go bottom-up in BGR order.
    media::DecodedImage two{1, 2, media::ColorType::Rgb8, {1, 2, 3, 4, 5, 6}};
    auto bmp = encode_bmp(two);
    ASSERT_TRUE(bmp.ok());
    // The lower row 4, 5, 6 comes first as 6, 5, 4, then the upper one as 3, 2, 1; each trailing 0
    // pads a 3-byte row to 4.
    EXPECT_EQ(std::vector<std::uint8_t>(bmp->begin() + 122, bmp->end()), (std::vector<std::uint8_t>{6, 5, 4, 0, 3, 2, 1, 0}));
    // An image without pixels is an error, not a BMP that is only a header.
    EXPECT_FALSE(encode_bmp(media::DecodedImage{0, 0, media::ColorType::Rgba8, {}}).ok());
}

TEST(Responses, OnlyAnAbortedConnectionOrABrokenPipeCountsAsDone) {
    auto io = [](int e) { return Result<void, Error>(err(Error::from_io(std::error_code(e, std::system_category())))); };
    EXPECT_TRUE(ignore_disconnect(io(EPIPE)).ok());
    EXPECT_TRUE(ignore_disconnect(io(ECONNABORTED)).ok());
    // A reset or a time-out stays an error, and so does a failure that did not come from I/O, such
    // as the Media one below.
    EXPECT_FALSE(ignore_disconnect(io(ECONNRESET)).ok());
    EXPECT_FALSE(ignore_disconnect(io(ETIMEDOUT)).ok());
    EXPECT_FALSE(ignore_disconnect(err(Error::make(ErrorKind::Media))).ok());
}

TEST(Responses, FixedPagesHaveTheirLengths) {
    // The sizes include each CRLF: 66 bytes of head and 48 of page here, 78 and 46 for the 500
    // answer.
    EXPECT_EQ(kNotFoundPage.size(), 114u);
    EXPECT_EQ(kServerErrorPage.size(), 124u);
}

}  // namespace
}  // namespace vellora::core::file_server
