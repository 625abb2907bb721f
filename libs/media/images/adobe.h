// Previews of Illustrator and EPS files: the XMP metadata of a PDF-based
// Illustrator document, and the preview block and XMP packet in the header
// comments of an EPS file, with the binary header or as plain text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "libs/media/byte_reader.h"
#include "libs/media/error.h"

namespace vellora::platform {
class FileSystem;
}  // namespace vellora::platform

namespace vellora::media::images::adobe {

ImageResult read_ai_thumbnail(std::span<const std::uint8_t> data);
ImageResult read_ai_thumbnail_file(platform::FileSystem& files, const std::string& path);
ImageResult read_eps_thumbnail(std::span<const std::uint8_t> data);
ImageResult read_eps_thumbnail(ByteReader& source);
ImageResult read_eps_thumbnail_file(platform::FileSystem& files, const std::string& path);
// The size the header comments give ("%%BoundingBox", in points), for an EPS
// without a preview; none when they give none.
struct EpsSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
Result<std::optional<EpsSize>, MediaError> read_eps_size(ByteReader& source);
Result<std::optional<EpsSize>, MediaError> read_eps_size_file(platform::FileSystem& files, const std::string& path);
MediaError ai_pdf_error(std::string_view text);

// The logical lines of PostScript text. Physical lines end at a line feed
// (with a carriage return before it removed) and are split at every other
// carriage return. At most the first 64 KiB of a logical line is kept. A
// logical line that is not UTF-8 is skipped and its error remembered.
class EpsLineSource {
public:
    static constexpr std::size_t kMaxLine = 64 * 1024;
    explicit EpsLineSource(BufReader& reader) : r_(reader) {}
    std::optional<std::string> next();
    void put_back(std::string line) { back_ = std::move(line); }
    const std::optional<IoError>& error() const { return error_; }
    // The reader, positioned after the line feed that ends the current physical line.
    BufReader& give_up();

private:
    BufReader& r_;
    std::optional<std::string> back_;
    std::optional<IoError> error_;
    std::uint64_t line_no_ = 0;
    bool in_line_ = false;
    bool ended_ = false;
};

// Consumes lines through the first one starting with `prefix`, or to the end.
void skip_until_prefix(EpsLineSource& lines, std::string_view prefix);

// The "%AI7_Thumbnail" block; the source's next line is the header comment.
ImageResult read_ai7_thumbnail(EpsLineSource& lines);

bool valid_utf8(std::string_view s);

// Longest decoded metadata stream of a PDF-based document.
inline constexpr std::size_t kMaxMetadataStream = 32u << 20;

}  // namespace vellora::media::images::adobe
