// The index handle: one index in one folder, with its settings, managed
// directory, schema, tokenizers, search executor and segment-meta inventory.
// Clones share everything but the settings.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "lumidex/src/core/executor.h"
#include "lumidex/src/directory/managed_directory.h"
#include "lumidex/src/index/index_meta.h"
#include "lumidex/src/tokenizer/tokenizer.h"

namespace vellora::platform {
class FileSystem;
}

namespace lumidex {

// Only named here, because Segment stores an Index by value and so needs the whole Index class
// first; an incomplete type is enough for the return types of new_segment() and segment().
class Segment;

class Index {
public:
    // The folder's files are reached through `files`.
    static LumidexResult<Index> create_in_folder(const std::filesystem::path& folder, Schema schema,
                                                 std::shared_ptr<vellora::platform::FileSystem> files);
    static LumidexResult<Index> open_in_folder(const std::filesystem::path& folder,
                                               std::shared_ptr<vellora::platform::FileSystem> files);
    static LumidexResult<bool> exists(const Directory& directory);
    // Returns a plain Index, so it can report no failure: the metas have to be loaded and checked
    // by the caller.
    static Index from_metas(ManagedDirectory directory, const IndexMeta& metas, SegmentMetaInventory inventory);

    const IndexSettings& settings() const { return settings_; }
    Schema schema() const { return schema_; }
    const TokenizerManager& tokenizers() const { return tokenizers_; }
    void set_tokenizers(TokenizerManager m) { tokenizers_ = std::move(m); }
    std::shared_ptr<const Executor> search_executor() const { return executor_; }
    const ManagedDirectory& directory() const { return directory_; }
    // Hands out a mutable reference from a const handle, since the inventory is shared state and
    // not part of the handle's own value.
    SegmentMetaInventory& inventory() const { return *inventory_; }

    LumidexResult<IndexMeta> load_metas() const;
    LumidexResult<std::vector<SegmentMeta>> searchable_segment_metas() const;
    // Reports what the inventory holds, which covers each meta that still has a live handle,
    // committed or not, and can list one segment id more than once.
    std::vector<SegmentMeta> list_all_segment_metas() const { return inventory_->all(); }
    Segment new_segment() const;
    Segment segment(SegmentMeta meta) const;

private:
    Index(IndexSettings s, ManagedDirectory d, Schema schema, std::shared_ptr<SegmentMetaInventory> inv);
    IndexSettings settings_;
    ManagedDirectory directory_;
    Schema schema_;
    std::shared_ptr<const Executor> executor_;
    TokenizerManager tokenizers_;
    std::shared_ptr<SegmentMetaInventory> inventory_;
};

class IndexBuilder {
public:
    IndexBuilder() : tokenizers_(TokenizerManager::with_builtin()) {}
    IndexBuilder& schema(Schema s) {
        schema_ = std::move(s);
        return *this;
    }
    IndexBuilder& settings(IndexSettings s) {
        settings_ = std::move(s);
        return *this;
    }
    LumidexResult<void> validate() const;
    LumidexResult<Schema> expect_schema() const;
    static LumidexResult<void> write_initial_meta(const Schema& schema, const IndexSettings& settings,
                                                  const Directory& directory);
    LumidexResult<Index> create_in_folder(const std::filesystem::path& folder,
                                          std::shared_ptr<vellora::platform::FileSystem> files) const;

private:
    IndexSettings settings_;
    // Empty until schema() is called, which keeps a schema that was not set apart from one without
    // fields.
    std::optional<Schema> schema_;
    TokenizerManager tokenizers_;
};

namespace index {
// Needs the inventory because the segment handles in an IndexMeta can be made only by registering
// entries there.
LumidexResult<IndexMeta> load_metas(const Directory& directory, SegmentMetaInventory& inventory);
}

// Holds its own copy of the Index, so it stays usable after the handle it came from is gone. A
// change of document count or deletes yields a new Segment through the with_ methods; this one
// keeps its meta.
class Segment {
public:
    Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}
    const Index& index() const { return index_; }
    const SegmentMeta& meta() const { return meta_; }
    SegmentId id() const { return meta_.id(); }
    vellora::Result<FileSlice, OpenReadError> open_read(SegmentComponent c) const;
    vellora::Result<FileWriter, OpenWriteError> open_write(SegmentComponent c) const;
    Segment with_max_doc(uint32_t max_doc) const;
    Segment with_delete_meta(uint32_t num_deleted_docs, Opstamp opstamp) const;

private:
    Index index_;
    SegmentMeta meta_;
};

}  // namespace lumidex
