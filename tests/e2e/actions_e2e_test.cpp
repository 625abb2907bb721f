// User actions on the running program: a WebSocket client subscribed to the
// state starts actions and answers a prompt, as the desktop application does.
#include <sqlite3.h>

#include "tests/e2e/tray_fixture.h"
#include "tests/support/png_file.h"
#include "tests/fakes/desktop_client.h"

namespace vellora::e2e {
namespace {

using namespace std::chrono_literals;

std::string source(const fs::path& p) {
    return R"({"parent_id":null,"url":"file://)" + p.string() + R"(","conflict_action":"abort"})";
}

TEST_F(Tray, ActionsRunWithProgressPromptsAndTheirEffectOnTheLibrary) {
    auto lib = root / "library";
    auto src = root / "src";
    fs::create_directories(lib);
    fs::create_directories(src);
    for (const char* n : {"a.txt", "b.txt"}) std::ofstream(src / n) << "bytes of " << n;
    start({"--agent-mode", "--port", "0", "--local-mode", "true", "--path", lib.string()}, root / "tray.err");
    auto port = running_port();
    ASSERT_TRUE(port);
    fakes::WsClient c(*port);
    c.send(R"([64,"sync"])");
    std::string seen;

    // Import two files.
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[1,{"type":"create_entry","data":{"sources":[)" +
           source(src / "a.txt") + "," + source(src / "b.txt") + "]}}]}}]");
    ASSERT_TRUE(frame_with(c, "成功导入 2 个文件", seen)) << seen.substr(0, 2000);
    const auto db = lib / ".vellora" / "database" / "main.db";
    std::vector<std::string> ids;
    ASSERT_TRUE(eventually([&] {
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
    c.send(R"([58,{"type":"action","action":{"type":"select","data":[9,{"kind":"entry_name_conflict","value":2,"apply_all":false}]}}])");
    ASSERT_TRUE(frame_with(c, "成功导入 1 个文件", seen)) << seen.substr(seen.size() - 2000);
    ASSERT_TRUE(eventually([&] { return column_rows(db, "SELECT name FROM entries WHERE name LIKE 'a%.txt'").size() == 2; }));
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
    c.send(R"([94,{"ns":"router","type":"push","data":{"route":{"id":5,"page":"files_folder","params":{"folder_id":")" +
           dest[0] + R"(","ancestor_ids":["1"]},"modal":false}}}])");
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[11,{"type":"copy_file","data":{"ids":[")" + ids[0] +
           R"(",")" + ids[1] + R"("]}}]}}])");
    ASSERT_TRUE(frame_with(c, "成功复制 2 个文件", seen)) << seen.substr(seen.size() - 2000);
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[12,{"type":"paste"}]}}])");
    std::string pasted;  // the frames after the paste alone: the import above wrote the same text
    ASSERT_TRUE(frame_with(c, "成功导入 2 个文件", pasted)) << pasted.substr(0, 2000);
    EXPECT_NE(pasted.find(R"("name":"page")"), std::string::npos);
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
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[14,{"type":"move_entry","data":{"ids":[")" + ids[0] +
           R"("],"parent_id":")" + moved[0] + R"(","at":null,"before":false}}]}}])");
    ASSERT_TRUE(frame_with(c, "成功移动 1 个文件", seen)) << seen.substr(seen.size() - 2000);
    EXPECT_EQ(read_file(lib / "moved" / "a.txt"), "bytes of a.txt");
    EXPECT_FALSE(std::filesystem::exists(lib / "a.txt"));
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[15,{"type":"move_folder_to_edge","data":{"id":")" +
           moved[0] + R"(","top":true}}]}}])");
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
    const auto hash = column_rows(db, "SELECT content_hash FROM entries WHERE id = " + ids[1]);
    ASSERT_EQ(hash.size(), 1u);
    EXPECT_EQ(column_rows(lib / ".vellora" / "database" / "thumbs.db",
                          "SELECT width || 'x' || height FROM thumbnails WHERE key = 'thumb/" + hash[0] + "'"),
              std::vector<std::string>{"480x120"});
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[17,{"type":"refresh_thumbs","data":{"ids":[")" + ids[0] +
           R"(",")" + ids[1] + R"("]}}]}}])");
    ASSERT_TRUE(frame_with(c, "正在刷新缩略图", seen)) << seen.substr(seen.size() - 2000);
}

// Lines of the files in `dir` that hold `what`.
std::vector<std::string> log_lines_with(const fs::path& dir, const std::string& what) {
    std::vector<std::string> out;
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
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xF0) != 0xE0) continue;
        const unsigned cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
        if ((cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF)) return true;
    }
    return false;
}

TEST_F(Tray, ARefusedRenameIsChineseToTheUserAndEnglishInTheLog) {
    auto lib = root / "library";
    const std::size_t room = 255 - (lib / "f" / "").string().size();  // a file path of 255 characters
    ASSERT_GT(room, 20u);
    ASSERT_LE(room, 250u);
    fs::create_directories(lib / "f");
    std::ofstream(lib / "f" / (std::string(room - 4, 'n') + ".txt")) << "the long one";
    start({"--agent-mode", "--port", "0", "--local-mode", "true", "--path", lib.string()}, root / "tray.err");
    auto port = running_port();
    ASSERT_TRUE(port);
    const auto db = lib / ".vellora" / "database" / "main.db";
    std::vector<std::string> folder;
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
    ASSERT_TRUE(frame_with(c, "名称修改失败 路径超过系统允许的最大长度", seen)) << seen.substr(0, 2000);
    EXPECT_TRUE(fs::exists(lib / "f"));
    EXPECT_EQ(column_rows(db, "SELECT name FROM entries WHERE id = " + folder[0]), std::vector<std::string>{"f"});

    std::vector<std::string> lines;
    ASSERT_TRUE(eventually([&] {
        lines = log_lines_with(data() / "logs", "Error update entry name");
        return !lines.empty();
    }));
    for (const auto& line : lines) {
        EXPECT_FALSE(has_cjk(line)) << line;
        EXPECT_NE(line.find("Rename failed: the path is longer than the system allows"), std::string::npos) << line;
    }
    EXPECT_EQ(count_in_logs(data() / "logs", "名称修改失败"), 0u);
    EXPECT_EQ(read_file(root / "tray.err").find("名称修改失败"), std::string::npos);
}

}  // namespace
}  // namespace vellora::e2e
