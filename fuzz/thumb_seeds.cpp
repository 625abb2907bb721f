// Writes the seed corpora of the thumbnail makers' fuzz targets:
// `vl_thumb_seeds DIR` fills DIR/<target>/. Media files are made with the
// ffmpeg tool from its generated sources, kept tiny so the runs stay fast.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libs/media/testing/fixtures.h"

using namespace vellora::media::testing;
namespace fs = std::filesystem;

namespace {

// The fuzz target reads its first byte as the file's extension.
Bytes with_ext(std::uint8_t ext, const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    Bytes b{ext};
    b.insert(b.end(), std::istreambuf_iterator<char>(in), {});
    return b;
}

bool ffmpeg(const std::string& args, const std::string& out) {
    const std::string cmd = "ffmpeg -loglevel error -y " + args + " " + out + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

template <class T>
void append(Bytes& b, T v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const fs::path root = argv[1];
    auto put = [&](const std::string& target, const std::string& name, const Bytes& b) {
        fs::create_directories(root / target);
        write_file((root / target / name).string(), b);
    };
    const fs::path work = root / ".work";
    fs::create_directories(work);
    struct Media {
        const char* target;
        const char* name;
        std::uint8_t ext;  // 0 mp4, 1 mp3, 2 wav, 3 mkv, 4 ogg, 5 flac, 6 avi, 7 mov
        const char* args;
    } media[] = {
        {"video", "h264.mp4", 0, "-f lavfi -i testsrc=size=32x24:rate=5 -t 0.4 -pix_fmt yuv420p -c:v libx264"},
        {"video", "mpeg4.avi", 6, "-f lavfi -i testsrc=size=24x32:rate=5 -t 0.4 -c:v mpeg4"},
        {"video", "vp8.mkv", 3, "-f lavfi -i testsrc=size=16x16:rate=5 -t 0.4 -c:v libvpx"},
        {"video", "mjpeg.mov", 7, "-f lavfi -i testsrc=size=16x8:rate=5 -t 0.4 -c:v mjpeg"},
        {"video", "sound.mp4", 0,
         "-f lavfi -i testsrc=size=16x16:rate=5 -f lavfi -i sine=frequency=300:duration=0.4 -t 0.4 -pix_fmt yuv420p "
         "-c:v libx264 -c:a aac"},
        {"audio", "sine.mp3", 1, "-f lavfi -i sine=frequency=300:sample_rate=8000:duration=0.3"},
        {"audio", "sine.wav", 2, "-f lavfi -i sine=frequency=300:sample_rate=8000:duration=0.2"},
        {"audio", "silent.wav", 2, "-f lavfi -i anullsrc=r=8000:cl=stereo -t 0.2"},
        {"audio", "sine.ogg", 4, "-f lavfi -i sine=frequency=300:sample_rate=8000:duration=0.3 -c:a libvorbis"},
        {"audio", "sine.flac", 5, "-f lavfi -i sine=frequency=300:sample_rate=8000:duration=0.2"},
        {"audio", "sine.m4a", 0, "-f lavfi -i sine=frequency=300:sample_rate=8000:duration=0.3 -c:a aac"},
    };
    static const char* kExt[] = {".mp4", ".mp3", ".wav", ".mkv", ".ogg", ".flac", ".avi", ".mov"};
    for (const Media& m : media) {
        const std::string out = (work / (std::string("seed") + kExt[m.ext])).string();
        if (ffmpeg(m.args, out)) put(m.target, m.name, with_ext(m.ext, out));
        fs::remove(out);
    }
    fs::remove_all(work);

    // Waveform: a duration, width and height, then samples.
    for (double duration : {0.01, 1.0, 7200.0}) {
        Bytes b;
        append(b, duration);
        append(b, std::uint16_t(48));
        append(b, std::uint16_t(24));
        for (int i = 0; i < 600; ++i) append(b, float(std::sin(i / 10.0)));
        put("waveform", "d" + std::to_string(int(duration * 100)), b);
    }

    // Conversion: a pick byte (source type, target type, filter), width and height, then the file.
    const Bytes px = pattern_rgba(9, 7);
    auto conv = [&](std::uint8_t pick, std::uint16_t w, std::uint16_t h, const Bytes& file) {
        Bytes b{pick};
        append(b, w);
        append(b, h);
        b.insert(b.end(), file.begin(), file.end());
        return b;
    };
    // Source index in the low 3 bits (0 png, 1 jpeg, 2 webp, 3 gif, 4 bmp, 5 tiff), target in bits 3-4.
    put("convert", "png_to_png", conv(0 | (0 << 3), 5, 5, png(9, 7, px)));
    put("convert", "jpeg_to_webp", conv(1 | (1 << 3), 12, 4, jpeg_with_orientation(9, 7, 6)));
    put("convert", "webp_to_jpeg", conv(2 | (2 << 3) | 0x80, 3, 9, webp(9, 7, px)));
    put("convert", "anim_to_gif", conv(2 | (3 << 3), 9, 7, webp_animated(9, 7, 2)));
    if (have_convert()) {
        put("convert", "gif_to_png", conv(3, 4, 4, convert(9, 7, px, "gif")));
        put("convert", "bmp_to_jpeg", conv(4 | (2 << 3), 8, 8, convert(9, 7, px, "bmp")));
        put("convert", "tiff_to_webp", conv(5 | (1 << 3), 2, 3, convert(9, 7, px, "tiff")));
    }
    return 0;
}
