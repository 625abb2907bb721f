/*
 * Creates an index in a folder or opens an existing one, and hands out segments tied to it. Both
 * ways stack a managed directory on a memory-mapped one and end in from_metas; creating writes the
 * first metadata file, opening parses the present one. Segment metadata goes through an inventory
 * that the Index holds by shared pointer. Later metadata loads read the file again, while schema
 * and settings stay as they were when the Index was built.
 */
#include "lumidex/src/index/index.h"

#include "base/debug_text.h"
#include "base/log.h"
#include "lumidex/common/binary.h"
#include "lumidex/src/directory/mmap_directory.h"

namespace lumidex {
using vellora::err;
using K = LumidexError::Kind;

namespace {
vellora::Result<MmapDirectory, OpenDirectoryError> open_folder(const std::filesystem::path& folder,
                                                               std::shared_ptr<vellora::platform::FileSystem> files) {
    return MmapDirectory::open(folder, std::make_shared<FileLayer>(std::move(files)));
}
}  // namespace

// Starts with a single-threaded executor and the built-in tokenizers. create_in_folder then puts
// the builder's tokenizers in place, but open_in_folder does not, so an opened index begins with
// the built-in ones only.
Index::Index(IndexSettings s, ManagedDirectory d, Schema schema, std::shared_ptr<SegmentMetaInventory> inv)
    : settings_(std::move(s)),
      directory_(std::move(d)),
      schema_(std::move(schema)),
      executor_(std::make_shared<const Executor>(Executor::single_thread())),
      tokenizers_(TokenizerManager::with_builtin()),
      inventory_(std::move(inv)) {}

// Takes over the inventory. When metas came from a load, it must be the inventory that load
// tracked them in, as open_in_folder does.
Index Index::from_metas(ManagedDirectory directory, const IndexMeta& metas, SegmentMetaInventory inventory) {
    return Index(metas.index_settings, std::move(directory), metas.schema,
                 std::make_shared<SegmentMetaInventory>(std::move(inventory)));
}

// False means the metadata file is absent; failing to find out is an error instead.
LumidexResult<bool> Index::exists(const Directory& directory) {
    auto r = directory.exists(META_FILE_NAME);
    if (!r.ok()) return err(LumidexError::from(std::move(r).error()));
    return *r;
}

// The schema check must come first: the lines below dereference the schema, and so does
// create_in_folder once this has passed. Without a sort field nothing else needs checking.
LumidexResult<void> IndexBuilder::validate() const {
    if (!schema_) return err(LumidexError::of(K::InvalidArgument, "no schema passed"));
    if (!settings_.sort_by_field) return {};
    const std::string& name = settings_.sort_by_field->field;
    auto f = schema_->get_field(name);
    if (!f.ok()) return err(LumidexError::of(K::InvalidArgument, "Field to sort index " + name + " not found in schema"));
    if (!schema_->get_field_entry(*f).field_type().is_fast()) {
        return err(LumidexError::of(K::InvalidArgument, "Field " + name +
                                                            " is no fast field. Field needs to be a single value fast "
                                                            "field to be used to sort an index"));
    }
    return {};
}

// A missing schema is reported here as IndexBuilderMissingArgument, whereas validate reports it as
// InvalidArgument.
LumidexResult<Schema> IndexBuilder::expect_schema() const {
    if (!schema_) return err(LumidexError::of(K::IndexBuilderMissingArgument, "schema"));
    return *schema_;
}

LumidexResult<void> IndexBuilder::write_initial_meta(const Schema& schema, const IndexSettings& settings,
                                                     const Directory& directory) {
    IndexMeta m = IndexMeta::with_schema(schema);
    m.index_settings = settings;
    // The atomic write syncs the folder after its rename: nothing is left to sync.
    return index_meta::save_metas(m, directory);
}

LumidexResult<Index> IndexBuilder::create_in_folder(const std::filesystem::path& folder,
                                                    std::shared_ptr<vellora::platform::FileSystem> files) const {
    auto mmap = open_folder(folder, std::move(files));
    if (!mmap.ok()) return err(LumidexError::from(std::move(mmap).error()));
    // An existing index is refused before the builder is even validated, so IndexAlreadyExists
    // wins over a bad schema or sort field. Wrapping the directory and writing metadata come after
    // both checks, so a refused call leaves present metadata alone.
    auto exists = mmap->exists(META_FILE_NAME);
    if (!exists.ok()) return err(LumidexError::from(std::move(exists).error()));
    if (*exists) return err(LumidexError::of(K::IndexAlreadyExists));
    VL_TRY(validate());
    VL_TRY_ASSIGN(auto managed, ManagedDirectory::wrap(mmap->box_clone()));
    VL_TRY(write_initial_meta(*schema_, settings_, managed));
    // Builds the same metadata that was just written instead of reading it back. A new index has
    // no segments, so an empty inventory is enough.
    IndexMeta metas = IndexMeta::with_schema(*schema_);
    metas.index_settings = settings_;
    Index index = Index::from_metas(std::move(managed), metas, SegmentMetaInventory());
    index.set_tokenizers(tokenizers_);
    return index;
}

LumidexResult<Index> Index::create_in_folder(const std::filesystem::path& folder, Schema schema,
                                             std::shared_ptr<vellora::platform::FileSystem> files) {
    IndexBuilder b;
    b.schema(std::move(schema));
    return b.create_in_folder(folder, std::move(files));
}

LumidexResult<Index> Index::open_in_folder(const std::filesystem::path& folder,
                                           std::shared_ptr<vellora::platform::FileSystem> files) {
    auto mmap = open_folder(folder, std::move(files));
    if (!mmap.ok()) return err(LumidexError::from(std::move(mmap).error()));
    // There is no check for an existing index here; a folder without metadata shows up as the read
    // error from load_metas.
    VL_TRY_ASSIGN(auto managed, ManagedDirectory::wrap(mmap->box_clone()));
    SegmentMetaInventory inventory;
    // Loading has to come before the inventory is moved into the Index, because it registers the
    // loaded segments there.
    VL_TRY_ASSIGN(auto metas, index::load_metas(managed, inventory));
    return Index::from_metas(std::move(managed), metas, std::move(inventory));
}

namespace index {
// Read failures keep their own error, while bytes that were read but make no sense become
// DataCorruption naming the metadata file. Callers can thus tell an unreadable file from a damaged
// one.
LumidexResult<IndexMeta> load_metas(const Directory& directory, SegmentMetaInventory& inventory) {
    auto bytes = directory.atomic_read(META_FILE_NAME);
    if (!bytes.ok()) return err(LumidexError::from(std::move(bytes).error()));
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The encoding is checked before parsing, so the parser and the quoted content in its error
    // message only meet valid text.
    if (!common::is_valid_utf8(common::as_bytes(text))) {
        vellora::log::error("lumidex::core::index", "Meta data is not valid utf8.");
        return err(LumidexError::from(DataCorruption{std::string(META_FILE_NAME), "Meta file does not contain valid utf8 file."}));
    }
    auto parsed = UntrackedIndexMeta::parse(text);
    if (!parsed.ok()) {
        const auto& e = parsed.error();
        // The message carries the parser's position and the whole quoted content, so the damage
        // can be examined from the error alone.
        return err(LumidexError::from(DataCorruption{
            std::string(META_FILE_NAME),
            "Meta file cannot be deserialized. Error(" + vellora::debug_quoted(e.message) + ", line: " +
                std::to_string(e.line) + ", column: " + std::to_string(e.column) + "). Content: " +
                vellora::debug_quoted(text)}));
    }
    // Parsing alone yields untracked metadata; this step ties its segments to the caller's
    // inventory.
    return parsed->track(inventory);
}
}  // namespace index

// Reads and parses the file on each call, so it sees metadata saved after this Index was built.
// The same shared inventory is used every time.
LumidexResult<IndexMeta> Index::load_metas() const { return index::load_metas(directory_, *inventory_); }

LumidexResult<std::vector<SegmentMeta>> Index::searchable_segment_metas() const {
    VL_TRY_ASSIGN(auto m, load_metas());
    return m.segments;
}

// Starts with a fresh id and 0 documents, and writes nothing to the index. The real count is set
// later through with_max_doc.
Segment Index::new_segment() const { return Segment(*this, inventory_->new_segment_meta(SegmentId::generate(), 0)); }
Segment Index::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

// The segment's metadata supplies the path, so a Segment opens the files that its own metadata
// version names.
vellora::Result<FileSlice, OpenReadError> Segment::open_read(SegmentComponent c) const {
    return index_.directory().open_read(meta_.relative_path(c));
}
vellora::Result<FileWriter, OpenWriteError> Segment::open_write(SegmentComponent c) const {
    return index_.directory().open_write(meta_.relative_path(c));
}
// Returns a new Segment with changed metadata and leaves this one as it was, so the result must be
// kept. Calls can be chained, as in new_segment().with_max_doc(4).with_delete_meta(1, 3), which
// describes 4 documents with 1 deleted at opstamp 3.
Segment Segment::with_max_doc(uint32_t max_doc) const {
    return Segment(index_, index_.inventory().with_max_doc(meta_, max_doc));
}
Segment Segment::with_delete_meta(uint32_t num_deleted_docs, Opstamp opstamp) const {
    return Segment(index_, index_.inventory().with_delete_meta(meta_, num_deleted_docs, opstamp));
}

}  // namespace lumidex
