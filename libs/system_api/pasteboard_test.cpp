#include "libs/system_api/pasteboard.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "libs/system_api/clipboard_formats.h"
#include "libs/system_api/test_blocks.h"
#include "libs/system_api/test_services.h"
#include "platform/clipboard.h"

namespace vellora::system_api {
namespace {

using platform::FormatEtc;
using testdata::Bytes;
using testdata::dib_block;
using testdata::drop_list;

class PasteboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture_ = std::make_shared<log::CaptureSink>();
        log::set_sinks({capture_});
        log::set_filter(log::Filter(log::Level::debug));
        s_ = testing::base_services();
        s_.clipboard = &clipboard_;
    }
    void TearDown() override {
        log::set_sinks({log::stderr_sink()});
        log::set_filter(log::Filter(log::Level::info));
    }

    // Puts a scripted object on the clipboard and returns it.
    std::shared_ptr<platform::ScriptedDataObject> offer() {
        auto obj = std::make_shared<platform::ScriptedDataObject>();
        EXPECT_TRUE(clipboard_.set(obj).ok());
        return obj;
    }
    uint16_t effect_format() { return clipboard_.register_format(clipboard_format::kPreferredDropEffect); }
    size_t count(log::Level level, const std::string& part) {
        size_t n = 0;
        for (const auto& r : capture_->records())
            n += r.level == level && r.message.find(part) != std::string::npos &&
                 r.target == "system_api::win::pasteboard";
        return n;
    }

    std::shared_ptr<log::CaptureSink> capture_;
    platform::RecordingClipboard clipboard_;
    Services s_;
};

FormatEtc fmt(uint16_t cf, uint32_t tymed = platform::TYMED_HGLOBAL) {
    FormatEtc f;
    f.cf_format = cf;
    f.tymed = tymed;
    return f;
}

TEST_F(PasteboardTest, BuilderStoresTextAsUtf16AndTheObjectServesCopies) {
    Pasteboard b = pasteboard::new_builder(s_);
    pasteboard::set_text(b, "ab");
    pasteboard::add_hglobal(b, platform::CF_HDROP, drop_list({u"/a"}));
    ASSERT_EQ(b.formats.size(), 2u);
    EXPECT_EQ(b.formats[0], (FormatEtc{platform::CF_UNICODETEXT, false, 1, -1, 1}));
    EXPECT_EQ(b.media[0], (Bytes{0x61, 0, 0x62, 0, 0, 0}));

    auto obj = ole::into_data_object(std::move(b));
    auto first = obj->get_data(fmt(platform::CF_UNICODETEXT));
    auto second = obj->get_data(fmt(platform::CF_UNICODETEXT));
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->block, second->block);
    first->block.clear();  // freeing one copy leaves the other and the stored block
    EXPECT_EQ(second->block.size(), 6u);
    EXPECT_EQ(obj->get_data(fmt(platform::CF_UNICODETEXT))->block.size(), 6u);
    EXPECT_EQ(first->tymed, platform::TYMED_HGLOBAL);
}

TEST_F(PasteboardTest, DataObjectMatchingAndFixedAnswers) {
    Pasteboard b = pasteboard::new_builder(s_);
    pasteboard::set_text(b, "x");
    pasteboard::add_hglobal(b, platform::CF_HDROP, Bytes{1});
    auto obj = ole::into_data_object(std::move(b));

    EXPECT_EQ(obj->get_data(fmt(platform::CF_UNICODETEXT, platform::TYMED_ISTREAM)).error(), platform::DV_E_FORMATETC);
    EXPECT_TRUE(obj->get_data(fmt(platform::CF_UNICODETEXT, platform::TYMED_HGLOBAL | platform::TYMED_ISTREAM)).ok());
    FormatEtc other_aspect = fmt(platform::CF_UNICODETEXT);
    other_aspect.aspect = 4;
    EXPECT_EQ(obj->query_get_data(other_aspect), platform::DV_E_FORMATETC);
    FormatEtc with_index = fmt(platform::CF_HDROP);
    with_index.lindex = 3;
    with_index.has_target_device = true;
    EXPECT_EQ(obj->query_get_data(with_index), platform::S_OK);  // device and index are not compared
    EXPECT_EQ(obj->get_canonical_format_etc(with_index).value(), fmt(platform::CF_HDROP));
    EXPECT_EQ(obj->get_canonical_format_etc(fmt(99)).error(), platform::DV_E_FORMATETC);

    platform::StgMedium m;
    EXPECT_EQ(obj->get_data_here(fmt(platform::CF_HDROP), m), platform::DV_E_FORMATETC);
    EXPECT_EQ(obj->set_data(fmt(7), platform::StgMedium{1, Bytes{9}, false}, true), platform::S_OK);
    EXPECT_EQ(obj->query_get_data(fmt(7)), platform::DV_E_FORMATETC);

    auto formats = obj->enum_format_etc(platform::DataDir::get);
    ASSERT_TRUE(formats.ok());
    ASSERT_EQ(formats->size(), 2u);
    EXPECT_EQ((*formats)[0].cf_format, platform::CF_UNICODETEXT);
    EXPECT_EQ((*formats)[1].cf_format, platform::CF_HDROP);
    EXPECT_EQ(obj->enum_format_etc(platform::DataDir::set).error(), platform::E_NOTIMPL);

    EXPECT_EQ(obj->d_advise(), platform::OLE_E_ADVISENOTSUPPORTED);
    EXPECT_EQ(obj->d_unadvise(), platform::OLE_E_ADVISENOTSUPPORTED);
    EXPECT_EQ(obj->enum_d_advise(), platform::OLE_E_ADVISENOTSUPPORTED);
    EXPECT_EQ(obj->query_interface(platform::InterfaceId::agile_object), platform::S_OK);
    EXPECT_EQ(obj->query_interface(platform::InterfaceId::other), platform::E_NOINTERFACE);
}

TEST_F(PasteboardTest, CopiedTextSurvivesTheFlush) {
    Pasteboard b = pasteboard::new_builder(s_);
    pasteboard::set_text(b, "ab");
    auto obj = ole::into_data_object(std::move(b));
    ASSERT_TRUE(clipboard_.set(obj).ok());
    ASSERT_TRUE(clipboard_.flush().ok());
    EXPECT_FALSE(clipboard_.holds(obj.get()));
    obj.reset();
    auto held = clipboard_.get();
    ASSERT_TRUE(held.ok());
    EXPECT_EQ((*held)->get_data(fmt(platform::CF_UNICODETEXT))->block, (Bytes{0x61, 0, 0x62, 0, 0, 0}));
}

TEST_F(PasteboardTest, EmptyOrTextOnlyClipboardGivesNone) {
    auto files = pasteboard::read_files(s_);
    auto image = pasteboard::read_image(s_);
    ASSERT_TRUE(files.ok() && image.ok());
    EXPECT_FALSE(files->has_value());
    EXPECT_FALSE(image->has_value());
    EXPECT_EQ(count(log::Level::debug, "The value for pformatetcIn is not valid"), 3u);  // HDROP, DIBV5, DIB

    offer()->offer(platform::CF_UNICODETEXT, Bytes{0x61, 0, 0, 0});
    EXPECT_FALSE(pasteboard::read_files(s_)->has_value());
    EXPECT_FALSE(pasteboard::read_image(s_)->has_value());
}

TEST_F(PasteboardTest, FilesWithTheirDropEffect) {
    struct Case {
        std::optional<Bytes> effect;
        bool is_move;
    };
    const Case cases[] = {{Bytes{2, 0, 0, 0}, true}, {Bytes{1, 0, 0, 0}, false}, {Bytes{5, 0, 0, 0}, false},
                          {std::nullopt, false}};
    for (const auto& c : cases) {
        auto obj = offer();
        obj->offer(platform::CF_HDROP, drop_list({u"/a/1.png", u"/b/2.png"}));
        if (c.effect) obj->offer(effect_format(), *c.effect);
        auto r = pasteboard::read_files(s_);
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->paths, (std::vector<std::string>{"/a/1.png", "/b/2.png"}));
        EXPECT_EQ((*r)->is_move, c.is_move);
    }
}

TEST_F(PasteboardTest, UndecodableNameIsSkippedWithOneError) {
    std::u16string bad = u"/b/x";
    bad += char16_t(0xD800);
    offer()->offer(platform::CF_HDROP, drop_list({u"/a", bad, u"/c"}));
    auto r = pasteboard::read_files(s_);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->paths, (std::vector<std::string>{"/a", "/c"}));
    EXPECT_EQ(count(log::Level::error, "Error read file list: invalid utf-16: lone surrogate found"), 1u);
}

TEST_F(PasteboardTest, ReadFailuresBecomePasteboard) {
    {
        auto obj = offer();
        obj->offer(platform::CF_HDROP, drop_list({u"/a"}));
        obj->offer(effect_format(), Bytes(8, 0));
        auto r = pasteboard::read_files(s_);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Pasteboard read/write failed");
        EXPECT_EQ(count(log::Level::error, "Clipboard error"), 0u);
    }
    {
        auto obj = offer();
        obj->offer(platform::CF_HDROP, drop_list({u"/a"}));
        obj->fail(effect_format(), platform::E_OUTOFMEMORY);
        EXPECT_EQ(pasteboard::read_files(s_).error().kind, SystemErrorKind::Pasteboard);
        EXPECT_EQ(count(log::Level::error, "Clipboard error: "), 1u);
    }
    {
        clipboard_.fail_get(OsError::fail("no clipboard"));
        EXPECT_EQ(pasteboard::read_image(s_).error().kind, SystemErrorKind::Pasteboard);
        EXPECT_EQ(count(log::Level::error, "Clipboard error: no clipboard"), 1u);
    }
}

TEST_F(PasteboardTest, ImagePrefersV5AndFallsBackToDib) {
    const Bytes v5_px = {1, 2, 3, 4};
    const Bytes dib_px = {9, 8, 7, 6};
    {
        auto obj = offer();
        obj->offer(platform::CF_DIBV5, dib_block(124, 1, 1, 32, testdata::kBiBitfields, 0, v5_px));
        obj->offer(platform::CF_DIB, dib_block(40, 1, 1, 32, 0, 0, dib_px));
        auto r = pasteboard::read_image(s_);
        ASSERT_TRUE(r.ok() && r->has_value());
        EXPECT_EQ((*r)->data, v5_px);
        EXPECT_EQ((*r)->format, ColorFormat::Bgra);
    }
    {
        auto obj = offer();
        obj->offer(platform::CF_DIBV5, dib_block(124, 1, 1, 32, 0, 16, v5_px));  // colour table: not taken
        obj->offer(platform::CF_DIB, dib_block(40, 1, 1, 32, 0, 0, dib_px));
        auto r = pasteboard::read_image(s_);
        ASSERT_TRUE(r.ok() && r->has_value());
        EXPECT_EQ((*r)->data, dib_px);
    }
    {
        auto obj = offer();
        obj->offer(platform::CF_DIBV5, Bytes(60, 0));  // truncated header: falls back too
        obj->offer(platform::CF_DIB, dib_block(40, 1, 1, 32, 0, 0, dib_px));
        EXPECT_EQ((*pasteboard::read_image(s_))->data, dib_px);
    }
    EXPECT_EQ(count(log::Level::error, "Clipboard error"), 0u);
}

TEST_F(PasteboardTest, BottomUp24BitDib) {
    // 1 pixel wide, stride 4: rows (1,2,3) then (4,5,6)
    offer()->offer(platform::CF_DIB, dib_block(40, 1, 2, 24, 0, 0, Bytes{1, 2, 3, 0, 4, 5, 6, 0}));
    auto r = pasteboard::read_image(s_);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->format, ColorFormat::Bgr);
    EXPECT_EQ((*r)->data, (Bytes{4, 5, 6, 1, 2, 3}));
}

TEST_F(PasteboardTest, UnreadableDibs) {
    offer()->offer(platform::CF_DIB, dib_block(40, 1, 1, 8, 0, 256, Bytes(4, 0)));
    EXPECT_EQ(pasteboard::read_image(s_).error().kind, SystemErrorKind::Pasteboard);
    EXPECT_EQ(count(log::Level::error, "Clipboard error"), 0u);

    offer()->offer(platform::CF_DIB, dib_block(40, 1, 1, 8, 0, 0, Bytes(4, 0)));
    EXPECT_EQ(pasteboard::read_image(s_).error().kind, SystemErrorKind::Pasteboard);
    EXPECT_EQ(count(log::Level::error, "Clipboard error: Unsupported color format"), 1u);

    // A header that claims more rows than the block holds is refused before reading.
    offer()->offer(platform::CF_DIB, dib_block(40, 1000, -1000, 32, 0, 0, Bytes(16, 0)));
    EXPECT_EQ(pasteboard::read_image(s_).error().kind, SystemErrorKind::Pasteboard);
    EXPECT_EQ(count(log::Level::error, "Clipboard error: Bitmap data is truncated"), 1u);
}

TEST_F(PasteboardTest, CopyFilesAndCopyTextPlaceTheirBlocksAndFlush) {
    // The header: offset 20, point (0, 0), not client area, wide names.
    const Bytes header{20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    struct Case {
        std::vector<std::string> paths;
        Bytes names;
    };
    for (const Case& c : {Case{{}, {0, 0}}, Case{{"/a"}, {'/', 0, 'a', 0, 0, 0, 0, 0}},
                          Case{{"/a", "/é"}, {'/', 0, 'a', 0, 0, 0, '/', 0, 0xE9, 0, 0, 0, 0, 0}}}) {
        Bytes want = header;
        want.insert(want.end(), c.names.begin(), c.names.end());
        EXPECT_EQ(clipboard_format::hdrop_block(c.paths), want);
        ASSERT_TRUE(pasteboard::copy_files(s_, c.paths).ok());
        auto obj = clipboard_.get();
        ASSERT_TRUE(obj.ok());
        auto data = (*obj)->get_data(fmt(platform::CF_HDROP));
        ASSERT_TRUE(data.ok());
        EXPECT_EQ(data->block, want);
    }
    auto calls = clipboard_.calls();
    ASSERT_GE(calls.size(), 2u);

    ASSERT_TRUE(pasteboard::copy_text(s_, {"/a", "/b"}).ok());
    auto text = (*clipboard_.get())->get_data(fmt(platform::CF_UNICODETEXT));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->block, (Bytes{'/', 0, 'a', 0, '\r', 0, '\n', 0, '/', 0, 'b', 0, 0, 0}));
    // No lines: the clipboard keeps what it holds.
    const auto before = clipboard_.calls().size();
    ASSERT_TRUE(pasteboard::copy_text(s_, {}).ok());
    EXPECT_EQ(clipboard_.calls().size(), before);
}

}  // namespace
}  // namespace vellora::system_api
