/*
 * Finds the XMP packet in an InDesign file and takes the thumbnail from it. Two master pages at
 * the start are compared to find the current one, which tells where the object holding the packet
 * begins. The object's header and lengths are checked before the reader is placed at the packet
 * and passed to the XMP code. The span and path versions only wrap their input in a reader.
 */
#include "libs/media/images/indesign.h"

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "libs/media/images/xmp.h"

namespace vellora::media::images::indesign {
namespace {

constexpr std::uint8_t kContentGuid[16] = {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5,
                                           0xBD, 0x31, 0xEF, 0xE7, 0xFE, 0x74, 0xB7, 0x1D};
constexpr std::uint8_t kHeaderGuid[16] = {0xDE, 0x39, 0x39, 0x79, 0x51, 0x88, 0x4B, 0x6C,
                                          0x8E, 0x63, 0xEE, 0xF8, 0xAE, 0xE0, 0xDD, 0x38};

struct MasterPage {
    std::uint64_t sequence = 0;
    std::uint32_t file_pages = 0;
    bool big_endian = false;
};

// Starts at the last byte so that the first ends up lowest: 02 01 gives 0x0102, or 258.
std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
std::uint32_t indesign_be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

MediaError invalid(const char* t) { return MediaError::invalid_image(t); }

}  // namespace

ImageResult read_indesign_thumbnail(ByteReader& r) {
    MasterPage pages[2];
    for (int i = 0; i < 2; ++i) {
        std::uint8_t page[284];
        if (auto s = r.seek(std::uint64_t(i) * 4096); !s) return err(MediaError::io(s.error()));
        // The GUID is read and compared before the rest of the page, so a short file of another
        // kind is reported as a mismatch and not as a read error.
        if (auto s = r.read_exact(page, 16); !s) return err(MediaError::io(s.error()));
        if (std::memcmp(page, kContentGuid, 16) != 0) return err(invalid("The file does not match InDesign's GUID"));
        if (auto s = r.read_exact(page + 16, 284 - 16); !s) return err(MediaError::io(s.error()));
        // A different type tag is only logged; reading goes on.
        if (std::memcmp(page + 16, "DOCUMENT", 8) != 0) {
            std::string list = "[";
            for (int k = 0; k < 8; ++k) {
                char h[3];
                std::snprintf(h, sizeof h, "%02X", page[16 + k]);
                list += (k ? ", " : "") + std::string(h);
            }
            log::warn("media::images::indesign", "InDesign magic bytes are " + list + "]");
        }
        // This flag affects only the packet length below; the other numbers are read as
        // little-endian regardless.
        pages[i].big_endian = page[24] == 2;
        pages[i].sequence = le(page + 264, 8);
        pages[i].file_pages = std::uint32_t(le(page + 280, 4));
    }
    // The page with the higher sequence number is the current one; on a tie the first is used.
    const MasterPage& cur = pages[1].sequence > pages[0].sequence ? pages[1] : pages[0];
    // file_pages counts 4096-byte pages, so 5 means byte 20480. It is widened before the
    // multiplication, which could overflow 32 bits.
    if (auto s = r.seek(std::uint64_t(cur.file_pages) * 4096); !s) return err(MediaError::io(s.error()));
    std::uint8_t hdr[36];
    if (auto s = r.read_exact(hdr, 16); !s) return err(MediaError::io(s.error()));
    if (std::memcmp(hdr, kHeaderGuid, 16) != 0) return err(invalid("Fail to match Contiguous Object's header GUID"));
    if (auto s = r.read_exact(hdr + 16, 20); !s) return err(MediaError::io(s.error()));
    const std::uint32_t stream_len = std::uint32_t(le(hdr + 24, 4));
    // The packet length is itself the first 4 bytes of the stream, which is why the check below
    // leaves room for it: a stream of 1000 bytes allows a packet of at most 996.
    const std::uint32_t packet_len = cur.big_endian ? indesign_be32(hdr + 32) : std::uint32_t(le(hdr + 32, 4));
    // A stream shorter than its own length field cannot hold a packet.
    if (stream_len < 4 || packet_len > stream_len - 4)
        return err(invalid("XMP packet length inside InDesign exceeds the length of Stream Object"));
    // The packet follows the 36 bytes just read. Its position is kept because the header test
    // consumes 64 bytes, and the XMP reader has to start at the packet's beginning.
    const std::uint64_t packet_at = r.position();
    std::uint8_t head[64];
    if (auto s = r.read_exact(head, 64); !s) return err(MediaError::io(s.error()));
    // Invalid UTF-8 only ever stands where the fixed ASCII header is looked for,
    // so a lossy view is the same test.
    std::string text(reinterpret_cast<const char*>(head), 64);
    if (!xmp::is_xpacket_header(text)) return err(invalid("Unable to find XMP thumbnail in the InDesign file"));
    if (auto s = r.seek(packet_at); !s) return err(MediaError::io(s.error()));
    BufReader buf(r);
    return xmp::read_xmp_thumbnail(buf);
}

ImageResult read_indesign_thumbnail(std::span<const std::uint8_t> data) {
    MemReader r(data);
    return read_indesign_thumbnail(r);
}

ImageResult read_indesign_thumbnail_file(platform::FileSystem& files, const std::string& path) {
    auto f = FileReader::open(files, path);
    if (!f) return err(MediaError::io(f.error()));
    return read_indesign_thumbnail(*f);
}

}  // namespace vellora::media::images::indesign
