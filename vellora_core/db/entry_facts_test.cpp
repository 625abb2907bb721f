/*
 * Checks what an entry's content type, name, status bits and metadata text are read as, on entries
 * built in memory without a database. The first two tests run tables of cases, each with a label
 * that is printed when an expectation fails. The other two feed hand-written JSON to the metadata
 * readers, mostly to pin down which malformed values are dropped and which are accepted. No state
 * passes from one test to another.
 */
#include <gtest/gtest.h>

#include "vellora_core/db/model.h"

namespace vellora::core::db {
namespace {

using F = EntryFlags;

// Sets the status bits outright instead of adding to them, so the flags a case lists are all the
// flags its entry has.
Entry file(std::string name, std::string content_type, std::int64_t bits, SyncMode mode = SyncMode::Normal) {
    Entry e = Entry::make_new();
    e.kind = EntryKind::File;
    e.name = std::move(name);
    e.content_type = std::move(content_type);
    e.status.bits = bits;
    e.is_hidden = mode;
    return e;
}

TEST(EntryQueries, ImageContentAndRasterKinds) {
    struct Case { const char* name; const char* type; bool image; bool raster; };
    // The names matter only for the PDF type: "ai" has no dot and ".ai" only a leading one, so
    // neither has an extension. "a.AI" has image content yet is not raster-like, which is why the
    // two answers are kept apart.
    for (const Case& c : {Case{"a.png", "image/png", true, true}, Case{"a.gif", "image/gif", true, true},
                          Case{"a.AI", "application/pdf", true, false}, Case{"a.pdf", "application/pdf", false, false},
                          Case{"ai", "application/pdf", false, false}, Case{".ai", "application/pdf", false, false},
                          Case{"a.mp4", "video/mp4", false, false}, Case{"a.txt", "text/plain", false, false}}) {
        Entry e = file(c.name, c.type, 0);
        EXPECT_EQ(e.has_image_content(), c.image) << c.name;
        EXPECT_EQ(e.is_raster_like(), c.raster) << c.name;
    }
    // The kind is left as make_new() gives it. The same content type on a file gives true for both
    // questions, so these hold only through the kind being Folder.
    Entry folder = Entry::make_new();
    folder.content_type = "image/png";  // a folder has none, whatever its type says
    EXPECT_FALSE(folder.has_image_content());
    EXPECT_FALSE(folder.is_raster_like());
}

TEST(EntryQueries, ProcessedBySyncMode) {
    const std::int64_t local_done = F::LOCAL_BLOB | F::LOCAL_THUMB;
    const std::int64_t remote_done = F::REMOTE_BLOB | F::REMOTE_THUMB;
    // `remote` is the answer expected of is_remote_processed(), `processed` that of
    // is_processed(). They part where only one side matters: with LOCAL_BLOB missing the remote
    // side is done but a Normal entry is not, and an OnlyLocal entry can be processed while its
    // remote answer is always false.
    struct Case { const char* what; Entry e; bool remote; bool processed; };
    // Most cases take a finished set of flags and leave out one, so that a single check decides.
    // In the case with every failure, REMOTE_BLOB_FAIL and LOCAL_THUMB_FAIL meet the remote
    // checks, and the failed thumbnail spares the image its palette.
    const Case cases[] = {
        {"image, all done", file("a.png", "image/png", local_done | remote_done | F::COLOR_PALETTE), true, true},
        {"image, palette missing", file("a.png", "image/png", local_done | remote_done), false, false},
        {"image, palette failed", file("a.png", "image/png", local_done | remote_done | F::COLOR_PALETTE | F::COLOR_PALETTE_FAIL), false, false},
        {"not uploaded", file("a.txt", "text/plain", local_done | F::REMOTE_THUMB), false, false},
        {"thumb not uploaded", file("a.txt", "text/plain", local_done | F::REMOTE_BLOB), false, false},
        {"octet stream needs no thumb upload", file("a.bin", "application/octet-stream", local_done | F::REMOTE_BLOB), true, true},
        {"video needs its palette", file("a.mp4", "video/mp4", local_done | remote_done), false, false},
        {"text done", file("a.txt", "text/plain", local_done | remote_done), true, true},
        {"local blob missing", file("a.txt", "text/plain", F::LOCAL_THUMB | remote_done), true, false},
        {"failures count as finished",
         file("a.png", "image/png", F::LOCAL_BLOB_FAIL | F::LOCAL_THUMB_FAIL | F::REMOTE_BLOB_FAIL), true, true},
        {"only local, blob failed", file("a.png", "image/png", F::LOCAL_BLOB_FAIL, SyncMode::OnlyLocal), false, true},
        {"only local, image without palette", file("a.png", "image/png", local_done, SyncMode::OnlyLocal), false, false},
        {"only local, image done", file("a.png", "image/png", local_done | F::COLOR_PALETTE, SyncMode::OnlyLocal), false, true},
        {"only local, text done", file("a.txt", "text/plain", local_done, SyncMode::OnlyLocal), false, true},
        {"only local, thumb pending", file("a.txt", "text/plain", F::LOCAL_BLOB, SyncMode::OnlyLocal), false, false},
        {"only online follows the cloud side", file("a.txt", "text/plain", F::LOCAL_THUMB | remote_done, SyncMode::OnlyOnline), true, true},
        {"only online, upload pending", file("a.txt", "text/plain", local_done, SyncMode::OnlyOnline), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.e.is_remote_processed(), c.remote) << c.what;
        EXPECT_EQ(c.e.is_processed(), c.processed) << c.what;
    }
}

TEST(EntryQueries, MetadataReadings) {
    Entry e = Entry::make_new();
    e.metadata.json = R"({"color_palette":"1,x,,4294967296,3","creation":"2024-01-02T03:04:05+01:00",)"
                      R"("modification":"2024-01-02 03:04:05.5"})";
    // The x, the empty piece and 4294967296, one above the 32-bit maximum, are dropped without
    // ending the list.
    EXPECT_EQ(e.color_palette(), (std::vector<std::uint32_t>{1, 3}));
    using namespace std::chrono;
    // The +01:00 offset is taken off, so 03:04:05 becomes 02:04:05. The other value has a space
    // for the T and no offset, and its time is kept as written, with .5 as 500 ms.
    EXPECT_EQ(e.creation_time(), DateTime(sys_days(2024y / 1 / 2) + 2h + 4min + 5s));
    EXPECT_EQ(e.modification_time(), DateTime(sys_days(2024y / 1 / 2) + 3h + 4min + 5s + 500ms));
    // A number is not read as a time, and text that is no date gives none; the absent palette
    // gives an empty list.
    e.metadata.json = R"({"creation":17,"modification":"yesterday"})";
    EXPECT_FALSE(e.creation_time());
    EXPECT_FALSE(e.modification_time());
    EXPECT_TRUE(e.color_palette().empty());
    // Valid JSON that is not an object reads as having no keys.
    e.metadata.json = "[1,2]";
    EXPECT_FALSE(metadata_text(e.metadata, "creation"));
}

TEST(EntryQueries, PaletteSignsAndImageSizes) {
    // One leading plus is taken off, so "++5" still starts with a sign and fails. In "1, 2" the
    // second piece starts with a blank, which is not skipped. 4278190335 is above the signed
    // 32-bit range and must come through whole.
    const struct {
        const char* palette;
        std::vector<std::uint32_t> want;
    } palettes[] = {
        {"+5", {5}}, {"1, 2", {1}}, {"+", {}}, {"++5", {}}, {"-5,+-5,6", {6}}, {"4278190335,bad,16711935", {4278190335u, 16711935}},
    };
    for (const auto& c : palettes) {
        Metadata m;
        // The sample goes into the JSON unescaped, so it must hold no quote or backslash.
        m.json = std::string(R"({"color_palette":")") + c.palette + "\"}";
        EXPECT_EQ(metadata_color_palette(m), c.want) << c.palette;
    }
    Metadata m;
    // "max" and "min" are the ends of the signed 32-bit range, and "big" is one past the upper
    // end.
    m.json = R"({"w":100,"n":-3,"f":100.5,"t":"100","big":2147483648,"max":2147483647,"min":-2147483648})";
    EXPECT_EQ(metadata_i32(m, "w"), 100);
    EXPECT_EQ(metadata_i32(m, "n"), -3);
    EXPECT_EQ(metadata_i32(m, "max"), 2147483647);
    EXPECT_EQ(metadata_i32(m, "min"), INT32_MIN);
    for (const char* key : {"f", "t", "big", "absent"}) EXPECT_FALSE(metadata_i32(m, key)) << key;
}

}  // namespace
}  // namespace vellora::core::db
