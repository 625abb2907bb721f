// The thumbnail store of one library: the small pictures in thumbs.db beside
// main.db, entry thumbnails ("thumb/"), file-type icons ("icon/") and avatars
// ("avatar/") in one table. One connection behind one mutex; copies of the
// handle share it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/context/thumbnail_store.h"
#include "vellora_core/db/model.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/util/error.h"

namespace vellora::core::library {
struct Providers;
}

namespace vellora::core::thumbs {

inline constexpr std::int32_t kThumbsVersion = 2;

class ThumbStore final : public ThumbnailStore {
public:
    // Opens or creates the file (":memory:" too) and brings it to version 2.
    static Result<std::shared_ptr<ThumbStore>, Error> open(platform::FileSystem& files,
                                                           const std::filesystem::path& path);
    // The step from version 1: width and height added, kvs made with "2".
    static Result<void, Error> upgrade_v2(db::sqlite::Connection& conn);

    Result<db::ThumbRecord, Error> put_thumb(const std::string& key, const std::string& content_type,
                                             std::int32_t width, std::int32_t height,
                                             const std::vector<std::uint8_t>& data) override;
    Result<db::ThumbRecord, Error> put_icon(const std::string& key, const std::string& content_type,
                                            std::int32_t width, std::int32_t height,
                                            const std::vector<std::uint8_t>& data) override;
    Result<std::optional<db::ThumbRecord>, Error> get_thumb(const std::string& key) override;
    Result<std::optional<db::ThumbRecord>, Error> get_icon(const std::string& key) override;
    Result<std::optional<db::ThumbRecord>, Error> get_avatar(const std::string& key) override;
    Result<int, Error> delete_thumb(const std::string& key) override;
    Result<int, Error> delete_icon(const std::string& key) override;

    explicit ThumbStore(db::sqlite::Connection conn) : conn_(std::move(conn)) {}

private:
    Result<std::optional<db::ThumbRecord>, Error> read_record(const std::string& key);
    Result<db::ThumbRecord, Error> write_record(const std::string& key, const std::string& content_type,
                                                std::int32_t width, std::int32_t height,
                                                const std::vector<std::uint8_t>& data);
    Result<int, Error> remove(const std::string& key);

    std::mutex mu_;
    db::sqlite::Connection conn_;
};

// The library's providers get `open_thumb_store`.
void install(library::Providers& providers);

}  // namespace vellora::core::thumbs
