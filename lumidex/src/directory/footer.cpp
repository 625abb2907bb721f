/*
 * Writes and reads the trailer that closes a file: JSON, then its length and a magic number as
 * little-endian 32-bit words. The proxy hashes payload bytes as they pass and appends the trailer
 * on terminate; extraction works back from the end of the file to the same JSON. The key names
 * written and read here must agree, or files just written cannot be opened.
 */
#include "lumidex/src/directory/footer.h"

#include <libdeflate.h>

#include "libs/codec/error.h"
#include "libs/codec/json_text.h"
#include "lumidex/common/binary.h"
#include "lumidex/src/json/json_read.h"

namespace lumidex {
using vellora::err;

namespace {

// Values are picked by position, so the name list and the indexes below must keep the same order.
json_read::Status read_version(const vellora::codec::Value& v, Version& out) {
    VL_TRY_ASSIGN(auto m, json_read::members(v, "struct Version", {"major", "minor", "patch", "index_format_version"}));
    VL_TRY_ASSIGN(out.major, json_read::u64(m[0], "major", UINT32_MAX));
    VL_TRY_ASSIGN(out.minor, json_read::u64(m[1], "minor", UINT32_MAX));
    VL_TRY_ASSIGN(out.patch, json_read::u64(m[2], "patch", UINT32_MAX));
    VL_TRY_ASSIGN(out.index_format_version, json_read::u64(m[3], "index_format_version", UINT32_MAX));
    return {};
}

// The footer's JSON: an object, or the two-element array form.
json_read::Status read_footer(const vellora::codec::Value& v, Footer& out) {
    if (v.is_array()) {
        const auto& a = v.as_array();
        // Without keys the position decides the field, [version, crc], so the length is checked
        // before indexing.
        if (a.size() != 2) return err(vellora::codec::invalid_length(a.size(), "struct Footer with 2 elements").text);
        VL_TRY(read_version(a[0], out.version));
        VL_TRY_ASSIGN(out.crc, json_read::u64(&a[1], "crc", UINT32_MAX));
        return {};
    }
    VL_TRY_ASSIGN(auto m, json_read::members(v, "struct Footer", {"version", "crc"}));
    // read_version takes a reference, so an absent version has to be refused before the
    // dereference.
    if (!m[0]) return err(json_read::missing("version"));
    VL_TRY(read_version(*m[0], out.version));
    VL_TRY_ASSIGN(out.crc, json_read::u64(m[1], "crc", UINT32_MAX));
    return {};
}

}  // namespace

void write_version_json(const Version& v, std::string& out) {
    out += "{\"major\":" + std::to_string(v.major) + ",\"minor\":" + std::to_string(v.minor) +
           ",\"patch\":" + std::to_string(v.patch) + ",\"index_format_version\":" +
           std::to_string(v.index_format_version) + "}";
}

std::string Footer::to_json() const {
    std::string out;
    // With all five numbers at ten digits the text is 121 bytes, which still fits.
    out.reserve(128);
    out += "{\"version\":";
    write_version_json(version, out);
    out += ",\"crc\":" + std::to_string(crc) + "}";
    return out;
}

IoResult<void> FooterProxy::write_all(const uint8_t* data, size_t len) {
    // The running CRC moves on only after the inner writer succeeds, so a failed write is not
    // counted.
    VL_TRY(inner_->write_all(data, len));
    // The same CRC-32 as zlib's, several times faster over large files.
    crc_ = libdeflate_crc32(crc_, data, len);
    return {};
}

IoResult<void> FooterProxy::terminate() {
    Footer f{ENGINE_VERSION, crc_};
    std::string json = f.to_json();
    // Leaves inner_ null, so no write, flush or second terminate may follow. The footer goes
    // straight to the inner writer and stays out of the CRC.
    auto inner = std::move(inner_);
    VL_TRY(inner->write_all(common::as_bytes(json)));
    uint8_t words[8];
    common::store_u32_le(static_cast<uint32_t>(json.size()), words);
    common::store_u32_le(Footer::kMagic, words + 4);
    VL_TRY(inner->write_all(words, 8));
    return inner->terminate();
}

// In a 1088-byte file whose length word says 80, the body is 0..1000, the JSON 1000..1080 and the
// two words 1080..1088. The CRC returned is the recorded one; the body is not hashed here, and the
// version check is left to the caller.
IoResult<std::pair<Footer, FileSlice>> Footer::extract_footer(const FileSlice& file) {
    const uint64_t len = file.len();
    if (len < 8) return err(IoError{IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer"});
    VL_TRY_ASSIGN(auto tail, file.read_bytes_range(len - 8, len));
    const uint32_t footer_len = common::load_u32_le(tail.data());
    const uint32_t magic = common::load_u32_le(tail.data() + 4);
    if (magic != kMagic) {
        return err(common::invalid_data(
            "Footer magic byte mismatch. File corrupted or index was created using old an lumidex version which is not "
            "supported anymore. Please use lumidex 0.15 or above to recreate the index."));
    }
    // Bounds the read below before the length is used; exactly 50000 still passes.
    if (footer_len > kMaxLen) {
        return err(common::invalid_data("Footer seems invalid as it suggests a footer len of " +
                                        std::to_string(footer_len) +
                                        ". File is corrupted, or the index was created with a different & old version "
                                        "of lumidex."));
    }
    const uint64_t total = uint64_t{footer_len} + 8;
    if (len < total) {
        return err(IoError{IoErrorKind::UnexpectedEof, 0,
                           "File corrupted. The file is smaller than it's footer bytes (len=" + std::to_string(total) +
                               ")."});
    }
    VL_TRY_ASSIGN(auto json_bytes, file.read_bytes_range(len - total, len - 8));
    auto parsed = vellora::codec::parse(common::as_text(json_bytes.as_slice()));
    if (!parsed.ok()) {
        const auto& e = parsed.error();
        // Text that ends too early is told apart from malformed text by the start of the parser's
        // message.
        const bool eof = e.text.rfind("EOF", 0) == 0;
        return err(IoError{eof ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData, 0, e.text});
    }
    Footer footer;
    auto read = read_footer(*parsed, footer);
    if (!read.ok()) return err(common::invalid_data(read.error()));
    return std::pair<Footer, FileSlice>{footer, file.slice_to(len - total)};
}

}  // namespace lumidex
