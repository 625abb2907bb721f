// The block-index store, blocks.db: one row per content hash with the
// compact JSON of its block list. The file is created readable by its owner
// only, since the lists hold every object's key.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/file_system.h"
#include "vellora_core/context/cloud_services.h"
#include "vellora_core/db/sqlite/connection.h"

namespace vellora::core::blocks {

inline constexpr const char* kBlockIndexSchema =
    "\n        CREATE TABLE IF NOT EXISTS block_indexes (\n            file_hash VARCHAR(64) NOT NULL PRIMARY KEY,\n"
    "            blocks    TEXT NOT NULL\n        );\n    ";

class SqliteBlockStore final : public BlockStore {
public:
    static Result<std::shared_ptr<SqliteBlockStore>, Error> open(platform::FileSystem& files, const std::filesystem::path& path);
    explicit SqliteBlockStore(db::sqlite::Connection conn) : conn_(std::move(conn)) {}

    Result<std::optional<files::BlockIndex>, Error> get(const std::string& file_hash) override;
    Result<int, Error> save(files::BlockIndex index) override;
    Result<int, Error> remove(const std::string& file_hash) override;

private:
    std::mutex mu_;
    db::sqlite::Connection conn_;
};

}  // namespace vellora::core::blocks
