/*
 * Checks that writing media metadata for an entry stores the expected rows once and that repeating
 * the same call does nothing. A sample record is written, repeated, altered and stripped of its
 * streams in turn, each step building on the rows the previous one left. Column values are read
 * back through SQL as doubles, with negative numbers standing for NULL and for failures.
 */
#include "vellora_core/db/fe/store_fixture.h"

namespace vellora::core::db::fe {
namespace {

using MediaWrites = testing::StoreTest;

media::MediaMetadata sample() {
    media::MediaMetadata m;
    m.duration = 12.5;
    // This is 4294967396, which needs more than 32 bits; cut to 32 bits it would read back as 100.
    m.bit_rate = (1ULL << 32) + 100;
    m.nb_streams = 2;
    m.format = "mp4";
    media::AudioMetadata a;
    a.stream_index = 1;
    a.bit_rate = 128000;
    media::VideoMetadata v;
    v.stream_index = 0;
    v.fps = media::Rational{30000, 1001};
    v.pix_fmt = "yuv420p";
    // The video comes first, and the test relies on that when it takes streams[0] as video.
    m.streams = {media::StreamMetadata(v), media::StreamMetadata(a)};
    return m;
}

// Commits first: the read runs on a pooled connection.
double read_real(Database& db, const std::string& sql) {
    // The negative results stay distinct: -3 for a failed commit, -2 for a failed read and -1 for
    // NULL. Expected values must therefore not be negative, apart from -1 where NULL is meant.
    if (!db.commit().ok()) return -3.0;
    auto r = db.with_connection<double>([&](sqlite::Connection& c) -> Result<double, Error> {
        auto st = c.prepare(sql);
        if (!st.ok()) return err(sql_error(st.error()));
        auto s = std::move(st).value();
        (void)s.step();
        return s.is_null(0) ? -1.0 : s.get_double(0);
    });
    return r.ok() ? *r : -2.0;
}

TEST_F(MediaWrites, WritesOnceAndSettles) {
    add(20001, ROOT_ID, "clip.mp4");
    // Called before the update so that the count checked after it covers the update alone.
    committed();
    auto first = fe_inner::update_media_metadata(*db_, 20001, sample());
    ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "" : first.error().message());
    EXPECT_TRUE((*first)->status.contains(EntryFlags::LOCAL_METADATA));
    EXPECT_EQ(committed().size(), 1u);
    // Full 64-bit bit rate, the frame-rate ratio, one channel by default.
    EXPECT_EQ(read_real(*db_, "SELECT bit_rate FROM media WHERE entry_id = 20001"), 4294967396.0);
    EXPECT_DOUBLE_EQ(read_real(*db_, "SELECT fps FROM videos WHERE entry_id = 20001"), 30000.0 / 1001.0);
    EXPECT_EQ(read_real(*db_, "SELECT channel_count FROM audios WHERE entry_id = 20001"), 1.0);

    auto again = fe_inner::update_media_metadata(*db_, 20001, sample());
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
    EXPECT_TRUE(committed().empty());

    // Without a bit rate, and with a zero frame-rate denominator: one write, then settled.
    media::MediaMetadata odd = sample();
    odd.bit_rate.reset();
    // The denominator of 0 must end up as NULL, not as an infinite rate.
    std::get<media::VideoMetadata>(odd.streams[0]).fps = media::Rational{25, 0};
    EXPECT_TRUE(fe_inner::update_media_metadata(*db_, 20001, odd)->has_value());
    EXPECT_EQ(read_real(*db_, "SELECT bit_rate FROM media WHERE entry_id = 20001"), -1.0);
    EXPECT_EQ(read_real(*db_, "SELECT fps FROM videos WHERE entry_id = 20001"), -1.0);
    // Had NULL compared as different from an absent value, this repeat would write again.
    EXPECT_FALSE(fe_inner::update_media_metadata(*db_, 20001, odd)->has_value());

    // No streams: the stream rows go.
    media::MediaMetadata bare = odd;
    bare.streams.clear();
    EXPECT_TRUE(fe_inner::update_media_metadata(*db_, 20001, bare)->has_value());
    EXPECT_EQ(read_real(*db_, "SELECT COUNT(*) FROM audios WHERE entry_id = 20001"), 0.0);
    // No entry with this id was added, so the call succeeds with an empty result.
    EXPECT_FALSE(fe_inner::update_media_metadata(*db_, 99999, bare)->has_value());
}

}  // namespace
}  // namespace vellora::core::db::fe
