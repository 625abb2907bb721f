// The thumbnail store of one library: the small pictures in thumbs.db beside
// main.db, entry thumbnails ("thumb/"), file-type icons ("icon/") and avatars
// ("avatar/") in one table. One connection behind one mutex; copies of the
// handle share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
    Result<std::shared_ptr<const db::ThumbRecord>, Error> get_thumb_shared(const std::string& key) override;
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
    // Under the mutex: drops every recent row when another connection has
    // committed since the last look; false when that cannot be told. A look
    // numbered above `begun_before` (the count of looks begun when the caller
    // arrived) that has ended answers for the caller.
    bool recent_still_valid(std::uint64_t begun_before);
    void forget_recent(const std::string& key);
    void remember_recent(std::shared_ptr<const db::ThumbRecord> row);

    std::mutex mu_;
    db::sqlite::Connection conn_;
    // Thumbnails read lately, shared with their readers and never changed.
    // Each write and delete here drops its key; a commit of any other
    // connection (its data_version moves) drops them all. Guarded by mu_.
    std::list<std::shared_ptr<const db::ThumbRecord>> recent_;  // most recent first
    std::unordered_map<std::string, std::list<std::shared_ptr<const db::ThumbRecord>>::iterator> recent_by_key_;
    std::size_t recent_bytes_ = 0;
    std::int64_t seen_data_version_ = -1;
    std::atomic<std::uint64_t> checks_begun_{0};  // raised under mu_, read before taking it
    std::uint64_t checks_done_ = 0;               // the number of the last ended look; mu_
    bool last_check_ok_ = false;                  // mu_
};

// The library's providers get `open_thumb_store`.
void install(library::Providers& providers);

}  // namespace vellora::core::thumbs
