#include "vellora_core/media/design_readers.h"

#include "libs/media/images/adobe.h"
#include "libs/media/images/indesign.h"
#include "libs/media/images/psd.h"

namespace vellora::core::media {
namespace {

namespace images = ::vellora::media::images;

Result<DecodedImage, Error> core(::vellora::media::ImageResult r) {
    if (!r) return err(from_media_error(r.error()));
    return std::move(*r);
}

class LibraryReaders final : public DesignFormatReaders {
public:
    Result<DecodedImage, Error> decode_psd(std::span<const std::uint8_t> bytes) override {
        return core(images::psd::decode_psd(bytes));
    }
    Result<DecodedImage, Error> read_ai_thumbnail(const std::string& path) override {
        return core(images::adobe::read_ai_thumbnail_file(path));
    }
    Result<DecodedImage, Error> read_eps_thumbnail(const std::string& path) override {
        return core(images::adobe::read_eps_thumbnail_file(path));
    }
    Result<DecodedImage, Error> read_indesign_thumbnail(const std::string& path) override {
        return core(images::indesign::read_indesign_thumbnail_file(path));
    }
};

}  // namespace

std::shared_ptr<DesignFormatReaders> library_design_readers() {
    static const std::shared_ptr<DesignFormatReaders> readers = std::make_shared<LibraryReaders>();
    return readers;
}

}  // namespace vellora::core::media
