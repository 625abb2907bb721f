/*
 * Connects the core's design-format interface to the media library's readers. Each call passes the
 * shared file system and a path, or bytes, to the library, and the result is turned into the
 * core's own result and error types on the way back.
 */
#include "vellora_core/media/design_readers.h"

#include "libs/media/images/adobe.h"
#include "libs/media/images/indesign.h"
#include "libs/media/images/psd.h"

namespace vellora::core::media {
namespace {

namespace images = ::vellora::media::images;

// Moves the picture out rather than copying its pixels; a failure is translated by
// from_media_error.
Result<DecodedImage, Error> core(::vellora::media::ImageResult r) {
    if (!r) return err(from_media_error(r.error()));
    return std::move(*r);
}

class LibraryReaders final : public DesignFormatReaders {
public:
    explicit LibraryReaders(std::shared_ptr<platform::FileSystem> files) : files_(std::move(files)) {}
    Result<DecodedImage, Error> decode_psd(std::span<const std::uint8_t> bytes) override {
        return core(images::psd::decode_psd(bytes));
    }
    Result<DecodedImage, Error> decode_psd_file(const std::string& path) override {
        return core(images::psd::decode_file(*files_, path));
    }
    Result<DecodedImage, Error> read_ai_thumbnail(const std::string& path) override {
        return core(images::adobe::read_ai_thumbnail_file(*files_, path));
    }
    Result<DecodedImage, Error> read_eps_thumbnail(const std::string& path) override {
        return core(images::adobe::read_eps_thumbnail_file(*files_, path));
    }
    Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>, Error> eps_size(const std::string& path) override {
        auto r = images::adobe::read_eps_size_file(*files_, path);
        if (!r) return err(from_media_error(r.error()));
        // Three outcomes stay apart: a failed read is an error, a file that states no size is an
        // empty optional, and otherwise the pair is width, height.
        if (!*r) return std::optional<std::pair<std::uint32_t, std::uint32_t>>();
        return std::optional(std::pair((*r)->width, (*r)->height));
    }
    Result<DecodedImage, Error> read_indesign_thumbnail(const std::string& path) override {
        return core(images::indesign::read_indesign_thumbnail_file(*files_, path));
    }

private:
    platform::FileSystem& files() override { return *files_; }

private:
    // Shared ownership keeps the file system alive as long as the readers use it.
    std::shared_ptr<platform::FileSystem> files_;
};

}  // namespace

std::shared_ptr<DesignFormatReaders> library_design_readers(std::shared_ptr<platform::FileSystem> files) {
    return std::make_shared<LibraryReaders>(std::move(files));
}

}  // namespace vellora::core::media
