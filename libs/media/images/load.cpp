/*
 * Turns image bytes or a file into a decoded image. load_image chooses by the declared media type:
 * PSD, WebP, AI, PostScript and InDesign data go to their own readers, SVG is refused, and other
 * types reach decode_general, which goes by the leading bytes. decode_general and decode_file
 * share one plan: try the format decoder_guess names, then ask guess_format and decode again when
 * it names another. open_image runs load_image under the guard, so a caught fault becomes an
 * ordinary error.
 */
#include "libs/media/images/load.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "libs/media/byte_reader.h"
#include "libs/media/guard.h"
#include "libs/media/images/adobe.h"
#include "libs/media/images/indesign.h"
#include "libs/media/images/psd.h"
#include "libs/media/images/webp.h"
#include "platform/tiff_format.h"

namespace vellora::media::images {
namespace {

constexpr std::string_view kTarget = "media::images::load";

bool starts(std::span<const std::uint8_t> h, std::string_view sig) {
    return h.size() >= sig.size() && std::memcmp(h.data(), sig.data(), sig.size()) == 0;
}

bool is_psd_type(std::string_view t) {
    return t == "image/psd" || t == "application/psd" || t == "application/photoshop" ||
           t == "application/x-photoshop" || t == "image/vnd.adobe.photoshop";
}

}  // namespace

// The directory part is cut off first, so a dot in a folder name does not count: "a.b/file" gives
// "", while "x/art.AI" gives "ai".
std::string lower_extension(std::string_view name) {
    auto slash = name.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string e(last.substr(dot + 1));
    for (char& c : e)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return e;
}

MediaResult<ImageFormat> guess_format(std::span<const std::uint8_t> d) {
    // At least 16 bytes are needed, which also keeps the fixed-offset reads below in bounds; the
    // furthest of them ends at byte 12.
    if (d.size() <= 15) return err(image_error::unrecognised());
    if (starts(d, "\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
    if (starts(d, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
    if (starts(d, "GIF89a") || starts(d, "GIF87a")) return ImageFormat::Gif;
    // RIFF also carries other media such as WAV, so the WEBP tag must follow; it is accepted at
    // offset 7 as well as at the usual 8.
    if (starts(d, "RIFF") && (std::memcmp(d.data() + 7, "WEBP", 4) == 0 || std::memcmp(d.data() + 8, "WEBP", 4) == 0))
        return ImageFormat::WebP;
    if (platform::is_tiff_signature(d.data(), d.size())) return ImageFormat::Tiff;
    if (starts(d, "BM")) return ImageFormat::Bmp;
    // The length is given because the literal starts with a zero byte; without it the view would
    // be empty and match anything.
    if (starts(d, std::string_view("\0\0\1\0", 4))) return ImageFormat::Ico;
    if (starts(d, "#?RADIANCE")) return ImageFormat::Hdr;
    if (d[0] == 'P' && d[1] >= '1' && d[1] <= '7') return ImageFormat::Pnm;
    return err(image_error::unrecognised());
}

ImageResult decode_general(std::span<const std::uint8_t> data) {
    // The decoder's own guess looks at the first 16 bytes (the whole file is in memory).
    auto guessed = decoder_guess(data.first(std::min<std::size_t>(16, data.size())));
    ImageResult first = guessed ? decode_as(*guessed, data) : ImageResult(err(image_error::unrecognised()));
    if (first) return first;
    log::error(kTarget, "Failed to open image", {{"error", first.error().message()}});
    auto matched = guess_format(data);
    if (!matched) return err(std::move(matched).error());
    // Decoding as the same format would only repeat the failure, so the first decoder's own error
    // is kept.
    if (guessed && *guessed == *matched) return first;
    return decode_as(*matched, data);
}

ImageResult decode_file(platform::FileSystem& files, const std::string& path, bool* too_short) {
    if (too_short) *too_short = false;
    std::uint8_t head_bytes[20];
    std::size_t head_size = 0;
    {
        // The reader lives in this block alone, so it is gone before decode_file_as or read_file
        // goes to the path again.
        auto in = FileReader::open(files, path);
        if (!in) return err(MediaError::image(in.error().message));
        auto got = in->read_full(head_bytes, sizeof head_bytes);
        if (!got) return err(MediaError::image(got.error().message));
        head_size = *got;
    }
    const std::span<const std::uint8_t> head(head_bytes, head_size);
    auto guessed = decoder_guess(head);
    // An empty optional means the format is not decoded straight from the file; a failed streamed
    // decode is a present value that holds an error.
    std::optional<ImageResult> streamed = guessed ? decode_file_as(files, *guessed, path) : std::nullopt;
    std::vector<std::uint8_t> bytes;
    // A file no decoder claims by its first bytes is not read whole for nothing.
    if (guessed && !streamed) {
        auto read = read_file(files, path);
        if (!read) return err(MediaError::image(read.error().message));
        bytes = std::move(*read);
    }
    const std::span<const std::uint8_t> data(bytes);
    auto first = streamed ? std::move(*streamed)
                 : guessed ? decode_as(*guessed, data)
                           : ImageResult(err(image_error::unrecognised()));
    if (first) return first;
    log::warn(kTarget, "Failed to open image: " + path + ", Error: " + first.error().message());

    // The second chance looks at the first 20 bytes through the signature table.
    if (head.size() < 20) {
        // A 4-byte file that did not decode ends here with the end-of-file error, whatever the
        // first try said.
        if (too_short) *too_short = true;
        return err(MediaError::io(IoError::eof()));
    }
    auto recognised = guess_format(head);
    if (!recognised) return err(std::move(recognised).error());
    if (guessed && *guessed == *recognised) return first;
    // Still empty when the first try was streamed or no decoder claimed the file, so the bytes are
    // read now.
    if (bytes.empty()) {
        auto read = read_file(files, path);
        if (!read) return err(MediaError::image(read.error().message));
        bytes = std::move(*read);
    }
    return decode_as(*recognised, bytes);
}

ImageResult load_image(std::string_view file_name, std::string_view content_type, std::span<const std::uint8_t> data) {
    if (data.empty()) return err(MediaError::invalid_image("Image data is empty"));
    // Types are compared exactly, so "IMAGE/PSD" matches none of these and falls through to
    // decode_general.
    if (is_psd_type(content_type)) return psd::decode_psd(data);
    if (content_type == "image/webp") return webp::load_webp(data);
    if (content_type == "image/svg+xml") return err(image_error::unsupported("SVG"));
    if (content_type == "application/pdf") {
        if (lower_extension(file_name) == "ai") return adobe::read_ai_thumbnail(data);
        return err(MediaError::invalid_image("The file is in PDF format, not AI"));
    }
    if (content_type == "application/postscript") return adobe::read_eps_thumbnail(data);
    if (content_type == "application/x-indesign") return indesign::read_indesign_thumbnail(data);
    return decode_general(data);
}

ImageResult open_image(std::string_view file_name, std::string_view content_type, std::span<const std::uint8_t> data) {
    auto g = run_guarded([&] { return load_image(file_name, content_type, data); });
    // An error that load_image returns passes through unchanged; only a caught fault is replaced
    // below, its text going to the log.
    if (!g.failed) return std::move(*g.value);
    log::error(kTarget, "Failed to open image",
               {{"error", g.fault.value_or("unknown error")}, {"file_name", std::string(file_name)}});
    return err(MediaError::invalid_image("Failed to open image"));
}

}  // namespace vellora::media::images
