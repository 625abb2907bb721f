// Pictures of vector and page formats through the real program: files
// written by other tools get thumbnails drawn from their content, and the
// colour palette that follows from them.
#include <sys/wait.h>

#include <spawn.h>

#include "tests/e2e/tray_fixture.h"

namespace vellora {
namespace {

using namespace e2e;

// Runs a tool by argument vector; its exit status.
int run(const std::vector<std::string>& args, const fs::path& out = "/dev/null") {
    std::vector<char*> a;
    for (const auto& s : args) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Writes the blob of `key` in thumbs.db to `file`.
bool dump_thumbnail(const fs::path& db, const std::string& key, const fs::path& file) {
    sqlite3* h = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT data FROM thumbnails WHERE key = ?1", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) {
                std::ofstream(file, std::ios::binary)
                    .write(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
                ok = true;
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return ok;
}

TEST_F(Tray, SvgPdfAiEpsAndXpmGetPicturesOfTheirContent) {
    // A 40 x 20 picture, red on the left and blue on the right.
    const fs::path src = root / "made";
    fs::create_directories(src);
    ASSERT_EQ(run({"convert", "-size", "20x20", "xc:red", "-size", "20x20", "xc:blue", "+append",
                   "+repage", (src / "two.png").string()}),
              0);
    std::ofstream(src / "drawing.svg")
        << "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\">"
           "<rect width=\"20\" height=\"20\" fill=\"#ff0000\"/><rect x=\"20\" width=\"20\" height=\"20\" "
           "fill=\"#0000ff\"/></svg>\n";
    ASSERT_EQ(run({"convert", (src / "two.png").string(), (src / "icon.xpm").string()}), 0);
    ASSERT_EQ(run({"convert", (src / "two.png").string(), "eps3:" + (src / "print.eps").string()}), 0);
    ASSERT_EQ(run({"convert", (src / "two.png").string(), (src / "artwork.ai").string()}), 0);
    ASSERT_EQ(run({"qpdf", (src / "artwork.ai").string(), (src / "page.pdf").string()}), 0);
    // A text EPS, without the binary header.
    ASSERT_EQ(read_file(src / "print.eps").rfind("%!PS-Adobe-3.0 EPSF-3.0", 0), 0u);

    auto lib = root / "library";
    fs::create_directories(lib);
    pid_t tray = start({"--agent-mode", "--port", "0", "--local-mode", "true", "--path", lib.string()}, root / "err",
                       {"VELLORA_LOG=debug"});
    ASSERT_TRUE(running_port());
    // The libraries come in with the first such file only.
    const char* kLibraries[] = {"librsvg-2", "libpoppler-glib"};
    auto mapped = [&](const char* name) {
        return read_file("/proc/" + std::to_string(tray) + "/maps").find(name) != std::string::npos;
    };
    for (const char* name : kLibraries) EXPECT_FALSE(mapped(name)) << name;
    const std::vector<std::string> names{"artwork.ai", "drawing.svg", "icon.xpm", "page.pdf", "print.eps"};
    // Moved in whole, as a file manager does.
    for (const auto& n : names) fs::rename(src / n, lib / n);

    const auto db = lib / ".vellora" / "database" / "main.db";
    const auto thumbs = lib / ".vellora" / "database" / "thumbs.db";
    const std::string with_thumbnails =
        "SELECT name FROM entries WHERE json_extract(metadata, '$.has_thumb') = 1 ORDER BY name";
    ASSERT_TRUE(eventually([&] { return column_rows(db, with_thumbnails) == names; }, std::chrono::seconds(120)))
        << read_file(root / "err");
    // The palette follows from the thumbnail for the image kinds (PDF and XPM are documents and other files).
    const std::vector<std::string> with_palette{"artwork.ai", "drawing.svg", "print.eps"};
    EXPECT_TRUE(eventually(
        [&] {
            return column_rows(db, "SELECT name FROM entries WHERE json_extract(metadata, '$.color_palette') "
                                   "IS NOT NULL ORDER BY name") == with_palette;
        },
        std::chrono::seconds(120)));

    // The text EPS has its size from its header comments, as ImageMagick wrote them.
    EXPECT_EQ(column_rows(db, "SELECT json_extract(metadata, '$.image_width') || 'x' || "
                              "json_extract(metadata, '$.image_height') FROM entries WHERE name = 'print.eps'"),
              std::vector<std::string>{"40x20"});

    for (const auto& n : names) {
        SCOPED_TRACE(n);
        auto hash = column_rows(db, "SELECT content_hash FROM entries WHERE name = '" + n + "'");
        ASSERT_EQ(hash.size(), 1u);
        const fs::path file = root / (n + ".webp");
        ASSERT_TRUE(dump_thumbnail(thumbs, "thumb/" + hash[0], file));
        // Read by an independent decoder: 2:1 like the source, red left, blue right.
        const fs::path out = root / (n + ".txt");
        ASSERT_EQ(run({"identify", "-format", "%w %h", file.string()}, out), 0);
        int w = 0, h = 0;
        ASSERT_EQ(std::sscanf(read_file(out).c_str(), "%d %d", &w, &h), 2) << read_file(out);
        EXPECT_GE(w, 40);
        EXPECT_NEAR(w, 2 * h, 2);
        auto pixel = [&](int x, int y) {
            const fs::path px = root / (n + ".px");
            const std::string at = std::to_string(x) + "," + std::to_string(y);
            run({"convert", file.string(), "-format", "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]",
                 "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "info:"},
                px);
            int r = -1, g = -1, b = -1;
            std::sscanf(read_file(px).c_str(), "%d %d %d", &r, &g, &b);
            return std::array<int, 3>{r, g, b};
        };
        auto left = pixel(w / 4, h / 2), right = pixel(3 * w / 4, h / 2);
        EXPECT_GT(left[0], 180);
        EXPECT_LT(left[2], 70);
        EXPECT_LT(right[0], 70);
        EXPECT_GT(right[2], 180);
    }
    for (const char* name : kLibraries) EXPECT_TRUE(mapped(name)) << name;
    ASSERT_EQ(::kill(tray, SIGINT), 0);
    EXPECT_EQ(wait_exit(tray), 0);

    // The EPS metadata is read without a detour through the header readers, which know no
    // PostScript. Both are debug lines, hence the program's debug log, read once the program
    // has stopped and every line has reached the file.
    std::string log;
    for (const auto& e : fs::directory_iterator(data() / "logs")) log += read_file(e.path());
    EXPECT_NE(log.find(" DEBUG "), std::string::npos) << "the debug lines reach the log";
    EXPECT_EQ(log.find("Failed to fast parse image dimensions \"" + (lib / "print.eps").string()), std::string::npos);
}

}  // namespace
}  // namespace vellora
