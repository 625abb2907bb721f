#include "vellora_core/media/av_thumbnail.h"

namespace vellora::core::media {

Result<EncodedThumbnail, Error> make_video_thumbnail(const std::string&, std::uint32_t) {
    return err(Error::with_text(ErrorKind::InvalidVideo, "video thumbnails are not built"));
}
Result<EncodedThumbnail, Error> make_audio_thumbnail(const std::string&) {
    return err(Error::with_text(ErrorKind::InvalidAudio, "audio thumbnails are not built"));
}

}  // namespace vellora::core::media
