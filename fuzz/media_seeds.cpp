// Writes the tests' media fixtures as seed corpora: `vl_media_seeds DIR`
// fills DIR/<target>/ for each media fuzz target.
#include <filesystem>
#include <string>

#include "libs/media/testing/fixtures.h"

using namespace vellora::media::testing;

// Builds one set of small media files with the test fixtures and stores them under the folder of
// each target that can use them. Targets that read a bare file get the bytes unchanged, while
// "load_image" and "palette" get a type byte in front. That byte indexes the media type list in
// the media readers' fuzz source, so the two must stay in step.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path root = argv[1];
    auto put = [&](const std::string& target, const std::string& name, const Bytes& b) {
        std::filesystem::create_directories(root / target);
        write_file((root / target / name).string(), b);
    };
    auto typed = [](std::uint8_t type, Bytes b) {
        // The bytes were passed by value, so the caller's file stays without the type byte and can
        // be stored again for other targets.
        b.insert(b.begin(), type);
        return b;
    };
    const Bytes px = pattern_rgba(9, 7);
    Psd p;
    p.width = 9;
    p.height = 7;
    p.compression = 1;
    // One byte for each of the 9 * 7 pixels in three planes, 189 in all; it has to follow width
    // and height.
    p.planar = Bytes(9 * 7 * 3, 0x42);
    p.resources.push_back({1036, "", psd_thumbnail_resource(0, 2, 1, 6, Bytes{1, 2, 3, 4, 5, 6})});
    const Bytes psd = psd_file(p);
    // The preview is 2 by 1 pixels at 24 bits, which takes the six bytes given.
    const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%ADO_ContainsXMP\n" + ai7_block(2, 1, 24, {1, 2, 3, 4, 5, 6}) +
                           "%%EndComments\n%%BeginPageSetup\n" + xmp_packet_for_jpeg(3, 2) + "\n%%EndPageSetup\n";
    Bytes table(768, 3);
    table.insert(table.end(), {'R', 'L', 'E', 0xFD, 0x05, 0x07, 0x01});
    const Bytes eps8 = eps("%!PS-Adobe-3.0 EPSF-3.0\n" + ai7_block(3, 2, 8, table));
    InDesign d;
    d.packet = xmp_packet_for_jpeg(3, 2);
    const Bytes indd = indesign(d);
    const Bytes ai = ai_pdf(xmp_packet_for_jpeg(3, 2), true);
    const Bytes still = webp(9, 7, px), anim = webp_animated(9, 7, 3), pngb = png(9, 7, px), jpg = jpeg_with_orientation(9, 7, 6);

    put("psd", "a.psd", psd);
    put("eps", "a.eps", eps(ps));
    put("eps", "b.eps", eps8);
    put("ai", "a.ai", ai);
    put("xmp", "a.xml", to_bytes(xmp_packet_for_jpeg(3, 2)));
    put("indesign", "a.indd", indd);
    put("webp", "still.webp", still);
    put("webp", "anim.webp", anim);
    // load_image and the palette take a type byte first: 0 png, 1 jpeg, 3 webp, 4 psd, 6 pdf, 7 eps, 8 indesign, 11 other.
    for (const char* t : {"load_image", "palette"}) {
        put(t, "png", typed(0, pngb));
        put(t, "jpeg", typed(1, jpg));
        put(t, "webp", typed(3, anim));
        put(t, "psd", typed(4, psd));
        put(t, "ai", typed(6, ai));
        put(t, "eps", typed(7, eps(ps)));
        put(t, "indd", typed(8, indd));
        // These depend on have_convert(), so the corpus can be smaller on some machines. Type 11
        // names no image format, which leaves the reader only the content to go by.
        if (have_convert())
            for (const char* f : {"gif", "bmp", "ico", "ppm", "tiff", "hdr", "ff"}) put(t, f, typed(11, convert(9, 7, px, f)));
    }
    put("image_headers", "png", pngb);
    put("image_headers", "jpeg", jpg);
    put("image_headers", "webp", still);
    put("image_headers", "psd", psd);
    put("svg_size", "a.svg", to_bytes("<svg xmlns='http://www.w3.org/2000/svg' width='10cm' height='20' viewBox='0 0 3 4'/>"));
    put("sniff", "eps", eps(ps));
    put("sniff", "indd", indd);
    put("sniff", "png", pngb);
    return 0;
}
