/*
 * The registry's answer for the extension comes first, so the file is read only when the extension
 * is missing or unknown, and a read that fails ends in the octet-stream type rather than in an
 * error.
 */
#include "vellora_core/fs/mime_lookup.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "vellora_core/fs/media_type.h"
#include "vellora_core/media/mime_db.h"

namespace vellora::core::fs::mime {

namespace {

std::string lower_mime_text(std::string s) {
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 0x7F, hence the unsigned parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace


std::string lookup_for_path(platform::FileSystem& files, const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    ext = lower_mime_text(ext);
    std::optional<std::string> type;
    if (!ext.empty()) {
        if (auto t = media::mime_db::type_of_extension(ext)) type = lower_mime_text(std::string(*t));
    }
    if (!type) {
        // A fault inside the detector or a failed read counts as no answer.
        auto sniff = media_type::sniff_file(files, path);
        if (sniff.outcome == media_type::Sniff::Outcome::Detected) type = std::string(sniff.mime);
    }
    if (!type) type = std::string(media_type::kOctetStream);
    if (*type == "application/vnd.3gpp.pic-bw-small" && ext == "psb") type = "image/vnd.adobe.photoshop";
    return *type;
}

}  // namespace vellora::core::fs::mime
