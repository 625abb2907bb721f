/*
 * Maps the audio and video metadata structs to and from JSON by describing each one as a list of
 * fields, which the codec library then walks for both directions. The order of the fields is the
 * order of the keys written and also the position of each value in the array form, so moving a
 * line changes the format. Rationals get a small codec of their own, and the public functions at
 * the end just hand over to the library.
 */
#include "vellora_core/media/metadata.h"

#include "libs/codec/codec.h"

namespace vellora::core::media {

// Each struct that uses VL_SPECIAL_MEMBERS in the header has its matching line here. Rational and
// StreamMetadata do not use that macro and so have none.
VL_SPECIAL_MEMBERS_DEFAULT(AudioMetadata);
VL_SPECIAL_MEMBERS_DEFAULT(VideoMetadata);
VL_SPECIAL_MEMBERS_DEFAULT(MediaMetadata);
namespace {

// [numerator, denominator], both signed 32-bit.
struct RationalKind {
    using type = Rational;
    // Both values must fit a signed 32-bit integer. The fraction is neither reduced nor checked
    // for a zero denominator, so code that divides by den has to allow for 0.
    static codec::Status read(const codec::Value& v, Rational& out) {
        if (!v.is_array()) return err(codec::invalid_type(v, "a tuple of size 2"));
        const auto& a = v.as_array();
        // The length is settled before a[0] and a[1] are touched, so [1] and [1,2,3] both end here
        // with an error.
        if (a.size() != 2) return err(codec::invalid_length(a.size(), "a tuple of size 2"));
        VL_TRY(codec::I32::read(a[0], out.num));
        return codec::I32::read(a[1], out.den);
    }
    // The pair goes out as stored: {30000, 1001} becomes [30000,1001], and a negative numerator
    // keeps its sign.
    static void write(codec::Writer& w, const Rational& r) {
        w.begin_array();
        w.integer(r.num);
        w.integer(r.den);
        w.end_array();
    }
};
using OptRational = codec::Optional<RationalKind>;

}  // namespace

using codec::field;
using codec::optional;

// A field marked optional may be missing from the input, while one without the mark, such as
// stream_index, gives a "missing field" error. Rational has no codec declared in the header, so
// each rational field has to name OptRational itself.
VL_CODEC_RECORD(AudioMetadata, "struct AudioMetadata",
                field<&AudioMetadata::stream_index>("stream_index"),
                field<&AudioMetadata::bit_rate>("bit_rate", optional),
                field<&AudioMetadata::max_bit_rate>("max_bit_rate", optional),
                field<&AudioMetadata::channels>("channels", optional),
                field<&AudioMetadata::frame_size>("frame_size", optional),
                field<&AudioMetadata::rate>("rate", optional),
                field<&AudioMetadata::time_base, OptRational>("time_base", optional),
                field<&AudioMetadata::codec_name>("codec_name", optional),
                field<&AudioMetadata::codec_tag>("codec_tag", optional),
                field<&AudioMetadata::format>("format", optional))

VL_CODEC_RECORD(VideoMetadata, "struct VideoMetadata",
                field<&VideoMetadata::stream_index>("stream_index"),
                field<&VideoMetadata::width>("width", optional),
                field<&VideoMetadata::height>("height", optional),
                field<&VideoMetadata::aspect_ratio, OptRational>("aspect_ratio", optional),
                field<&VideoMetadata::bit_rate>("bit_rate", optional),
                field<&VideoMetadata::max_bit_rate>("max_bit_rate", optional),
                field<&VideoMetadata::time_base, OptRational>("time_base", optional),
                field<&VideoMetadata::codec_name>("codec_name", optional),
                field<&VideoMetadata::codec_tag>("codec_tag", optional),
                field<&VideoMetadata::level>("level", optional),
                field<&VideoMetadata::color_primaries>("color_primaries", optional),
                field<&VideoMetadata::color_range>("color_range", optional),
                field<&VideoMetadata::color_space>("color_space", optional),
                field<&VideoMetadata::color_trc>("color_trc", optional),
                field<&VideoMetadata::pix_fmt>("pix_fmt", optional),
                field<&VideoMetadata::fps, OptRational>("fps", optional),
                field<&VideoMetadata::chroma_location>("chroma_location", optional))

VL_CODEC_UNION(StreamMetadata, "StreamMetadata", internally("kind"), record("Audio"), record("Video"))

VL_CODEC_RECORD(MediaMetadata, "struct MediaMetadata",
                field<&MediaMetadata::duration>("duration"),
                field<&MediaMetadata::bit_rate>("bit_rate", optional),
                field<&MediaMetadata::nb_streams>("nb_streams"),
                field<&MediaMetadata::nb_chapters>("nb_chapters"),
                field<&MediaMetadata::format>("format"),
                field<&MediaMetadata::width>("width", optional),
                field<&MediaMetadata::height>("height", optional),
                field<&MediaMetadata::extra>("extra"),
                field<&MediaMetadata::streams>("streams"))

std::string to_json(const MediaMetadata& m) { return codec::write(m); }

// Output of to_json does not always read back: a duration that is not finite is written as null,
// and null is refused here for a plain double.
Result<MediaMetadata, codec::Error> media_metadata_from_json(std::string_view text) {
    return codec::read_text<MediaMetadata>(text);
}

// For a caller that already holds parsed JSON; the same field descriptions apply as for text.
Result<MediaMetadata, codec::Error> media_metadata_from_value(const codec::Value& v) {
    return codec::read<MediaMetadata>(v);
}

}  // namespace vellora::core::media
