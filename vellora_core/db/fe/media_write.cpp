// update_media_metadata: keeps the media, audios and videos rows of an entry in
// step with the metadata read from its file, and marks the metadata extracted.
// Bit rates stay 64-bit, absent values are stored as NULL and non-finite
// numbers are normalised, so a second call with the same record finds nothing
// to do instead of writing and publishing again.
#include <cmath>

#include "base/log.h"
#include "vellora_core/db/fe/entries.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/query/columns.h"
#include "vellora_core/query/media_statements.h"

namespace vellora::core::db::fe::entries {
namespace {

using query::AudioRow;
using query::MediaRow;
using query::VideoRow;

// Absence is carried through, so an unknown bit rate becomes NULL rather than 0 and compares equal
// to the NULL read back.
std::optional<std::int64_t> i64(const std::optional<std::uint64_t>& v) {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

// Builds the row that the metadata should produce, in the same form read_media gives, so the two
// can be compared field by field.
MediaRow media_row(std::int64_t id, const media::MediaMetadata& m) {
    MediaRow r;
    r.entry_id = id;
    // NaN is unequal even to itself, so keeping one would make the comparison in same_media fail
    // on each call; 0.0 takes its place.
    r.duration = std::isfinite(m.duration) ? m.duration : 0.0;
    r.bit_rate = i64(m.bit_rate);
    r.stream_count = static_cast<std::int32_t>(m.nb_streams);
    r.chapter_count = static_cast<std::int32_t>(m.nb_chapters);
    r.format = m.format;
    return r;
}

// Sorts the streams into audio and video rows, keeping their relative order. Streams of another
// kind match neither branch and leave no row.
void stream_rows(std::int64_t id, const media::MediaMetadata& m, std::vector<AudioRow>& audios,
                 std::vector<VideoRow>& videos) {
    for (const auto& s : m.streams) {
        if (const auto* a = std::get_if<media::AudioMetadata>(&s)) {
            AudioRow r;
            r.entry_id = id;
            r.stream_index = static_cast<std::int32_t>(a->stream_index);
            // An unknown channel count is stored as 1, so the row compared later holds 1 as well.
            r.channel_count = a->channels ? *a->channels : 1;
            r.codec_name = a->codec_name;
            r.codec_tag = a->codec_tag;
            r.bit_rate = i64(a->bit_rate);
            r.max_bit_rate = i64(a->max_bit_rate);
            audios.push_back(std::move(r));
        } else if (const auto* v = std::get_if<media::VideoMetadata>(&s)) {
            VideoRow r;
            r.entry_id = id;
            r.stream_index = static_cast<std::int32_t>(v->stream_index);
            r.codec_name = v->codec_name;
            r.codec_tag = v->codec_tag;
            r.bit_rate = i64(v->bit_rate);
            r.max_bit_rate = i64(v->max_bit_rate);
            r.pix_fmt = v->pix_fmt;
            // A zero denominator gives no frame rate rather than inf or NaN.
            if (v->fps && v->fps->den != 0) {
                // The casts come before the division to keep the fraction: 30000/1001 gives about
                // 29.97, where integer division would give 29. If no rate can be formed, r.fps
                // stays empty.
                const double fps = static_cast<double>(v->fps->num) / static_cast<double>(v->fps->den);
                if (std::isfinite(fps)) r.fps = fps;
            }
            videos.push_back(std::move(r));
        }
    }
}

// Tests for NULL first because a plain integer read would turn it into 0, which is a valid stream
// index.
std::optional<std::int32_t> opt32(const sqlite::Statement& r, int c) {
    if (r.is_null(c)) return std::nullopt;
    return static_cast<std::int32_t>(r.get_int64(c));
}

// Columns are read by position, so the numbers here must follow the column order of
// select_media_of_entry. The same tie binds read_audio and read_video to their own selects.
R<MediaRow> read_media(const sqlite::Statement& r) {
    MediaRow m;
    m.entry_id = r.get_int64(0);
    m.duration = r.get_double(1);
    m.bit_rate = r.get_opt_int64(2);
    m.stream_count = static_cast<std::int32_t>(r.get_int64(3));
    m.chapter_count = static_cast<std::int32_t>(r.get_int64(4));
    m.format = r.get_text(5);
    m.extra = r.get_opt_text(6);
    return m;
}

R<AudioRow> read_audio(const sqlite::Statement& r) {
    AudioRow a;
    a.entry_id = r.get_int64(0);
    a.stream_index = opt32(r, 1);
    a.channel_count = static_cast<std::int32_t>(r.get_int64(2));
    a.codec_name = r.get_opt_text(3);
    a.codec_tag = r.get_opt_text(4);
    a.bit_rate = r.get_opt_int64(5);
    a.max_bit_rate = r.get_opt_int64(6);
    a.bpm = opt32(r, 7);
    a.extra = r.get_opt_text(8);
    return a;
}

R<VideoRow> read_video(const sqlite::Statement& r) {
    VideoRow v;
    v.entry_id = r.get_int64(0);
    v.stream_index = opt32(r, 1);
    v.codec_name = r.get_opt_text(2);
    v.codec_tag = r.get_opt_text(3);
    v.bit_rate = r.get_opt_int64(4);
    v.max_bit_rate = r.get_opt_int64(5);
    v.pix_fmt = r.get_opt_text(6);
    // Read as an optional so that a missing rate matches the empty fps that stream_rows leaves.
    v.fps = r.get_opt_double(7);
    v.extra = r.get_opt_text(8);
    return v;
}

// `extra` is never written by this body, so it takes no part in the comparison.
bool same_media(const MediaRow& a, const MediaRow& b) {
    return a.duration == b.duration && a.bit_rate == b.bit_rate && a.stream_count == b.stream_count &&
           a.chapter_count == b.chapter_count && a.format == b.format;
}

}  // namespace

// Loads the entry and its stored rows, builds the rows the metadata calls for, and writes only the
// parts that differ. An unknown entry and rows that already match both give an empty result;
// otherwise the entry is returned as it stands after the write.
R<MaybeEntry> update_media_metadata(Conn& c, std::int64_t id, const media::MediaMetadata& media, EventList* ev) {
    log::Span span("update_media_metadata");
    VL_TRY_ASSIGN(MaybeEntry old, fetch_entry_with_conn(c, id));
    if (!old) return MaybeEntry();
    VL_TRY_ASSIGN(std::optional<MediaRow> stored, load_first<MediaRow>(c, query::select_media_of_entry(id), read_media));
    VL_TRY_ASSIGN(auto stored_audios, load_rows<AudioRow>(c, query::select_audios_of_entry(id), read_audio));
    VL_TRY_ASSIGN(auto stored_videos, load_rows<VideoRow>(c, query::select_videos_of_entry(id), read_video));

    const MediaRow row = media_row(id, media);
    std::vector<AudioRow> audios;
    std::vector<VideoRow> videos;
    stream_rows(id, media, audios, videos);
    // False when no media row is stored yet, so the first call for an entry goes on to insert one
    // even if there are no streams.
    const bool media_same = stored && same_media(*stored, row);
    // Vector equality covers length and order too, so the same streams in another order count as
    // different.
    const bool streams_same = stored_audios == audios && stored_videos == videos;
    // Leaves before any statement that writes, so the status is not touched and no event is
    // pushed.
    if (media_same && streams_same) return MaybeEntry();

    // Inserts the first row, or updates the existing one if a compared column differs. The update
    // names only those columns, so extra keeps its stored value.
    if (!stored) {
        VL_TRY(execute(c, query::insert_media(row)));
    } else if (!media_same) {
        namespace M = query::media;
        using query::Assign;
        using query::Value;
        // An absent bit rate is stored as NULL, so the rows settle.
        VL_TRY(execute(c, query::update(M::table,
                                        {Assign::set(M::duration, row.duration),
                                         Assign::set(M::bit_rate, row.bit_rate ? Value(*row.bit_rate) : Value(std::monostate{})),
                                         Assign::set(M::stream_count, std::int64_t{row.stream_count}),
                                         Assign::set(M::chapter_count, std::int64_t{row.chapter_count}),
                                         Assign::set(M::format, row.format)},
                                        query::Condition().add(query::filter::eq(M::entry_id, id)))));
    }
    // Stream rows are replaced as a set and not matched one by one. A change in a single audio
    // stream rewrites the video rows too, and metadata without streams runs both deletes and
    // inserts nothing.
    if (!streams_same) {
        VL_TRY(execute(c, query::delete_audios_of_entry(id)));
        VL_TRY(execute(c, query::delete_videos_of_entry(id)));
        for (const auto& a : audios) VL_TRY(execute(c, query::insert_audio(a)));
        for (const auto& v : videos) VL_TRY(execute(c, query::insert_video(v)));
    }
    namespace E = query::entries;
    // Reached when either the media row or the streams changed. The flag is combined with the bits
    // loaded at the start, so the other status flags survive.
    VL_TRY(execute(c, query::update(E::table,
                                    {query::Assign::set(E::status, old->status.bits | EntryFlags::LOCAL_METADATA)},
                                    query::Condition().add(query::filter::eq(E::id, id)))));
    // Comes after all the writes so that the entry returned reflects them, with old still holding
    // the state before.
    VL_TRY_ASSIGN(Entry now, push_entry_updated(c, *old, ev));
    return MaybeEntry(std::move(now));
}

}  // namespace vellora::core::db::fe::entries
