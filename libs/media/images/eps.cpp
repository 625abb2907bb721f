// The EPS reader (binary header or text) and its line source.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/utf8.h"

#include "libs/media/images/adobe.h"
#include "libs/media/images/xmp.h"

namespace vellora::media::images::adobe {
namespace {

// substr clamps to the string's length, so a line shorter than the prefix simply compares unequal.
bool eps_starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
std::uint32_t eps_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

bool valid_utf8(std::string_view s) { return utf8::is_valid(s); }

// Returns the next valid UTF-8 line without its terminator, or nothing at the end or on a read
// failure. The two cases look alike to the caller, who has to ask error() to tell them apart.
std::optional<std::string> EpsLineSource::next() {
    if (back_) {
        auto l = std::move(*back_);
        back_.reset();
        return l;
    }
    for (;;) {
        if (ended_) return std::nullopt;
        std::uint8_t b;
        // in_line_ is still set when the previous piece ended at a lone carriage return; the new
        // piece then belongs to the same numbered line, and line_no_ must not advance.
        if (!in_line_) {
            auto p = r_.peek(b);
            if (!p || !*p) {
                if (!p) error_ = IoError{p.error().kind, "IO error when trying to read line #" + std::to_string(line_no_ + 1) + ": " + p.error().message};
                ended_ = true;
                return std::nullopt;
            }
            ++line_no_;
            in_line_ = true;
        }
        std::string piece;
        bool overflow = false;
        for (;;) {
            auto p = r_.peek(b);
            if (!p) {
                error_ = IoError{p.error().kind, "IO error when trying to read line #" + std::to_string(line_no_) + ": " + p.error().message};
                ended_ = true;
                return std::nullopt;
            }
            // The end of the data also ends a last line that has no newline; that line is still
            // returned, and the next call finds the end.
            if (!*p) {
                in_line_ = false;
                break;
            }
            r_.consume(1);
            if (b == '\n') {
                in_line_ = false;
                break;
            }
            if (b == '\r') {
                std::uint8_t nb;
                auto q = r_.peek(nb);
                if (q && *q && nb == '\n') {
                    r_.consume(1);
                    in_line_ = false;
                }
                break;
            }
            // Bytes past kMaxLine are still consumed, so the next call starts after this line and
            // not in its middle.
            if (piece.size() < kMaxLine) piece += char(b);
            else overflow = true;
        }
        (void)overflow;  // the rest of an over-long line is dropped
        if (valid_utf8(piece)) return piece;
        // An invalid line is recorded as an error but does not end the source: the loop moves on
        // to the next line, and the error stays for the caller to find.
        error_ = IoError{IoKind::InvalidData, "IO error when trying to read line #" + std::to_string(line_no_) +
                                                   ": stream did not contain valid UTF-8"};
    }
}

// Hands the reader back for raw reading. If the last piece ended at a lone carriage return, the
// rest up to the newline is dropped first; after a complete line nothing is skipped.
BufReader& EpsLineSource::give_up() {
    while (in_line_) {
        std::uint8_t b;
        auto p = r_.peek(b);
        if (!p || !*p) break;
        r_.consume(1);
        if (b == '\n') break;
    }
    in_line_ = false;
    return r_;
}

// The matching line is consumed too. Without a match the source is read to its end, and the
// caller's next call to next() returns nothing.
void skip_until_prefix(EpsLineSource& lines, std::string_view prefix) {
    while (auto l = lines.next())
        if (eps_starts(*l, prefix)) return;
}

namespace {

// Moves the reader to the PostScript text: after the binary header's offset,
// or at the start of a text EPS, which is all PostScript.
Result<void, MediaError> seek_postscript(BufReader& buf) {
    std::uint8_t head[4];
    if (auto r = buf.read_exact(head, 4); !r) return err(MediaError::io(r.error()));
    if (std::memcmp(head, "%!PS", 4) == 0) {
        if (auto r = buf.seek(0); !r) return err(MediaError::io(r.error()));
        return {};
    }
    // The header bytes C5 D0 D3 C6 read as little-endian give this value.
    if (eps_le32(head) != 0xC6D3D0C5u) return err(MediaError::invalid_image("Invalid EPS header"));
    std::uint8_t fields[8];
    if (auto r = buf.read_exact(fields, 8); !r) return err(MediaError::io(r.error()));
    // The first four of these bytes are the offset of the PostScript text from the start of the
    // file: 20 00 00 00 means byte 32.
    if (auto r = buf.seek(eps_le32(fields)); !r) return err(MediaError::io(r.error()));
    return {};
}

}  // namespace

// Looks first for an Illustrator thumbnail in the header comments, then, if the header announced
// XMP, for a thumbnail in the XMP packet of the page setup. A decoded XMP thumbnail wins over the
// earlier preview.
ImageResult read_eps_thumbnail(ByteReader& source) {
    BufReader buf(source);
    if (auto r = seek_postscript(buf); !r) return err(std::move(r).error());

    EpsLineSource lines(buf);
    // An error kept by the line source comes before the given outcome, because a failed read
    // otherwise looks like an early end of the file.
    auto error_exit = [&](MediaError outcome) -> ImageResult {
        if (lines.error()) return err(MediaError::io(*lines.error()));
        return err(std::move(outcome));
    };
    auto first = lines.next();
    if (!first) return error_exit(MediaError::io(IoError::eof("EOF when starting to read Document Structure")));
    if (first->size() < 12 || !eps_starts(*first, "%!PS-Adobe-3"))
        return error_exit(MediaError::invalid_image("EPS not conforming to DSC (version 3): " + *first));

    bool xmp_flag = false;
    std::optional<ImageResult> preview;
    while (auto l = lines.next()) {
        if (eps_starts(*l, "%%EndComments")) break;
        if (eps_starts(*l, "%ADO_ContainsXMP")) {
            xmp_flag = true;
            continue;
        }
        if (eps_starts(*l, "%AI7_Thumbnail")) {
            // The marker line goes back so that read_ai7_thumbnail starts with it.
            lines.put_back(std::move(*l));
            auto img = read_ai7_thumbnail(lines);
            if (!img) return error_exit(std::move(img).error());
            preview = std::move(img);
            break;
        }
    }
    // The result to return when no XMP is announced, or when the packet is found but gives no
    // thumbnail.
    ImageResult provisional = preview ? std::move(*preview)
                                      : ImageResult(err(MediaError::invalid_image("The EPS file contains no thumbnail")));
    if (!xmp_flag) return provisional;

    // Prolog and setup sections are skipped whole, so a %%BeginPageSetup line inside them is not
    // mistaken for the real one.
    while (auto l = lines.next()) {
        if (eps_starts(*l, "%%BeginProlog")) skip_until_prefix(lines, "%%EndProlog");
        else if (eps_starts(*l, "%%BeginSetup")) skip_until_prefix(lines, "%%EndSetup");
        else if (eps_starts(*l, "%%BeginPageSetup")) break;
    }
    while (auto l = lines.next()) {
        if (xmp::is_xpacket_header(*l)) {
            auto img = xmp::read_xmp_thumbnail(lines.give_up());
            if (img) return img;
            return provisional;
        }
        if (eps_starts(*l, "%%EndPageSetup")) break;
    }
    return error_exit(MediaError::io(IoError::eof("Cannot locate XMP packet")));
}

Result<std::optional<EpsSize>, MediaError> read_eps_size(ByteReader& source) {
    BufReader buf(source);
    if (auto r = seek_postscript(buf); !r) return err(std::move(r).error());
    EpsLineSource lines(buf);
    auto first = lines.next();
    if (!first || !eps_starts(*first, "%!PS-Adobe")) return std::optional<EpsSize>();
    while (auto l = lines.next()) {
        // The header ends at its end mark or at the first line that is not a comment, so a
        // bounding box further down is not considered.
        if (eps_starts(*l, "%%EndComments") || !eps_starts(*l, "%")) break;
        if (!eps_starts(*l, "%%BoundingBox:")) continue;
        double v[4];
        // 14 is the length of "%%BoundingBox:".
        const std::string rest = l->substr(14);
        if (std::sscanf(rest.c_str(), "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]) != 4) continue;  // (atend)
        const double w = v[2] - v[0], h = v[3] - v[1];
        // Written as a negation so that NaN is refused as well. The lower bound makes each side
        // round to at least 1, and the upper one keeps it within 32 bits: "0 0 612.4 792" gives
        // 612 x 792.
        if (!(w >= 0.5 && h >= 0.5 && w < 1e7 && h < 1e7)) return std::optional<EpsSize>();
        return std::optional<EpsSize>(EpsSize{static_cast<std::uint32_t>(std::lround(w)),
                                              static_cast<std::uint32_t>(std::lround(h))});
    }
    return std::optional<EpsSize>();
}

Result<std::optional<EpsSize>, MediaError> read_eps_size_file(platform::FileSystem& files, const std::string& path) {
    auto f = FileReader::open(files, path);
    if (!f) return err(MediaError::io(f.error()));
    return read_eps_size(*f);
}

ImageResult read_eps_thumbnail(std::span<const std::uint8_t> data) {
    MemReader r(data);
    return read_eps_thumbnail(r);
}

ImageResult read_eps_thumbnail_file(platform::FileSystem& files, const std::string& path) {
    auto f = FileReader::open(files, path);
    if (!f) return err(MediaError::io(f.error()));
    return read_eps_thumbnail(*f);
}

}  // namespace vellora::media::images::adobe
