/*
 * Sends HTTP requests over sockets to a running library server and checks the answers against what
 * its files and databases hold. A ServedLibrary supplies the server, its port and the entries;
 * round_trip, often through master() or thumb(), returns a whole answer as one string, which
 * status_line, header_value and body_of take apart. Several tests change rows or files behind the
 * server's back, through their own SQLite connections or plain file writes, to show that what it
 * keeps between requests does not go stale. RouteLogs replaces the process-wide log sinks, so it
 * must exist before the request whose log line is counted. Where threads race, tests wait on the
 * fetcher or poll up to a limit.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "base/log.h"
#include "libs/media/testing/fixtures.h"
#include "tests/support/sqlite_rows.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/file_server/response.h"
#include "vellora_core/file_server/served_library.h"
#include "vellora_core/file_server/test_socket.h"

namespace vellora::core::file_server {
namespace {

using testing::body_of;
using testing::Client;
using testing::head_lines;
using testing::head_of;
using testing::is_field_line;
using testing::request_text;
using testing::round_trip;
using testing::ServedLibrary;
using testing::status_line;
namespace fx = ::vellora::media::testing;

// Captures log records for as long as the object lives. Tests that make their own library declare
// this first, so it is destroyed last and still holds the sink while the library shuts down.
struct RouteLogs {
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    RouteLogs() { log::set_sinks({sink}); }
    // Goes back to the stderr sink rather than to whichever sinks were set before, so two of these
    // must not overlap: the inner one's end would stop the outer one's capture.
    ~RouteLogs() { log::set_sinks({log::stderr_sink()}); }
    // Counts records, not occurrences: a message that holds the text twice still adds one.
    int count(std::string_view part) const {
        int n = 0;
        for (const auto& r : sink->records()) n += r.message.find(part) != std::string::npos;
        return n;
    }
};

// Looks the name up with the line break before it and the colon after it, so neither the status
// line nor a longer name ending the same way can match. Case matters, and an absent header gives
// the same empty string as an empty one.
std::string header_value(const std::string& answer, const std::string& name) {
    const std::string head = head_of(answer);
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // The 4 covers the two bytes of the line break before the name and the colon and space after
    // it: for Content-Length, 14 letters long, the value starts 18 bytes past the match.
    const auto from = at + name.size() + 4;
    // If the head ends without a line break, find gives npos and substr cuts at the end of the
    // string, so the last header is still read whole.
    return head.substr(from, head.find("\r\n", from) - from);
}

// Answers are strings and fixtures are byte vectors; this makes the two comparable, zero bytes
// included.
std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
    // PNG numbers are big-endian: 00 00 01 2C is 256 + 44 = 300. Each char passes through uint8_t
    // first, because a signed char of 0x80 or more would otherwise fill the upper bits with ones.
    auto be = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    // The length is tested first, so the reads below stay inside the string: the second one ends
    // at byte 23. Anything that is no PNG gives 0 by 0, which fails the caller's comparison
    // instead of throwing.
    if (png.size() < 24 || png.substr(1, 3) != "PNG") return {0, 0};
    return {be(16), be(20)};
}

std::pair<std::int32_t, std::int32_t> bmp_size(const std::string& bmp) {
    // BMP numbers are little-endian, the reverse of the PNG helper. The sum is built unsigned and
    // turned signed at the end, since a BMP height may be negative for rows stored top down.
    auto le = [&](std::size_t at) {
        return std::int32_t(std::uint32_t(std::uint8_t(bmp[at])) | (std::uint32_t(std::uint8_t(bmp[at + 1])) << 8) |
                            (std::uint32_t(std::uint8_t(bmp[at + 2])) << 16) |
                            (std::uint32_t(std::uint8_t(bmp[at + 3])) << 24));
    };
    if (bmp.size() < 122 || bmp.substr(0, 2) != "BM") return {0, 0};
    // The height keeps its sign, so the tests that expect a positive height also pin the row order
    // to bottom up.
    return {le(18), le(22)};
}

// The extra text is pasted in as header lines, so each line in it must bring its own line break,
// as the Range lines in the tests do.
std::string master(std::uint16_t p, std::int64_t id, std::string_view extra = {}, std::string_view method = "GET") {
    return round_trip(p, request_text(p, "/masters/" + std::to_string(id), extra, method));
}

// The basic contract for a file on disk: the whole body, a range from the start, a range from the
// end, HEAD, an unknown id, and an entry whose file has vanished.
TEST(MastersRoute, LocalFilesRangesAndMissingFiles) {
    ServedLibrary lib;
    const auto p = lib.port();
    const auto hello = lib.add_text("hello.txt", "hello");
    const std::string whole = master(p, hello.id);
    EXPECT_EQ(status_line(whole), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_value(whole, "Content-Type"), "text/plain");
    EXPECT_EQ(body_of(whole), "hello");
    // Both ends of a byte range count, so 0-1 is two bytes of the five, and -2 below means the
    // last two, not a start at offset 2.
    const std::string ranged = master(p, hello.id, "Range: bytes=0-1\r\n");
    EXPECT_EQ(header_value(ranged, "Content-Range"), "bytes 0-1/5");
    EXPECT_EQ(body_of(ranged), "he");
    EXPECT_EQ(body_of(master(p, hello.id, "Range: bytes=-2\r\n")), "lo");
    const std::string head = master(p, hello.id, "", "HEAD");
    // HEAD must announce the length GET would send while sending no body.
    EXPECT_EQ(header_value(head, "Content-Length"), "5");
    EXPECT_EQ(body_of(head), "");
    // The whole answer is compared with the page, so its status line and headers are held fixed as
    // well as its text.
    EXPECT_EQ(round_trip(p, request_text(p, "/masters/99999")), kNotFoundPage);
    // The file is gone and the content is nowhere else.
    const auto gone = lib.add_text("gone.txt", "gone");
    std::filesystem::remove(lib.path_of(gone));
    EXPECT_EQ(master(p, gone.id), kNotFoundPage);
}

// The masters route's look-up connection to main.db is read-only, and the
// server's threads may hold the library's own connections past the stop:
// none of them copies the WAL into the file as it closes. A library stopped
// cleanly leaves its rows in main.db itself.
TEST(MastersRoute, AServedLibraryStoppedCleanlyLeavesItsRowsInItsFile) {
    ServedLibrary lib;
    const auto hello = lib.add_text("hello.txt", "hello");
    // The entry is requested before the stop so that the route has really looked it up in the
    // database; without a request the shutdown would have less to close.
    ASSERT_EQ(body_of(master(lib.port(), hello.id)), "hello");
    const std::string db = (lib.root() / ".vellora" / "database" / "main.db").string();
    // The row is read only after the stop: while the library runs, a recent row may still sit in
    // the WAL and not yet in main.db.
    lib.shutdown();
    EXPECT_EQ(test_support::column_rows(db, "SELECT name FROM entries WHERE id = " + std::to_string(hello.id),
                                        test_support::Journal::Unread),
              std::vector<std::string>{"hello.txt"});
}

// What the route remembers of an entry has to give way to a change of its row, whichever
// connection made the change. Three entries are used so that each kind of change is seen alone.
TEST(MastersRoute, AnEntryChangedAfterItWasServedIsServedAsItIsNow) {
    ServedLibrary lib;
    const auto p = lib.port();
    // Opens a connection of its own, so the library's writer learns nothing of the change
    // directly. A failed ASSERT in here leaves only the lambda: the test is marked failed but runs
    // on.
    auto other = [&](const std::string& sql) {
        auto conn = db::sqlite::Connection::open(lib.ctx().database().path());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->exec(sql).ok()) << sql;
    };
    // Another program changes the row; the library's own writer makes it cloud-only; another program deletes it
    // while its file stays.
    const auto typed = lib.add_text("typed.txt", "typed");
    const auto moved = lib.add_text("moved.txt", "local copy");
    const auto deleted = lib.add_text("deleted.txt", "still on disk");
    for (const auto& e : {typed, moved, deleted}) {
        // Asked for twice so that the second answer can come from what the first one left in
        // memory; the changes below then meet a warm cache.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(status_line(master(p, e.id)), "HTTP/1.1 200 OK") << e.name;
    }
    other("UPDATE entries SET content_type = 'application/x-changed' WHERE id = " + std::to_string(typed.id));
    EXPECT_EQ(header_value(master(p, typed.id), "Content-Type"), "application/x-changed");
    // The cached text differs from the local text, so the body shows which copy was served. The
    // fetch count of 0 shows that a copy already in the cache is enough.
    lib.make_cloud_only(moved);
    std::ofstream(lib.cache_of(moved), std::ios::binary) << "from cache";
    EXPECT_EQ(body_of(master(p, moved.id)), "from cache");
    EXPECT_EQ(lib.fetcher().fetches(), 0);
    // Makes sure the file is still there, so the not-found page below can only come from the
    // deleted row.
    ASSERT_TRUE(std::filesystem::exists(lib.path_of(deleted)));
    other("DELETE FROM entries WHERE id = " + std::to_string(deleted.id));
    EXPECT_EQ(master(p, deleted.id), kNotFoundPage);
    // The changes to the other two entries must not have disturbed this one.
    EXPECT_EQ(body_of(master(p, typed.id)), "typed");
}

// Descriptors of this process open on `path`.
int descriptors_on(const std::filesystem::path& path) {
    // Counts by reading the link behind each entry of /proc/self/fd. The links carry the kernel's
    // resolved absolute path, so the argument has to be spelled the same way to match.
    int n = 0;
    std::error_code ec;
    // With an error code given, a directory that cannot be opened yields an empty loop, and the
    // count is then 0.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code e;
        // Other threads may close a descriptor between the listing and this read; the error marks
        // it as gone and it is not counted.
        const auto target = std::filesystem::read_symlink(fd.path(), e);
        // Linux adds " (deleted)" to the link once the file's name is removed. Both forms count,
        // because a descriptor on a deleted file still holds its disk space.
        n += !e && (target == path || target.string() == path.string() + " (deleted)");
    }
    return n;
}

// Checks that a descriptor kept from an earlier request is used only while it still stands for the
// file at the path. The steps build on each other: each change starts from the file the step
// before it left.
TEST(MastersRoute, AFileChangedOnDiskAfterItWasServedIsServedAsItIsNow) {
    ServedLibrary lib;
    const auto p = lib.port();
    const auto e = lib.add_text("note.txt", "first");
    const auto path = lib.path_of(e);
    auto write = [](const std::filesystem::path& to, const std::string& text) {
        std::ofstream(to, std::ios::binary | std::ios::trunc) << text;
    };
    // An empty body is taken to mean the not-found page, so this table cannot express a step that
    // expects an empty file.
    struct Step {
        std::string name;
        std::function<void()> change;
        std::string body;  // empty: the not-found page
    };
    const std::vector<Step> steps = {
        {"unchanged", [] {}, "first"},
        {"replaced by a rename", [&] {
             // Writing beside the file and renaming gives the path a new inode, while a descriptor
             // opened earlier still reads the old text. The later in-place steps keep the inode
             // and change only length and content.
             write(path.string() + ".new", "second, longer");
             std::filesystem::rename(path.string() + ".new", path);
         }, "second, longer"},
        {"rewritten in place, shorter", [&] { write(path, "3rd"); }, "3rd"},
        {"grown in place", [&] { std::ofstream(path, std::ios::binary | std::ios::app) << " and more"; }, "3rd and more"},
        {"deleted", [&] { std::filesystem::remove(path); }, ""},
        {"made again", [&] { write(path, "fifth"); }, "fifth"},
    };
    for (const auto& s : steps) {
        s.change();
        // The first pass meets the change, the second can be answered from what the first one
        // kept.
        for (int i = 0; i < 2; ++i) {
            const std::string got = master(p, e.id);
            if (s.body.empty()) {
                EXPECT_EQ(got, kNotFoundPage) << s.name;
            } else {
                EXPECT_EQ(body_of(got), s.body) << s.name;
                EXPECT_EQ(header_value(got, "Content-Length"), std::to_string(s.body.size())) << s.name;
                // Every body in the table that is not empty has at least three bytes, so this
                // range always exists: for "3rd" it gives "rd". It also checks that ranges are cut
                // from the current content.
                EXPECT_EQ(body_of(master(p, e.id, "Range: bytes=1-2\r\n")), s.body.substr(1, 2)) << s.name;
            }
        }
    }
    // A descriptor kept open is closed once unused for a while: a deleted file's space is not held.
    std::filesystem::remove(path);
    // The loop ends as soon as the count reaches 0, so the 60 seconds are spent only on a failure.
    // No request is sent meanwhile: closing must not depend on further traffic.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (descriptors_on(path) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(descriptors_on(path), 0);
}

// The file system object given to the library records each call and can be told to fail, which
// shows that the route does not open or read files around it.
TEST(MastersRoute, AMastersFileIsOpenedAndReadThroughTheLibrarysFileSystem) {
    auto faulty = std::make_shared<platform::FaultyFileSystem>();
    ServedLibrary lib(ServedLibrary::defaults(), true, faulty);
    const auto p = lib.port();
    const auto hello = lib.add_text("hello.txt", "hello");
    // 3 MiB, or 3145728 bytes: long enough to pass the sendfile limit and take the copying path
    // checked at the end.
    const std::string big_text(3u << 20, 'b');
    const auto big = lib.add_text("big.txt", big_text);
    // Stays in force until reset, so a retry inside the route would fail too. A file that cannot
    // be opened counts as not found, unlike one that opens but cannot be measured, which gives the
    // server-error page.
    faulty->fail_every("open", EACCES);
    EXPECT_EQ(master(p, hello.id), kNotFoundPage);
    faulty->reset();
    EXPECT_EQ(body_of(master(p, hello.id)), "hello");
    EXPECT_EQ(body_of(master(p, big.id)).size(), big_text.size());
    // Taken after the answers have been read in full, so the calls made to produce them are
    // already in the list.
    auto calls = faulty->calls();
    // Matches the entire entry, operation name, one space and path, so a call on another file
    // cannot satisfy it.
    auto seen = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) != calls.end(); };
    const std::string path = lib.path_of(hello).string();
    EXPECT_TRUE(seen("stat " + path));
    EXPECT_TRUE(seen("open " + path));
    EXPECT_TRUE(seen("fstat " + path));
    // Past the sendfile limit the bytes are copied through it.
    EXPECT_TRUE(seen("read_at " + lib.path_of(big).string()));
}

// These types are decoded and sent as a BMP, so the headers describe the converted picture and not
// the file on disk.
TEST(MastersRoute, DesignAndHeifFilesGoOutAsBmp) {
    ServedLibrary lib;
    const auto p = lib.port();
    fx::Psd psd;
    psd.width = 5;
    psd.height = 3;
    // One byte for each sample, three planes of 5 by 3: 45 in all.
    psd.planar.assign(3 * 5 * 3, 200);
    const auto doc = lib.add("doc.psd", fx::psd_file(psd));
    ASSERT_EQ(doc.content_type, "image/vnd.adobe.photoshop");
    // The range is asked for on purpose: a converted picture goes out whole with status 200, not
    // as a part of 10 bytes.
    const std::string a = master(p, doc.id, "Range: bytes=0-9\r\n");
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_value(a, "Content-Type"), "image/bmp");
    EXPECT_EQ(bmp_size(body_of(a)), std::make_pair(5, 3));
    const std::size_t n = body_of(a).size();
    // Either pixel layout is accepted. With three bytes a pixel, a row is 15 bytes and one of
    // padding, so 3 × 16 + 122 = 170; with four bytes a pixel it is 3 × 20 + 122 = 182.
    EXPECT_TRUE(n == 3 * (5 * 3 + 5 % 4) + 122u || n == 3 * 5 * 4 + 122u) << n;
    EXPECT_EQ(header_value(a, "Content-Length"), std::to_string(n));
    // Skipping leaves the test here, after the design document has been checked; only the HEIC
    // half depends on the tool.
    if (!fx::have_convert()) GTEST_SKIP() << "ImageMagick is needed for the HEIC file";
    const auto heic = lib.add("photo.heic", fx::convert(8, 6, fx::pattern_rgba(8, 6), "heic"));
    ASSERT_EQ(heic.content_type, "image/heic");
    const std::string h = master(p, heic.id);
    EXPECT_EQ(status_line(h), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_value(h, "Content-Type"), "image/bmp");
    EXPECT_EQ(bmp_size(body_of(h)), std::make_pair(8, 6));
}

// A file that cannot be measured or decoded is answered with the
// server-error page, not with a connection closed without an answer; the
// cause is still logged.
TEST(MastersRoute, AFileThatCannotBeMeasuredOrDecodedGivesTheServerErrorPage) {
    // Declared before the library, so it outlives it and the sink is still in place for whatever
    // the workers log during teardown.
    RouteLogs logs;
    auto faulty = std::make_shared<platform::FaultyFileSystem>();
    ServedLibrary lib(ServedLibrary::defaults(), true, faulty);
    const auto p = lib.port();
    const auto hello = lib.add_text("hello.txt", "hello");
    // The file starts with the design document's signature and then breaks off. The content type
    // is asserted next, because with another type the file would go out as plain bytes and nothing
    // would be decoded.
    const auto design = lib.add("broken.psd", fx::Bytes{'8', 'B', 'P', 'S', 0, 1});
    ASSERT_EQ(design.content_type, "image/vnd.adobe.photoshop");
    const auto heif = lib.add("broken.heic", fx::Bytes(64, 0x5a));
    ASSERT_EQ(heif.content_type, "image/heic");
    struct Case {
        const char* name;
        std::int64_t id;
        bool fail_measure;  // the open file's metadata cannot be read
    };
    const std::vector<Case> cases = {
        {"a file whose length cannot be read", hello.id, true},
        {"a design document that does not decode", design.id, false},
        {"a HEIF image that does not decode", heif.id, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears both the planned failure and the failure count, so the count checked below
        // belongs to this case alone.
        faulty->reset();
        if (c.fail_measure) faulty->fail_op("fstat", 1, EIO);
        EXPECT_EQ(master(p, c.id), kServerErrorPage);
        // Proves where the error came from: one injected failure in the first case, none in the
        // two where the decoder itself gives up.
        EXPECT_EQ(faulty->failures(), c.fail_measure ? 1u : 0u);
    }
    faulty->reset();
    // The first case's file is served normally once the fault is gone, so a failed request leaves
    // nothing behind that spoils the next.
    EXPECT_EQ(body_of(master(p, hello.id)), "hello");
    // The worker logs once the answer is out: waited for, not timed.
    for (int i = 0; i < 6000 && logs.count("error handling request") < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One line for each of the three cases. The loop above gives up after 6000 waits of 10 ms,
    // about a minute, and this check then reports the shortfall.
    EXPECT_EQ(logs.count("error handling request"), 3);
}

// Rows another program left so that no path can be made of them (a parent
// that is no folder, a name that is no single name): the thumbnails and
// icons routes answer the server-error page, not a connection closed
// without an answer, and the cause is still logged.
TEST(ThumbsAndIconsRoutes, AnEntryWhosePathCannotBeComputedGivesTheServerErrorPage) {
    RouteLogs logs;
    ServedLibrary lib;
    const auto p = lib.port();
    const auto bytes = fx::png(4, 4, fx::pattern_rgba(4, 4));
    const auto picture = lib.add("pic.png", bytes);
    const auto clip = lib.add("clip.mp4", fx::Bytes{0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'm', 'p', '4', '2'});
    const auto note = lib.add_text("note.txt", "a note");
    ASSERT_EQ(clip.content_type, "video/mp4");
    // The hashes are the request targets below, and both are dereferenced without another check.
    ASSERT_TRUE(picture.content_hash && clip.content_hash);
    auto& store = *lib.ctx().thumbs;
    // With no stored thumbnail, the route must turn to the entry itself, which is where its path
    // is needed. The icon check below serves the same end: a stored icon would be sent without a
    // path.
    for (const auto* e : {&picture, &clip}) ASSERT_TRUE(store.delete_thumb(*e->content_hash).ok());
    for (const char* type : {"image/png", "video/mp4", "text/plain"}) {
        auto icon = store.get_icon(type);
        ASSERT_TRUE(icon.ok() && !icon->has_value()) << type;
    }
    auto other = [&](const std::string& sql) {
        auto conn = db::sqlite::Connection::open(lib.ctx().database().path());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->exec(sql).ok()) << sql;
    };
    // No entry is expected under this parent id, so the picture and the clip lose their place in
    // the tree while their own rows stay readable.
    other("UPDATE entries SET parent_id = 987654 WHERE id IN (" + std::to_string(picture.id) + ", " +
          std::to_string(clip.id) + ")");
    // A name with a separator in it would lead out of its folder if it were joined as it stands.
    other("UPDATE entries SET name = '../note.txt' WHERE id = " + std::to_string(note.id));
    struct Case {
        const char* name;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"a picture's thumbnail, answered from its file", "/thumbs/" + *picture.content_hash},
        {"a video's thumbnail, answered with its icon", "/thumbs/" + *clip.content_hash},
        {"an icon made from the entry's file", "/icons/" + std::to_string(picture.id)},
        {"an icon, the entry's name no single name", "/icons/" + std::to_string(note.id)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(round_trip(p, request_text(p, c.target)), kServerErrorPage);
    }
    // The same rows made whole again are answered as usual.
    other("UPDATE entries SET parent_id = " + std::to_string(picture.parent_id) + " WHERE id = " +
          std::to_string(picture.id));
    // With the parent restored, the picture's own file serves as its thumbnail, byte for byte; the
    // earlier failures were not remembered.
    EXPECT_EQ(body_of(round_trip(p, request_text(p, "/thumbs/" + *picture.content_hash))), text_of(bytes));
    // The worker logs once the answer is out: waited for, not timed.
    const int want = static_cast<int>(cases.size());
    // Only the four failing requests are waited for; the good one after them must add no line, or
    // the exact count below would not hold once it is logged.
    for (int i = 0; i < 6000 && logs.count("error handling request") < want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(logs.count("error handling request"), want);
}

// A WebP named as HEIF goes through the system decoder like one, and is read
// only to the end its RIFF header gives, as every WebP reader reads it: what
// the file holds past it is neither read nor held against the decode memory.
TEST(MastersRoute, AWebPNamedAsHeifIsReadOnlyToItsRiffEnd) {
    ServedLibrary lib;
    const auto p = lib.port();
    // Kept by the test because the library's file is overwritten below with these same bytes
    // followed by the padding.
    const fx::Bytes webp = fx::webp(32, 16, fx::pattern_rgba(32, 16));
    const auto named = lib.add("padded.heic", webp);
    ASSERT_EQ(named.content_type, "image/heic");
    // Written straight to the path after the entry was added, so the entry keeps its HEIF type.
    // The length asked for is 512 + 64 = 576 MiB, far more than the request may use.
    fx::write_with_hole(lib.path_of(named).string(), webp, (512ull + 64) << 20);
    // Created after the fixtures are built, so their memory is not charged to the request. Reading
    // the file whole would go well past the 64 MiB allowed below.
    const fx::PeakMemory peak;
    const std::string got = master(p, named.id);
    EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_value(got, "Content-Type"), "image/bmp");
    EXPECT_EQ(bmp_size(body_of(got)), std::make_pair(32, 16));
    EXPECT_LE(peak.rise(), 64u << 20);
}

// A layered document goes out as the same picture as without its layers,
// which are passed unread; a HEIC file larger than the decode memory is
// refused unread.
TEST(MastersRoute, LargeDesignAndHeifFilesAreNotReadWhole) {
    ServedLibrary lib;
    const auto p = lib.port();
    fx::Psd psd;
    psd.width = 300;
    psd.height = 200;
    psd.compression = 1;
    // Each row of each plane gets a single value, seven more than the row before and cut to 8
    // bits: row 40 is 280, stored as 24. Rows that differ make a shifted or misplaced row show in
    // the comparison.
    for (std::uint32_t i = 0; i < 3 * 300 * 200; ++i) psd.planar.push_back(std::uint8_t(i / 300 * 7));
    const fx::Bytes doc = fx::psd_file(psd);
    const auto flat = lib.add("flat.psd", doc);
    const auto layered = lib.add("layered.psd", doc);
    // Replaces the second file on disk by the same document with 384 MiB of layer data, so the two
    // entries must give the same picture.
    fx::write_psd_with_layer_zeros(lib.path_of(layered).string(), doc, 384ull << 20);
    const std::string want = master(p, flat.id);
    EXPECT_EQ(status_line(want), "HTTP/1.1 200 OK");
    EXPECT_EQ(bmp_size(body_of(want)), std::make_pair(300, 200));
    {
        // The block limits this measurement to the one request; the HEIC part below starts its
        // own.
        const fx::PeakMemory peak;
        EXPECT_EQ(body_of(master(p, layered.id)), body_of(want));
        EXPECT_LE(peak.rise(), 64u << 20);
    }
    if (!fx::have_convert()) GTEST_SKIP() << "ImageMagick is needed for the HEIC file";
    const fx::Bytes heic = fx::convert(8, 6, fx::pattern_rgba(8, 6), "heic");
    const auto padded = lib.add("padded.heic", heic);
    ASSERT_EQ(padded.content_type, "image/heic");
    // The same padded length as for the WebP named as HEIF, with the opposite result: there the
    // RIFF header tells where to stop, here the file is refused for its size.
    fx::write_with_hole(lib.path_of(padded).string(), heic, (512ull + 64) << 20);
    const fx::PeakMemory peak;
    // The memory check below gives this its point: the refusal has to come before the content is
    // read, not after.
    EXPECT_EQ(status_line(master(p, padded.id)), "HTTP/1.1 500 Internal Server Error");
    EXPECT_LE(peak.rise(), 64u << 20);
}

TEST(MastersRoute, CloudOnlyEntriesComeFromTheCacheOrWaitForTheirFetch) {
    ServedLibrary lib;
    const auto p = lib.port();
    const auto cached = lib.add_text("cached.txt", "cache copy");
    lib.make_cloud_only(cached);
    // The copy differs from the text the entry was added with, so the answer shows that it came
    // from the cache.
    std::ofstream(lib.cache_of(cached), std::ios::binary) << "from cache";
    EXPECT_EQ(body_of(master(p, cached.id)), "from cache");
    EXPECT_EQ(lib.fetcher().fetches(), 0);

    const auto remote = lib.add_text("remote.txt", "old");
    lib.make_cloud_only(remote);
    std::vector<std::unique_ptr<Client>> clients;
    // Twenty requests for one entry, all sent before any answer is read. Only the first carries a
    // range, to show that each waiting request keeps its own headers.
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<Client>(p));
        ASSERT_TRUE(clients.back()->send(request_text(p, "/masters/" + std::to_string(remote.id), i == 0 ? "Range: bytes=0-3\r\n" : "")));
    }
    // Returns once the fetch has begun, so the check below looks at requests that are really held
    // up by it.
    lib.fetcher().await_fetch();
    for (auto& c : clients) {
        char b;
        // With nothing to read, the call returns -1 at once. A closed connection would return 0
        // and fail the check, so this rules out an early close as well as early bytes. Peeking
        // leaves the stream untouched for read_all.
        EXPECT_LT(::recv(c->fd(), &b, 1, MSG_DONTWAIT | MSG_PEEK), 0);  // nothing before the fetch ends
    }
    lib.fetcher().release(true, "cloud content");
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string got = clients[i]->read_all();
        // Bytes 0-3 are four bytes, "clou"; the others get the whole content.
        EXPECT_EQ(body_of(got), i == 0 ? "clou" : "cloud content") << i;
    }
    // The requests share one fetch rather than starting one each.
    EXPECT_EQ(lib.fetcher().fetches(), 1);
    auto partial = lib.cache_of(remote);
    // Appends to the file name itself; the / operator would have named a file inside a folder.
    // Once the fetch has ended, only the finished copy may remain.
    partial += ".partial";
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_TRUE(std::filesystem::exists(lib.cache_of(remote)));
}

TEST(MastersRoute, AFailedFetchOrNoFetcherGivesTheServerErrorPage) {
    RouteLogs logs;
    {
        // Lives only in this block, so it is shut down before the second library is made, while
        // the sink outside keeps the lines of both.
        ServedLibrary lib;
        const auto p = lib.port();
        const auto remote = lib.add_text("remote.txt", "old");
        lib.make_cloud_only(remote);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 5; ++i) {
            clients.push_back(std::make_unique<Client>(p));
            ASSERT_TRUE(clients.back()->send(request_text(p, "/masters/" + std::to_string(remote.id))));
        }
        lib.fetcher().await_fetch();
        // Ends the fetch as failed. All the waiting clients must get an answer, not just the one
        // whose request started the fetch.
        lib.fetcher().release(false, "");
        for (auto& c : clients) EXPECT_EQ(c->read_all(), kServerErrorPage);
    }
    EXPECT_GE(logs.count("error fetching master for entry: "), 1);
    // The second argument leaves this library without a fetcher, so a cloud-only entry cannot be
    // brought in and is refused without waiting.
    ServedLibrary bare(ServedLibrary::defaults(), false);
    const auto remote = bare.add_text("remote.txt", "old");
    bare.make_cloud_only(remote);
    EXPECT_EQ(master(bare.port(), remote.id), kServerErrorPage);
    EXPECT_GE(logs.count("error fetching master for entry: " + std::to_string(remote.id)), 1);
}

TEST(MastersRoute, BeyondTheWaitingLimitARequestIsRefusedWhileTheRestWait) {
    RouteLogs logs;
    auto s = ServedLibrary::defaults();
    // Room for one waiting request in all. The limit counts requests, not entries: the second one
    // below is refused although it asks for the same entry.
    s.max_waiting_masters = 1;
    ServedLibrary lib(s);
    const auto p = lib.port();
    const auto remote = lib.add_text("remote.txt", "old");
    lib.make_cloud_only(remote);
    Client a(p);
    ASSERT_TRUE(a.send(request_text(p, "/masters/" + std::to_string(remote.id))));
    // Must come before the next request; otherwise that one could take the only place and the
    // first client would be the one refused.
    lib.fetcher().await_fetch();  // a waits now
    EXPECT_EQ(master(p, remote.id), kServerErrorPage);
    EXPECT_EQ(logs.count("too many requests wait for cloud fetches"), 1);
    lib.fetcher().release(true, "cloud content");
    // The refusal must not touch the request already waiting, which still gets its content.
    EXPECT_EQ(body_of(a.read_all()), "cloud content");
}

TEST(MastersRoute, ACachePathThatCannotBeGivenGivesTheNotFoundPage) {
    ServedLibrary lib;
    const auto p = lib.port();
    const auto remote = lib.add_text("remote.txt", "old");
    const auto picture = lib.add("pic.png", fx::png(4, 4, fx::pattern_rgba(4, 4)));
    lib.make_cloud_only(remote);
    // Without its local file the picture could only come from a cached copy, which brings the
    // thumbnails route to the same unusable cache path.
    std::filesystem::remove(lib.path_of(picture));
    // A cache setting that is not an absolute path gives no cache path.
    lib.ctx().config.update(std::nullopt, std::nullopt, std::nullopt, false, "relative/cache", 0, {});
    EXPECT_EQ(master(p, remote.id), kNotFoundPage);
    // No fetch may start when there is no place to put its result.
    EXPECT_EQ(lib.fetcher().fetches(), 0);
    ASSERT_TRUE(picture.content_hash.has_value());
    EXPECT_EQ(round_trip(p, request_text(p, "/thumbs/" + *picture.content_hash)), kNotFoundPage);
}

// Gives each test a fresh library holding one stored 300 by 200 PNG under the hash "abc". No entry
// is added with it, so a deleted thumbnail has nothing to fall back on and gives the not-found
// page.
class StoredImages : public ::testing::Test {
protected:
    void SetUp() override {
        png_ = fx::png(300, 200, fx::pattern_rgba(300, 200));
        // The store writes this under the key "thumb/abc", which is the name the tests use when
        // they go to the table directly. A failure here keeps the test body from running.
        ASSERT_TRUE(lib_.ctx().thumbs->put_thumb("abc", "image/png", 300, 200, png_).ok());
    }
    // The query is appended as it stands and must bring its own question mark.
    std::string thumb(const std::string& query, std::string_view extra = {}, std::string_view method = "GET") {
        return round_trip(lib_.port(), request_text(lib_.port(), "/thumbs/abc" + query, extra, method));
    }
    ServedLibrary lib_;
    std::vector<std::uint8_t> png_;
};

TEST_F(StoredImages, ImageOptionsAreBoundedAndNeverReachAHeaderAsText) {
    const std::string plain = thumb("");
    EXPECT_EQ(header_value(plain, "Content-Type"), "image/png");
    EXPECT_EQ(body_of(plain), text_of(png_));
    const std::string sized = thumb("?width=200&height=100");
    EXPECT_EQ(header_value(sized, "Content-Type"), "image/png");
    // Both sides are taken literally: 300 by 200 becomes 200 by 100, although the proportions
    // change.
    EXPECT_EQ(png_size(body_of(sized)), std::make_pair(200u, 100u));
    // Options that are too large, zero, incomplete, not a number or of an unknown format are
    // dropped, not refused: the stored image goes out unchanged with its own type. The encoded
    // line break would start a new header line if the format reached the head as text.
    for (const std::string q : {"?width=100000&height=100000", "?width=0&height=10", "?width=200", "?width=x&height=10",
                                "?format=gif", "?format=%0D%0AX-Injected:%201", "?width=4097&height=10&format=png"}) {
        const std::string got = thumb(q);
        EXPECT_EQ(header_value(got, "Content-Type"), "image/png") << q;
        EXPECT_EQ(body_of(got), text_of(png_)) << q;
        EXPECT_EQ(got.find("X-Injected"), std::string::npos) << q;
    }
    const std::string webp = thumb("?format=webp");
    EXPECT_EQ(header_value(webp, "Content-Type"), "image/webp");
    // In a RIFF file the form name stands at byte 8, after the tag and the length, so the body
    // itself is checked and not just its header.
    EXPECT_EQ(body_of(webp).substr(8, 4), "WEBP");
    // The short name "jpg" is accepted, but the header must carry the registered type.
    EXPECT_EQ(header_value(thumb("?width=200&height=100&format=jpg"), "Content-Type"), "image/jpeg");
    const std::string head = thumb("", "", "HEAD");
    EXPECT_EQ(header_value(head, "Content-Length"), std::to_string(png_.size()));
    EXPECT_EQ(body_of(head), "");
}

// The stored bytes as SQLite itself reads them from thumbs.db.
std::string stored_blob(const std::filesystem::path& library, const std::string& key) {
    // Reads through its own connection, past the store and anything the server keeps, so the
    // result is an independent measure of what an answer should be.
    auto conn = db::sqlite::Connection::open((library / ".vellora" / "database" / "thumbs.db").string());
    // Failures come back as words instead of ending the test, so they show up in the caller's
    // failed comparison; "no row" is also an expected result after a delete.
    if (!conn.ok()) return "no database";
    auto st = conn->prepare("SELECT data FROM thumbnails WHERE key = ?1");
    if (!st.ok()) return "no table";
    st->bind(1, key);
    auto has = st->step();
    if (!has.ok() || !*has) return "no row";
    // SQLite gives a null pointer for an empty blob, and std::string must not be built from null.
    // The memory belongs to the statement, so the bytes are copied before it goes.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st->raw(), 0));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), 0)));
}

// Follows one thumbnail through a rewrite by the store, a rewrite by another connection and a
// delete, comparing each answer with the row as SQLite reads it.
TEST_F(StoredImages, ARewrittenThumbnailIsServedAnewAsStored) {
    const std::string before = stored_blob(lib_.root(), "thumb/abc");
    ASSERT_EQ(before, text_of(png_));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(body_of(thumb("")), before);
    // Bytes 10 to 19 are ten bytes, hence the length in substr.
    EXPECT_EQ(body_of(thumb("", "Range: bytes=10-19\r\n")), before.substr(10, 10));

    const auto webp = fx::webp(32, 16, fx::pattern_rgba(32, 16));
    // The same hash gets another type, size and length, so an answer mixing old headers with new
    // bytes would show.
    ASSERT_TRUE(lib_.ctx().thumbs->put_thumb("abc", "image/webp", 32, 16, webp).ok());
    const std::string after = stored_blob(lib_.root(), "thumb/abc");
    ASSERT_EQ(after, text_of(webp));
    const std::string got = thumb("");
    EXPECT_EQ(header_value(got, "Content-Type"), "image/webp");
    EXPECT_EQ(header_value(got, "Content-Length"), std::to_string(after.size()));
    EXPECT_EQ(body_of(got), after);
    // The conversion must start from the new image: the old one would give 300 by 200.
    EXPECT_EQ(png_size(body_of(thumb("?format=png"))), std::make_pair(32u, 16u));

    // Another program rewrites the row: the next answer is what is stored now.
    {
        auto conn = db::sqlite::Connection::open((lib_.root() / ".vellora" / "database" / "thumbs.db").string());
        ASSERT_TRUE(conn.ok());
        // Four bytes that are no image, with the size column changed to match. Without options the
        // bytes are sent as stored and not decoded, so this still has to work.
        ASSERT_TRUE(conn->exec("UPDATE thumbnails SET data = x'00010203', size = 4 WHERE key = 'thumb/abc'").ok());
    }
    // The length is given because the text begins with a zero byte; built from the pointer alone,
    // the string would be empty.
    ASSERT_EQ(stored_blob(lib_.root(), "thumb/abc"), std::string("\x00\x01\x02\x03", 4));
    EXPECT_EQ(body_of(thumb("")), std::string("\x00\x01\x02\x03", 4));

    ASSERT_TRUE(lib_.ctx().thumbs->delete_thumb("abc").ok());
    EXPECT_EQ(stored_blob(lib_.root(), "thumb/abc"), "no row");
    EXPECT_EQ(thumb(""), kNotFoundPage);
}

TEST_F(StoredImages, AThumbnailAskedForOverAndOverFollowsEveryRewrite) {
    // Asked for again and again a thumbnail goes out from a copy kept
    // beside the store; each rewrite, here or by another program, with the
    // same length or another, must show in the next answers.
    const auto other = [&](const std::string& hex) {
        auto conn = db::sqlite::Connection::open((lib_.root() / ".vellora" / "database" / "thumbs.db").string());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->exec("UPDATE thumbnails SET data = x'" + hex + "', size = length(x'" + hex +
                               "') WHERE key = 'thumb/abc'")
                        .ok());
    };
    // The first step changes nothing and warms up the kept copy. The next four all store 4000
    // bytes, so comparing lengths would not reveal those later rewrites; the last one shrinks the
    // image to 4 bytes.
    const std::vector<std::function<void()>> rewrites = {
        [] {},
        [&] { other(std::string(2 * 4000, 'a')); },
        [&] { other(std::string(2 * 4000, 'b')); },
        [&] { ASSERT_TRUE(lib_.ctx().thumbs->put_thumb("abc", "image/png", 1, 1, testing::Bytes(4000, 1)).ok()); },
        [&] { ASSERT_TRUE(lib_.ctx().thumbs->put_thumb("abc", "image/png", 1, 1, testing::Bytes(4000, 2)).ok()); },
        [&] { other("00010203"); },
    };
    for (std::size_t i = 0; i < rewrites.size(); ++i) {
        rewrites[i]();
        const std::string stored = stored_blob(lib_.root(), "thumb/abc");
        // Several reads for each rewrite, so that both the first answer after a change and those
        // from a kept copy are compared.
        for (int read = 0; read < 4; ++read) {
            const std::string got = thumb("");
            EXPECT_EQ(header_value(got, "Content-Length"), std::to_string(stored.size())) << i << " " << read;
            EXPECT_EQ(body_of(got), stored) << i << " " << read;
        }
        // Ranges and HEAD are checked after the repeated reads, when a kept copy may be answering.
        // The shortest stored image has four bytes, so bytes 1-2 exist in each step.
        EXPECT_EQ(body_of(thumb("", "Range: bytes=1-2\r\n")), stored.substr(1, 2)) << i;
        EXPECT_EQ(body_of(thumb("", {}, "HEAD")), "") << i;
    }
}

TEST_F(StoredImages, ThumbnailFallbacksAndAvatars) {
    RouteLogs logs;
    const auto p = lib_.port();
    const auto bytes = fx::png(4, 4, fx::pattern_rgba(4, 4));
    const auto picture = lib_.add("pic.png", bytes);
    ASSERT_TRUE(picture.content_hash.has_value());
    // Nothing is stored for this hash, so the entry's own file is sent, and ranges apply to it as
    // they do on the masters route.
    const std::string got = round_trip(p, request_text(p, "/thumbs/" + *picture.content_hash, "Range: bytes=0-3\r\n"));
    EXPECT_EQ(status_line(got), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(body_of(got), text_of(bytes).substr(0, 4));
    EXPECT_EQ(round_trip(p, request_text(p, "/thumbs/nothing-has-this-hash")), kNotFoundPage);

    // A video is answered with its icon, never with its file.
    const auto video = lib_.add("clip.mp4", std::vector<std::uint8_t>{0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'm', 'p', '4', '2'});
    ASSERT_EQ(video.content_type, "video/mp4");
    ASSERT_TRUE(video.content_hash.has_value());
    {
        const std::string icon = round_trip(p, request_text(p, "/thumbs/" + *video.content_hash));
        EXPECT_EQ(status_line(icon), "HTTP/1.1 200 OK");
        EXPECT_EQ(header_value(icon, "Content-Type"), "image/webp");
    }

    // Avatars come only from the store.
    {
        auto conn = db::sqlite::Connection::open((lib_.root() / ".vellora" / "database" / "thumbs.db").string());
        ASSERT_TRUE(conn.ok());
        std::string hex;
        static constexpr char kHex[] = "0123456789ABCDEF";
        // Two digits for each byte, high half first, 0x89 giving "89", to form a blob literal for
        // SQL.
        for (std::uint8_t b : png_) {
            hex.push_back(kHex[b >> 4]);
            hex.push_back(kHex[b & 15]);
        }
        ASSERT_TRUE(conn->exec("INSERT INTO thumbnails (key, content_type, size, hash, data) VALUES ('avatar/u1', "
                               "'image/png', " + std::to_string(png_.size()) + ", 'h', X'" + hex + "')")
                        .ok());
    }
    EXPECT_EQ(body_of(round_trip(p, request_text(p, "/avatars/u1"))), text_of(png_));
    EXPECT_EQ(round_trip(p, request_text(p, "/avatars/u2")), kNotFoundPage);
    EXPECT_EQ(round_trip(p, request_text(p, "/avatars/u2")), kNotFoundPage);
    // The same missing avatar is asked for twice and logged twice, so a miss is not remembered.
    EXPECT_EQ(logs.count("TODO: Fetch remote avatar path: u2"), 2);
}

// Icons belong to the content type and not to the entry; requests that lead to no entry share one
// default icon.
TEST(IconsRoute, MadeOncePerContentTypeAndTheDefaultOnce) {
    ServedLibrary lib;
    const auto p = lib.port();
    auto& store = *lib.ctx().thumbs;
    const auto first = lib.add("a.png", fx::png(4, 4, fx::pattern_rgba(4, 4)));
    const auto second = lib.add("b.png", fx::png(6, 6, fx::pattern_rgba(6, 6)));
    const std::string icon = round_trip(p, request_text(p, "/icons/" + std::to_string(first.id)));
    EXPECT_EQ(header_value(icon, "Content-Type"), "image/webp");
    auto stored = store.get_icon("image/png");
    ASSERT_TRUE(stored.ok() && stored->has_value());
    // A later request reads the stored icon instead of making another.
    const std::vector<std::uint8_t> marker = {1, 2, 3};
    // Three bytes that no icon maker would produce. The second entry has the same type, so getting
    // them back shows that the stored icon was used.
    ASSERT_TRUE(store.put_icon("image/png", "image/webp", 1, 1, marker).ok());
    EXPECT_EQ(body_of(round_trip(p, request_text(p, "/icons/" + std::to_string(second.id)))), text_of(marker));

    // An id that is not a number gives the default icon, as does an unknown number further down;
    // only a path with no id at all gives the not-found page.
    const std::string fallback = round_trip(p, request_text(p, "/icons/letters"));
    EXPECT_EQ(status_line(fallback), "HTTP/1.1 200 OK");
    auto def = store.get_icon("application/octet-stream");
    ASSERT_TRUE(def.ok() && def->has_value());
    EXPECT_EQ(body_of(fallback), text_of((*def)->data));
    ASSERT_TRUE(store.put_icon("application/octet-stream", "image/webp", 1, 1, marker).ok());
    EXPECT_EQ(body_of(round_trip(p, request_text(p, "/icons/99999"))), text_of(marker));
    EXPECT_EQ(round_trip(p, request_text(p, "/icons")), kNotFoundPage);

    // Options convert the icon before it is sent.
    ASSERT_TRUE(store.put_icon("image/png", "image/png", 300, 200, fx::png(300, 200, fx::pattern_rgba(300, 200))).ok());
    // A real PNG has replaced the marker by now, since resizing has to decode the stored icon.
    const std::string sized = round_trip(p, request_text(p, "/icons/" + std::to_string(first.id) + "?width=20&height=10"));
    EXPECT_EQ(png_size(body_of(sized)), std::make_pair(20u, 10u));
}

// Stored content types can come from the cloud, and other programs can
// change the rows: one that is no media type goes out as bytes of no known
// type on every route, and no text of it reaches the head as a line.
TEST(AllRoutes, AStoredContentTypeThatIsNoMediaTypeNeverSplitsTheHead) {
    ServedLibrary lib;
    const auto p = lib.port();
    const auto note = lib.add_text("note.txt", "hello");
    const auto picture = lib.add("pic.png", fx::png(4, 4, fx::pattern_rgba(4, 4)));
    // This, the icon's bytes and the note's text are all five bytes long, so the same ranges and
    // the total of 5 hold for every case below.
    const std::vector<std::uint8_t> thumb = {'t', 'h', 'u', 'm', 'b'};
    const std::vector<std::uint8_t> icon = {'i', 'c', 'o', 'n', '!'};
    auto& store = *lib.ctx().thumbs;
    ASSERT_TRUE(store.put_thumb("abc", "image/png", 1, 1, thumb).ok());
    ASSERT_TRUE(store.put_icon("image/png", "image/webp", 1, 1, icon).ok());
    const auto main_db = lib.ctx().database().path();
    const auto thumbs_db = (lib.root() / ".vellora" / "database" / "thumbs.db").string();
    auto other = [&](const auto& db, const std::string& sql) {
        auto conn = db::sqlite::Connection::open(db);
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->exec(sql).ok()) << sql;
    };
    // The hex spells "thumb", the same five bytes as the stored thumbnail.
    other(thumbs_db, "INSERT INTO thumbnails (key, content_type, size, hash, data) "
                     "VALUES ('avatar/u1', 'image/png', 5, 'h', X'7468756D62')");
    // Served once with a proper type first, so the later change of header is down to the altered
    // rows and the requests also meet anything kept from before.
    for (const char* t : {"/thumbs/abc", "/avatars/u1"})
        ASSERT_EQ(header_value(round_trip(p, request_text(p, t)), "Content-Type"), "image/png") << t;
    // An SQL expression, not a value: char(13,10) is the line break, so the stored type reads as
    // image/png followed by a second header line.
    const std::string bad = "'image/png'||char(13,10)||'X-Injected: 1'";
    other(main_db, "UPDATE entries SET content_type = " + bad + " WHERE id = " + std::to_string(note.id));
    other(thumbs_db, "UPDATE thumbnails SET content_type = " + bad +
                         " WHERE key IN ('thumb/abc', 'icon/image/png', 'avatar/u1')");
    // Confirms that the line break, 0D0A in the hex, really reached the table; otherwise the
    // checks below would pass without testing anything.
    ASSERT_EQ(test_support::column_rows(thumbs_db, "SELECT hex(content_type) FROM thumbnails WHERE key = 'thumb/abc'"),
              std::vector<std::string>{"696D6167652F706E670D0A582D496E6A65637465643A2031"});
    struct Case {
        const char* name;
        std::string target;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"an entry's file", "/masters/" + std::to_string(note.id), "hello"},
        {"a stored thumbnail", "/thumbs/abc", text_of(thumb)},
        {"a stored icon", "/icons/" + std::to_string(picture.id), text_of(icon)},
        {"a stored avatar", "/avatars/u1", text_of(thumb)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = round_trip(p, request_text(p, c.target));
        EXPECT_EQ(status_line(whole), "HTTP/1.1 200 OK");
        EXPECT_EQ(body_of(whole), c.body);
        auto lines = head_lines(head_of(whole));
        ASSERT_FALSE(lines.empty());
        // The status line is no header field and would fail the form check below.
        lines.erase(lines.begin());
        // The count is exact, so a line added by the stored type would make it eight.
        EXPECT_EQ(lines.size(), 7u);
        for (const auto& line : lines) EXPECT_TRUE(is_field_line(line)) << line;
        EXPECT_EQ(header_value(whole, "Content-Type"), "application/octet-stream");
        EXPECT_EQ(whole.find("X-Injected"), std::string::npos);
        // Two ranges: the type stands in each part's head.
        const std::string parts = round_trip(p, request_text(p, c.target, "Range: bytes=0-1,3-4\r\n"));
        EXPECT_EQ(status_line(parts), "HTTP/1.1 206 Partial Content");
        const std::string body = body_of(parts);
        EXPECT_EQ(header_value(parts, "Content-Length"), std::to_string(body.size()));
        // The body opens with the delimiter line; cutting it off leaves the first part's own head
        // at the start.
        const std::string first_part = body.substr(body.find("\r\n") + 2);
        const auto part_fields = head_lines(first_part);
        // Compares the complete list, so an extra line in a part's head fails here just as in the
        // main head.
        EXPECT_EQ(part_fields, (std::vector<std::string>{"Content-Type: application/octet-stream",
                                                         "Content-Range: bytes 0-1/5"}));
        // The part's content starts after its blank line, and its first two bytes are range 0-1 of
        // the body.
        EXPECT_EQ(first_part.substr(first_part.find("\r\n\r\n") + 4, 2), c.body.substr(0, 2));
        EXPECT_EQ(parts.find("X-Injected"), std::string::npos);
    }
}

}  // namespace
}  // namespace vellora::core::file_server
