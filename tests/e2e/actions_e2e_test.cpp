// User actions on the running program: a WebSocket client subscribed to the
// state starts actions and answers a prompt, as the desktop application does.
#include <sqlite3.h>

#include "tests/e2e/tray_fixture.h"
#include "tests/support/png_file.h"
#include "tests/fakes/desktop_client.h"
#include "libs/codec/json_text.h"

namespace vellora::e2e {
namespace {

using namespace std::chrono_literals;

// One import source as JSON; the null parent puts the file in the library's root. The path is
// pasted in without percent-encoding or JSON escapes, so it must hold only characters that need
// neither.
std::string source(const fs::path& p) {
    return R"({"parent_id":null,"url":"file://)" + p.string() + R"(","conflict_action":"abort"})";
}

// One session in which each step stands on what the earlier ones left in the library. The number
// before each action is chosen here and comes back in the state's paths: action 7 is
// "/actions/~i7". Most steps wait for the message shown to the user, then check the database or
// the disk.
TEST_F(Tray, ActionsRunWithProgressPromptsAndTheirEffectOnTheLibrary) {
    auto lib = root / "library";
    auto src = root / "src";
    fs::create_directories(lib);
    fs::create_directories(src);
    // Each file's text names it, so that its copies can be told apart by content later on.
    for (const char* n : {"a.txt", "b.txt"}) std::ofstream(src / n) << "bytes of " << n;
    start({"--agent-mode", "--port", "0", "--local-mode", "true", "--path", lib.string()}, root / "tray.err");
    auto port = running_port();
    ASSERT_TRUE(port);
    fakes::WsClient c(*port);
    c.send(R"([64,"sync"])");
    // Frames gather here over all the waits, so a text that an earlier step brought would satisfy
    // a later one at once. A step that repeats a message needs a string of its own, as the paste
    // does.
    std::string seen;

    // Import two files.
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[1,{"type":"create_entry","data":{"sources":[)" +
           source(src / "a.txt") + "," + source(src / "b.txt") + "]}}]}}]");
    ASSERT_TRUE(frame_with(c, "成功导入 2 个文件", seen)) << seen.substr(0, 2000);
    const auto db = lib / ".vellora" / "database" / "main.db";
    std::vector<std::string> ids;
    ASSERT_TRUE(eventually([&] {
        // The order by name makes ids[0] a.txt and ids[1] b.txt, which the later steps rely on.
        // Both rows are polled for, as the message alone does not show that they can be read yet.
        ids = column_rows(db, "SELECT id FROM entries WHERE name IN ('a.txt','b.txt') ORDER BY name");
        return ids.size() == 2;
    }));

    // The description of both.
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[7,{"type":"update_entry_description","data":{"ids":[")" +
           ids[0] + R"(",")" + ids[1] + R"("],"description":"x"}}]}}])");
    ASSERT_TRUE(frame_with(c, "已成功修改 2 个文件描述", seen)) << seen.substr(0, 2000);
    EXPECT_NE(seen.find(R"("name":"update-entry-description")"), std::string::npos);
    EXPECT_NE(seen.find(R"("total":2)"), std::string::npos);
    // The node goes about 5 s after the end.
    ASSERT_TRUE(frame_with(c, R"({"type":"dissoc","path":"/actions/~i7"})", seen)) << seen.substr(seen.size() - 2000);
    ASSERT_TRUE(eventually([&] {
        return column_rows(db, "SELECT description FROM entries WHERE description = 'x'").size() == 2;
    }));

    // A clash asks; "rename" makes the file under a free name.
    std::ofstream(src / "a.txt", std::ios::trunc) << "second a";
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[9,{"type":"create_entry","data":{"sources":[)" +
           source(src / "a.txt") + "]}}]}}]");
    ASSERT_TRUE(frame_with(c, R"("path":"/actions/~i9/options")", seen)) << seen.substr(seen.size() - 2000);
    EXPECT_NE(seen.find("entry_name_conflict"), std::string::npos);
    // The answer carries the number of the action that asked, 9, and the kind of its prompt.
    c.send(R"([58,{"type":"action","action":{"type":"select","data":[9,{"kind":"entry_name_conflict","value":2,"apply_all":false}]}}])");
    ASSERT_TRUE(frame_with(c, "成功导入 1 个文件", seen)) << seen.substr(seen.size() - 2000);
    // The pattern takes in a.txt and its renamed sibling without assuming which free name was
    // chosen.
    ASSERT_TRUE(eventually([&] { return column_rows(db, "SELECT name FROM entries WHERE name LIKE 'a%.txt'").size() == 2; }));
    // The new file is found by content, again without knowing its name. Exactly one may hold
    // "second a", and a.txt must keep its first bytes, so neither an overwrite nor a double import
    // passes.
    int second = 0;
    for (const auto& e : fs::directory_iterator(lib)) {
        if (e.is_regular_file() && read_file(e.path()) == "second a") ++second;
    }
    EXPECT_EQ(second, 1);
    EXPECT_EQ(read_file(lib / "a.txt"), "bytes of a.txt");

    // Copy both files, then paste them over a folder's route.
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[10,{"type":"create_folder","data":{"name":"dest","parent_id":null}}]}}])");
    ASSERT_TRUE(frame_with(c, "成功创建文件夹：dest", seen)) << seen.substr(seen.size() - 2000);
    std::vector<std::string> dest;
    ASSERT_TRUE(eventually([&] {
        dest = column_rows(db, "SELECT id FROM entries WHERE name = 'dest'");
        return dest.size() == 1;
    }));
    // The paste message names no target: the folder comes from the route pushed here, so this must
    // be sent before the paste.
    c.send(R"([94,{"ns":"router","type":"push","data":{"route":{"id":5,"page":"files_folder","params":{"folder_id":")" +
           dest[0] + R"(","ancestor_ids":["1"]},"modal":false}}}])");
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[11,{"type":"copy_file","data":{"ids":[")" + ids[0] +
           R"(",")" + ids[1] + R"("]}}]}}])");
    ASSERT_TRUE(frame_with(c, "成功复制 2 个文件", seen)) << seen.substr(seen.size() - 2000);
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[12,{"type":"paste"}]}}])");
    std::string pasted;  // the frames after the paste alone: the import above wrote the same text
    ASSERT_TRUE(frame_with(c, "成功导入 2 个文件", pasted)) << pasted.substr(0, 2000);
    EXPECT_NE(pasted.find(R"("name":"page")"), std::string::npos);
    // Ids are numbers in SQL but strings in the messages, so they are unquoted here and quoted
    // there.
    ASSERT_TRUE(eventually(
        [&] { return column_rows(db, "SELECT name FROM entries WHERE parent_id = " + dest[0]).size() == 2; }));
    EXPECT_EQ(read_file(lib / "dest" / "a.txt"), "bytes of a.txt");
    EXPECT_EQ(read_file(lib / "dest" / "b.txt"), "bytes of b.txt");

    // Move the root's a.txt into a new folder, then put that folder first.
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[13,{"type":"create_folder","data":{"name":"moved","parent_id":null}}]}}])");
    ASSERT_TRUE(frame_with(c, "成功创建文件夹：moved", seen)) << seen.substr(seen.size() - 2000);
    std::vector<std::string> moved;
    ASSERT_TRUE(eventually([&] {
        moved = column_rows(db, "SELECT id FROM entries WHERE name = 'moved'");
        return moved.size() == 1;
    }));
    // ids[0] is still the a.txt in the root; the pasted copy in "dest" has a row of its own.
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[14,{"type":"move_entry","data":{"ids":[")" + ids[0] +
           R"("],"parent_id":")" + moved[0] + R"(","at":null,"before":false}}]}}])");
    ASSERT_TRUE(frame_with(c, "成功移动 1 个文件", seen)) << seen.substr(seen.size() - 2000);
    // The disk is read once, without polling: the move must be complete by the time its message is
    // sent.
    EXPECT_EQ(read_file(lib / "moved" / "a.txt"), "bytes of a.txt");
    EXPECT_FALSE(std::filesystem::exists(lib / "a.txt"));
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[15,{"type":"move_folder_to_edge","data":{"id":")" +
           moved[0] + R"(","top":true}}]}}])");
    // Only the message is checked here, not the resulting order of the folders.
    ASSERT_TRUE(frame_with(c, "移动成功", seen)) << seen.substr(seen.size() - 2000);

    // Thumbnails: a text file is no picture; the refresh counts both entries.
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[16,{"type":"customize_thumb","data":{"id":")" + ids[1] +
           R"(","path":")" + (src / "a.txt").string() + R"("}}]}}])");
    ASSERT_TRUE(frame_with(c, "请提供图片类型的文件", seen)) << seen.substr(seen.size() - 2000);
    // A picture becomes the entry's own thumbnail, scaled to the thumbnail width.
    test_support::write_png(src / "wide.png", 960, 240);
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[18,{"type":"customize_thumb","data":{"id":")" + ids[1] +
           R"(","path":")" + (src / "wide.png").string() + R"("}}]}}])");
    ASSERT_TRUE(frame_with(c, "已成功替换这个文件的缩略图", seen)) << seen.substr(seen.size() - 2000);
    // Thumbnails are keyed by the content hash of the entry, not by its id, so the hash is needed
    // to find the row.
    const auto hash = column_rows(db, "SELECT content_hash FROM entries WHERE id = " + ids[1]);
    ASSERT_EQ(hash.size(), 1u);
    // 960 by 240 scaled to a width of 480 is halved, so the height becomes 120 and the shape is
    // kept.
    EXPECT_EQ(column_rows(lib / ".vellora" / "database" / "thumbs.db",
                          "SELECT width || 'x' || height FROM thumbnails WHERE key = 'thumb/" + hash[0] + "'"),
              std::vector<std::string>{"480x120"});
    // Action numbers need not rise: 17 comes after 18 here.
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[17,{"type":"refresh_thumbs","data":{"ids":[")" + ids[0] +
           R"(",")" + ids[1] + R"("]}}]}}])");
    // This text says that the refresh is under way, so the test ends without waiting for new
    // thumbnails.
    ASSERT_TRUE(frame_with(c, "正在刷新缩略图", seen)) << seen.substr(seen.size() - 2000);
}

// Lines of the files in `dir` that hold `what`.
std::vector<std::string> log_lines_with(const fs::path& dir, const std::string& what) {
    std::vector<std::string> out;
    // With the error code, a directory that does not exist yet gives an empty result instead of an
    // exception, so callers can poll before the first log is written.
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) {
        std::istringstream in(read_file(f.path()));
        for (std::string line; std::getline(in, line);)
            if (line.find(what) != std::string::npos) out.push_back(line);
    }
    return out;
}

// Whether a UTF-8 text holds a CJK ideograph, kana or full-width form.
bool has_cjk(const std::string& text) {
    // A three-byte sequence needs two more bytes after i, so a cut-off tail is never read past.
    // Stepping one byte at a time is fine: continuation bytes begin with the bits 10 and fail the
    // lead-byte test.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xF0) != 0xE0) continue;
        // For example E5 90 8D gives 0x5000 + 0x400 + 0x0D = 0x540D, the character 名, inside the
        // first range below.
        const unsigned cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
        if ((cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF)) return true;
    }
    return false;
}

TEST_F(Tray, ARefusedRenameIsChineseToTheUserAndEnglishInTheLog) {
    auto lib = root / "library";
    // The trailing "" makes the path end in a slash, so room is the length left for the file name.
    // With a prefix of 60 characters it is 195: 191 times "n" and ".txt".
    const std::size_t room = 255 - (lib / "f" / "").string().size();  // a file path of 255 characters
    // The bounds keep the name long enough for the 'nnnn%' query and below the 255 bytes that
    // common file systems allow for one name. A temporary root that is too long or too short fails
    // here rather than later for an unclear reason.
    ASSERT_GT(room, 20u);
    ASSERT_LE(room, 250u);
    fs::create_directories(lib / "f");
    std::ofstream(lib / "f" / (std::string(room - 4, 'n') + ".txt")) << "the long one";
    start({"--agent-mode", "--port", "0", "--local-mode", "true", "--path", lib.string()}, root / "tray.err");
    auto port = running_port();
    ASSERT_TRUE(port);
    const auto db = lib / ".vellora" / "database" / "main.db";
    std::vector<std::string> folder;
    // The files were made before the start, so this waits until the program has entered both the
    // folder and the long file.
    ASSERT_TRUE(eventually([&] {
        folder = column_rows(db, "SELECT id FROM entries WHERE name = 'f' AND is_deleted = 0");
        return folder.size() == 1 && column_rows(db, "SELECT id FROM entries WHERE name LIKE 'nnnn%'").size() == 1;
    }));
    fakes::WsClient c(*port);
    c.send(R"([64,"sync"])");
    std::string seen;

    // The file below would pass the longest path the library allows.
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[3,{"type":"update_entry_name","data":{"id":")" +
           folder[0] + R"(","name":"f-renamed-longer"}}]}}])");
    // The new name has 16 characters against 1, which would take the file's path from 255 to 270.
    ASSERT_TRUE(frame_with(c, "名称修改失败 路径超过系统允许的最大长度", seen)) << seen.substr(0, 2000);
    // A refused rename must leave both sides as they were: the directory on disk and the name in
    // the row.
    EXPECT_TRUE(fs::exists(lib / "f"));
    EXPECT_EQ(column_rows(db, "SELECT name FROM entries WHERE id = " + folder[0]), std::vector<std::string>{"f"});

    std::vector<std::string> lines;
    // Polled, as the log line may come after the message. It also makes sure that the loop below
    // has at least one line to check.
    ASSERT_TRUE(eventually([&] {
        lines = log_lines_with(data() / "logs", "Error update entry name");
        return !lines.empty();
    }));
    for (const auto& line : lines) {
        EXPECT_FALSE(has_cjk(line)) << line;
        EXPECT_NE(line.find("Rename failed: the path is longer than the system allows"), std::string::npos) << line;
    }
    // Checked only after the English line has arrived, so that the absence of the Chinese text
    // means something.
    EXPECT_EQ(count_in_logs(data() / "logs", "名称修改失败"), 0u);
    EXPECT_EQ(read_file(root / "tray.err").find("名称修改失败"), std::string::npos);
}

// The inode as text, to compare with a database column; empty when the path cannot be read, which
// equals no stored number.
std::string ino(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? std::to_string(st.st_ino) : "";
}

// "layout sort_by sort_order" of the folder `id` as the client's folder list holds it.
std::string shown_folder_order(std::uint16_t port, const std::string& id) {
    auto dump = fakes::http_post(port, "/request", R"({"type":"dump_state"})");
    auto v = codec::parse(dump.body);
    if (!dump.ok || !v.ok()) return "no state";
    // Searches the state depth first for the folder list, so the test does not depend on where it
    // hangs. A std::function lets the lambda call itself by name; the pointers it returns point
    // into `v` and must not outlive it.
    std::function<const codec::Value*(const codec::Value&)> folders = [&](const codec::Value& at) -> const codec::Value* {
        if (!at.is_object()) return nullptr;
        if (const auto* f = at.find("~:folders|all")) return f;
        for (const auto& m : at.as_object())
            if (const auto* f = folders(m.value)) return f;
        return nullptr;
    };
    const auto* all = folders(*v);
    const auto* f = all && all->is_object() ? all->find("~n" + id) : nullptr;
    if (!f || !f->is_object()) return "not listed";
    std::string out;
    // A missing or non-string field shows as "-", so a folder without any of the three reads "- -
    // -", distinct from "no state" and "not listed".
    for (const char* k : {"layout", "sort_by", "sort_order"}) {
        const auto* x = f->find(k);
        out += (out.empty() ? "" : " ") + (x && x->is_string() ? x->as_string() : std::string("-"));
    }
    return out;
}

// A folder's layout and order live in its folder row: a change of its
// entry leaves them, whether a rename or the new inode that the start-up
// scan finds after the folder was copied back in place, and its page keeps
// listing in that order.
TEST_F(Tray, AFolderKeepsItsStoredLayoutAndOrderWhenItsEntryChanges) {
    const auto lib = root / "library";
    const auto db = lib / ".vellora" / "database" / "main.db";
    // Neither the order of the names nor its mirror is that of the sizes.
    const std::vector<std::pair<std::string, int>> files{{"c.txt", 1}, {"a.txt", 3}, {"e.txt", 2}, {"b.txt", 5}, {"d.txt", 4}};
    fs::create_directories(lib / "Kept");
    for (const auto& [name, size] : files) std::ofstream(lib / "Kept" / name) << std::string(size, 'x');
    // The sizes 5, 4, 3, 2 and 1 in turn, as given above.
    const std::vector<std::string> by_size_desc{"b.txt", "d.txt", "a.txt", "e.txt", "c.txt"};
    const std::vector<std::string> args{"--agent-mode", "--port", "0", "--local-mode", "true", "--path", lib.string()};
    auto pid = start(args, root / "tray.err");
    auto port = running_port();
    ASSERT_TRUE(port);
    std::vector<std::string> id;
    ASSERT_TRUE(eventually([&] {
        id = column_rows(db, "SELECT id FROM entries WHERE kind = 0 AND name = 'Kept'");
        return id.size() == 1 && column_rows(db, "SELECT id FROM entries WHERE parent_id = " + id[0]).size() == files.size();
    }));
    // In SQLite, joining with NULL gives NULL, so without coalesce a single unset column would
    // hide the other two.
    const std::string stored_sql = "SELECT coalesce(layout, '-') || ' ' || coalesce(sort_by, '-') || ' ' || "
                                   "coalesce(sort_order, '-') FROM folders WHERE entry_id = " + id[0];
    // Shared by route ids and request numbers and raised before each use, so no reply can be taken
    // for that of an earlier request.
    std::uint64_t seq = 100;
    auto open_folder = [&](fakes::WsClient& c) {
        c.send(R"([94,{"ns":"router","type":"push","data":{"route":{"id":)" + std::to_string(++seq) +
               R"(,"page":"files_folder","params":{"folder_id":")" + id[0] + R"(","ancestor_ids":["1"]},"modal":false}}}])");
    };
    // Reads the page's order through the selection: select everything on the open page, then ask
    // for the selected entries. The names come back in the order of the reply; open_folder must
    // have been called on the same client.
    auto listed = [&](fakes::WsClient& c) {
        const auto s = std::to_string(++seq);
        c.send(R"([94,{"ns":"page","type":"update_selection","data":{"op":"select_all","ids":[]}}])");
        c.send("[63," + s + R"(,{"type":"get_selected_entries"}])");
        std::vector<std::string> names;
        // State frames may come before the reply and are skipped; the reply begins with "[126,"
        // and the request's number. Without it the list stays empty and the caller's comparison
        // fails.
        for (int i = 0; i < 400; ++i) {
            auto f = c.next(10s);
            if (!f) break;
            if (f->rfind("[126," + s + ",", 0) != 0) continue;
            for (auto at = f->find(R"("name":")"); at != std::string::npos; at = f->find(R"("name":")", at + 1)) {
                // The searched text "name":" is 8 characters long, so the name starts at at + 8
                // and runs to the next quote.
                const auto from = at + 8;
                names.push_back(f->substr(from, f->find('"', from) - from));
            }
            break;
        }
        return names;
    };
    {
        // This client lives only in this block. The later checks use new connections, which must
        // get the order from the program and not from the session that set it.
        fakes::WsClient c(*port);
        c.send(R"([64,"sync"])");
        open_folder(c);
        // Each event is written as a whole object; substr(1) drops its opening brace so that its
        // fields continue the object begun with "ns".
        for (const char* e : {R"({"type":"update_layout_mode","data":{"layout_mode":"grid"}})",
                              R"({"type":"update_sort_by","data":{"sort_by":"size"}})",
                              R"({"type":"update_sort_order","data":{"sort_order":"desc"}})"})
            c.send(R"([94,{"ns":"page",)" + std::string(e).substr(1) + "]");
        ASSERT_TRUE(eventually([&] { return column_rows(db, stored_sql) == std::vector<std::string>{"grid size desc"}; }))
            << column_rows(db, stored_sql)[0];
    }

    struct Case {
        const char* change;
        std::function<void()> run;
    };
    // The cases run in order and build on each other: the second looks for the folder under the
    // name "Kept2" that the first gave it.
    const Case cases[] = {
        {"renamed", [&] {
             fakes::WsClient c(*port);
             c.send(R"([64,"sync"])");
             c.send(R"([58,{"type":"action","action":{"type":"create","data":[30,{"type":"update_entry_name","data":{"id":")" +
                    id[0] + R"(","name":"Kept2"}}]}}])");
             ASSERT_TRUE(eventually([&] { return column_rows(db, "SELECT name FROM entries WHERE id = " + id[0]) ==
                                                 std::vector<std::string>{"Kept2"}; }));
             std::string seen;
             ASSERT_TRUE(frame_with(c, R"("name":"Kept2")", seen)) << "the client never saw the new name";
         }},
        {"copied back in place while the program was stopped", [&] {
             ::kill(pid, SIGTERM);
             // The folder may only be replaced once the process is gone, or the running program
             // could see the change itself. Exit code 0 also shows that SIGTERM led to an orderly
             // stop.
             ASSERT_EQ(wait_exit(pid), std::optional<int>(0));
             const auto at = lib / "Kept2";
             // The copy is made while the original still exists, so it cannot be given the same
             // inode; the rename back then keeps the copy's inode.
             fs::copy(at, root / "copy", fs::copy_options::recursive);
             fs::remove_all(at);
             fs::rename(root / "copy", at);
             // The port file of the first run is removed, so that running_port cannot pick up the
             // old number.
             fs::remove(data() / "server.port");
             pid = start(args, root / "tray2.err");
             port = running_port();
             ASSERT_TRUE(port);
             const std::string inode = ino(at);
             // Only when the row holds the new inode has the scan dealt with the copy; checking
             // the order earlier would prove nothing.
             ASSERT_TRUE(eventually([&] { return column_rows(db, "SELECT inode FROM entries WHERE id = " + id[0]) ==
                                                 std::vector<std::string>{inode}; }))
                 << "the start-up scan never took the copy's inode";
         }},
    };
    for (const auto& c : cases) {
        c.run();
        // A failed ASSERT inside a case leaves only its lambda, so the test has to stop here
        // itself.
        if (HasFailure()) return;
        const auto stored = column_rows(db, stored_sql);
        EXPECT_EQ(stored, std::vector<std::string>{"grid size desc"}) << c.change;
        // The change has reached the database; the engine hears of it a little later.
        std::string shown;
        // First waits for the folder to be listed at all, since a freshly started program may have
        // no state to show yet.
        EXPECT_TRUE(eventually([&] {
            shown = shown_folder_order(*port, id[0]);
            return shown != "not listed" && shown != "no state";
        })) << c.change;
        // A wrong order might arrive late, so the right one must hold for 2 seconds. The loop ends
        // at the first difference and leaves it in `shown` for the check below.
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < until && (shown = shown_folder_order(*port, id[0])) == "grid size desc")
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(shown, "grid size desc") << c.change << ": the client's folder record";
        fakes::WsClient client(*port);
        client.send(R"([64,"sync"])");
        open_folder(client);
        // Compares the page itself, since the stored row and the folder record could both be right
        // while the entries are listed in another order.
        EXPECT_EQ(listed(client), by_size_desc) << c.change;
    }
}

}  // namespace
}  // namespace vellora::e2e
