/*
 * Finds a file's media type in two stages: a registry lookup on the lower-cased extension, which
 * needs no file access, and a signature match on the head of the file when the lookup gives
 * nothing. The content-based functions all go through sniff_file, which keeps read errors, faults
 * and a plain lack of a match apart; its callers here fold the three into "no type".
 */
#include "vellora_core/fs/media_type.h"

#include <fcntl.h>

#include "base/utf8.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/media/media_type.h"
#include "vellora_core/media/mime_db.h"
#include "vellora_core/media/unicode_case.h"

namespace vellora::core::fs::media_type {
namespace {

constexpr size_t kSniffBytes = 8192;

std::optional<std::string> type_from_extension(std::string_view path) {
    auto ext = path::extension(path);
    // Invalid UTF-8 counts as no known extension, so such a name is judged by its content.
    if (!ext || !utf8::is_valid(*ext)) return std::nullopt;
    auto mime = media::mime_by_extension(media::unicode_lower(*ext));
    if (!mime) return std::nullopt;
    return std::string(*mime);
}

// Reads until `max` bytes or the end; short reads are not the end.
bool read_head(platform::FileSystem& files, const std::filesystem::path& path, std::string& out, std::error_code& ec) {
    auto fd = files.open(path, O_RDONLY);
    if (!fd.ok()) {
        ec = fd.error();
        return false;
    }
    out.resize(kSniffBytes);
    size_t got = 0;
    while (got < kSniffBytes) {
        // Asks only for what is still missing: after a first read of 3000 bytes the next one goes
        // to offset 3000 and asks for 5192.
        auto n = files.read(fd->get(), out.data() + got, kSniffBytes - got);
        if (!n.ok()) {
            // The read error is stored before the close, whose own result is dropped, so the
            // caller learns of the failure that came first.
            ec = n.error();
            (void)files.close(std::move(fd).value());
            return false;
        }
        // Zero bytes mean the end of the file; without this exit a file shorter than the buffer
        // would loop forever.
        if (*n == 0) break;
        got += *n;
    }
    (void)files.close(std::move(fd).value());
    // Cuts off the zero filling. A 5-byte file would otherwise be matched with 8187 bytes that are
    // not in it.
    out.resize(got);
    return true;
}

}  // namespace

std::string from_path(platform::FileSystem& files, const std::filesystem::path& path) {
    const std::string& text = path.native();
    std::optional<std::string> type = type_from_extension(text);
    if (!type) {
        Sniff s = sniff_file(files, path);
        if (s.outcome == Sniff::Outcome::Detected) type = std::string(s.mime);
    }
    std::string result = type ? std::move(*type) : std::string(kOctetStream);
    // The registry gives .psb to a phone format; here it is a large Photoshop document.
    if (result == "application/vnd.3gpp.pic-bw-small") {
        // The extension is checked again so that other files of this registry type keep it;
        // lower-casing makes "SCAN.PSB" count as well.
        auto ext = path::extension(text);
        if (ext && media::unicode_lower(*ext) == "psb") result = "image/vnd.adobe.photoshop";
    }
    return result;
}

std::string from_path(platform::FileSystem& files, paths::AbsPath path) { return from_path(files, path.to_path_buf()); }
std::string from_path(platform::FileSystem& files, const paths::AbsPathBuf& path) {
    return from_path(files, path.to_path_buf());
}

std::optional<std::string> from_content(platform::FileSystem& files, const std::filesystem::path& path) {
    Sniff s = sniff_file(files, path);
    // An unreadable file and an unknown one look the same to the caller; sniff_file tells them
    // apart.
    if (s.outcome != Sniff::Outcome::Detected) return std::nullopt;
    return std::string(s.mime);
}


std::optional<std::string> extension_by_content(platform::FileSystem& files, const std::filesystem::path& path) {
    auto type = from_content(files, path);
    if (!type) return std::nullopt;
    auto exts = media::mime_db::extensions_of_type(*type);
    if (exts.empty()) return std::nullopt;
    // The registry's order decides: a JPEG file gives "jpeg" because that extension is listed
    // first.
    return std::string(exts.front());
}

Sniff sniff_file(platform::FileSystem& files, const std::filesystem::path& path) {
    // The outcome starts as NoMatch and stays so when the file is read but no signature fits, as
    // with an empty file.
    Sniff s;
    try {
        std::string head;
        if (!read_head(files, path, head, s.error)) {
            s.outcome = Sniff::Outcome::Io;
            return s;
        }
        if (auto mime = sniff_bytes(head)) {
            s.outcome = Sniff::Outcome::Detected;
            s.mime = *mime;
        }
    } catch (...) {
        // A fault while sniffing is treated like no match by every caller.
        s = Sniff{Sniff::Outcome::Fault, {}, {}};
    }
    return s;
}

}  // namespace vellora::core::fs::media_type
