/*
 * Runs both limits against the real file system in a temporary folder, checking the error kinds
 * and the exact texts.
 */
#include "vellora_core/fs/disk_limits.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"
#include "vellora_core/fs/read.h"

namespace vellora::core::fs::util {
namespace {

platform::FileSystem& limits_machine_fs() { return *platform::linux_file_system(); }

namespace sfs = std::filesystem;

TEST(Guards, FreeSpaceAndFileSize) {
    test_support::TempDir dir;
    // Even zero bytes need the 2 GiB reserve, so this fails on a nearly full disk.
    EXPECT_TRUE(ensure_free_space(limits_machine_fs(), dir.root(), 0).ok());
    // Half the range still adds up without overflow, so the refusal comes from the comparison with
    // the free space.
    auto full = ensure_free_space(limits_machine_fs(), dir.root(), UINT64_MAX / 2);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind(), ErrorKind::NotEnoughDiskSpace);
    EXPECT_EQ(full.error().text(), "当前磁盘没有足够的剩余空间，至少保留 2 GiB 空间");

    auto small = dir.write("s", "abc");
    EXPECT_TRUE(ensure_max_file_size(limits_machine_fs(), small).ok());
    auto big = dir / "big";
    { std::ofstream(big).put('x'); }
    sfs::resize_file(big, kMaxUploadFileSize);  // sparse
    EXPECT_TRUE(ensure_max_file_size(limits_machine_fs(), big).ok());
    // The limit itself passed above; one byte more must fail.
    sfs::resize_file(big, kMaxUploadFileSize + 1);
    auto r = ensure_max_file_size(limits_machine_fs(), big);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::MaxFileSize);
    EXPECT_EQ(r.error().text(), "10 GiB");
    EXPECT_EQ(*read_whole_file(limits_machine_fs(), small), "abc");
}

}  // namespace
}  // namespace vellora::core::fs::util
