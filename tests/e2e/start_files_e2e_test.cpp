// Damaged or missing files of a library at a start, against the real
// program: a side database it can make again is set aside, one it cannot
// stops the start with a message naming it, a lost main.db is never made
// anew in silence, and folders a file system makes are never entries.
#include <iterator>

#include "tests/e2e/tray_fixture.h"

namespace vellora {
namespace {

using namespace e2e;

class StartFiles : public Tray {
protected:
    fs::path lib;
    fs::path db_dir() const { return lib / ".vellora" / "database"; }

    void SetUp() override {
        Tray::SetUp();
        lib = root / "library";
        fs::create_directories(lib);
    }
    std::vector<std::string> args() const { return {"--agent-mode", "--local-mode", "true", "--port", "0", "--path", lib.string()}; }
    // Starts the program and waits until it serves.
    pid_t start_serving(const std::string& err_name) {
        fs::remove(data() / "server.port");
        pid_t p = start(args(), root / err_name);
        EXPECT_TRUE(running_port()) << read_file(root / err_name);
        return p;
    }
    void stop(pid_t p) {
        ASSERT_EQ(::kill(p, SIGINT), 0);
        EXPECT_EQ(wait_exit(p), 0);
    }
    std::string logs() const {
        std::string log;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / "logs", ec)) log += read_file(e.path());
        return log;
    }
    static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    static std::string bytes_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(StartFiles, JunkThumbsDbIsSetAsideJunkBlocksDbStopsTheStartNamingTheFile) {
    stop(start_serving("first.err"));
    const std::string junk(6000, 'j');
    const fs::path thumbs = db_dir() / "thumbs.db";
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(thumbs.string() + s);
    write(thumbs, junk);

    pid_t second = start_serving("second.err");
    // A new store, read by SQLite itself; the junk kept beside it.
    EXPECT_EQ(kv(thumbs, "schema_version"), "2");
    EXPECT_EQ(bytes_of(thumbs.string() + ".damaged"), junk);
    EXPECT_NE(logs().find("Unreadable thumb store set aside, a new one is made file=" + thumbs.string()),
              std::string::npos);
    stop(second);

    const fs::path blocks = db_dir() / "blocks.db";
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(blocks.string() + s);
    write(blocks, junk);
    pid_t third = start(args(), root / "third.err");
    auto code = wait_exit(third);
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0);
    const std::string said = logs();
    EXPECT_NE(said.find("Failed to start app"), std::string::npos) << said;
    EXPECT_NE(said.find("The block index " + blocks.string() + " cannot be read"), std::string::npos) << said;
    EXPECT_NE(said.find("Restore it from a backup"), std::string::npos) << said;
    EXPECT_EQ(bytes_of(blocks), junk);
}

TEST_F(StartFiles, AMissingMainDbBesideTheOtherFilesIsRefusedNotMadeAnew) {
    stop(start_serving("first.err"));
    const fs::path main_db = db_dir() / "main.db";
    ASSERT_TRUE(fs::exists(main_db));
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(main_db.string() + s);

    pid_t second = start(args(), root / "second.err");
    auto code = wait_exit(second);
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0);
    const std::string said = logs();
    EXPECT_NE(said.find("The library's database " + main_db.string() + " is missing"), std::string::npos) << said;
    EXPECT_NE(said.find("remove " + (lib / ".vellora").string() + " to start the library anew"), std::string::npos)
        << said;
    EXPECT_FALSE(fs::exists(main_db));

    // With the folder removed, as the message says, the library starts anew.
    fs::remove_all(lib / ".vellora");
    stop(start_serving("third.err"));
    EXPECT_EQ(kv(main_db, "integrity"), "ok");
}

TEST_F(StartFiles, FoldersAFileSystemMakesAreNeverEntries) {
    fs::create_directories(lib / "lost+found");
    write(lib / "lost+found" / "#1234", "orphan");
    fs::create_directories(lib / "keep");
    write(lib / "keep" / "a.txt", "a");
    pid_t tray = start_serving("err");
    const fs::path main_db = db_dir() / "main.db";
    const std::string names = "SELECT name FROM entries WHERE id > 10000 ORDER BY name";
    ASSERT_TRUE(eventually([&] { return column_rows(main_db, names) == std::vector<std::string>{"a.txt", "keep"}; }))
        << read_file(root / "err");

    // Made while the program runs, then a folder the watcher does bring in.
    fs::create_directories(lib / "System Volume Information");
    write(lib / "System Volume Information" / "IndexerVolumeGuid", "g");
    fs::create_directories(root / "later");
    write(root / "later" / "b.txt", "b");
    fs::rename(root / "later", lib / "later");
    const std::vector<std::string> expected{"a.txt", "b.txt", "keep", "later"};
    EXPECT_TRUE(eventually([&] { return column_rows(main_db, names) == expected; })) << read_file(root / "err");
    stop(tray);
    EXPECT_EQ(column_rows(main_db, names), expected);
}

}  // namespace
}  // namespace vellora
