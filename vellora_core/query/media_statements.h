// Statements on the media, audios and videos tables. Bit rates are 64-bit
// values all the way to the column, so large rates are never cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vellora_core/query/builder.h"

namespace vellora::core::query {

struct MediaRow {
    std::int64_t entry_id = 0;
    double duration = 0;
    std::optional<std::int64_t> bit_rate;
    std::int32_t stream_count = 0;
    std::int32_t chapter_count = 0;
    std::string format;
    std::optional<std::string> extra;
    friend bool operator==(const MediaRow&, const MediaRow&) = default;
};

struct AudioRow {
    std::int64_t entry_id = 0;
    std::optional<std::int32_t> stream_index;
    std::int32_t channel_count = 1;
    std::optional<std::string> codec_name;
    std::optional<std::string> codec_tag;
    std::optional<std::int64_t> bit_rate;
    std::optional<std::int64_t> max_bit_rate;
    std::optional<std::int32_t> bpm;
    std::optional<std::string> extra;
    friend bool operator==(const AudioRow&, const AudioRow&) = default;
};

struct VideoRow {
    std::int64_t entry_id = 0;
    std::optional<std::int32_t> stream_index;
    std::optional<std::string> codec_name;
    std::optional<std::string> codec_tag;
    std::optional<std::int64_t> bit_rate;
    std::optional<std::int64_t> max_bit_rate;
    std::optional<std::string> pix_fmt;
    std::optional<double> fps;
    std::optional<std::string> extra;
    friend bool operator==(const VideoRow&, const VideoRow&) = default;
};

QResult<Statement> select_media_of_entry(std::int64_t entry_id);
QResult<Statement> select_audios_of_entry(std::int64_t entry_id);
QResult<Statement> select_videos_of_entry(std::int64_t entry_id);
// Absent values are left out of both lists.
QResult<Statement> insert_media(const MediaRow& m);
// Absent bit_rate and extra leave the stored values as they are.
QResult<Statement> update_media(const MediaRow& m);
QResult<Statement> delete_audios_of_entry(std::int64_t entry_id);
QResult<Statement> delete_videos_of_entry(std::int64_t entry_id);
QResult<Statement> insert_audio(const AudioRow& a);
QResult<Statement> insert_video(const VideoRow& v);

}  // namespace vellora::core::query
