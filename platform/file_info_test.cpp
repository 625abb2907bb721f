/*
 * Runs file_info() against real files in a temporary folder that is set up before each test and
 * removed after it. Expected values come from independent system calls or from times the test sets
 * itself.
 */
#include "platform/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace vellora::platform {
namespace {

class FileInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folder.
        dir_ = std::filesystem::temp_directory_path() / ("vl_file_info_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(FileInfoTest, StatReadsIdentitySizeAndTimes) {
    auto file = dir_ / "a.bin";
    std::ofstream(file) << "12345";
    // The first entry, the access time, is left alone. The modification time gets a nanosecond
    // part so that any loss of precision shows in the comparison below.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);

    struct stat plain {};
    ASSERT_EQ(::stat(file.c_str(), &plain), 0);
    auto st = file_info().stat(file);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->file_id, plain.st_ino);
    EXPECT_EQ(st->size, 5u);
    EXPECT_FALSE(st->is_directory);
    EXPECT_EQ(st->modified.time_since_epoch(), std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'789));

    // A hard link is the same file; a copy is not.
    ASSERT_EQ(::link(file.c_str(), (dir_ / "b.bin").c_str()), 0);
    // Equal inode numbers are what make two names one file here.
    EXPECT_EQ(file_info().stat(dir_ / "b.bin")->file_id, st->file_id);
    std::filesystem::copy_file(file, dir_ / "c.bin");
    EXPECT_NE(file_info().stat(dir_ / "c.bin")->file_id, st->file_id);

    EXPECT_TRUE(file_info().stat(dir_)->is_directory);
}

TEST_F(FileInfoTest, MissingFileIsAnError) {
    auto st = file_info().stat(dir_ / "none");
    ASSERT_FALSE(st.ok());
    // The error carries errno in the generic category, which is why it compares equal to a
    // std::errc value.
    EXPECT_EQ(st.error(), std::errc::no_such_file_or_directory);
}

TEST_F(FileInfoTest, SettingTheCreationTimeChangesNothing) {
    auto file = dir_ / "a.bin";
    std::ofstream(file) << "x";
    auto before = file_info().stat(file);
    ASSERT_TRUE(before.ok());
    // The epoch is far from the file's real times, so a call that did change something would show
    // in the comparisons.
    EXPECT_TRUE(file_info().set_creation_time(file, std::chrono::system_clock::time_point{}).ok());
    auto after = file_info().stat(file);
    EXPECT_EQ(after->created, before->created);
    EXPECT_EQ(after->modified, before->modified);
}

}  // namespace
}  // namespace vellora::platform
