// The running program's watch over its library folder, as scripts and file
// managers change it: files moved into folders made a moment before keep
// their entries, and the lock files of office programs never become entries.
#include <sys/stat.h>

#include <cstdio>

#include "tests/e2e/tray_fixture.h"
#include "tests/fakes/desktop_client.h"

namespace vellora::e2e {
namespace {

using namespace std::chrono_literals;

std::string watch_quoted(const std::string& s) { return "'" + s + "'"; }

class Watch : public Tray {
protected:
    fs::path lib;
    fs::path db;

    // Starts the program on a library holding `files` in its top folder.
    void open_library(const std::vector<std::string>& files) {
        lib = root / "library";
        db = lib / ".vellora" / "database" / "main.db";
        fs::create_directories(lib);
        for (const auto& n : files) std::ofstream(lib / n) << "the bytes of " << n;
        pid_ = start({"--agent-mode", "--port", "0", "--local-mode", "true", "--path", lib.string()}, root / "tray.err");
        port_ = running_port();
        ASSERT_TRUE(port_);
    }

    // "id:name:description" of each live file entry whose folder is the one
    // entry named `folder` ("" for the top folder), in id order.
    std::vector<std::string> files_in(const std::string& folder) {
        const std::string parent =
            folder.empty() ? "1" : "(SELECT id FROM entries WHERE kind = 0 AND is_deleted = 0 AND name = " + watch_quoted(folder) + ")";
        return column_rows(db, "SELECT id || ':' || name || ':' || coalesce(description, '') FROM entries WHERE kind <> 0 "
                               "AND is_deleted = 0 AND parent_id = " + parent + " ORDER BY id");
    }
    std::size_t live_files() {
        return column_rows(db, "SELECT id FROM entries WHERE kind <> 0 AND is_deleted = 0").size();
    }

    // Gives every file entry the description "kept"; their rows as files_in gives them.
    std::vector<std::string> describe_all(std::size_t count) {
        std::vector<std::string> ids;
        EXPECT_TRUE(eventually([&] {
            ids = column_rows(db, "SELECT id FROM entries WHERE kind <> 0 AND is_deleted = 0 ORDER BY id");
            return ids.size() == count;
        })) << ids.size();
        fakes::WsClient c(*port_);
        c.send(R"([64,"sync"])");
        std::string list;
        for (const auto& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
        c.send(R"([58,{"type":"action","action":{"type":"create","data":[7,{"type":"update_entry_description","data":{"ids":[)" +
               list + R"(],"description":"kept"}}]}}])");
        std::string seen;
        EXPECT_TRUE(frame_with(c, "已成功修改 " + std::to_string(count) + " 个文件描述", seen)) << seen.substr(0, 2000);
        EXPECT_TRUE(eventually([&] {
            return column_rows(db, "SELECT id FROM entries WHERE description = 'kept'").size() == count;
        }));
        return files_in("");
    }

    // The rows of `before` with each name as `rename` gives it.
    static std::vector<std::string> renamed(const std::vector<std::string>& before,
                                            const std::function<std::string(const std::string&)>& rename) {
        std::vector<std::string> out;
        for (const auto& r : before) {
            auto a = r.find(':'), b = r.rfind(':');
            out.push_back(r.substr(0, a + 1) + rename(r.substr(a + 1, b - a - 1)) + r.substr(b));
        }
        return out;
    }

    std::optional<std::uint16_t> port_;
    pid_t pid_ = 0;
};

void watch_move(const fs::path& from, const fs::path& to) { ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from; }

std::vector<std::string> watch_names(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("f" + std::to_string(100 + i) + ".txt");
    return out;
}

TEST_F(Watch, FilesMovedIntoAFolderMadeAMomentBeforeKeepTheirEntries) {
    const auto files = watch_names(30);
    open_library(files);
    const auto before = describe_all(files.size());
    ASSERT_EQ(before.size(), files.size());

    // Round after round, a new folder and every file moved into it at once.
    fs::path at = lib;
    for (int round = 0; round < 8; ++round) {
        const std::string folder = "round" + std::to_string(round);
        ASSERT_EQ(::mkdir((lib / folder).c_str(), 0755), 0);
        for (const auto& n : files) watch_move(at / n, lib / folder / n);
        at = lib / folder;
        std::vector<std::string> now;
        EXPECT_TRUE(eventually([&] { return (now = files_in(folder)) == before && live_files() == files.size(); }))
            << folder << ": " << now.size() << " entries, first " << (now.empty() ? "" : now[0]);
        if (HasFailure()) return;
    }
}

TEST_F(Watch, MovesIntoNestedNewFoldersAndOutAndBackKeepTheirEntries) {
    const auto files = watch_names(12);
    open_library(files);
    const auto before = describe_all(files.size());
    ASSERT_EQ(before.size(), files.size());
    const std::vector<std::string> first(before.begin(), before.begin() + 6), second(before.begin() + 6, before.end());

    // `mkdir -p a/b && mv`: both folders new, the files land in the inner one.
    ASSERT_EQ(::mkdir((lib / "a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((lib / "a" / "b").c_str(), 0755), 0);
    for (const auto& n : files) watch_move(lib / n, lib / "a" / "b" / n);
    EXPECT_TRUE(eventually([&] { return files_in("b") == before && live_files() == files.size(); })) << files_in("b").size();

    // Folders made inside folders just made, files spread over the levels and renamed on the way.
    ASSERT_EQ(::mkdir((lib / "n1").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((lib / "n1" / "n2").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((lib / "n1" / "n2" / "n3").c_str(), 0755), 0);
    for (std::size_t i = 0; i < files.size(); ++i)
        watch_move(lib / "a" / "b" / files[i], lib / "n1" / "n2" / (i < 6 ? "n3" : "") / ("m-" + files[i]));
    auto prefixed = [](const std::string& n) { return "m-" + n; };
    EXPECT_TRUE(eventually([&] {
        return files_in("n3") == renamed(first, prefixed) && files_in("n2") == renamed(second, prefixed) &&
               live_files() == files.size();
    })) << files_in("n3").size() << " " << files_in("n2").size();

    // Into a new folder, out again to the top and back into it, without a pause.
    ASSERT_EQ(::mkdir((lib / "o").c_str(), 0755), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path from = lib / "n1" / "n2" / (i < 6 ? "n3" : "") / ("m-" + files[i]);
        watch_move(from, lib / "o" / files[i]);
        watch_move(lib / "o" / files[i], lib / files[i]);
        watch_move(lib / files[i], lib / "o" / files[i]);
    }
    EXPECT_TRUE(eventually([&] { return files_in("o") == before && live_files() == files.size(); })) << files_in("o").size();
}

// The lock files office programs write beside an open document are temporary,
// however they arrive: at the first import, while the program watches, at
// the scan of a later start.
TEST_F(Watch, OfficeLockFilesNeverBecomeEntries) {
    const std::vector<std::string> locks{"~$report.docx", ".~lock.report.odt#"};
    auto put = [](const fs::path& dir, const std::vector<std::string>& names) {
        fs::create_directories(dir);
        for (const auto& n : names) std::ofstream(dir / n) << "held by someone";
    };
    const std::string lock_rows = "SELECT name FROM entries WHERE name LIKE '~$%' OR name LIKE '.~lock.%'";
    auto entries_named = [&](const std::string& n) {
        return column_rows(db, "SELECT id FROM entries WHERE is_deleted = 0 AND name = " + watch_quoted(n)).size();
    };
    lib = root / "library";
    put(lib, locks);
    put(lib / "sub", locks);
    open_library({"report.docx"});
    EXPECT_TRUE(eventually([&] { return entries_named("report.docx") == 1 && entries_named("sub") == 1; }));
    EXPECT_EQ(column_rows(db, lock_rows), std::vector<std::string>{});

    // Written while watched, in place, in a new folder, and moved in; each followed by a file that counts.
    put(lib, {"~$watched.xlsx", ".~lock.watched.ods#"});
    std::ofstream(lib / "~$watched.xlsx", std::ios::app) << " and written again";
    put(root / "outside", locks);
    put(root / "outside" / "in", locks);
    watch_move(root / "outside", lib / "moved");
    put(lib / "fresh", {"~$fresh.pptx", ".~lock.fresh.odp#", "fresh.pptx"});
    std::ofstream(lib / "watched.xlsx") << "a sheet";
    EXPECT_TRUE(eventually([&] {
        return entries_named("watched.xlsx") == 1 && entries_named("fresh.pptx") == 1 && entries_named("in") == 1;
    }));
    EXPECT_EQ(column_rows(db, lock_rows), std::vector<std::string>{});

    // Made while the program is stopped: the next start's scan passes them over.
    ASSERT_EQ(::kill(pid_, SIGINT), 0);
    ASSERT_EQ(wait_exit(pid_), 0);
    put(lib / "later", {"~$later.docx", ".~lock.later.odt#", "later.docx"});
    put(lib, {"~$top.docx"});
    start({"--agent-mode", "--port", "0", "--local-mode", "true", "--path", lib.string()}, root / "tray2.err");
    EXPECT_TRUE(eventually([&] { return entries_named("later.docx") == 1; }));
    EXPECT_EQ(column_rows(db, lock_rows), std::vector<std::string>{});
}

// A folder renamed so that a path below it grows past the limit keeps its id
// and its children; the child whose path became too long is renamed shorter
// inside it, keeping its id, both while the program runs and when the folder
// was renamed while it was stopped.
TEST_F(Watch, AFolderRenameThatMakesAPathTooLongKeepsTheTree) {
    lib = root / "library";
    const std::size_t room = 255 - (lib / "f" / "").string().size();  // a file path of 255 characters
    ASSERT_GT(room, 20u);
    ASSERT_LE(room, 250u);
    const std::string long_name = std::string(room - 4, 'n') + ".txt";
    fs::create_directories(lib / "f");
    std::ofstream(lib / "f" / long_name) << "the long one";
    std::ofstream(lib / "f" / "short.txt") << "the short one";
    open_library({});
    auto id_named = [&](const std::string& n) {
        auto r = column_rows(db, "SELECT id FROM entries WHERE is_deleted = 0 AND name = " + watch_quoted(n));
        return r.size() == 1 ? r[0] : std::string();
    };
    ASSERT_TRUE(eventually([&] { return !id_named("f").empty() && !id_named(long_name).empty() && !id_named("short.txt").empty(); }));
    const std::string folder = id_named("f"), long_id = id_named(long_name), short_id = id_named("short.txt");
    auto name_of = [&](const std::string& id) {
        auto r = column_rows(db, "SELECT name FROM entries WHERE is_deleted = 0 AND id = " + id);
        return r.size() == 1 ? r[0] : std::string();
    };
    auto in_step = [&](const std::string& folder_name) {
        if (name_of(folder) != folder_name || name_of(short_id) != "short.txt") return false;
        const std::string n = name_of(long_id);
        const fs::path at = lib / folder_name / n;
        return !n.empty() && n != long_name && at.string().size() <= 259 && read_file(at) == "the long one" &&
               column_rows(db, "SELECT id FROM entries WHERE is_deleted = 0 AND kind <> 0").size() == 2 &&
               column_rows(db, "SELECT id FROM entries WHERE is_deleted = 0 AND kind = 0 AND id > 10000").size() == 1;
    };

    watch_move(lib / "f", lib / "f-renamed-longer-while-running");
    EXPECT_TRUE(eventually([&] { return in_step("f-renamed-longer-while-running"); })) << name_of(folder) << " / " << name_of(long_id);
    EXPECT_EQ(read_file(lib / "f-renamed-longer-while-running" / "short.txt"), "the short one");

    // Put back to a long name inside, then renamed longer again while stopped.
    ASSERT_EQ(::kill(pid_, SIGINT), 0);
    ASSERT_EQ(wait_exit(pid_), 0);
    const fs::path now = lib / "f-renamed-longer-while-running";
    for (const auto& e : fs::directory_iterator(now))
        if (e.path().filename() != "short.txt") fs::rename(e.path(), now / ("x" + long_name.substr(0, long_name.size() - 35) + ".txt"));
    watch_move(now, lib / "f-renamed-much-longer-while-stopped");
    start({"--agent-mode", "--port", "0", "--local-mode", "true", "--path", lib.string()}, root / "tray2.err");
    EXPECT_TRUE(eventually([&] { return in_step("f-renamed-much-longer-while-stopped"); })) << name_of(folder) << " / " << name_of(long_id);
    EXPECT_EQ(read_file(lib / "f-renamed-much-longer-while-stopped" / "short.txt"), "the short one");
}

// A folder the user's ignore rules come to cover keeps its entries; one of
// them moved to the trash stays where it is on disk (the program leaves such
// paths alone), and restoring it brings the entry back over its own file,
// with what the user gave it.
TEST_F(Watch, AnEntryAnIgnoreRuleCameToCoverComesBackFromTheTrash) {
    lib = root / "library";
    fs::create_directories(lib / "sub");
    std::ofstream(lib / "sub" / "b.txt") << "the bytes of b";
    open_library({});
    describe_all(1);
    const auto ids = column_rows(db, "SELECT id FROM entries WHERE name = 'b.txt'");
    const auto folder = column_rows(db, "SELECT id FROM entries WHERE kind = 0 AND name = 'sub'");
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_EQ(folder.size(), 1u);

    fakes::WsClient c(*port_);
    c.send(R"([64,"sync"])");
    std::string seen;
    const auto set = fakes::http_post(*port_, "/command",
                                      R"({"type":"set_preferences","value":{"ignore_rules":["**/.[!/]*","*.tmp","**/sub","**/sub/**"]}})");
    ASSERT_EQ(set.body, R"({"ok":true})");
    // The new rules are in the state once the library has them.
    ASSERT_TRUE(frame_with(c, R"("**/sub/**")", seen)) << seen.substr(0, 2000);

    c.send(R"([58,{"type":"action","action":{"type":"create","data":[1,{"type":"move_entry_to_trash","data":{"ids":[")" +
           ids[0] + R"("]}}]}}])");
    ASSERT_TRUE(frame_with(c, "已将 1 个文件移到废纸篓", seen)) << seen.substr(seen.size() - 2000);
    EXPECT_EQ(column_rows(db, "SELECT parent_id FROM entries WHERE id = " + ids[0]), std::vector<std::string>{"2"});
    EXPECT_EQ(read_file(lib / "sub" / "b.txt"), "the bytes of b");

    c.send(R"([58,{"type":"action","action":{"type":"create","data":[2,{"type":"restore_trash_entry","data":{"ids":[")" +
           ids[0] + R"("]}}]}}])");
    ASSERT_TRUE(frame_with(c, R"("path":"/actions/~i2/message","value":"已成功恢复 1 个文件")", seen))
        << seen.substr(seen.size() - 2000);
    EXPECT_EQ(column_rows(db, "SELECT parent_id || ':' || name || ':' || description || ':' || (source_path IS NULL) "
                              "FROM entries WHERE id = " + ids[0]),
              std::vector<std::string>{folder[0] + ":b.txt:kept:1"});
    EXPECT_EQ(read_file(lib / "sub" / "b.txt"), "the bytes of b");
    EXPECT_TRUE(fs::is_empty(lib / ".vellora" / "trash"));
}

}  // namespace
}  // namespace vellora::e2e
