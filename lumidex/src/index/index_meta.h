// "meta.json", the commit point of an index, and the segment metas the engine
// keeps for every segment, committed or still being built.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumidex/src/core/error.h"
#include "lumidex/src/schema/schema.h"
#include "lumidex/src/store/store.h"

namespace lumidex {

class Directory;
using Opstamp = uint64_t;
inline constexpr const char* META_FILE_NAME = "meta.json";

enum class Order { Asc, Desc };
struct IndexSortByField {
    std::string field;
    Order order = Order::Asc;
    bool operator==(const IndexSortByField&) const = default;
};

// The defaults also stand for keys missing from "meta.json", so changing one changes how an
// existing index is read.
struct IndexSettings {
    std::optional<IndexSortByField> sort_by_field;
    DocStoreCompressor docstore_compression{DocStoreCompressor::Kind::Lz4, std::nullopt};
    bool docstore_compress_dedicated_thread = true;
    uint64_t docstore_blocksize = 16384;
    bool operator==(const IndexSettings&) const = default;
};

// A default-constructed id is all zero bytes. Ids sort by their bytes, which gives the same order
// as sorting their plain hex text.
class SegmentId {
public:
    static SegmentId generate();  // a random version-4 UUID
    static std::optional<SegmentId> from_uuid_text(std::string_view text);
    std::string uuid_string() const;   // plain, 32 digits
    std::string hyphenated() const;    // 8-4-4-4-12
    std::string short_text() const { return uuid_string().substr(0, 8); }
    std::string debug() const { return "Seg(" + short_text() + ")"; }
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }
    bool operator==(const SegmentId&) const = default;
    bool operator<(const SegmentId& o) const { return bytes_ < o.bytes_; }

private:
    std::array<uint8_t, 16> bytes_{};
};

// A new component needs its name in SegmentMeta::relative_path() and a place in the hand-written
// list of list_files(); without them its path is the bare id and the file goes unlisted.
enum class SegmentComponent { Postings, Positions, FastFields, FieldNorms, Terms, Store, TempStore, Delete };

struct DeleteMeta {
    uint32_t num_deleted_docs = 0;
    Opstamp opstamp = 0;
    bool operator==(const DeleteMeta&) const = default;
};

struct InnerSegmentMeta {
    SegmentId segment_id;
    uint32_t max_doc = 0;
    std::optional<DeleteMeta> deletes;
    // Held by pointer so that it can change although the entry is const, and so that the struct
    // can be moved, which an atomic cannot. Copies of the struct share one flag.
    std::shared_ptr<std::atomic<bool>> include_temp_doc_store = std::make_shared<std::atomic<bool>>(false);
};

// A shared handle on one registered entry; the entry never changes.
class SegmentMeta {
public:
    SegmentId id() const { return inner_->segment_id; }
    uint32_t max_doc() const { return inner_->max_doc; }
    const std::optional<DeleteMeta>& deletes() const { return inner_->deletes; }
    uint32_t num_deleted_docs() const { return inner_->deletes ? inner_->deletes->num_deleted_docs : 0; }
    std::optional<Opstamp> delete_opstamp() const {
        return inner_->deletes ? std::optional<Opstamp>(inner_->deletes->opstamp) : std::nullopt;
    }
    std::string relative_path(SegmentComponent c) const;
    std::set<std::string> list_files() const;
    // Takes effect for every handle on the same entry, but not for entries derived from it by
    // with_max_doc() or with_delete_meta(), which start with a flag of their own.
    void untrack_temp_docstore() const { inner_->include_temp_doc_store->store(false); }
    bool include_temp_doc_store() const { return inner_->include_temp_doc_store->load(); }

private:
    friend class SegmentMetaInventory;
    // Private, so that a handle can come only from the inventory, or from copying another, and no
    // entry escapes the list.
    explicit SegmentMeta(std::shared_ptr<const InnerSegmentMeta> i) : inner_(std::move(i)) {}
    std::shared_ptr<const InnerSegmentMeta> inner_;
};

// Every segment meta still referenced anywhere, per index.
class SegmentMetaInventory {
public:
    SegmentMetaInventory();
    SegmentMeta new_segment_meta(SegmentId id, uint32_t max_doc);
    SegmentMeta track(InnerSegmentMeta inner);
    std::vector<SegmentMeta> all() const;
    SegmentMeta with_max_doc(const SegmentMeta& meta, uint32_t max_doc);
    SegmentMeta with_delete_meta(const SegmentMeta& meta, uint32_t num_deleted_docs, Opstamp opstamp);

private:
    // Kept behind a shared pointer, so copies of the inventory work on one list under one mutex.
    struct Inner {
        mutable std::mutex mu;
        std::vector<std::weak_ptr<const InnerSegmentMeta>> metas;
    };
    std::shared_ptr<Inner> inner_;
};

// Holding an IndexMeta keeps the entries of its segments alive and so keeps them in the
// inventory's lists.
struct IndexMeta {
    IndexSettings index_settings;
    std::vector<SegmentMeta> segments;
    Schema schema;
    Opstamp opstamp = 0;
    std::optional<std::string> payload;

    static IndexMeta with_schema(Schema schema);
    std::string to_pretty_json() const;  // with the final line feed
};

// The same record as plain values, which lets text be parsed and rejected before anything is
// registered.
struct UntrackedIndexMeta {
    IndexSettings index_settings;
    std::vector<InnerSegmentMeta> segments;
    Schema schema;
    Opstamp opstamp = 0;
    std::optional<std::string> payload;

    // The error is the reader's message with its line and column.
    struct ParseError {
        std::string message;
        size_t line = 0;
        size_t column = 0;
    };
    static vellora::Result<UntrackedIndexMeta, ParseError> parse(std::string_view text);
    // Registers new entries on each call, so two calls give two separate entries for one segment
    // id.
    IndexMeta track(SegmentMetaInventory& inventory) const;
};

namespace index_meta {
// Syncs the folder, then replaces "meta.json" atomically.
LumidexResult<void> save_metas(const IndexMeta& metas, const Directory& directory);
}  // namespace index_meta

}  // namespace lumidex
