// qpdf stays in this file; its exceptions become the Failed status.
#define POINTERHOLDER_TRANSITION 4
#include "libs/media/module/api.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <stdexcept>

namespace vellora::media::module {
namespace {

// Collects decoded stream bytes up to the cap; past it the decode fails.
class CappedSink final : public Pipeline {
public:
    // The null next stage makes this sink the end of the pipeline.
    explicit CappedSink(std::size_t cap) : Pipeline("metadata", nullptr), cap_(cap) {}
    void write(unsigned char const* data, size_t len) override {
        // `out` never grows past cap_, so the subtraction cannot wrap, whereas adding len to the
        // size could overflow.
        if (len > cap_ - out.size())
            throw std::runtime_error("metadata stream exceeds " + std::to_string(cap_) + " bytes");
        out.insert(out.end(), data, data + len);
    }
    void finish() override {}
    std::vector<std::uint8_t> out;

private:
    std::size_t cap_;
};

}  // namespace

PdfMetadata read_pdf_metadata(const std::uint8_t* data, std::size_t size, std::size_t cap) {
    PdfMetadata r;
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        // qpdf reads from the caller's buffer, which must stay valid as long as `pdf` lives. The
        // name only serves its messages.
        pdf.processMemoryFile("AI file", reinterpret_cast<const char*>(data), size);
        QPDFObjectHandle root = pdf.getRoot();
        if (!root.isDictionary() || !root.hasKey("/Metadata")) {
            r.status = PdfMetadata::Status::Missing;
            return r;
        }
        QPDFObjectHandle md = root.getKey("/Metadata");
        if (!md.isStream()) throw std::runtime_error("the Metadata entry is not a stream");
        CappedSink sink(cap);
        // The generalized level undoes general filters such as Flate, but not image compression
        // such as DCT. A false return is thrown so that it ends as Failed as well.
        if (!md.pipeStreamData(&sink, 0, qpdf_dl_generalized, true, false))
            throw std::runtime_error("cannot decode the Metadata stream");
        // The bytes are moved only after the whole stream went through, so a Failed result carries
        // none of a partly decoded stream.
        r.bytes = std::move(sink.out);
        r.status = PdfMetadata::Status::Found;
    } catch (const std::exception& e) {
        r.status = PdfMetadata::Status::Failed;
        r.error = e.what();
    }
    return r;
}

}  // namespace vellora::media::module
