/*
 * Runs whole drags through `start_drag` with in-memory models of the platform and checks what the
 * drag model recorded, what was printed and how many blocks were released. The fixture holds the
 * models, while each test makes its own thread state and drag model. Most drags use the scripted
 * model; a small failing one stands in where the drag call itself has to fail. Error rendering and
 * script parsing are tested by themselves, without the fixture.
 */
#include "vellora_dnd/start_drag.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform/com_runtime.h"

namespace vellora::dnd {
namespace {

using namespace vellora::platform;

// A DoDragDrop that fails, which the scripted player does only for a bad script.
class FailingDragDrop : public DragDrop {
  public:
    Result<std::unique_ptr<DragImageManager>, OsError> create_drag_image_manager() override {
        return err(OsError::from_code(E_NOTIMPL));  // never reached: these drags have no picture
    }
    HResult do_drag_drop(const std::shared_ptr<DataObject>& data,
                         const std::shared_ptr<DropSource>&, uint32_t, uint32_t&) override {
        // Keeping a reference lets a test see that the object and its blocks outlive `start_drag`.
        held = data;  // a drop target that keeps the object past the drag
        return hr(0x8000FFFFu);
    }
    std::shared_ptr<DataObject> held;
};

// The models last for a whole test, so printed text, release counts and class object requests add
// up over its drags.
struct StartDragTest : ::testing::Test {
    FormatRegistry formats;
    PathShellItems items;
    HeapOleMemory memory;
    RecordingImageCodecs codecs;
    RecordingComRuntime com;
    std::ostringstream errors;

    StartDragTest() {
        // Two RGBA pixels of four different bytes each, so a swapped or lost channel shows up in
        // the recorded image.
        codecs.set_frame(BitmapSource{PixelFormat::rgba32, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}});
    }

    // Every call builds a new `DragPlatform` over the same models; `state` comes from the test,
    // which decides whether two drags share one.
    void drag(DragDrop& dd, ThreadDragState& state, std::vector<DragEntry> entries) {
        DragPlatform p{formats, items, memory, codecs, dd, errors};
        DragRequest r;
        r.entries = std::move(entries);
        start_drag(p, state, r);
    }
    static bool has(const std::vector<std::string>& lines, const std::string& part) {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

TEST(RenderError, TextThenTheCodeInUpperCaseHex) {
    struct Case {
        OsError error;
        const char* text;
    };
    // The cases cover a text given with the error, the system's text for a code, trailing line
    // breaks, a text that trims to nothing, and a code the system has no text for.
    const Case cases[] = {
        {OsError{E_FAIL, std::string(kOnlyBgraText)},
         "Only 32-bit BGRA IWICBitmapSource is supported (0x80004005)"},
        {OsError::from_code(WINCODEC_ERR_BADIMAGE), "The image is unrecognized. (0x88982F60)"},
        {OsError{E_FAIL, std::string("Two lines\r\n")}, "Two lines (0x80004005)"},
        {OsError{E_FAIL, std::string("\n")}, "0x80004005"},
        {OsError::from_code(hr(0x8123ABCDu)), "Unknown error 0x8123ABCD (0x8123ABCD)"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_error(c.error), c.text);
}

TEST_F(StartDragTest, ADragOffersItsBlocksAndTheImage) {
    ScriptedDragDrop dd(DragScript::standard(), formats, std::nullopt);
    ThreadDragState state(com);
    // Only the first entry has a path, so the file blocks describe one file while the custom block
    // carries both ids.
    drag(dd, state, {{"12", "/lib/a.png"}, {"34", std::nullopt}});
    EXPECT_EQ(errors.str(), "");
    auto lines = dd.lines();
    EXPECT_TRUE(has(lines,
                    "\"op\":\"image\",\"width\":2,\"height\":1,\"offset_x\":10,\"offset_y\":10,"
                    "\"color_key\":\"0xFFFFFFFF\""));
    // The source pixel is 1, 2, 3, 4 in RGBA order; exchanging red and blue gives 03 02 01 and
    // leaves the alpha 04 in place.
    EXPECT_TRUE(has(lines, "\"first_pixel\":\"03020104\""));  // BGRA, alpha kept
    EXPECT_TRUE(has(lines, "\"name\":\"CF_HDROP\""));
    EXPECT_TRUE(has(lines, "\"name\":\"Shell IDList Array\""));
    EXPECT_TRUE(has(lines,
                    "\"bytes\":"
                    "\"26000000010000000800000076006c002f0065006e0074007200790005000000310032002c00"
                    "33003400\""));
    // The code is the success value for a completed drop, and effect 1 is a copy, the one effect
    // `do_drag_drop` allows.
    EXPECT_TRUE(has(lines, "\"op\":\"end\",\"hr\":\"0x00040100\",\"effect\":1"));
    // One release each for the file list, the shell item list and the custom block.
    EXPECT_EQ(memory.counts().releases,
              3u);  // the object is gone with the drag, every block released
}

TEST_F(StartDragTest, AFailedAllocationLeavesThatBlockOutSilently) {
    ScriptedDragDrop dd(DragScript::standard(), formats, std::nullopt);
    ThreadDragState state(com);
    // Blocks are made in a fixed order: file list, shell item list, custom data. Failing the
    // second therefore removes the shell list alone; a change to that order in `start_drag` would
    // break this test.
    memory.fail_allocation(2);
    drag(dd, state, {{"1", "/lib/a.png"}});
    EXPECT_EQ(errors.str(), "");
    auto lines = dd.lines();
    EXPECT_TRUE(has(lines, "\"name\":\"CF_HDROP\""));
    EXPECT_FALSE(has(lines, "Shell IDList Array"));
}

TEST_F(StartDragTest, ImageFailuresArePrintedAndTheClassObjectIsAskedOncePerThread) {
    codecs.fail_class_object(OsError::from_code(CO_E_NOTINITIALIZED));
    ScriptedDragDrop dd(DragScript::standard(), formats, std::nullopt);
    ThreadDragState state(com);
    drag(dd, state, {{"1", std::nullopt}});
    // Uses the same `state` as the first drag, so the message is printed again from the kept
    // failure.
    drag(dd, state, {{"2", std::nullopt}});
    const std::string line =
        "Error occurred when attaching drag image: CoInitialize has not been called. "
        "(0x800401F0)\n";
    EXPECT_EQ(errors.str(), line + line);
    EXPECT_EQ(codecs.class_object_requests(), 1u);  // a failure is kept, not retried
    // With no image `do_drag_drop` skips the manager, yet both drags still run to their end.
    EXPECT_EQ(dd.image_managers_made(), 0u);
    EXPECT_TRUE(has(dd.lines(), "\"op\":\"end\""));
}

TEST_F(StartDragTest, ThreadStateInitialisesOnceAndEndsWithTheThread) {
    ScriptedDragDrop dd(DragScript::standard(), formats, std::nullopt);
    std::thread::id other;
    std::thread t([&] {
        other = std::this_thread::get_id();
        // Declared inside the thread so that its destructor, which undoes the initialisation, runs
        // there too.
        ThreadDragState state(com);
        drag(dd, state, {{"1", std::nullopt}});
        drag(dd, state, {{"2", std::nullopt}});
    });
    // The join comes first so that the thread state is gone and the list of calls is complete when
    // it is read.
    t.join();
    auto calls = com.calls();
    std::vector<std::string> ops;
    for (const auto& c : calls) {
        ops.push_back(c.op);
        EXPECT_EQ(c.thread, other);
    }
    // Each drag asks for OLE twice, in `start_drag` and in `do_drag_drop`, so four requests lead
    // to one initialisation. The closing calls come in the reverse order of the opening ones.
    EXPECT_EQ(ops, (std::vector<std::string>{"ole_initialize", "co_initialize", "co_uninitialize",
                                             "ole_uninitialize"}));
    EXPECT_EQ(codecs.class_object_requests(), 1u);
}

TEST_F(StartDragTest, ADoDragDropFailureIsPrintedWithItsCode) {
    FailingDragDrop dd;
    ThreadDragState state(com);
    DragPlatform p{formats, items, memory, codecs, dd, errors};
    DragRequest r;
    r.entries = {{"1", std::nullopt}};
    // No picture: the image manager is never made, so DoDragDrop itself is reached.
    codecs.set_frame(err(OsError::from_code(WINCODEC_ERR_COMPONENTNOTFOUND)));
    start_drag(p, state, r);
    EXPECT_EQ(
        errors.str(),
        "Error occurred when attaching drag image: The component cannot be found. (0x88982F50)\n"
        "do_drag_drop error: Unexpected error occurred when calling DoDragDrop (0x8000FFFF)\n");
    ASSERT_TRUE(dd.held);  // still usable by the target that kept it
    FormatEtc custom;
    custom.cf_format = formats.register_format(kCustomFormatName);
    EXPECT_EQ(dd.held->query_get_data(custom), S_OK);
    // `start_drag` has returned and dropped its references, but the held one keeps the block
    // alive. The entry has no path, so the custom block is the only one, and letting go brings the
    // count to 1.
    EXPECT_EQ(memory.counts().releases, 0u);
    dd.held.reset();
    EXPECT_EQ(memory.counts().releases, 1u);
}

TEST_F(StartDragTest, AFailingImageManagerMeansNoDrag) {
    // The first script fails the making of the manager, the second its initialisation with the
    // bitmap; both must stop before the drag call.
    for (const char* script : {"fail image-manager", "fail image-init"}) {
        errors.str("");
        auto parsed = DragScript::parse(script);
        ASSERT_TRUE(parsed.ok());
        ScriptedDragDrop dd(std::move(parsed), formats, std::nullopt);
        ThreadDragState state(com);
        // `memory` is shared by both rounds, so the count is compared with its value before this
        // drag and not with zero.
        const auto released = memory.counts().releases;
        drag(dd, state, {{"1", std::nullopt}});
        EXPECT_TRUE(dd.lines().empty()) << script;
        // `rfind` with position 0 can match only at the start, so this checks that the output
        // begins with the prefix.
        EXPECT_EQ(errors.str().rfind("do_drag_drop error: ", 0), 0u) << script;
        EXPECT_EQ(memory.counts().releases, released + 1) << script;  // the data object is let go
    }
}

TEST(DragScriptParse, StepsAndFailures) {
    auto s = DragScript::parse(
        "enter 3;\nquery ; get Shell IDList Array; set 0a0B My Format; fail item-list /a b; fail "
        "alloc 2");
    ASSERT_TRUE(s.ok()) << s.error();
    // Six statements but four steps: the two `fail` ones set up failures and are stored apart from
    // the steps.
    ASSERT_EQ(s->steps.size(), 4u);
    // The format name keeps its inner spaces, as does the path "/a b" below.
    EXPECT_EQ(s->steps[2].arg, "Shell IDList Array");
    EXPECT_EQ(s->failing_item_paths, (std::set<std::u16string>{u"/a b"}));
    EXPECT_EQ(s->failing_allocation, std::optional<std::size_t>(2));
    // Covers missing, malformed and surplus arguments and unknown words. `fail alloc 0` is refused
    // because allocations are counted from one.
    for (const char* bad : {"enter", "enter x", "query now", "set zz F", "set 0102", "fail alloc 0",
                            "fail nothing", "jump 1"})
        EXPECT_FALSE(DragScript::parse(bad).ok()) << bad;
}

}  // namespace
}  // namespace vellora::dnd
