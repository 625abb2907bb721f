// The face of the library's thumbnail store that the core writes and reads through.
#pragma once

#include <cstdint>
#include <memory>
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
    // The same row as get_thumb, shared and never changed: a reader that only
    // sends it needs no copy of its own. Null when no row has the key.
    virtual Result<std::shared_ptr<const db::ThumbRecord>, Error> get_thumb_shared(const std::string& key) {
        VL_TRY_ASSIGN(std::optional<db::ThumbRecord> row, get_thumb(key));
        if (!row) return std::shared_ptr<const db::ThumbRecord>();
        return std::shared_ptr<const db::ThumbRecord>(std::make_shared<db::ThumbRecord>(std::move(*row)));
    }
    virtual Result<std::optional<db::ThumbRecord>, Error> get_icon(const std::string& key) = 0;
    virtual Result<std::optional<db::ThumbRecord>, Error> get_avatar(const std::string& key) = 0;
    // The number of rows deleted (0 or 1).
    virtual Result<int, Error> delete_thumb(const std::string& key) = 0;
    virtual Result<int, Error> delete_icon(const std::string& key) = 0;
};

// A store that passes every call on to the one below it: the base of a
// store that changes a few calls and leaves the rest as they are.
class ThumbnailStoreOver : public ThumbnailStore {
public:
    explicit ThumbnailStoreOver(std::shared_ptr<ThumbnailStore> below) : below_(std::move(below)) {}
    Result<db::ThumbRecord, Error> put_thumb(const std::string& key, const std::string& content_type,
                                             std::int32_t width, std::int32_t height,
                                             const std::vector<std::uint8_t>& data) override {
        return below_->put_thumb(key, content_type, width, height, data);
    }
    Result<db::ThumbRecord, Error> put_icon(const std::string& key, const std::string& content_type,
                                            std::int32_t width, std::int32_t height,
                                            const std::vector<std::uint8_t>& data) override {
        return below_->put_icon(key, content_type, width, height, data);
    }
    Result<std::optional<db::ThumbRecord>, Error> get_thumb(const std::string& key) override {
        return below_->get_thumb(key);
    }
    Result<std::shared_ptr<const db::ThumbRecord>, Error> get_thumb_shared(const std::string& key) override {
        return below_->get_thumb_shared(key);
    }
    Result<std::optional<db::ThumbRecord>, Error> get_icon(const std::string& key) override {
        return below_->get_icon(key);
    }
    Result<std::optional<db::ThumbRecord>, Error> get_avatar(const std::string& key) override {
        return below_->get_avatar(key);
    }
    Result<int, Error> delete_thumb(const std::string& key) override { return below_->delete_thumb(key); }
    Result<int, Error> delete_icon(const std::string& key) override { return below_->delete_icon(key); }

protected:
    ThumbnailStore& below() { return *below_; }

private:
    std::shared_ptr<ThumbnailStore> below_;
};

}  // namespace vellora::core
