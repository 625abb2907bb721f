/*
 * Pins the JSON form of the media metadata: which keys are written and in what order, what
 * survives a round trip, and which inputs the reader takes or refuses with which message. Writing
 * is checked against literal text, because a round trip alone would not notice a renamed or moved
 * key. The reader's rules sit in one table that compares either "ok" or the exact error text.
 */
#include "vellora_core/media/metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vellora::core::media {
namespace {

// Folds success and failure into one string, so a table row can state either outcome in the same
// column.
std::string read_error(const std::string& json) {
    auto r = media_metadata_from_json(json);
    return r.ok() ? "ok" : r.error().message();
}

// The compiler joins the two raw literals into one line of JSON. It matches a record in which just
// duration and format have been set.
const char* kEmpty =
    R"({"duration":1.5,"bit_rate":null,"nb_streams":0,"nb_chapters":0,"format":"mov,mp4","width":null,)"
    R"("height":null,"extra":null,"streams":[]})";

TEST(MediaMetadataJson, EveryKeyWrittenInFieldOrder) {
    MediaMetadata m;
    m.duration = 1.5;
    m.format = "mov,mp4";
    EXPECT_EQ(to_json(m), kEmpty);

    // A default record converts to StreamMetadata through the inherited variant constructors. Its
    // stream_index is still written as 0, since that field is not optional, while the unset ones
    // appear as null.
    m.streams.push_back(AudioMetadata{});
    m.streams.push_back(VideoMetadata{});
    std::string json = to_json(m);
    EXPECT_NE(json.find(R"({"kind":"Audio","stream_index":0,"bit_rate":null,"max_bit_rate":null,"channels":null,)"
                        R"("frame_size":null,"rate":null,"time_base":null,"codec_name":null,"codec_tag":null,)"
                        R"("format":null})"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"({"kind":"Video","stream_index":0,"width":null,"height":null,"aspect_ratio":null,)"
                        R"("bit_rate":null,"max_bit_rate":null,"time_base":null,"codec_name":null,"codec_tag":null,)"
                        R"("level":null,"color_primaries":null,"color_range":null,"color_space":null,"color_trc":null,)"
                        R"("pix_fmt":null,"fps":null,"chroma_location":null})"),
              std::string::npos)
        << json;
}

TEST(MediaMetadataJson, RoundTripKeepsWideBitRatesAndSignedRationals) {
    MediaMetadata m;
    m.duration = 12.25;
    m.bit_rate = 6'000'000'000ULL;  // past 32 bits
    m.nb_streams = 3;
    m.nb_chapters = 1;
    m.format = "matroska,webm";
    m.width = 1920;
    m.height = 1080;
    m.extra = codec::Value(codec::Object{{"encoder", codec::Value("x")}, {"title", codec::Value("t")}});
    AudioMetadata a;
    a.stream_index = 1;
    // The largest 64-bit value, 18446744073709551615, fits neither a signed 64-bit integer nor a
    // double exactly, so a detour through either type would fail the comparison at the end.
    a.bit_rate = std::numeric_limits<std::uint64_t>::max();
    a.channels = 2;
    a.time_base = Rational{1, 48000};
    a.codec_name = "aac";
    VideoMetadata v;
    v.bit_rate = 5'000'000'000ULL;
    // This is 2^32, the smallest value that 32 bits cannot hold; cut to 32 bits it would become 0.
    v.max_bit_rate = 4'294'967'296ULL;
    v.time_base = Rational{-1, 90000};
    v.fps = Rational{30000, 1001};
    v.level = -99;
    // Video comes first although the audio stream has the higher index; the comparison also checks
    // that the list keeps its order and each element its kind.
    m.streams = {v, a};

    std::string json = to_json(m);
    EXPECT_NE(json.find(R"("time_base":[-1,90000])"), std::string::npos);
    EXPECT_NE(json.find(R"("extra":{"encoder":"x","title":"t"})"), std::string::npos);
    auto back = media_metadata_from_json(json);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, m);
}

TEST(MediaMetadataJson, NonFiniteDurationIsWrittenAsNullAndDoesNotReadBack) {
    MediaMetadata m;
    m.duration = std::numeric_limits<double>::infinity();
    std::string json = to_json(m);
    // rfind with position 0 can match just at the start, so this is a "starts with" test.
    EXPECT_EQ(json.rfind(R"({"duration":null,)", 0), 0u) << json;
    EXPECT_NE(read_error(json), "ok");
}

TEST(MediaMetadataJson, ReaderRules) {
    // Holds the fields between duration and streams, so each row can vary the two ends on its own.
    const std::string tail = R"(,"nb_streams":0,"nb_chapters":0,"format":"f","extra":null)";
    struct Case {
        std::string json;
        std::string outcome;  // "ok" or the error text
    };
    // Unknown keys are skipped, both at the top ("bogus") and inside a stream ("width" on Audio),
    // and keys may come in any order, but a repeated key is an error. The array form needs exactly
    // nine elements; eight and ten fail with different messages.
    const Case cases[] = {
        {R"({"duration":12)" + tail + R"(,"streams":[]})", "ok"},
        {R"({"duration":null)" + tail + R"(,"streams":[]})", "invalid type: null, expected f64"},
        {R"({"duration":1,"nb_streams":0,"nb_chapters":0,"format":"f","streams":[]})", "missing field `extra`"},
        {R"({"duration":1)" + tail + R"(})", "missing field `streams`"},
        {R"({"duration":1,"duration":2)" + tail + R"(,"streams":[]})", "duplicate field `duration`"},
        {R"({"duration":1)" + tail + R"(,"streams":[{"stream_index":0}]})", "missing field `kind`"},
        {R"({"duration":1)" + tail + R"(,"streams":[{"kind":"Subtitle","stream_index":0}]})",
         "unknown variant `Subtitle`, expected `Audio` or `Video`"},
        {R"({"duration":1)" + tail + R"(,"streams":[{"kind":"Audio"}]})", "missing field `stream_index`"},
        {R"({"duration":1)" + tail + R"(,"streams":[{"kind":"Audio","stream_index":0,"width":5,"x":1}]})", "ok"},
        {R"({"bogus":1,"duration":1)" + tail + R"(,"streams":[],"width":null})", "ok"},
        {R"([1.5,null,0,0,"f",null,null,null,[]])", "ok"},
        {R"([1.5,null,0,0,"f",null,null,null])", "invalid length 8, expected struct MediaMetadata with 9 elements"},
        {R"([1.5,null,0,0,"f",null,null,null,[],1])", "invalid length 10, expected 9 elements in sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.outcome) << c.json;

    // The first row writes duration as the integer 12, which must arrive as the double 12.0.
    auto r = media_metadata_from_json(cases[0].json);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->duration, 12.0);
}

}  // namespace
}  // namespace vellora::core::media
