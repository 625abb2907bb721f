// The PDF-based Illustrator reader: the catalog's metadata stream, decoded,
// handed to the XMP reader. qpdf's exceptions become the reader's error.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <stdexcept>

#include "libs/media/images/adobe.h"
#include "libs/media/images/xmp.h"

namespace vellora::media::images::adobe {
namespace {

// Collects decoded stream bytes up to the cap; past it the decode fails.
class CappedSink final : public Pipeline {
public:
    CappedSink() : Pipeline("metadata", nullptr) {}
    void write(unsigned char const* data, size_t len) override {
        if (len > kMaxMetadataStream - out.size()) throw std::runtime_error("metadata stream exceeds 33554432 bytes");
        out.insert(out.end(), data, data + len);
    }
    void finish() override {}
    std::vector<std::uint8_t> out;
};

}  // namespace

MediaError ai_pdf_error(std::string_view text) {
    return MediaError::invalid_image("Invalid AI file when parsed as PDF format: " + std::string(text));
}

ImageResult read_ai_thumbnail(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> xml;
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processMemoryFile("AI file", reinterpret_cast<const char*>(data.data()), data.size());
        QPDFObjectHandle root = pdf.getRoot();
        if (!root.isDictionary() || !root.hasKey("/Metadata"))
            return err(MediaError::invalid_image("The AI file contains no thumbnail"));
        QPDFObjectHandle md = root.getKey("/Metadata");
        if (!md.isStream()) throw std::runtime_error("the Metadata entry is not a stream");
        CappedSink sink;
        if (!md.pipeStreamData(&sink, 0, qpdf_dl_generalized, true, false))
            throw std::runtime_error("cannot decode the Metadata stream");
        xml = std::move(sink.out);
    } catch (const std::exception& e) {
        return err(ai_pdf_error(e.what()));
    }
    return xmp::read_xmp_thumbnail(xml);
}

ImageResult read_ai_thumbnail_file(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) return err(MediaError::io(bytes.error()));
    return read_ai_thumbnail(*bytes);
}

}  // namespace vellora::media::images::adobe
