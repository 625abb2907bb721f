// The file reader under file-system faults: each call of a read failed in
// turn gives the reader's caller the error, and no descriptor stays open.
#include "libs/media/byte_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "libs/media/images/indesign.h"
#include "libs/media/testing/fixtures.h"
#include "platform/file_system.h"
#include "tests/support/temp_dir.h"

namespace vellora::media {
namespace {

std::size_t reader_open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Runs `read` once to count its calls, then once with each call failed in
// turn: every failed call but the closing of the read-only file (which loses
// nothing read) must make `read` fail; no failure may keep a descriptor.
template <class Read>
void fail_each_call(platform::FaultyFileSystem& faulty, Read read) {
    faulty.reset();
    ASSERT_TRUE(read()) << "clean run";
    const std::size_t calls = faulty.call_count();
    ASSERT_GE(calls, 3u);
    const std::size_t fds = reader_open_descriptors();
    for (std::size_t n = 1; n <= calls; ++n) {
        faulty.reset();
        faulty.fail_call(n, EIO);
        const bool ok = read();
        const std::string call = faulty.calls()[n - 1];
        if (call.rfind("close ", 0) == 0)
            EXPECT_TRUE(ok) << call;
        else
            EXPECT_FALSE(ok) << call;
        EXPECT_EQ(reader_open_descriptors(), fds) << call;
    }
}

TEST(FileReaderFaults, AWholeFileReadFailsAtEachCall) {
    test_support::TempDir dir;
    const std::string data(150000, 'm');
    auto path = dir.write("whole.bin", data).string();
    platform::FaultyFileSystem faulty;
    fail_each_call(faulty, [&] {
        auto bytes = read_file(faulty, path);
        return bytes && bytes->size() == data.size();
    });
}

TEST(FileReaderFaults, AnInDesignThumbnailFailsAtEachCall) {
    test_support::TempDir dir;
    testing::InDesign d;
    d.packet = testing::xmp_packet_for_jpeg(7, 3);
    const auto path = (dir / "a.indd").string();
    testing::write_file(path, testing::indesign(d));
    platform::FaultyFileSystem faulty;
    fail_each_call(faulty, [&] {
        auto r = images::indesign::read_indesign_thumbnail_file(faulty, path);
        return r && r->width == 7u;
    });
}

}  // namespace
}  // namespace vellora::media
