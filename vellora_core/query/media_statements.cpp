#include "vellora_core/query/media_statements.h"

#include "vellora_core/query/columns.h"

namespace vellora::core::query {

namespace {
template <class T>
std::optional<Value> present(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    if constexpr (std::is_integral_v<T>) {
        return Value(std::int64_t{*v});
    } else {
        return Value(*v);
    }
}

template <std::size_t N>
QResult<Statement> rows_of(std::string_view table, const std::array<Column, N>& row, const Column& key,
                           std::int64_t entry_id, bool single) {
    SelectSpec s;
    s.table = table;
    s.columns = {row.begin(), row.end()};
    s.where.add(filter::eq(key, entry_id));
    if (single) s.limit = 1;
    return select(s);
}
}  // namespace

QResult<Statement> select_media_of_entry(std::int64_t entry_id) {
    return rows_of(media::table, media::row, media::entry_id, entry_id, true);
}
QResult<Statement> select_audios_of_entry(std::int64_t entry_id) {
    return rows_of(audios::table, audios::row, audios::entry_id, entry_id, false);
}
QResult<Statement> select_videos_of_entry(std::int64_t entry_id) {
    return rows_of(videos::table, videos::row, videos::entry_id, entry_id, false);
}

QResult<Statement> insert_media(const MediaRow& m) {
    namespace M = media;
    return insert(M::table, {Assign::set(M::entry_id, m.entry_id), Assign::set(M::duration, m.duration),
                             Assign::set_opt(M::bit_rate, present(m.bit_rate)),
                             Assign::set(M::stream_count, std::int64_t{m.stream_count}),
                             Assign::set(M::chapter_count, std::int64_t{m.chapter_count}),
                             Assign::set(M::format, m.format), Assign::set_opt(M::extra, present(m.extra))});
}

QResult<Statement> update_media(const MediaRow& m) {
    namespace M = media;
    return update(M::table,
                  {Assign::set(M::duration, m.duration), Assign::set_opt(M::bit_rate, present(m.bit_rate)),
                   Assign::set(M::stream_count, std::int64_t{m.stream_count}),
                   Assign::set(M::chapter_count, std::int64_t{m.chapter_count}), Assign::set(M::format, m.format),
                   Assign::set_opt(M::extra, present(m.extra))},
                  Condition().add(filter::eq(M::entry_id, m.entry_id)));
}

QResult<Statement> delete_audios_of_entry(std::int64_t entry_id) {
    return delete_from(audios::table, Condition().add(filter::eq(audios::entry_id, entry_id)));
}

QResult<Statement> delete_videos_of_entry(std::int64_t entry_id) {
    return delete_from(videos::table, Condition().add(filter::eq(videos::entry_id, entry_id)));
}

QResult<Statement> insert_audio(const AudioRow& a) {
    namespace A = audios;
    return insert(A::table, {Assign::set(A::entry_id, a.entry_id),
                             Assign::set_opt(A::stream_index, present(a.stream_index)),
                             Assign::set(A::channel_count, std::int64_t{a.channel_count}),
                             Assign::set_opt(A::codec_name, present(a.codec_name)),
                             Assign::set_opt(A::codec_tag, present(a.codec_tag)),
                             Assign::set_opt(A::bit_rate, present(a.bit_rate)),
                             Assign::set_opt(A::max_bit_rate, present(a.max_bit_rate)),
                             Assign::set_opt(A::bpm, present(a.bpm)), Assign::set_opt(A::extra, present(a.extra))});
}

QResult<Statement> insert_video(const VideoRow& v) {
    namespace V = videos;
    return insert(V::table, {Assign::set(V::entry_id, v.entry_id),
                             Assign::set_opt(V::stream_index, present(v.stream_index)),
                             Assign::set_opt(V::codec_name, present(v.codec_name)),
                             Assign::set_opt(V::codec_tag, present(v.codec_tag)),
                             Assign::set_opt(V::bit_rate, present(v.bit_rate)),
                             Assign::set_opt(V::max_bit_rate, present(v.max_bit_rate)),
                             Assign::set_opt(V::pix_fmt, present(v.pix_fmt)), Assign::set_opt(V::fps, present(v.fps)),
                             Assign::set_opt(V::extra, present(v.extra))});
}

}  // namespace vellora::core::query
