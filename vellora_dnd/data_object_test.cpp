/*
 * Exercises the data object of a drag, its drop source, the builders of the clipboard blocks and
 * the shell item model. The fixture gives a data object and, in one test, a drop source the same
 * boolean flag, so entering a window on the source changes what the object answers for the custom
 * format. Counters in the memory double show when blocks are copied and released. The block tests
 * need no fixture: they check sizes, offsets and single bytes of what the builders return.
 */
#include "vellora_dnd/data_object.h"

#include <gtest/gtest.h>

#include "libs/system_api/clipboard_formats.h"
#include "vellora_dnd/blocks.h"
#include "vellora_dnd/drop_source.h"

namespace vellora::dnd {
namespace {

using namespace vellora::platform;

constexpr uint16_t kCustom = 0xC123;

// The defaults ask for the content in a global block. The index and the target device keep the
// defaults of FormatEtc, so a test that needs others sets them on the result.
FormatEtc data_request(uint16_t cf, uint32_t tymed = TYMED_HGLOBAL,
                       uint32_t aspect = DVASPECT_CONTENT) {
    FormatEtc f;
    f.cf_format = cf;
    f.tymed = tymed;
    f.aspect = aspect;
    return f;
}

// Takes the block by value and moves it into the medium; the false says that it carries no release
// object.
StgMedium data_global(GlobalBlock b) { return StgMedium{TYMED_HGLOBAL, std::move(b), false}; }

// The object is built from the memory and the flag, so both are declared ahead of it. Members are
// destroyed in reverse order, which lets the object release its blocks into a memory that still
// exists.
struct DataObjectTest : ::testing::Test {
    HeapOleMemory memory;
    std::shared_ptr<bool> flag = std::make_shared<bool>(true);
    std::unique_ptr<DragDataObject> obj = std::make_unique<DragDataObject>(memory, flag, kCustom);

    void SetUp() override {
        // The order of these two calls fixes the indexes the tests rely on: the file list is 0 and
        // the custom format is 1. The flag starts as true, so the custom format is on offer before
        // any window is entered.
        obj->add_format(CF_HDROP, data_global({1, 2, 3}));
        obj->add_format(kCustom, data_global({9}));
    }
};

TEST_F(DataObjectTest, FindFormatComparesFormatAspectAndMediumOnly) {
    FormatEtc any = data_request(CF_HDROP);
    any.lindex = 7;
    any.has_target_device = true;
    struct Case {
        FormatEtc request;
        std::optional<std::size_t> found;
    };
    const Case cases[] = {
        {data_request(CF_HDROP), 0},
        {any, 0},                                               // lindex and ptd are not compared
        {data_request(CF_HDROP, TYMED_ISTREAM), std::nullopt},  // no medium bit in common
        {data_request(CF_HDROP, TYMED_ISTREAM | TYMED_HGLOBAL), 0},
        {data_request(CF_HDROP, TYMED_HGLOBAL, 4), std::nullopt},  // DVASPECT_ICON
        {data_request(CF_UNICODETEXT), std::nullopt},
        {data_request(kCustom), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(obj->find_format(c.request), c.found);
}

// Query, get and the canonical form must agree at each step, while the enumeration goes on listing
// both formats. Window 11 is entered first and so becomes the first target; coming back to it
// after 22 brings the custom data back.
TEST_F(DataObjectTest, CustomFormatOnlyOverTheFirstTargetButAlwaysListed) {
    DragDropSource source(flag);
    const std::pair<WindowHandle, HResult> moves[] = {
        {11, S_OK}, {22, DV_E_FORMATETC}, {11, S_OK}, {33, DV_E_FORMATETC}};
    for (auto [window, expected] : moves) {
        source.drag_enter_target(window);
        EXPECT_EQ(obj->query_get_data(data_request(kCustom)), expected) << window;
        auto got = obj->get_data(data_request(kCustom));
        EXPECT_EQ(got.ok() ? S_OK : got.error(), expected) << window;
        EXPECT_EQ(obj->get_canonical_format_etc(data_request(kCustom)).ok(), expected == S_OK);
        EXPECT_EQ(obj->query_get_data(data_request(CF_HDROP)), S_OK);
        auto listed = obj->enum_format_etc(DataDir::get);
        ASSERT_TRUE(listed.ok());
        ASSERT_EQ(listed->size(), 2u);
        EXPECT_EQ((*listed)[1].cf_format, kCustom);
    }
    // The last window entered was 33, which left the flag false.
    source.drag_leave_target();
    EXPECT_FALSE(*flag);  // leaving keeps the last value
}

TEST_F(DataObjectTest, EveryGetDataIsANewCopy) {
    auto a = obj->get_data(data_request(CF_HDROP));
    ASSERT_TRUE(a.ok());
    // Writing into the first answer must not reach the stored block, so the second answer still
    // starts with 1.
    a->block[0] = 0x55;
    auto b = obj->get_data(data_request(CF_HDROP));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->block, (GlobalBlock{1, 2, 3}));
    // One copy for each get_data; adding the formats in SetUp made none.
    EXPECT_EQ(memory.counts().duplicates, 2u);
}

// The last argument of set_data says whether the medium is handed over. Setting a format again
// appends a second entry instead of replacing the first, so the count goes from 2 to 4 here, and a
// lookup, which stops at the first match, keeps answering with the block {1}.
TEST_F(DataObjectTest, SetDataKeepsTheFirstOfAFormatAndCopiesWhenNotHandedOver) {
    const uint16_t f = 0xC200;
    EXPECT_EQ(obj->set_data(data_request(f), data_global({1}), true), S_OK);
    EXPECT_EQ(memory.counts().duplicates, 0u);  // handed over: stored as it is
    EXPECT_EQ(obj->set_data(data_request(f), data_global({2}), false), S_OK);
    EXPECT_EQ(memory.counts().duplicates, 1u);
    EXPECT_EQ(obj->get_data(data_request(f))->block, GlobalBlock{1});
    EXPECT_EQ(obj->formats().size(), 4u);

    // A medium of another kind, not handed over, is not stored; handed over it is.
    EXPECT_EQ(obj->set_data(data_request(0xC201), StgMedium{TYMED_FILE, {}, false}, false), S_OK);
    EXPECT_EQ(obj->formats().size(), 4u);
    EXPECT_EQ(obj->set_data(data_request(0xC201), StgMedium{TYMED_FILE, {}, false}, true), S_OK);
    EXPECT_EQ(obj->formats().size(), 5u);
    auto file = obj->get_data(data_request(0xC201, TYMED_FILE));
    EXPECT_EQ(file.error(), DV_E_FORMATETC);  // GetData answers global blocks and streams only

    // Unlike the file medium above, a stream that is not handed over is stored, and its kind and
    // release mark come back with it.
    StgMedium stream{TYMED_ISTREAM, {7, 7}, true};
    EXPECT_EQ(obj->set_data(data_request(0xC202, TYMED_ISTREAM), stream, false), S_OK);
    auto got = obj->get_data(data_request(0xC202, TYMED_ISTREAM));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->tymed, TYMED_ISTREAM);
    EXPECT_TRUE(got->has_release_object);
}

// Two media from SetUp and one handed over here make the three releases. Moving the object into a
// shared pointer to its base type lets the test choose the moment of destruction and watch it
// through the weak pointer.
TEST_F(DataObjectTest, EveryStoredMediumIsReleasedOnceAtTheEnd) {
    obj->set_data(data_request(0xC200), data_global({1}), true);
    std::shared_ptr<DataObject> held(std::move(obj));
    std::weak_ptr<DataObject> watch = held;
    // Nothing may be released while the object lives, or a later get_data would copy from a freed
    // block.
    EXPECT_EQ(memory.counts().releases, 0u);
    held.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(memory.counts().releases, 3u);
    EXPECT_EQ(flag.use_count(), 1);  // its share of the flag is gone
}

TEST_F(DataObjectTest, InterfacesDirectionsAndAdvise) {
    EXPECT_EQ(obj->query_interface(InterfaceId::unknown), S_OK);
    EXPECT_EQ(obj->query_interface(InterfaceId::data_object), S_OK);
    EXPECT_EQ(obj->query_interface(InterfaceId::drop_source), E_NOINTERFACE);
    EXPECT_EQ(obj->enum_format_etc(DataDir::set).error(), E_NOTIMPL);
    StgMedium m;
    EXPECT_EQ(obj->get_data_here(data_request(CF_HDROP), m), DV_E_FORMATETC);
    EXPECT_EQ(obj->d_advise(), OLE_E_ADVISENOTSUPPORTED);
    EXPECT_EQ(obj->enum_d_advise(), OLE_E_ADVISENOTSUPPORTED);
    // This comes last because the enumeration is made to fail from here on; the same call with
    // DataDir::get would otherwise succeed.
    memory.fail_enumerator(E_OUTOFMEMORY);
    EXPECT_EQ(obj->enum_format_etc(DataDir::get).error(), E_OUTOFMEMORY);
}

TEST(DropSource, EndsOnEscapeOrWithoutTheLeftButton) {
    DragDropSource s(std::make_shared<bool>(true));
    struct Case {
        bool escape;
        uint32_t keys;
        HResult answer;
    };
    // Escape wins even while the left button is held. Without it only the left button counts: left
    // and right together go on, right alone drops.
    const Case cases[] = {
        {true, MK_LBUTTON, DRAGDROP_S_CANCEL},
        {true, 0, DRAGDROP_S_CANCEL},
        {false, MK_LBUTTON, S_OK},
        {false, MK_LBUTTON | MK_RBUTTON, S_OK},
        {false, MK_RBUTTON, DRAGDROP_S_DROP},
        {false, 0, DRAGDROP_S_DROP},
    };
    for (const auto& c : cases) EXPECT_EQ(s.query_continue_drag(c.escape, c.keys), c.answer);
    EXPECT_EQ(s.give_feedback(DROPEFFECT_COPY), DRAGDROP_S_USEDEFAULTCURSORS);
    EXPECT_EQ(s.query_interface(InterfaceId::drop_source_notify), S_OK);
    EXPECT_EQ(s.query_interface(InterfaceId::data_object), E_NOINTERFACE);
}

TEST(DropSource, TheFirstWindowEnteredStaysTheFirst) {
    auto flag = std::make_shared<bool>(true);
    DragDropSource s(flag);
    // Leaving before any window was entered must neither change the flag nor choose a first
    // target.
    s.drag_leave_target();
    EXPECT_TRUE(*flag);
    EXPECT_FALSE(s.first_target());
    // Window 5 is fixed by the first step. Handle 0 is compared like any other value, so it turns
    // the flag off without clearing the first target.
    const std::pair<WindowHandle, bool> steps[] = {
        {5, true}, {6, false}, {5, true}, {0, false}, {5, true}};
    for (auto [w, in_first] : steps) {
        EXPECT_EQ(s.drag_enter_target(w), S_OK);
        EXPECT_EQ(*flag, in_first) << w;
        EXPECT_EQ(s.first_target(), std::optional<WindowHandle>(5));
    }
}

TEST(Blocks, FileListReadsBackWithTheClipboardsReader) {
    const std::vector<std::u16string> paths = {u"/a/b.png", u"/c/\U0001F600 d.jpg", u""};
    auto block = file_list_block(paths);
    // Each name takes two bytes per UTF-16 unit plus a terminator, and one more terminator ends
    // the list. The emoji is a surrogate pair, so the second path has 11 units: 20 + 18 + 24 + 2 +
    // 2 = 66 bytes.
    EXPECT_EQ(block.size(), 20u + 2 * (8 + 1) + 2 * (11 + 1) + 2 * (0 + 1) + 2);
    auto names = system_api::clipboard_format::hdrop_names(block);
    // The reader stops at the empty name, as every reader of the list does.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"/a/b.png", u"/c/\U0001F600 d.jpg"}));
}

TEST(Blocks, ShellItemListOffsetsFollowEachItem) {
    PathShellItems model;
    auto a = *model.create_from_path(u"/x");
    auto b = *model.create_from_path(u"/yy/z");
    auto block = shell_item_list_block({a, b});
    // Reads four bytes, lowest first. The top byte is cast before its shift so that a value of 128
    // or more does not reach the sign bit of an int.
    auto u32 = [&](std::size_t at) {
        return block[at] | (block[at + 1] << 8) | (block[at + 2] << 16) |
               (static_cast<uint32_t>(block[at + 3]) << 24);
    };
    // A count and three offsets fill 16 bytes. The first offset leads to the empty parent list of
    // two zero bytes, so the first item starts at 18. The list for "/x" is 6 bytes long, which
    // puts the second at 24.
    EXPECT_EQ(u32(0), 2u);
    EXPECT_EQ(u32(4), 16u);
    EXPECT_EQ(u32(8), 18u);
    EXPECT_EQ(u32(12), 18u + a.size());
    EXPECT_EQ(block.size(), 16u + 2 + a.size() + b.size());
    EXPECT_EQ(block[16], 0);
    EXPECT_EQ(block[17], 0);
    EXPECT_EQ(GlobalBlock(block.begin() + 18, block.begin() + 18 + a.size()), a);
    // With no items there is still a count of 0, one offset of 8 and the empty parent list: 4 + 4
    // + 2 = 10 bytes.
    auto none = shell_item_list_block({});
    EXPECT_EQ(none, (std::vector<uint8_t>{0, 0, 0, 0, 8, 0, 0, 0, 0, 0}));
}

TEST(Blocks, CustomBlockCountsUnitsOfTheText) {
    // The text follows 32 bytes and takes two bytes a unit, so five units give 32 + 10 = 42. Byte
    // 0 holds that size less four, and byte 28 the number of units.
    auto block = custom_data_block(u"12,34");
    EXPECT_EQ(block.size(), 42u);
    EXPECT_EQ(block[0], 38);
    EXPECT_EQ(block[28], 5);
    auto wide = custom_data_block(u"\u56fe,\U0001F600");  // 4 units, 8 bytes of UTF-8
    EXPECT_EQ(wide[28], 4);
    EXPECT_EQ(wide.size(), 32u + 8);
}

TEST(ShellItemsModel, OneItemPerComponentAndNoneForRelativePaths) {
    PathShellItems model({u"/refused"});
    auto list = model.create_from_path(u"/ab//c/");
    ASSERT_TRUE(list);
    // Each item starts with its own size in two bytes, counting those two: "ab" takes 2 + 4 = 6
    // and "c" takes 4. Doubled and trailing slashes add no item, and a size of zero ends the list.
    EXPECT_EQ(*list, (ItemIdList{6, 0, 'a', 0, 'b', 0, 4, 0, 'c', 0, 0, 0}));
    EXPECT_EQ(il_get_size(*list), list->size());
    EXPECT_EQ(*model.create_from_path(u"/"), (ItemIdList{0, 0}));
    EXPECT_FALSE(model.create_from_path(u""));
    EXPECT_FALSE(model.create_from_path(u"rel/a"));
    EXPECT_FALSE(model.create_from_path(u"C:\\a"));
    EXPECT_FALSE(model.create_from_path(u"/refused"));
    // 40000 units need 80002 bytes with the size field, more than its 16 bits can hold.
    EXPECT_FALSE(
        model.create_from_path(u"/" + std::u16string(40000, u'x')));  // too long for one item
}

}  // namespace
}  // namespace vellora::dnd
