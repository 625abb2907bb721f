// The face of the library's thumbnail store that the core writes and reads through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "vellora_core/db/model.h"
#include "vellora_core/util/error.h"

namespace vellora::core {

// The library's thumbnail store (thumbs.db). Keys are given without their
// family prefix: the store adds "thumb/", "icon/" or "avatar/".
class ThumbnailStore {
public:
    virtual ~ThumbnailStore() = default;
    // The row as read back after writing; a row with the same key is replaced.
    virtual Result<db::ThumbRecord, Error> put_thumb(const std::string& key, const std::string& content_type,
                                                     std::int32_t width, std::int32_t height,
                                                     const std::vector<std::uint8_t>& data) = 0;
    virtual Result<db::ThumbRecord, Error> put_icon(const std::string& key, const std::string& content_type,
                                                    std::int32_t width, std::int32_t height,
                                                    const std::vector<std::uint8_t>& data) = 0;
    virtual Result<std::optional<db::ThumbRecord>, Error> get_thumb(const std::string& key) = 0;
    virtual Result<std::optional<db::ThumbRecord>, Error> get_icon(const std::string& key) = 0;
    virtual Result<std::optional<db::ThumbRecord>, Error> get_avatar(const std::string& key) = 0;
    // The number of rows deleted (0 or 1).
    virtual Result<int, Error> delete_thumb(const std::string& key) = 0;
    virtual Result<int, Error> delete_icon(const std::string& key) = 0;
};

}  // namespace vellora::core
