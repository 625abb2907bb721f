#include "libs/system_api/thread_setup.h"

#include <gtest/gtest.h>

#include <thread>

#include "libs/system_api/image.h"
#include "libs/system_api/pasteboard.h"
#include "libs/system_api/test_png.h"
#include "platform/com_runtime.h"

namespace vellora::system_api {
namespace {

template <class F>
void on_new_thread(F f) {
    std::thread t(f);
    t.join();
}

TEST(ThreadSetup, ComIsInitialisedOncePerThreadAndUndoneAtThreadEnd) {
    platform::RecordingComRuntime com;
    Services s;
    s.com = &com;
    on_new_thread([&] {
        ensure_com(s);
        ensure_com(s);
        ensure_ole(s);
        ensure_ole(s);
    });
    on_new_thread([] {});  // a thread that uses no service
    EXPECT_EQ(com.count("co_initialize"), 1u);
    EXPECT_EQ(com.count("co_uninitialize"), 1u);
    EXPECT_EQ(com.count("ole_initialize"), 1u);
    EXPECT_EQ(com.count("ole_uninitialize"), 1u);
}

TEST(ThreadSetup, FailedInitialisationIsNotUndone) {
    platform::RecordingComRuntime com;
    com.set_init_result(platform::RPC_E_CHANGED_MODE);
    Services s;
    s.com = &com;
    on_new_thread([&] { ensure_com(s); });
    EXPECT_EQ(com.count("co_initialize"), 1u);
    EXPECT_EQ(com.count("co_uninitialize"), 0u);
}

TEST(ThreadSetup, ApartmentModelRefusesASecondModelOnAThread) {
    platform::ThreadApartments model;
    on_new_thread([&] {
        EXPECT_EQ(model.co_initialize(platform::ApartmentKind::multithreaded), platform::S_OK);
        EXPECT_EQ(model.co_initialize(platform::ApartmentKind::single_threaded), platform::RPC_E_CHANGED_MODE);
        EXPECT_EQ(model.co_initialize(platform::ApartmentKind::multithreaded), platform::S_FALSE);
        EXPECT_EQ(model.ole_initialize(), platform::RPC_E_CHANGED_MODE);
        EXPECT_EQ(platform::ThreadApartments::com_depth(), 2);
    });
    on_new_thread([&] {
        EXPECT_EQ(model.ole_initialize(), platform::S_OK);
        EXPECT_EQ(model.ole_initialize(), platform::S_FALSE);
        EXPECT_EQ(platform::ThreadApartments::ole_depth(), 2);
    });
}

TEST(ThreadSetup, MultithreadedThreadStillRunsTheService) {
    platform::ThreadApartments model;
    platform::InProcessClipboard clipboard;
    Services s;
    s.com = &model;
    s.clipboard = &clipboard;
    on_new_thread([&] {
        ASSERT_EQ(model.co_initialize(platform::ApartmentKind::multithreaded), platform::S_OK);
        auto files = pasteboard::read_files(s);
        ASSERT_TRUE(files.ok());
        EXPECT_FALSE(files->has_value());
        EXPECT_EQ(platform::ThreadApartments::ole_depth(), 0);  // the failed OLE set-up left nothing to undo
        model.co_uninitialize();
    });
}

TEST(ThreadSetup, CodecClassFailureIsKeptForTheThread) {
    platform::RecordingComRuntime com;
    platform::RecordingImageCodecs codecs;
    codecs.fail_class_object(OsError::from_code(platform::WINCODEC_ERR_COMPONENTNOTFOUND));
    Services s;
    s.com = &com;
    s.codecs = &codecs;
    auto png = testdata::png_3x2();
    on_new_thread([&] {
        auto a = image::decode_with_wic(s, png);
        auto b = image::decode_with_wic(s, png);
        ASSERT_FALSE(a.ok());
        ASSERT_FALSE(b.ok());
        EXPECT_EQ(a.error().kind, SystemErrorKind::OS);
        EXPECT_EQ(a.error().os, b.error().os);
        EXPECT_EQ(a.error().os.code, platform::WINCODEC_ERR_COMPONENTNOTFOUND);
    });
    EXPECT_EQ(codecs.class_object_requests(), 1u);
    on_new_thread([&] { EXPECT_FALSE(image::decode_with_wic(s, png).ok()); });
    EXPECT_EQ(codecs.class_object_requests(), 2u);
}

}  // namespace
}  // namespace vellora::system_api
