/*
 * Checks the port file's reading, writing and locking on real files below a temporary root, then
 * again with chosen file-system calls made to fail. The first tests open handles through
 * linux_file_system() and compare read_port and write_port with the text on disk, and see which
 * handle gets the lock, within one process and across a fork. The PortFileFaults tests open
 * through a FaultyFileSystem: some count the calls of a run without faults and then fail them one
 * by one, others pick one operation or path. The root and the fake folders are set up before the
 * first path is asked for.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "libs/settings/app_dirs.h"
#include "libs/settings/port_file.h"
#include "libs/settings/test_support.h"
#include "platform/file_system.h"

using namespace vellora::settings;
using namespace vellora::settings::testing;

namespace {

// Runs `body` in a child process and returns its exit status.
template <class F>
int in_child(F body) {
    pid_t pid = ::fork();
    // _exit skips the exit handlers, static destructors and stdio buffers copied from the test
    // process, which would otherwise run or be flushed a second time.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Each text is written before a fresh open, so a round sees nothing of the one before. "65535" is
// the largest value that fits and "65536" already gives no port; leading zeros do not count, so
// "0080" is 80, while a newline after the digits is enough to refuse the whole file.
TEST(PortFile, ReadPort) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    struct Case {
        std::string text;
        std::optional<uint16_t> port;
    };
    const Case cases[] = {{"22510", 22510}, {"+22510", 22510}, {"22510\n", std::nullopt},
                          {"-1", std::nullopt}, {"65536", std::nullopt}, {"", std::nullopt},
                          {"65535", 65535}, {"+", std::nullopt}, {"0080", 80}, {"\xff", std::nullopt}};
    for (const auto& c : cases) {
        write_file(port_file::port_file_path(*vellora::platform::linux_file_system()), c.text);
        auto pf = port_file::open(vellora::platform::linux_file_system());
        ASSERT_TRUE(pf.ok());
        EXPECT_EQ(pf->read_port(), c.port) << c.text;
    }
}

// Each new number is shorter than the one before: written over the old text without a cut, 8080 on
// 22510 would leave 80800, and 9 on 8080 would leave 9080.
TEST(PortFile, WritePortLeavesOnlyDigits) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    write_file(port_file::port_file_path(*vellora::platform::linux_file_system()), "22510");
    auto pf = port_file::open(vellora::platform::linux_file_system());
    ASSERT_TRUE(pf.ok());
    ASSERT_EQ(pf->read_port(), 22510);
    ASSERT_TRUE(pf->write_port(8080).ok());
    EXPECT_EQ(read_file(port_file::port_file_path(*vellora::platform::linux_file_system())), "8080");
    ASSERT_TRUE(pf->write_port(9).ok());
    EXPECT_EQ(read_file(port_file::port_file_path(*vellora::platform::linux_file_system())), "9");
    EXPECT_EQ(pf->read_port(), 9);
    EXPECT_TRUE(std::filesystem::exists(root.root() / "local/Vellora/server.port.lock"));
}

// Whoever can open the lock file can take the lock (flock needs no write
// access) and make every start believe another one runs: it is the user's alone,
// also when an earlier start left it open to others.
TEST(PortFile, TheLockFileIsOnlyTheUsers) {
    namespace sfs = std::filesystem;
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    const auto lock = root.root() / "local/Vellora/server.port.lock";
    // The first start creates the lock file. The file is then widened to 0744 by hand, so the
    // second start meets an existing file and has to bring it back to exactly 0600.
    for (int start = 0; start < 2; ++start) {
        auto pf = port_file::open(vellora::platform::linux_file_system());
        ASSERT_TRUE(pf.ok());
        EXPECT_EQ(sfs::status(lock).permissions(), sfs::perms::owner_read | sfs::perms::owner_write) << start;
        sfs::permissions(lock, sfs::perms::owner_all | sfs::perms::group_read | sfs::perms::others_read);
    }
}

// The lock belongs to the open file, not to the process, so two handles opened in one process shut
// each other out. A per-process record lock would let both succeed here.
TEST(PortFile, HandlesInOneProcessExclude) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    auto a = port_file::open(vellora::platform::linux_file_system());
    auto b = port_file::open(vellora::platform::linux_file_system());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_FALSE(b->unlock().ok());  // holds nothing
    ASSERT_TRUE(a->try_lock().ok());
    EXPECT_FALSE(b->try_lock().ok());
    ASSERT_TRUE(a->unlock().ok());
    EXPECT_TRUE(b->try_lock().ok());
    {
        auto c = port_file::open(vellora::platform::linux_file_system());
        ASSERT_TRUE(c.ok());
        EXPECT_FALSE(c->try_lock().ok());
    }
    { auto moved = std::move(b).value(); }  // dropping unlocks and closes
    EXPECT_TRUE(a->try_lock().ok());
}

TEST(PortFile, HandlesInTwoProcessesExclude) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    auto mine = port_file::open(vellora::platform::linux_file_system());
    ASSERT_TRUE(mine.ok());
    ASSERT_TRUE(mine->try_lock().ok());
    EXPECT_EQ(in_child([] { return port_file::open(vellora::platform::linux_file_system())->try_lock().ok() ? 0 : 1; }), 1);
    ASSERT_TRUE(mine->unlock().ok());
    // A child that takes the lock and ends without unlocking, as a crash would.
    EXPECT_EQ(in_child([] {
                  // The child's handle is opened after the fork, so no other process shares it and
                  // the kernel drops the lock when the child ends. in_child has waited for that
                  // end before mine tries again.
                  auto pf = port_file::open(vellora::platform::linux_file_system());
                  if (!pf->try_lock().ok()) return 1;
                  ::_exit(0);
              }),
              0);
    EXPECT_TRUE(mine->try_lock().ok());
}

namespace {

// The iterator's own descriptor is counted too; it is there in each count, so comparing two counts
// still shows a leak.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

TEST(PortFileFaults, AnOpenFailingAtEachCallReturnsTheErrorAndHoldsNothing) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    auto faulty = std::make_shared<vellora::platform::FaultyFileSystem>();
    std::size_t calls = 0;
    // The first open makes the data folder through the same file system; the rounds open what is there.
    ASSERT_TRUE(port_file::open(faulty).ok());
    faulty->reset();
    {
        auto clean = port_file::open(faulty);
        ASSERT_TRUE(clean.ok());
        calls = faulty->call_count();
    }
    ASSERT_GE(calls, 2u);  // the port file and the lock file
    const std::size_t fds = open_descriptors();
    for (std::size_t n = 1; n <= calls; ++n) {
        faulty->reset();
        faulty->fail_call(n, EIO);
        {
            auto pf = port_file::open(faulty);
            EXPECT_FALSE(pf.ok()) << n;
        }
        // The failed result is gone by now; if the second file's open fails, the descriptor of the
        // first must have been closed as well.
        EXPECT_EQ(open_descriptors(), fds) << n;
    }
}

// The start stops on these; its message must say which path failed and why,
// the folder's own error when the data folder could not be made.
TEST(PortFileFaults, AFailedOpenNamesThePathAndTheCause) {
    struct Case {
        const char* op;
        const char* under;  // below the data folder, or "" for the folder itself
        // The folder is made only when it is missing, so the mkdir case must start without it.
        bool made_before;
        std::string expected;  // below the known folders' root
    };
    const Case cases[] = {
        {"mkdir", "", false, "local/Vellora: Permission denied"},
        {"open", "server.port", true, "local/Vellora/server.port: Permission denied"},
        {"open", "server.port.lock", true, "local/Vellora/server.port.lock: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        TempRoot root;
        vellora::fakes::FakeKnownFolders folders(root.root());
        auto faulty = std::make_shared<vellora::platform::FaultyFileSystem>();
        if (c.made_before) {
            ASSERT_TRUE(port_file::open(faulty).ok());
        }
        const auto data = root.root() / "local/Vellora";
        // Joining an empty name to a path adds a trailing slash, so the folder's own case uses
        // data as it is.
        faulty->fail_path(c.op, (*c.under ? data / c.under : data).string(), EACCES);
        auto pf = port_file::open(faulty);
        ASSERT_FALSE(pf.ok());
        EXPECT_EQ(pf.error().display(), (root.root() / c.expected).string());
    }
}

TEST(PortFileFaults, AWriteFailingAtEachCallLeavesTheOldPortOrNone) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    auto faulty = std::make_shared<vellora::platform::FaultyFileSystem>();
    write_file(port_file::port_file_path(*vellora::platform::linux_file_system()), "22510");
    auto pf = port_file::open(faulty);
    ASSERT_TRUE(pf.ok());
    faulty->reset();
    ASSERT_TRUE(pf->write_port(8080).ok());
    const std::size_t calls = faulty->call_count();
    ASSERT_GE(calls, 2u);  // the cut and the digits
    for (std::size_t n = 1; n <= calls; ++n) {
        write_file(port_file::port_file_path(*vellora::platform::linux_file_system()), "22510");
        faulty->reset();
        faulty->fail_call(n, ENOSPC);
        EXPECT_FALSE(pf->write_port(8080).ok()) << faulty->calls()[n - 1];
        const std::string left = read_file(port_file::port_file_path(*vellora::platform::linux_file_system()));
        // Digits laid over the old ones would leave 80800, which read_port refuses as too large;
        // only the text itself shows such a mix.
        EXPECT_TRUE(left == "22510" || left.empty()) << faulty->calls()[n - 1] << ": " << left;
        auto port = pf->read_port();
        EXPECT_TRUE(!port || *port == 22510) << faulty->calls()[n - 1];
    }
    faulty->reset();
    ASSERT_TRUE(pf->write_port(9).ok());
    EXPECT_EQ(read_file(port_file::port_file_path(*vellora::platform::linux_file_system())), "9");
}

TEST(PortFileFaults, AFailedLockOrUnlockIsReportedAndTheStateKept) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    auto faulty = std::make_shared<vellora::platform::FaultyFileSystem>();
    auto pf = port_file::open(faulty);
    auto other = port_file::open(vellora::platform::linux_file_system());
    ASSERT_TRUE(pf.ok() && other.ok());
    faulty->fail_op("lock", 1, EIO);
    EXPECT_FALSE(pf->try_lock().ok());
    EXPECT_FALSE(pf->unlock().ok());  // nothing was taken
    ASSERT_TRUE(other->try_lock().ok());
    ASSERT_TRUE(other->unlock().ok());

    ASSERT_TRUE(pf->try_lock().ok());
    faulty->fail_op("unlock", 1, EIO);
    EXPECT_FALSE(pf->unlock().ok());
    EXPECT_FALSE(other->try_lock().ok());  // still held
    // A second unlock works only if the failed one left the handle marked as holding the lock;
    // otherwise it would be refused like an unlock that holds nothing.
    ASSERT_TRUE(pf->unlock().ok());
    EXPECT_TRUE(other->try_lock().ok());
}

TEST(PortFileFaults, AFailedReadIsNoPort) {
    TempRoot root;
    vellora::fakes::FakeKnownFolders folders(root.root());
    auto faulty = std::make_shared<vellora::platform::FaultyFileSystem>();
    write_file(port_file::port_file_path(*vellora::platform::linux_file_system()), "22510");
    auto pf = port_file::open(faulty);
    ASSERT_TRUE(pf.ok());
    faulty->fail_op("read_at", 1, EIO);
    EXPECT_EQ(pf->read_port(), std::nullopt);
    // Only the first read was set to fail, so the same handle reads the port again and the failure
    // was not remembered.
    EXPECT_EQ(pf->read_port(), 22510);
}
