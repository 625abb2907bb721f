// Pictures of a design library through the real program: print-ready CMYK
// photos, TIFF with unassociated alpha, portrait videos and photos, an SVG
// without a size, and tiny files whose headers claim huge pictures. Files are
// made by third-party tools; results are read with sqlite, identify and
// ffmpeg beside the running program.
#include <cstdio>
#include <cstdlib>

#include "libs/media/testing/fixtures.h"
#include "tests/e2e/tray_fixture.h"

namespace vellora {
namespace {

using namespace e2e;

std::string output_of(const std::string& cmd) {
    std::string out;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

void run_tool(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

void write_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

[[maybe_unused]] std::uint64_t peak_rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) / 1024;
    return 0;
}

// A lossless WebP header claiming w x h in 25 bytes.
std::string webp_claiming(std::uint32_t w, std::uint32_t h) {
    std::string b = "RIFF";
    auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(char(v >> (8 * i)));
    };
    le32(17);
    b += "WEBPVP8L";
    le32(5);
    b.push_back(char(0x2F));
    le32((w - 1) | ((h - 1) << 14));
    return b;
}

TEST_F(Tray, DesignLibraryPicturesGetTheirSizesAndThumbnails) {
    if (std::system("command -v convert >/dev/null && command -v identify >/dev/null && command -v ffmpeg >/dev/null && "
                    "command -v ffprobe >/dev/null") != 0)
        GTEST_SKIP() << "ImageMagick and ffmpeg (scripts/install-deps) are needed";
    const fs::path stage = root / "stage", lib = root / "library";
    fs::create_directories(stage);
    fs::create_directories(lib);
    const std::string s = stage.string() + "/";
    run_tool("convert -size 960x640 xc:'#d02040' -fill '#20a0e0' -draw 'rectangle 480,0 959,639' " + s + "twin.png");
    run_tool("convert " + s + "twin.png -quality 95 " + s + "rgb.jpg");
    run_tool("convert " + s + "twin.png -colorspace CMYK -quality 95 " + s + "cmyk.jpg");
    fs::remove(stage / "twin.png");
    run_tool("convert -size 600x400 xc:white -fill '#e0c040' -draw 'rectangle 300,0 599,399' -alpha set -channel A "
        "-evaluate set 50% +channel -type TrueColorAlpha -depth 8 -define tiff:alpha=unassociated " + s + "half.tif");
    run_tool("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=1280x720:rate=5 -t 1 -pix_fmt yuv420p " + s + "coded.mp4");
    run_tool("ffmpeg -loglevel error -y -i " + s + "coded.mp4 -c copy -metadata:s:v:0 rotate=90 " + s + "phone.mp4");
    fs::remove(stage / "coded.mp4");
    const auto portrait = media::testing::jpeg_with_orientation(1080, 1920, 6);
    write_bytes(stage / "portrait.jpg", std::string(portrait.begin(), portrait.end()));
    write_bytes(stage / "unsized.svg", "<svg xmlns='http://www.w3.org/2000/svg'><rect width='5' height='5'/></svg>");
    for (int i = 0; i < 8; ++i) write_bytes(stage / ("claim" + std::to_string(i) + ".webp"), webp_claiming(16384 - i, 16384));
    // What the independent readers say of the files.
    ASSERT_EQ(output_of("identify -format '%[colorspace]' " + s + "cmyk.jpg"), "CMYK");
    ASSERT_EQ(output_of("identify -format '%[orientation] %wx%h' " + s + "portrait.jpg"), "RightTop 1080x1920");
    ASSERT_NE(output_of("ffprobe -v error -show_streams " + s + "phone.mp4").find("rotation=90"), std::string::npos);

    pid_t tray = start({"--agent-mode", "--local-mode", "true", "--port", "0", "--path", lib.string()}, root / "err");
    ASSERT_TRUE(running_port());
    for (const auto& e : fs::directory_iterator(stage)) fs::rename(e.path(), lib / e.path().filename());
    const auto db = lib / ".vellora" / "database" / "main.db";
    const auto thumbs = lib / ".vellora" / "database" / "thumbs.db";
    // The SVG gets a rendered picture too, though it has no size.
    const std::vector<std::string> pictures{"cmyk.jpg", "half.tif", "phone.mp4", "portrait.jpg", "rgb.jpg", "unsized.svg"};
    const std::string with_thumbnails =
        "SELECT name FROM entries WHERE json_extract(metadata, '$.has_thumb') = 1 ORDER BY name";
    ASSERT_TRUE(eventually([&] { return column_rows(db, with_thumbnails) == pictures; }, std::chrono::seconds(120)))
        << read_file(root / "err");
    // The claims have been through the thumbnail step too, and failed it.
    const std::string all_done = "SELECT count(*) FROM entries WHERE name LIKE 'claim%' AND (status & 8) != 0";
    ASSERT_TRUE(eventually([&] { return column_rows(db, all_done) == std::vector<std::string>{"8"}; }));

    auto size_of = [&](const std::string& name) {
        auto r = column_rows(db, "SELECT coalesce(json_extract(metadata, '$.image_width'), '-') || 'x' || "
                                 "coalesce(json_extract(metadata, '$.image_height'), '-') FROM entries WHERE name = '" + name + "'");
        return r.empty() ? std::string() : r[0];
    };
    // The stored thumbnail as identify reads it: size, and the colour at (x, y).
    auto thumbnail = [&](const std::string& name, int x, int y) {
        auto hash = column_rows(db, "SELECT content_hash FROM entries WHERE name = '" + name + "'");
        if (hash.size() != 1) return std::string("no entry");
        auto hex = column_rows(thumbs, "SELECT hex(data) FROM thumbnails WHERE key = 'thumb/" + hash[0] + "'");
        if (hex.size() != 1) return std::string("none");
        const fs::path file = root / (name + ".webp");
        write_bytes(file, from_hex(hex[0]));
        return output_of("convert " + file.string() + " -format '%wx%h %[fx:int(255*p{" + std::to_string(x) + "," +
                         std::to_string(y) + "}.r+.5)],%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) +
                         "}.g+.5)],%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.b+.5)]' info:");
    };
    auto near = [](const std::string& got, int w, int h, int r, int g, int b) {
        int gw = 0, gh = 0, gr = 0, gg = 0, gb = 0;
        if (std::sscanf(got.c_str(), "%dx%d %d,%d,%d", &gw, &gh, &gr, &gg, &gb) != 5) return false;
        return gw == w && gh == h && std::abs(gr - r) <= 12 && std::abs(gg - g) <= 12 && std::abs(gb - b) <= 12;
    };

    // CMYK: the thumbnail and palette of its RGB twin.
    EXPECT_TRUE(near(thumbnail("cmyk.jpg", 20, 160), 480, 320, 208, 32, 64)) << thumbnail("cmyk.jpg", 20, 160);
    EXPECT_TRUE(near(thumbnail("cmyk.jpg", 460, 160), 480, 320, 32, 160, 224)) << thumbnail("cmyk.jpg", 460, 160);
    auto palette = [&](const std::string& name) {
        auto r = column_rows(db, "SELECT json_extract(metadata, '$.color_palette') FROM entries WHERE name = '" + name + "'");
        return r.empty() ? std::string() : r[0];
    };
    EXPECT_FALSE(palette("cmyk.jpg").empty());
    EXPECT_EQ(palette("cmyk.jpg"), palette("rgb.jpg"));
    // Half-transparent white stays white, yellow stays yellow.
    EXPECT_TRUE(near(thumbnail("half.tif", 20, 20), 480, 320, 255, 255, 255)) << thumbnail("half.tif", 20, 20);
    EXPECT_TRUE(near(thumbnail("half.tif", 460, 20), 480, 320, 224, 192, 64)) << thumbnail("half.tif", 460, 20);
    // The portrait video: shown 720 x 1280, its thumbnail upright like ffmpeg's own frame.
    EXPECT_EQ(size_of("phone.mp4"), "720x1280");
    const std::string ref = output_of("ffmpeg -loglevel error -i " + (lib / "phone.mp4").string() +
                                      " -frames:v 1 -vf scale=480:853 -f image2 -vcodec png - | convert - -format "
                                      "'%wx%h %[fx:int(255*p{240,100}.r+.5)],%[fx:int(255*p{240,100}.g+.5)],%[fx:int(255*p{240,100}.b+.5)]' info:");
    int rw = 0, rh = 0, rr = 0, rg = 0, rb = 0;
    ASSERT_EQ(std::sscanf(ref.c_str(), "%dx%d %d,%d,%d", &rw, &rh, &rr, &rg, &rb), 5) << ref;
    EXPECT_TRUE(near(thumbnail("phone.mp4", 240, 100), 480, 853, rr, rg, rb)) << thumbnail("phone.mp4", 240, 100) << " vs " << ref;
    // The sideways photo: at most 480 wide once turned.
    EXPECT_EQ(thumbnail("portrait.jpg", 0, 0).substr(0, 7), "480x270");
    // No width, height or viewBox: no size.
    EXPECT_EQ(size_of("unsized.svg"), "-x-");
    // Headers claiming gigabytes of pixels: no thumbnail, and memory that does
    // not follow the claims (the sanitizers' own memory aside).
    for (int i = 0; i < 8; ++i) EXPECT_EQ(thumbnail("claim" + std::to_string(i) + ".webp", 0, 0), "none");
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak_rss_mib(tray), 600u);
#endif
    ASSERT_EQ(::kill(tray, SIGINT), 0);
    EXPECT_EQ(wait_exit(tray), 0);
}

}  // namespace
}  // namespace vellora
