// The PDF-based Illustrator reader: the catalog's metadata stream, decoded,
// handed to the XMP reader. The PDF library's failures become the reader's error.
#include "libs/media/images/adobe.h"
#include "libs/media/images/pdf_metadata.h"
#include "libs/media/images/xmp.h"

namespace vellora::media::images::adobe {

MediaError ai_pdf_error(std::string_view text) {
    return MediaError::invalid_image("Invalid AI file when parsed as PDF format: " + std::string(text));
}

ImageResult read_ai_thumbnail(std::span<const std::uint8_t> data) {
    auto md = read_pdf_metadata(data.data(), data.size(), kMaxMetadataStream);
    if (md.status == PdfMetadata::Status::Missing)
        return err(MediaError::invalid_image("The AI file contains no thumbnail"));
    if (md.status == PdfMetadata::Status::Failed) return err(ai_pdf_error(md.error));
    if (md.status == PdfMetadata::Status::Unavailable) return err(MediaError::image(md.error));
    return xmp::read_xmp_thumbnail(md.bytes);
}

ImageResult read_ai_thumbnail_file(platform::FileSystem& files, const std::string& path) {
    auto bytes = read_file(files, path);
    if (!bytes) return err(MediaError::io(bytes.error()));
    return read_ai_thumbnail(*bytes);
}

}  // namespace vellora::media::images::adobe
