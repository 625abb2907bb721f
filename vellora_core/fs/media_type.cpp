#include "vellora_core/fs/media_type.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
    if (!ext || !utf8::is_valid(*ext)) return std::nullopt;
    auto mime = media::mime_by_extension(media::unicode_lower(*ext));
    if (!mime) return std::nullopt;
    return std::string(*mime);
}

// Reads until `max` bytes or the end; short reads are not the end.
bool read_head(const std::filesystem::path& path, std::string& out, std::error_code& ec) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    out.resize(kSniffBytes);
    size_t got = 0;
    while (got < kSniffBytes) {
        ssize_t n = ::read(fd, out.data() + got, kSniffBytes - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = std::error_code(errno, std::generic_category());
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return true;
}

}  // namespace

std::string from_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    std::optional<std::string> type = type_from_extension(text);
    if (!type) {
        Sniff s = sniff_file(path);
        if (s.outcome == Sniff::Outcome::Detected) type = std::string(s.mime);
    }
    std::string result = type ? std::move(*type) : std::string(kOctetStream);
    // The registry gives .psb to a phone format; here it is a large Photoshop document.
    if (result == "application/vnd.3gpp.pic-bw-small") {
        auto ext = path::extension(text);
        if (ext && media::unicode_lower(*ext) == "psb") result = "image/vnd.adobe.photoshop";
    }
    return result;
}

std::string from_path(paths::AbsPath path) { return from_path(path.to_path_buf()); }
std::string from_path(const paths::AbsPathBuf& path) { return from_path(path.to_path_buf()); }

std::optional<std::string> from_content(const std::filesystem::path& path) {
    Sniff s = sniff_file(path);
    if (s.outcome != Sniff::Outcome::Detected) return std::nullopt;
    return std::string(s.mime);
}

std::optional<std::string> extension_by_content(const std::filesystem::path& path) {
    auto type = from_content(path);
    if (!type) return std::nullopt;
    auto exts = media::mime_db::extensions_of_type(*type);
    if (exts.empty()) return std::nullopt;
    return std::string(exts.front());
}

Sniff sniff_file(const std::filesystem::path& path) {
    Sniff s;
    try {
        std::string head;
        if (!read_head(path, head, s.error)) {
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
