// The pipeline on a real library: entries created through the library's
// operations run through the processor as the library starts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/thread_name.h"
#include "libs/media/images/webp.h"
#include "libs/media/testing/fixtures.h"
#include "vellora_core/api/attributes.h"
#include "vellora_core/api/rename.h"
#include "vellora_core/api/update_content.h"
#include "vellora_core/db/failing_disk.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/entry_state/held_stores.h"
#include "vellora_core/entry_state/make_thumbnail.h"
#include "vellora_core/entry_state/processor.h"
#include "vellora_core/entry_state/pipeline_library.h"
#include "vellora_core/fs/entry_file.h"
#include "vellora_core/fs/media_readers.h"

namespace vellora::core::entry_state {
namespace {

namespace fx = ::vellora::media::testing;
namespace stdfs = std::filesystem;
using db::EntryFlags;
using db::testing::column;
using db::testing::LogCapture;
using testing::Bytes;
using testing::HeldLook;
using testing::Signal;
using testing::PipelineLibrary;

// What this thread logged under `target`: the processor's own threads may run
// the same steps on the same entry meanwhile.
std::vector<std::string> own_messages(const LogCapture& logs, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& r : logs.sink->records())
        if (r.target.rfind(target, 0) == 0 && r.thread == vellora::thread::current_name()) out.push_back(r.message);
    return out;
}

std::string meta_json(const db::Entry& e, std::string_view key) {
    return db::fe::metadata::get_json(e.metadata, key).value_or("<none>");
}

class PipelineTest : public ::testing::Test {
protected:
    PipelineTest() : lib([] { return std::make_shared<Processor>(); }) { lib.lib().initialize(); }

    db::Entry processed(const std::string& name, Bytes data) {
        db::Entry e = lib.upload(name, std::move(data));
        auto done = lib.wait_processed(e.id);
        EXPECT_TRUE(done && PipelineLibrary::locally_done(*done)) << name << " " << (done ? done->status.debug() : "gone");
        return done ? *done : e;
    }
    // content_type, width, height of a stored row.
    std::vector<std::string> row(const std::string& key) {
        return column(lib.thumbs_db(), "SELECT content_type || ' ' || width || 'x' || height FROM thumbnails WHERE key = '" +
                                           key + "'");
    }
    // The stored thumbnail decodes at its recorded size, also with dwebp.
    void expect_decodes(const db::Entry& e, std::uint32_t w, std::uint32_t h) {
        auto rec = lib.ctx().thumbs->get_thumb(*e.content_hash);
        ASSERT_TRUE(rec.ok() && rec->has_value());
        auto img = ::vellora::media::images::webp::decode_webp_rgba((*rec)->data);
        ASSERT_TRUE(img.ok());
        EXPECT_EQ(img->width, w);
        EXPECT_EQ(img->height, h);
        if (std::system("command -v dwebp >/dev/null 2>&1") != 0) return;
        const std::string in = lib.tmp().file("t.webp"), out = lib.tmp().file("t.pam");
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>((*rec)->data.data()),
                                                  std::streamsize((*rec)->data.size()));
        ASSERT_EQ(std::system(("dwebp -pam " + in + " -o " + out + " >/dev/null 2>&1").c_str()), 0);
        std::ifstream pam(out);
        std::string magic, wk, wv, hk, hv;
        pam >> magic >> wk >> wv >> hk >> hv;
        EXPECT_EQ(wv, std::to_string(w));
        EXPECT_EQ(hv, std::to_string(h));
    }

    PipelineLibrary lib;
};

TEST_F(PipelineTest, APngWithAlphaGetsItsThumbnailAndPalette) {
    db::Entry e = processed("wide.png", fx::png(1000, 500, fx::solid_rgba(1000, 500, 30, 120, 200, 128)));
    EXPECT_TRUE(e.status.contains(EntryFlags::LOCAL_BLOB | EntryFlags::LOCAL_THUMB | EntryFlags::COLOR_PALETTE))
        << e.status.debug();
    EXPECT_EQ(meta_json(e, "thumb_width"), "480");
    EXPECT_EQ(meta_json(e, "thumb_height"), "240");
    EXPECT_EQ(meta_json(e, "has_thumb"), "true");
    EXPECT_EQ(meta_json(e, "has_alpha"), "true");
    EXPECT_EQ(row("thumb/" + *e.content_hash), std::vector<std::string>{"image/webp 480x240"});
    auto rec = lib.ctx().thumbs->get_thumb(*e.content_hash);
    ASSERT_TRUE(rec.ok() && rec->has_value());
    EXPECT_EQ(meta_json(e, "thumb_hash"), "\"" + (*rec)->hash + "\"");
    expect_decodes(e, 480, 240);
}

TEST_F(PipelineTest, ImagesAreTurnedAndScaledByKind) {
    // Shown upright it is 750 x 1000: 480 wide once turned.
    db::Entry jpeg = processed("turned.jpg", fx::jpeg_with_orientation(1000, 750, 6));
    EXPECT_TRUE(jpeg.status.contains(EntryFlags::LOCAL_THUMB)) << jpeg.status.debug();
    EXPECT_EQ(row("thumb/" + *jpeg.content_hash), std::vector<std::string>{"image/webp 480x640"});
    expect_decodes(jpeg, 480, 640);

    db::Entry small = processed("small.png", fx::png(300, 200, fx::pattern_rgba(300, 200)));
    EXPECT_EQ(row("thumb/" + *small.content_hash), std::vector<std::string>{"image/webp 300x200"});

    db::Entry anim = processed("anim.webp", fx::webp_animated(600, 300, 3));
    EXPECT_TRUE(anim.status.contains(EntryFlags::LOCAL_THUMB)) << anim.status.debug();
    EXPECT_EQ(row("thumb/" + *anim.content_hash), std::vector<std::string>{"image/webp 480x240"});
    EXPECT_EQ(meta_json(anim, "color_palette"), "\"4228121855\"");  // the first frame is red

    if (fx::have_convert()) {
        db::Entry gif = processed("a.gif", fx::convert(200, 100, fx::pattern_rgba(200, 100), "gif"));
        EXPECT_TRUE(gif.status.contains(EntryFlags::LOCAL_THUMB)) << gif.status.debug();
        EXPECT_EQ(row("thumb/" + *gif.content_hash), std::vector<std::string>{"image/webp 200x100"});
    }
}

TEST_F(PipelineTest, PalettesOfRedAndOfTransparency) {
    db::Entry red = processed("red.png", fx::png(64, 64, fx::solid_rgba(64, 64, 255, 0, 0, 255)));
    EXPECT_EQ(meta_json(red, "color_palette"), "\"4228121855\"");
    EXPECT_TRUE(red.status.contains(EntryFlags::COLOR_PALETTE));
    db::Entry clear = processed("clear.png", fx::png(64, 64, fx::solid_rgba(64, 64, 0, 0, 0, 0)));
    EXPECT_EQ(meta_json(clear, "color_palette"), "\"\"");
    EXPECT_TRUE(clear.status.contains(EntryFlags::COLOR_PALETTE));

}

// The palette step called directly on a library with no processor, which would
// otherwise react to the status changes below at the same time.
TEST(PaletteStep, AnUnchangedPaletteAndAnUndecodableThumbnail) {
    PipelineLibrary bare;
    bare.lib().initialize();
    Context& ctx = bare.ctx();
    const Bytes pixels = fx::solid_rgba(64, 64, 255, 0, 0, 255);
    db::Entry red = bare.upload("red.png", fx::png(64, 64, pixels));
    auto webp = ::vellora::media::images::webp::encode_webp(pixels, 64, 64, 90);
    ASSERT_TRUE(webp.ok());
    ASSERT_TRUE(ctx.thumbs->put_thumb(*red.content_hash, "image/webp", 64, 64, *webp).ok());
    ASSERT_TRUE(db::fe::fe_inner::add_entry_status(ctx.database(), red.id, EntryFlags{EntryFlags::LOCAL_THUMB}).ok());
    EXPECT_EQ(extract_file_color_palette(ctx, *bare.entry(red.id)).kind, StepResult::Kind::Updated);
    db::Entry coloured = *bare.entry(red.id);
    EXPECT_NE(meta_json(coloured, "color_palette"), "<none>");

    // An unchanged palette writes no new revision; only the bit is set.
    ASSERT_TRUE(db::fe::fe_inner::subtract_entry_status(ctx.database(), red.id, EntryFlags{EntryFlags::COLOR_PALETTE}).ok());
    ASSERT_TRUE(
        db::fe::fe_inner::add_entry_status(ctx.database(), red.id, EntryFlags{EntryFlags::COLOR_PALETTE_FAIL}).ok());
    db::Entry again = *bare.entry(red.id);
    EXPECT_EQ(extract_file_color_palette(ctx, again).kind, StepResult::Kind::Unchanged);
    db::Entry after = *bare.entry(red.id);
    EXPECT_EQ(after.revision, again.revision);
    EXPECT_EQ(after.metadata.json, again.metadata.json);
    EXPECT_TRUE(after.status.contains(EntryFlags::COLOR_PALETTE));

    // An undecodable thumbnail marks the failure and is tried again later.
    ASSERT_TRUE(ctx.thumbs->put_thumb(*red.content_hash, "image/webp", 1, 1, Bytes{1, 2, 3}).ok());
    ASSERT_TRUE(db::fe::fe_inner::subtract_entry_status(ctx.database(), red.id,
                                                        EntryFlags{EntryFlags::COLOR_PALETTE | EntryFlags::COLOR_PALETTE_FAIL})
                    .ok());
    EXPECT_EQ(extract_file_color_palette(ctx, *bare.entry(red.id)).kind, StepResult::Kind::Unchanged);
    EXPECT_TRUE(bare.entry(red.id)->status.contains(EntryFlags::COLOR_PALETTE_FAIL));
}

TEST_F(PipelineTest, ATextFileGetsAnIconButNoThumbnail) {
    LogCapture logs;
    // The routine per-file lines are at DEBUG.
    log::set_filter(log::Filter(log::Level::debug));
    struct Restore {
        ~Restore() { log::set_filter(log::Filter(log::Level::info)); }
    } restore;
    db::Entry e = processed("notes.txt", fx::to_bytes("hello"));
    EXPECT_TRUE(e.status.contains(EntryFlags::LOCAL_THUMB_FAIL)) << e.status.debug();
    EXPECT_FALSE(e.status.contains(EntryFlags::LOCAL_THUMB));
    EXPECT_EQ(column(lib.thumbs_db(), "SELECT count(*) FROM thumbnails WHERE key = 'icon/text/plain'"),
              std::vector<std::string>{"1"});
    const auto msgs = logs.messages("vellora_core::entry_state::make_thumbnail");
    auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
    EXPECT_LT(at("Start making thumbnail for file"), at("Failed to make thumbnail for file"));
    EXPECT_EQ(std::find(msgs.begin(), msgs.end(), "Failed to make thumbnail for image"), msgs.end());
}

TEST_F(PipelineTest, BadInputEndsWithAnOutcomeAndOthersGoOn) {
    Bytes jpeg = fx::jpeg(800, 600, fx::pattern_rgba(800, 600));
    jpeg.resize(jpeg.size() / 2);
    Bytes png = fx::png(800, 600, fx::pattern_rgba(800, 600));
    png.resize(png.size() / 2);
    Bytes noise(4096);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::uint8_t(i * 7919 + 13);
    struct Case {
        std::string name;
        Bytes data;
    } cases[] = {{"cut.jpg", jpeg},
                 {"cut.png", png},
                 {"empty.png", {}},
                 {"tall.png", fx::png(1, 100000, fx::solid_rgba(1, 100000, 9, 9, 9, 255))},
                 {"noise.jpg", noise}};
    std::vector<db::Entry> made;
    for (auto& c : cases) made.push_back(lib.upload(c.name, c.data));
    db::Entry good = lib.upload("good.png", fx::png(100, 50, fx::pattern_rgba(100, 50)));
    for (std::size_t i = 0; i < made.size(); ++i) {
        auto e = lib.wait_processed(made[i].id);
        ASSERT_TRUE(e) << cases[i].name;
        EXPECT_TRUE(e->status.any(EntryFlags::LOCAL_THUMB | EntryFlags::LOCAL_THUMB_FAIL))
            << cases[i].name << " " << e->status.debug();
    }
    auto g = lib.wait_processed(good.id);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->status.contains(EntryFlags::LOCAL_THUMB | EntryFlags::COLOR_PALETTE)) << g->status.debug();
    EXPECT_TRUE(lib.entry(made[4].id)->status.contains(EntryFlags::LOCAL_THUMB_FAIL));
    EXPECT_EQ(column(lib.thumbs_db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // Each stored thumbnail still decodes at its size.
    for (const auto& e : made) {
        auto s = lib.entry(e.id);
        if (s->status.contains(EntryFlags::LOCAL_THUMB))
            expect_decodes(*s, std::uint32_t(std::stoi(meta_json(*s, "thumb_width"))),
                           std::uint32_t(std::stoi(meta_json(*s, "thumb_height"))));
    }
}

TEST_F(PipelineTest, TheMetadataStepLeavesAnUnchangedImageAloneAndSkipsAMissingFile) {
    db::Entry e = processed("still.png", fx::png(40, 30, fx::pattern_rgba(40, 30)));
    EXPECT_EQ(meta_json(e, "image_width"), "40");
    EXPECT_EQ(extract_file_metadata(lib.ctx(), e).kind, StepResult::Kind::Unchanged);
    EXPECT_EQ(lib.entry(e.id)->revision, e.revision);

    // Not for cloud-only entries, nor without the content bit.
    db::Entry online = e;
    online.is_hidden = db::SyncMode::OnlyOnline;
    EXPECT_EQ(extract_file_metadata(lib.ctx(), online).kind, StepResult::Kind::Unchanged);

    LogCapture logs;
    stdfs::remove(lib.root() / "still.png");
    EXPECT_EQ(extract_file_metadata(lib.ctx(), e).kind, StepResult::Kind::Unchanged);
    EXPECT_EQ(own_messages(logs, "vellora_core::entry_state::extract_file_metadata"),
              std::vector<std::string>{"Abort extracting file metadata, file blob not exist"});
    // The thumbnail step warns too and sets no bit.
    db::Entry unmade = e;
    unmade.status.remove(EntryFlags::LOCAL_THUMB | EntryFlags::LOCAL_THUMB_FAIL);
    EXPECT_EQ(make_file_thumbnail(lib.ctx(), unmade).kind, StepResult::Kind::Unchanged);
    EXPECT_EQ(own_messages(logs, "vellora_core::entry_state::make_thumbnail"),
              std::vector<std::string>{"Abort making thumbnail, file blob not exist"});
}

TEST_F(PipelineTest, AnUnreadablePictureIsReadOnceAndMarkedFailed) {
    Bytes noise(4096);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::uint8_t(i * 7919 + 13);
    db::Entry e = lib.upload("unreadable.png", noise);
    auto done = lib.wait_processed(e.id);
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->status.contains(EntryFlags::LOCAL_METADATA_FAIL)) << done->status.debug();
    EXPECT_EQ(column((lib.root() / ".vellora" / "database" / "main.db").string(),
                     "SELECT status & 4096 FROM entries WHERE id = " + std::to_string(e.id)),
              std::vector<std::string>{"4096"});
    // Another pass reads nothing and logs nothing.
    LogCapture logs;
    EXPECT_EQ(extract_file_metadata(lib.ctx(), *done).kind, StepResult::Kind::Unchanged);
    EXPECT_TRUE(own_messages(logs, "vellora_core::fs::metadata").empty());
    // A readable picture keeps reading as before: no bit.
    db::Entry good = processed("fine.png", fx::png(8, 8, fx::pattern_rgba(8, 8)));
    EXPECT_FALSE(good.status.any(EntryFlags::LOCAL_METADATA | EntryFlags::LOCAL_METADATA_FAIL)) << good.status.debug();
}

TEST_F(PipelineTest, AnEntryWithoutAHashFailsTheThumbnailStep) {
    db::Entry e = processed("h.png", fx::png(10, 10, fx::pattern_rgba(10, 10)));
    e.content_hash.reset();
    e.status.remove(EntryFlags::LOCAL_THUMB);
    auto r = make_file_thumbnail(lib.ctx(), e);
    ASSERT_EQ(r.kind, StepResult::Kind::Failed);
    EXPECT_EQ(r.error->message(), "File error: 'File has no hash: " + std::to_string(e.id) + "'");
}

// Swaps two files by name the first time the step looks at the first one:
// the look sees the entry's file, the read that follows the other one.
class SwapOnFirstLook : public platform::FaultyFileSystem {
public:
    SwapOnFirstLook(stdfs::path a, stdfs::path b) : a_(std::move(a)), b_(std::move(b)) {}
    platform::FsResult<platform::FsStat> stat(const stdfs::path& path) override {
        auto r = FaultyFileSystem::stat(path);
        if (!swapped_ && path == a_) {
            swapped_ = true;
            EXPECT_TRUE(FaultyFileSystem::rename_exchange(a_, b_).ok());
        }
        return r;
    }

private:
    stdfs::path a_, b_;
    bool swapped_ = false;
};

TEST_F(PipelineTest, AThumbnailIsStoredOnlyWhenMadeFromTheEntrysOwnFile) {
    // Told apart by their thumbnails' sizes.
    db::Entry red = processed("red.png", fx::png(40, 30, fx::solid_rgba(40, 30, 255, 0, 0, 255)));
    db::Entry blue = processed("blue.png", fx::png(64, 64, fx::solid_rgba(64, 64, 0, 0, 255, 255)));
    const stdfs::path a = lib.root() / "red.png", b = lib.root() / "blue.png";
    const std::string main_db = (lib.root() / ".vellora" / "database" / "main.db").string();
    struct Case {
        const char* what;
        bool swapped_before;  // the files trade places before the step starts
        bool swap_on_look;    // ... or between the step's look and its read
        std::vector<std::string> stored;
    };
    const Case cases[] = {
        {"left alone", false, false, {"image/webp 40x30"}},
        {"swapped before the step", true, false, {}},
        {"swapped between the look and the read", false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(lib.ctx().thumbs->delete_thumb(*red.content_hash).ok());
        if (c.swapped_before) { ASSERT_TRUE(platform::linux_file_system()->rename_exchange(a, b).ok()); }
        Context ctx = lib.ctx();
        if (c.swap_on_look) ctx.file_system = std::make_shared<SwapOnFirstLook>(a, b);
        db::Entry unmade = red;
        unmade.status.remove(EntryFlags::LOCAL_THUMB | EntryFlags::LOCAL_THUMB_FAIL);
        const StepResult r = make_file_thumbnail(ctx, unmade);
        EXPECT_EQ(row("thumb/" + *red.content_hash), c.stored);
        // Not a failure: the step runs again once the row follows its file.
        if (c.stored.empty()) { EXPECT_EQ(r.kind, StepResult::Kind::Unchanged); }
        EXPECT_EQ(column(main_db, "SELECT status & 8 FROM entries WHERE id = " + std::to_string(red.id)),
                  std::vector<std::string>{"0"});
        if (c.swapped_before || c.swap_on_look) { ASSERT_TRUE(platform::linux_file_system()->rename_exchange(a, b).ok()); }
    }
    EXPECT_EQ(row("thumb/" + *blue.content_hash), std::vector<std::string>{"image/webp 64x64"});
}

// "<w>x<h> <hash>" of the thumbnail stored for a content (none or one row).
std::vector<std::string> stored_thumbnail(const std::string& thumbs_db, const std::string& hash) {
    return column(thumbs_db,
                  "SELECT width || 'x' || height || ' ' || hash FROM thumbnails WHERE key = 'thumb/" + hash + "'");
}

// "<name> <w>x<h> <hash> <4 when LOCAL_THUMB>" that each live entry of a
// content records of its thumbnail, by name.
std::vector<std::string> sharers_records(const std::string& main_db, const std::string& hash) {
    return column(main_db,
                  "SELECT name || ' ' || json_extract(metadata, '$.thumb_width') || 'x' || "
                  "json_extract(metadata, '$.thumb_height') || ' ' || json_extract(metadata, '$.thumb_hash') || "
                  "' ' || (status & 4) FROM entries WHERE is_deleted = 0 AND content_hash = '" + hash +
                      "' ORDER BY name");
}

// Entries of one content share its stored thumbnail: whichever of them is
// processed, every live one records the picture the store holds, and only an
// asked-for remake replaces it.
TEST_F(PipelineTest, EntriesOfOneContentRecordTheOneStoredThumbnail) {
    const std::string main_db = (lib.root() / ".vellora" / "database" / "main.db").string();
    const std::string custom = lib.tmp().file("custom.png");
    {
        const Bytes pic = fx::png(400, 400, fx::solid_rgba(400, 400, 250, 200, 0, 255));
        std::ofstream(custom, std::ios::binary).write(reinterpret_cast<const char*>(pic.data()), std::streamsize(pic.size()));
    }
    enum class Op { Add, Customize, Refresh };
    struct Step {
        Op op;
        std::string name;  // the entry added, or the one acted on
    };
    struct Case {
        const char* what;
        std::uint32_t width, height;  // of the shared picture
        std::vector<Step> steps;
        std::string stored;  // the stored thumbnail's size at the end
    };
    const Case cases[] = {
        {"a copy added after a customize", 640, 480,
         {{Op::Add, "a0.png"}, {Op::Add, "a1.png"}, {Op::Customize, "a0.png"}, {Op::Add, "a2.png"}},
         "400x400"},
        {"a refresh of one of them", 640, 480,
         {{Op::Add, "b0.png"}, {Op::Add, "b1.png"}, {Op::Customize, "b0.png"}, {Op::Refresh, "b1.png"}},
         "480x360"},
        // The shell's maker would enlarge this one to 341x1024.
        {"the same bytes under another format", 300, 900, {{Op::Add, "c0.png"}, {Op::Add, "c1.txt"}}, "300x900"},
        {"a single file", 640, 480, {{Op::Add, "d0.png"}}, "480x360"},
    };
    std::uint8_t shade = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shade = std::uint8_t(shade + 40);
        const Bytes content = fx::png(c.width, c.height, fx::solid_rgba(c.width, c.height, shade, 90, 160, 255));
        std::map<std::string, std::int64_t> ids;
        std::string hash;
        for (const Step& s : c.steps) {
            if (s.op == Op::Add) {
                db::Entry e = processed(s.name, content);
                ids[s.name] = e.id;
                hash = e.content_hash.value_or("");
                continue;
            }
            auto e = lib.entry(ids.at(s.name));
            ASSERT_TRUE(e);
            if (s.op == Op::Customize) {
                ASSERT_TRUE(lib.lib().customize_thumbnail(*e, custom).ok());
            } else {
                ASSERT_TRUE(lib.lib().refresh_thumbs(*e).ok());
                auto done = lib.wait_processed(e->id);
                ASSERT_TRUE(done && PipelineLibrary::locally_done(*done));
            }
        }
        const auto stored = stored_thumbnail(lib.thumbs_db(), hash);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].substr(0, stored[0].find(' ')), c.stored);
        std::vector<std::string> expected;
        for (const auto& [name, id] : ids) expected.push_back(name + " " + stored[0] + " 4");
        EXPECT_EQ(sharers_records(main_db, hash), expected);
    }
}

// A picture sent with an upload is the content's thumbnail from then on: the
// entries of that content already there record it too, not the one it replaced.
// The thumbnail step is run by hand, on a library with no processor.
TEST(SentThumbnail, APictureSentWithAnUploadIsRecordedByEveryEntryOfItsContent) {
    PipelineLibrary bare;
    bare.lib().initialize();
    const std::string main_db = (bare.root() / ".vellora" / "database" / "main.db").string();
    const Bytes sent = fx::png(200, 100, fx::solid_rgba(200, 100, 20, 220, 40, 255));
    struct Case {
        const char* what;
        std::vector<std::string> before;  // given a made thumbnail before the upload
        std::string uploaded;
        bool with_picture;
        std::string stored;  // the stored thumbnail's size at the end
    };
    const Case cases[] = {
        {"copies already there", {"a0.png", "a1.png"}, "a2.png", true, "200x100"},
        {"no copy yet", {}, "b0.png", true, "200x100"},
        {"an upload without a picture", {"c0.png"}, "c1.png", false, "480x360"},
    };
    const auto make = [&](std::int64_t id) {
        auto e = bare.entry(id);
        ASSERT_TRUE(e);
        EXPECT_EQ(make_file_thumbnail(bare.ctx(), *e).kind, StepResult::Kind::Updated);
    };
    std::uint8_t shade = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shade = std::uint8_t(shade + 40);
        const Bytes content = fx::png(640, 480, fx::solid_rgba(640, 480, shade, 90, 160, 255));
        for (const std::string& name : c.before) make(bare.upload(name, content).id);
        auto up = bare.lib().create_entry_from_data(db::ROOT_ID, c.uploaded, std::nullopt, std::nullopt, std::nullopt,
                                                    content, c.with_picture ? std::optional<Bytes>(sent) : std::nullopt);
        ASSERT_TRUE(up.ok()) << up.error().message();
        if (!c.with_picture) make(up->id);
        const std::string hash = up->content_hash.value_or("");
        const auto stored = stored_thumbnail(bare.thumbs_db(), hash);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].substr(0, stored[0].find(' ')), c.stored);
        std::vector<std::string> expected;
        for (const std::string& name : c.before) expected.push_back(name + " " + stored[0] + " 4");
        expected.push_back(c.uploaded + " " + stored[0] + " 4");
        EXPECT_EQ(sharers_records(main_db, hash), expected);
    }
}

// The content's thumbnail store, paced so that two sharers making the first
// picture at once meet: no picture is written before both have looked for a
// stored one, and the first one written is held back (for a while at most)
// until the other sharer has finished its step.
class MeetingStore final : public ThumbnailStoreOver {
public:
    explicit MeetingStore(std::shared_ptr<ThumbnailStore> below) : ThumbnailStoreOver(std::move(below)) {}

    void step_finished() {
        {
            std::lock_guard l(mu_);
            ++finished_;
        }
        cv_.notify_all();
    }

    Result<db::ThumbRecord, Error> put_thumb(const std::string& key, const std::string& content_type,
                                             std::int32_t width, std::int32_t height,
                                             const std::vector<std::uint8_t>& data) override {
        {
            std::unique_lock l(mu_);
            cv_.wait_for(l, std::chrono::seconds(3), [&] { return looks_ >= 2; });
        }
        auto put = below().put_thumb(key, content_type, width, height, data);
        std::unique_lock l(mu_);
        if (puts_++ == 0) cv_.wait_for(l, std::chrono::seconds(3), [&] { return finished_ >= 1; });
        return put;
    }
    Result<std::optional<db::ThumbRecord>, Error> get_thumb(const std::string& key) override {
        auto got = below().get_thumb(key);
        {
            std::lock_guard l(mu_);
            ++looks_;
        }
        cv_.notify_all();
        return got;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int looks_ = 0, puts_ = 0, finished_ = 0;
};

// Two entries of one content whose makers give different pictures (an image,
// and the same bytes under a name the shell's maker reads) make the content's
// first thumbnail at the same moment: both end up recording the picture that
// stays stored.
TEST(SharedThumbnail, TwoSharersMakingTheFirstPictureAtOnceBothRecordTheStoredOne) {
    PipelineLibrary bare;
    bare.lib().initialize();
    const std::string main_db = (bare.root() / ".vellora" / "database" / "main.db").string();
    const Bytes content = fx::png(300, 900, fx::solid_rgba(300, 900, 30, 140, 90, 255));
    const db::Entry first = bare.upload("e0.png", content);
    const db::Entry second = bare.upload("e1.txt", content);
    const std::string hash = first.content_hash.value_or("");
    ASSERT_EQ(second.content_hash.value_or(""), hash);
    LocalSide side = bare.ctx();
    auto meeting = std::make_shared<MeetingStore>(side.thumbs);
    side.thumbs = meeting;
    std::vector<std::thread> makers;
    std::atomic<int> updated{0};
    for (const db::Entry& e : {first, second}) {
        makers.emplace_back([&, e] {
            if (make_file_thumbnail(side, e).kind == StepResult::Kind::Updated) ++updated;
            meeting->step_finished();
        });
    }
    for (auto& t : makers) t.join();
    EXPECT_EQ(updated.load(), 2);
    const auto stored = stored_thumbnail(bare.thumbs_db(), hash);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(sharers_records(main_db, hash),
              (std::vector<std::string>{"e0.png " + stored[0] + " 4", "e1.txt " + stored[0] + " 4"}));
}

// The disk as one sharer's picture maker reads it: the first opening of the
// entry's file waits until the test lets it go on.
class HeldRead final : public platform::FaultyFileSystem {
public:
    explicit HeldRead(std::string name) : name_(std::move(name)) {}
    platform::FsResult<platform::UniqueFd> open(const stdfs::path& path, int flags, mode_t mode) override {
        if (path.filename() == name_ && !held_.exchange(true)) {
            reading.give();
            go_on.wait(std::chrono::seconds(60));
        }
        return FaultyFileSystem::open(path, flags, mode);
    }
    Signal reading, go_on;

private:
    std::string name_;
    std::atomic<bool> held_{false};
};

// The two ways a picture of its own reaches a content: sent with an upload of
// the content (a new entry named `name`), or chosen by the user for `entry`.
enum class Sent { WithAnUpload, Customised };

const Bytes& sent_picture() {
    static const Bytes pic = fx::png(200, 100, fx::solid_rgba(200, 100, 20, 220, 40, 255));
    return pic;
}

bool send_picture(PipelineLibrary& lib, Sent how, const Bytes& content, const db::Entry& entry, const std::string& name) {
    if (how == Sent::WithAnUpload) {
        auto up = lib.lib().create_entry_from_data(db::ROOT_ID, name, std::nullopt, std::nullopt, std::nullopt, content,
                                                   sent_picture());
        EXPECT_TRUE(up.ok()) << up.error().message();
        return up.ok();
    }
    const std::string file = lib.tmp().file("chosen.png");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(sent_picture().data()), std::streamsize(sent_picture().size()));
    auto now = lib.entry(entry.id);
    auto chosen = now ? lib.lib().customize_thumbnail(*now, file) : Result<void, Error>(err(Error::make(ErrorKind::FileError)));
    EXPECT_TRUE(chosen.ok()) << chosen.error().message();
    return chosen.ok();
}

const char* sent_name(Sent how) { return how == Sent::WithAnUpload ? "sent with an upload" : "customised"; }

// A picture sent for a content while another entry of it takes the stored
// one: the sharer's look and its record of what it saw come wholly before the
// new picture or wholly after it, so every entry records the picture that
// stays stored, the sent one.
TEST(SharedThumbnail, APictureSentWhileASharerTakesTheStoredOneIsRecordedByEveryEntry) {
    for (const Sent how : {Sent::WithAnUpload, Sent::Customised}) {
        SCOPED_TRACE(sent_name(how));
        PipelineLibrary bare;
        bare.lib().initialize();
        const std::string main_db = (bare.root() / ".vellora" / "database" / "main.db").string();
        const Bytes content = fx::png(640, 480, fx::solid_rgba(640, 480, 60, 90, 160, 255));
        const db::Entry shown = bare.upload("a0.png", content);
        ASSERT_EQ(make_file_thumbnail(bare.ctx(), shown).kind, StepResult::Kind::Updated);
        const db::Entry taking = bare.upload("a1.png", content);
        const std::string hash = taking.content_hash.value_or("");
        LocalSide side = bare.ctx();
        auto held = std::make_shared<HeldLook>(side.thumbs);
        side.thumbs = held;
        std::thread step([&] { EXPECT_EQ(make_file_thumbnail(side, taking).kind, StepResult::Kind::Updated); });
        const bool looked = held->looked.wait(std::chrono::seconds(60));
        if (looked) send_picture(bare, how, content, shown, "a2.png");
        held->sent.give();
        step.join();
        ASSERT_TRUE(looked);
        const auto stored = stored_thumbnail(bare.thumbs_db(), hash);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].substr(0, stored[0].find(' ')), "200x100");
        std::vector<std::string> expected{"a0.png " + stored[0] + " 4", "a1.png " + stored[0] + " 4"};
        if (how == Sent::WithAnUpload) expected.push_back("a2.png " + stored[0] + " 4");
        EXPECT_EQ(sharers_records(main_db, hash), expected);
    }
}

// A picture sent for a content while the thumbnail step makes one for another
// entry of it (a remake): the picture made meanwhile does not replace the
// sent one, which every entry records.
TEST(SharedThumbnail, APictureSentWhileASharerIsRemadeStaysTheContentsPicture) {
    for (const Sent how : {Sent::WithAnUpload, Sent::Customised}) {
        SCOPED_TRACE(sent_name(how));
        PipelineLibrary bare;
        bare.lib().initialize();
        const std::string main_db = (bare.root() / ".vellora" / "database" / "main.db").string();
        const Bytes content = fx::jpeg(640, 480, fx::pattern_rgba(640, 480));
        const db::Entry made = bare.upload("b0.jpg", content);
        ASSERT_EQ(make_file_thumbnail(bare.ctx(), made).kind, StepResult::Kind::Updated);
        ASSERT_TRUE(bare.lib().refresh_thumbs(*bare.entry(made.id)).ok());
        const db::Entry remade = *bare.entry(made.id);
        ASSERT_FALSE(remade.status.contains(EntryFlags::LOCAL_THUMB));
        const std::string hash = remade.content_hash.value_or("");
        auto held = std::make_shared<HeldRead>("b0.jpg");
        LocalSide side = bare.ctx();
        side.design_readers = media::library_design_readers(held);
        std::thread step([&] { EXPECT_EQ(make_file_thumbnail(side, remade).kind, StepResult::Kind::Updated); });
        const bool reading = held->reading.wait(std::chrono::seconds(60));
        if (reading) send_picture(bare, how, content, remade, "b1.jpg");
        held->go_on.give();
        step.join();
        ASSERT_TRUE(reading);
        const auto stored = stored_thumbnail(bare.thumbs_db(), hash);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].substr(0, stored[0].find(' ')), "200x100");
        std::vector<std::string> expected{"b0.jpg " + stored[0] + " 4"};
        if (how == Sent::WithAnUpload) expected.push_back("b1.jpg " + stored[0] + " 4");
        EXPECT_EQ(sharers_records(main_db, hash), expected);
    }
}

// An entry whose content the cloud holds with its thumbnail has it uploaded
// again once its row records another picture of the content (made, chosen or
// sent for another entry of it); one still showing the picture the cloud has
// keeps its mark.
TEST(SharedThumbnail, AnotherPictureOfAContentIsUploadedForEverySharerShowingIt) {
    enum class Then { Remake, Customise, UploadWithAPicture };
    struct Case {
        const char* what;
        bool chosen_before;  // the shared picture was one the user chose
        Then then;           // done to the first entry, or beside it
        std::vector<std::int64_t> marks;  // REMOTE_THUMB of each entry afterwards, by name
    };
    const std::int64_t kMark = EntryFlags::REMOTE_THUMB;
    const Case cases[] = {
        {"a remake giving another picture", true, Then::Remake, {0, 0}},
        {"a remake giving the same picture", false, Then::Remake, {0, kMark}},
        {"a customise", false, Then::Customise, {0, 0}},
        {"an upload with a picture", false, Then::UploadWithAPicture, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PipelineLibrary bare;
        bare.lib().initialize();
        Context& ctx = bare.ctx();
        const std::string main_db = (bare.root() / ".vellora" / "database" / "main.db").string();
        const Bytes content = fx::png(640, 480, fx::solid_rgba(640, 480, 90, 30, 160, 255));
        std::vector<db::Entry> sharers;
        for (const char* name : {"c0.png", "c1.png"}) {
            sharers.push_back(bare.upload(name, content));
            ASSERT_EQ(make_file_thumbnail(ctx, sharers.back()).kind, StepResult::Kind::Updated);
        }
        if (c.chosen_before) { ASSERT_TRUE(send_picture(bare, Sent::Customised, content, sharers[0], "")); }
        // As the cloud's steps leave them once content and thumbnail are there.
        for (const db::Entry& e : sharers)
            ASSERT_TRUE(db::fe::fe_inner::add_entry_status(
                            ctx.database(), e.id,
                            EntryFlags{EntryFlags::REMOTE | EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB})
                            .ok());
        switch (c.then) {
            case Then::Remake:
                ASSERT_TRUE(bare.lib().refresh_thumbs(*bare.entry(sharers[0].id)).ok());
                ASSERT_EQ(make_file_thumbnail(ctx, *bare.entry(sharers[0].id)).kind, StepResult::Kind::Updated);
                break;
            case Then::Customise: ASSERT_TRUE(send_picture(bare, Sent::Customised, content, sharers[0], "")); break;
            case Then::UploadWithAPicture:
                ASSERT_TRUE(send_picture(bare, Sent::WithAnUpload, content, sharers[0], "c2.png"));
                break;
        }
        std::vector<std::string> marks;
        for (std::int64_t m : c.marks) marks.push_back(std::to_string(m));
        EXPECT_EQ(column(main_db, "SELECT status & " + std::to_string(kMark) + " FROM entries WHERE is_deleted = 0 AND " +
                                      "content_hash = '" + *sharers[0].content_hash + "' ORDER BY name"),
                  marks);
        // The rows record the picture the store keeps.
        const auto stored = stored_thumbnail(bare.thumbs_db(), *sharers[0].content_hash);
        ASSERT_EQ(stored.size(), 1u);
        for (const std::string& r : sharers_records(main_db, *sharers[0].content_hash))
            EXPECT_EQ(r.substr(r.find(' ') + 1), stored[0] + " 4");
    }
}

// A sent picture that cannot be stored once the upload's row is written (the
// disk under thumbs.db fails) fails the upload as a whole: neither the row nor
// the file stays, the content keeps the picture it had, and the same upload
// sent again makes its entry under the name asked for.
TEST(SentThumbnail, AnUploadWhosePictureCannotBeStoredLeavesNoEntry) {
    for (const bool copy_before : {false, true}) {
        SCOPED_TRACE(copy_before ? "a copy already there" : "no copy yet");
        PipelineLibrary bare;
        bare.lib().initialize();
        const std::string main_db = (bare.root() / ".vellora" / "database" / "main.db").string();
        const Bytes content = fx::png(640, 480, fx::solid_rgba(640, 480, 120, 60, 30, 255));
        std::string hash;
        if (copy_before) {
            const db::Entry copy = bare.upload("d0.png", content);
            ASSERT_EQ(make_file_thumbnail(bare.ctx(), copy).kind, StepResult::Kind::Updated);
            hash = copy.content_hash.value_or("");
        }
        const auto pictures = [&] {
            return column(bare.thumbs_db(), "SELECT width || 'x' || height || ' ' || hash FROM thumbnails WHERE key LIKE 'thumb/%'");
        };
        const auto before = pictures();
        const auto upload = [&] {
            return bare.lib().create_entry_from_data(db::ROOT_ID, "d1.png", std::nullopt, std::nullopt, std::nullopt,
                                                     content, sent_picture());
        };
        {
            db::testing::FailingDisk disk(bare.thumbs_db());
            disk.fail_from(db::testing::FailingDisk::Calls::Writes, 1);
            EXPECT_FALSE(upload().ok());
        }
        EXPECT_EQ(column(main_db, "SELECT count(*) FROM entries WHERE name = 'd1.png'"), std::vector<std::string>{"0"});
        EXPECT_FALSE(stdfs::exists(bare.root() / "d1.png"));
        auto cache = db::fe::fe_impl::cache_file_path(bare.ctx().store, db::ROOT_ID, std::nullopt);
        ASSERT_TRUE(cache.ok());
        const stdfs::path cache_dir = cache->to_path_buf().parent_path();
        EXPECT_TRUE(!stdfs::exists(cache_dir) || stdfs::is_empty(cache_dir));
        EXPECT_EQ(pictures(), before);
        if (copy_before) {
            ASSERT_EQ(before.size(), 1u);
            EXPECT_EQ(sharers_records(main_db, hash), std::vector<std::string>{"d0.png " + before[0] + " 4"});
        }

        auto again = upload();
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_EQ(again->name, "d1.png");
        const auto stored = stored_thumbnail(bare.thumbs_db(), again->content_hash.value_or(""));
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].substr(0, stored[0].find(' ')), "200x100");
    }
}

// The content's store as an upload sees it: once the sent picture is in,
// `then` runs (the disk under main.db starts failing).
class AfterPut final : public ThumbnailStoreOver {
public:
    AfterPut(std::shared_ptr<ThumbnailStore> below, std::function<void()> then)
        : ThumbnailStoreOver(std::move(below)), then_(std::move(then)) {}
    Result<db::ThumbRecord, Error> put_thumb(const std::string& key, const std::string& content_type, std::int32_t width,
                                             std::int32_t height, const std::vector<std::uint8_t>& data) override {
        auto put = below().put_thumb(key, content_type, width, height, data);
        if (put.ok() && then_) std::exchange(then_, nullptr)();
        return put;
    }

private:
    std::function<void()> then_;
};

// A picture of its own stored for a content while the rows cannot take it
// (the disk under main.db fails from then on), sent with an upload or chosen
// by the user, fails the call and changes no picture: the content keeps the
// one it had, or none, and every entry showing a thumbnail still records the
// stored one.
TEST(SentThumbnail, APictureTheRowsCannotTakeLeavesTheContentsPicture) {
    for (const Sent how : {Sent::WithAnUpload, Sent::Customised}) {
        for (const bool copy_before : {false, true}) {
            SCOPED_TRACE(std::string(sent_name(how)) + (copy_before ? ", a copy already there" : ", no copy yet"));
            PipelineLibrary bare;
            bare.lib().initialize();
            const std::string main_db = (bare.root() / ".vellora" / "database" / "main.db").string();
            const Bytes content = fx::png(640, 480, fx::solid_rgba(640, 480, 30, 140, 60, 255));
            std::optional<db::Entry> copy;
            if (copy_before || how == Sent::Customised) copy = bare.upload("e0.png", content);
            if (copy_before) { ASSERT_EQ(make_file_thumbnail(bare.ctx(), *copy).kind, StepResult::Kind::Updated); }
            const auto pictures = [&] {
                return column(bare.thumbs_db(),
                              "SELECT width || 'x' || height || ' ' || hash FROM thumbnails WHERE key LIKE 'thumb/%'");
            };
            const auto before = pictures();
            ASSERT_EQ(before.size(), copy_before ? 1u : 0u);
            const std::string chosen = bare.tmp().file("chosen.png");
            std::ofstream(chosen, std::ios::binary)
                .write(reinterpret_cast<const char*>(sent_picture().data()), std::streamsize(sent_picture().size()));
            const std::optional<db::Entry> chosen_for = copy ? bare.entry(copy->id) : std::nullopt;
            {
                db::testing::FailingDisk disk(main_db);
                const auto fail_main_db = [&] { disk.fail_from(db::testing::FailingDisk::Calls::Writes, 1); };
                if (how == Sent::WithAnUpload) {
                    LocalSide side = bare.ctx();
                    side.thumbs = std::make_shared<AfterPut>(side.thumbs, fail_main_db);
                    EXPECT_FALSE(api::create_entry::create_from_data(side, db::ROOT_ID, "e1.png", std::nullopt,
                                                                     std::nullopt, std::nullopt, content, sent_picture())
                                     .ok());
                } else {
                    // The library chooses through its own context.
                    ASSERT_TRUE(chosen_for);
                    auto& thumbs = bare.ctx().thumbs;
                    const auto kept = thumbs;
                    thumbs = std::make_shared<AfterPut>(kept, fail_main_db);
                    EXPECT_FALSE(bare.lib().customize_thumbnail(*chosen_for, chosen).ok());
                    thumbs = kept;
                }
            }
            EXPECT_EQ(pictures(), before);
            // Rows that show a thumbnail record the stored picture.
            const auto shown = column(main_db, "SELECT name || ' ' || json_extract(metadata, '$.thumb_width') || 'x' || "
                                               "json_extract(metadata, '$.thumb_height') || ' ' || "
                                               "json_extract(metadata, '$.thumb_hash') FROM entries WHERE is_deleted = 0 AND "
                                               "status & 4 ORDER BY name");
            EXPECT_EQ(shown, copy_before ? std::vector<std::string>{"e0.png " + before[0]} : std::vector<std::string>{});
        }
    }
}

// The picture's size as ImageMagick reads it from the file: "<w>x<h>".
std::string identified_size(const stdfs::path& file) {
    const std::string cmd = "identify -format '%wx%h' '" + file.string() + "' 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[64];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

TEST_F(PipelineTest, FileMetadataIsStoredOnlyWhenReadFromTheEntrysOwnFile) {
    if (std::system("command -v identify >/dev/null 2>&1") != 0) GTEST_SKIP() << "identify is not installed";
    db::Entry wide = processed("wide.png", fx::png(40, 30, fx::pattern_rgba(40, 30)));
    db::Entry tall = processed("tall.png", fx::png(24, 64, fx::pattern_rgba(24, 64)));
    const stdfs::path a = lib.root() / "wide.png", b = lib.root() / "tall.png";
    const std::string main_db = (lib.root() / ".vellora" / "database" / "main.db").string();
    auto stored = [&](std::int64_t id) {
        const auto v = column(main_db, "SELECT ifnull(json_extract(metadata, '$.image_width'), '-') || 'x' || "
                                       "ifnull(json_extract(metadata, '$.image_height'), '-') FROM entries WHERE id = " +
                                           std::to_string(id));
        return v.empty() ? std::string("<no row>") : v[0];
    };
    ASSERT_EQ(stored(wide.id), identified_size(a));
    struct Case {
        const char* what;
        bool swapped_before;  // the files trade places before the step starts
        bool swap_on_look;    // ... or between the step's look and its read
        std::string stored;
    };
    const Case cases[] = {
        {"left alone", false, false, "40x30"},
        {"swapped before the step", true, false, "1x1"},
        {"swapped between the look and the read", false, true, "1x1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A size from elsewhere on the row, so that whatever the step stores shows.
        auto stale = db::fe::metadata::from_json(R"({"image_width":1,"image_height":1})");
        ASSERT_TRUE(stale.ok());
        ASSERT_TRUE(api::update_entry_metadata_ops::add_entry_metadata(lib.ctx(), *lib.entry(wide.id), *stale).ok());
        ASSERT_EQ(stored(wide.id), "1x1");
        if (c.swapped_before) { ASSERT_TRUE(platform::linux_file_system()->rename_exchange(a, b).ok()); }
        Context ctx = lib.ctx();
        if (c.swap_on_look) ctx.file_system = std::make_shared<SwapOnFirstLook>(a, b);
        const StepResult r = extract_file_metadata(ctx, *lib.entry(wide.id));
        EXPECT_EQ(stored(wide.id), c.stored);
        // Not a failure: the step runs again once the row follows its file.
        if (c.stored == "1x1") { EXPECT_EQ(r.kind, StepResult::Kind::Unchanged); }
        if (c.swapped_before || c.swap_on_look) { ASSERT_TRUE(platform::linux_file_system()->rename_exchange(a, b).ok()); }
    }
    EXPECT_EQ(stored(tall.id), "24x64");

    // The files trade places for good and the rows follow them, as the
    // watcher has them do: each entry's next run reads its own file.
    ASSERT_TRUE(platform::linux_file_system()->rename_exchange(a, b).ok());
    ASSERT_TRUE(api::update_entry_name(lib.ctx(), true, wide.id, "swapping.png").ok());
    ASSERT_TRUE(api::update_entry_name(lib.ctx(), true, tall.id, "wide.png").ok());
    ASSERT_TRUE(api::update_entry_name(lib.ctx(), true, wide.id, "tall.png").ok());
    for (const std::int64_t id : {wide.id, tall.id}) {
        const db::Entry e = *lib.entry(id);
        EXPECT_NE(extract_file_metadata(lib.ctx(), e).kind, StepResult::Kind::Failed);
        EXPECT_EQ(stored(id), identified_size(lib.root() / e.name)) << e.name;
    }
    EXPECT_EQ(stored(wide.id), "40x30");
}

Bytes made_with_ffmpeg(const test_support::TempDir& tmp, const std::string& args, const std::string& name) {
    const std::string out = tmp.file(name);
    const std::string cmd = "ffmpeg -loglevel error -y " + args + " " + out + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST_F(PipelineTest, VideoAndSoundGetTheirMetadataAndPictures) {
    test_support::TempDir src;
    db::Entry video = processed("clip.mp4", made_with_ffmpeg(src,
        "-f lavfi -i testsrc=size=1920x1080:rate=5 -f lavfi -i sine=frequency=440 -t 1 -pix_fmt yuv420p -shortest",
        "clip.mp4"));
    EXPECT_TRUE(video.status.contains(EntryFlags::LOCAL_METADATA | EntryFlags::LOCAL_THUMB | EntryFlags::COLOR_PALETTE))
        << video.status.debug();
    EXPECT_EQ(row("thumb/" + *video.content_hash), std::vector<std::string>{"image/webp 480x270"});
    EXPECT_EQ(column(lib.root().string() + "/.vellora/database/main.db",
                     "SELECT count(*) FROM videos WHERE entry_id = " + std::to_string(video.id)),
              std::vector<std::string>{"1"});
    // The next pass finds nothing to do.
    EXPECT_EQ(extract_file_metadata(lib.ctx(), video).kind, StepResult::Kind::Unchanged);

    db::Entry song = processed("tone.mp3", made_with_ffmpeg(src, "-f lavfi -i sine=frequency=300:duration=1", "tone.mp3"));
    EXPECT_TRUE(song.status.contains(EntryFlags::LOCAL_THUMB)) << song.status.debug();
    EXPECT_EQ(row("thumb/" + *song.content_hash), std::vector<std::string>{"image/webp 480x240"});
    expect_decodes(song, 480, 240);

    db::Entry quiet = processed("quiet.wav", made_with_ffmpeg(src, "-f lavfi -i anullsrc=r=8000:cl=mono -t 1", "quiet.wav"));
    EXPECT_TRUE(quiet.status.contains(EntryFlags::LOCAL_THUMB)) << quiet.status.debug();
}

// Puts `bytes` in place of the file (a new file renamed over it) and records
// the new content as the watcher's handling of the change does.
void replace_content(Context& ctx, std::int64_t id, const stdfs::path& file, const Bytes& bytes) {
    const stdfs::path tmp = file.parent_path() / ("." + file.filename().string() + ".x");
    std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    stdfs::rename(tmp, file);
    const fs::LibraryMediaReaders readers(ctx.file_system, ctx.design_readers);
    auto facts = fs::path::entry_from_file(ctx.files(), file, readers);
    ASSERT_TRUE(facts.ok());
    auto stored = api::fetch_entry(ctx, id);
    ASSERT_TRUE(stored.ok() && *stored);
    ASSERT_TRUE(api::update_entry_content(ctx, ctx, **stored, facts->size, facts->content_type, *facts->content_hash,
                                          facts->metadata, facts->inode, facts->mtime)
                    .ok());
}

// A file replaced while its chain still works on the previous content: the
// step that finishes on the old content marks nothing, and the entry is made
// again for what it holds now.
TEST(PipelineRace, ContentReplacedMidChainIsProcessedForTheNewContent) {
    const std::string cases[] = {"make_file_thumbnail", "extract_file_color_palette"};
    for (const std::string& before : cases) {
        SCOPED_TRACE("replaced before " + before);
        const Bytes red = fx::png(960, 960, fx::solid_rgba(960, 960, 255, 0, 0, 255));
        const Bytes blue = fx::png(64, 64, fx::solid_rgba(64, 64, 0, 0, 255, 255));
        auto replaced = std::make_shared<std::atomic<int>>(0);
        std::shared_ptr<Processor> processor;
        stdfs::path file;
        PipelineLibrary lib([&] {
            ProcessorOptions o;
            auto at = std::find_if(o.steps.begin(), o.steps.end(), [&](const NamedStep& s) { return s.name == before; });
            o.steps.insert(at, NamedStep{"replace", [&, replaced](Context& ctx, const db::Entry& e) {
                                             if (replaced->fetch_add(1) == 0) replace_content(ctx, e.id, file, blue);
                                             return StepResult::unchanged();
                                         }});
            processor = std::make_shared<Processor>(std::move(o));
            return processor;
        });
        file = lib.root() / "swap.png";
        lib.lib().initialize();
        const db::Entry first = lib.upload("swap.png", red);
        // Done for the content on disk, and nothing left in the processor.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::optional<db::Entry> now;
        while (std::chrono::steady_clock::now() < until) {
            now = lib.entry(first.id);
            const bool idle = processor->block_sync_state() == records::BlockSyncState{records::block_sync::Finished{}};
            if (replaced->load() > 0 && idle && now && now->content_hash != first.content_hash &&
                PipelineLibrary::locally_done(*now))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(now && now->content_hash);
        EXPECT_NE(now->content_hash, first.content_hash);
        const std::string main_db = (lib.root() / ".vellora" / "database" / "main.db").string();
        EXPECT_EQ(column(main_db, "SELECT status & 60 FROM entries WHERE id = " + std::to_string(first.id)),
                  std::vector<std::string>{"20"});  // LOCAL_THUMB and COLOR_PALETTE, no failure bits
        EXPECT_EQ(column(lib.thumbs_db(), "SELECT width || 'x' || height FROM thumbnails WHERE key = 'thumb/" +
                                              *now->content_hash + "'"),
                  std::vector<std::string>{"64x64"});
        const std::vector<std::string> thumb_hash =
            column(lib.thumbs_db(), "SELECT hash FROM thumbnails WHERE key = 'thumb/" + *now->content_hash + "'");
        EXPECT_EQ(meta_json(*now, "thumb_hash"), thumb_hash.empty() ? "<no thumbnail>" : "\"" + thumb_hash[0] + "\"");
        EXPECT_EQ(meta_json(*now, "thumb_width"), "64");
        EXPECT_EQ(meta_json(*now, "thumb_height"), "64");
        EXPECT_EQ(meta_json(*now, "image_width"), "64");
        // One colour, blue (the red the file held first would read 4228121855).
        const std::string palette = meta_json(*now, "color_palette");
        ASSERT_TRUE(palette.size() > 2 && palette.find(',') == std::string::npos) << palette;
        const std::uint32_t rgbs = std::uint32_t(std::stoul(palette.substr(1, palette.size() - 2)));
        EXPECT_LT(rgbs >> 24, 16u) << palette;
        EXPECT_LT((rgbs >> 16) & 0xff, 16u) << palette;
        EXPECT_GT((rgbs >> 8) & 0xff, 240u) << palette;
    }
}

TEST(PipelineRules, LargeImagesGoTheFastWay) {
    struct Case {
        std::int32_t w, h;
        bool large;
    } cases[] = {{16384, 8192, true}, {16384, 8191, false}, {0, 0, false}, {-1, 5, true}, {65536, 65536, true}};
    for (const auto& c : cases) EXPECT_EQ(make_thumbnail::is_large_image(c.w, c.h), c.large) << c.w << "x" << c.h;
}

}  // namespace
}  // namespace vellora::core::entry_state
