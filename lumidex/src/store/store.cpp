/*
 * Packs documents into blocks, compresses them, and reads single documents back by number. A block
 * ends in a table of document offsets and a count; the finished store holds the blocks, then a
 * layered skip index, then a footer that says where the index begins. Writing runs from
 * StoreWriter, directly or through a worker thread, to StoreCompressor, which records a checkpoint
 * per block and must be closed to write index and footer. Reading seeks down the index layers to a
 * checkpoint, fetches the block through a shared cache, and cuts the document out with the offset
 * table.
 */
#include "lumidex/src/store/store.h"

#include <lz4.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/debug_text.h"
#include "base/log.h"
#include "base/thread_guard.h"
#include "lumidex/common/binary.h"

namespace lumidex {
using common::IoError;
using common::IoErrorKind;
using vellora::err;

namespace {

// Kinds other than Brotli and Snappy come out as zstd, so callers rule out None and Lz4 before
// they ask for this error.
IoError store_not_activated(DocStoreCompressor::Kind k) {
    const char* name = k == DocStoreCompressor::Kind::Brotli   ? "brotli"
                       : k == DocStoreCompressor::Kind::Snappy ? "snappy"
                                                               : "zstd";
    return IoError{IoErrorKind::InvalidInput, 0, std::string(name) + "-compression feature flag not activated"};
}

// Explains why a number was refused, after the parse has already failed. Text made of digits alone
// can then have failed just on its range, so the sign picks the message: "12x" has an invalid
// digit, while "-99999999999" is too small.
std::string store_int_error(std::string_view v) {
    if (v.empty()) return "cannot parse integer from empty string";
    size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
    // A sign with no digits after it.
    if (i == v.size()) return "invalid digit found in string";
    for (size_t j = i; j < v.size(); ++j) {
        if (v[j] < '0' || v[j] > '9') return "invalid digit found in string";
    }
    return v[0] == '-' ? "number too small to fit in target type" : "number too large to fit in target type";
}

}  // namespace

// ---- compressor setting ----

std::string DocStoreCompressor::serialize() const {
    switch (kind) {
        case Kind::None: return "none";
        case Kind::Lz4: return "lz4";
        case Kind::Brotli: return "brotli";
        case Kind::Snappy: return "snappy";
        case Kind::Zstd:
            // Without a level the plain name is written; level 5 gives
            // "zstd(compression_level=5)". parse_zstd reads both forms back.
            if (!zstd_level) return "zstd";
            return "zstd(compression_level=" + std::to_string(*zstd_level) + ")";
    }
    return "lz4";
}

// Names must match exactly, except that text starting with "zstd" goes to parse_zstd and gets its
// option errors. For example "zstdfoo" is reported as an option without '=', not as an unknown
// variant.
vellora::Result<DocStoreCompressor, std::string> DocStoreCompressor::deserialize(std::string_view text) {
    if (text == "none") return DocStoreCompressor{Kind::None, std::nullopt};
    if (text == "lz4") return DocStoreCompressor{Kind::Lz4, std::nullopt};
    if (text == "brotli") return DocStoreCompressor{Kind::Brotli, std::nullopt};
    if (text == "snappy") return DocStoreCompressor{Kind::Snappy, std::nullopt};
    if (text.size() >= 4 && text.substr(0, 4) == "zstd") return parse_zstd(text);
    return err("unknown variant `" + std::string(text) +
               "`, expected one of `none`, `lz4`, `brotli`, `snappy`, `zstd`, `zstd(compression_level=5)`");
}

// Reads "zstd" or "zstd(name=value,...)". Options are split at commas and handled from left to
// right, so when a level is given twice the last one counts, and the first bad option ends the
// parse.
vellora::Result<DocStoreCompressor, std::string> DocStoreCompressor::parse_zstd(std::string_view text) {
    if (text.substr(0, std::min<size_t>(4, text.size())) != "zstd") {
        return err("needs to start with zstd, but got " + std::string(text));
    }
    if (text == "zstd") return DocStoreCompressor{Kind::Zstd, std::nullopt};
    // "zstd" and one more character has no option list at all.
    if (text.size() < 6) return err("no '=' found in option " + vellora::debug_quoted(text.substr(4)));
    // Cuts off "zstd", the character after it and the last character. "zstd(compression_level=5)"
    // has 25 characters, so 19 are kept from position 5: "compression_level=5".
    std::string_view options = text.substr(5, text.size() - 6);
    std::optional<int32_t> level;
    size_t start = 0;
    for (;;) {
        const size_t comma = options.find(',', start);
        std::string_view opt = options.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const size_t eq = opt.find('=');
        if (eq == std::string_view::npos) return err("no '=' found in option " + vellora::debug_quoted(opt));
        std::string_view name = opt.substr(0, eq), value = opt.substr(eq + 1);
        if (name != "compression_level") return err("unknown zstd option " + vellora::debug_quoted(name));
        int32_t lv = 0;
        auto r = std::from_chars(value.data(), value.data() + value.size(), lv);
        // from_chars stops at the first character it can't use without failing, so the end pointer
        // has to be checked too: "5x" parses as 5 but leaves the "x" over.
        if (r.ec != std::errc() || r.ptr != value.data() + value.size() || (value.size() && value[0] == '+')) {
            return err("Could not parse value " + std::string(value) + " of option " + std::string(name) +
                       ", e: " + store_int_error(value));
        }
        // A high level is accepted all the same; this is just a warning.
        if (lv >= 15) {
            vellora::log::warn("lumidex::store::compressors",
                               "High zstd compression level detected: " + std::to_string(lv) +
                                   ". High compression levels (>=15) are slow and will limit indexing speed.");
        }
        level = lv;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return DocStoreCompressor{Kind::Zstd, level};
}

namespace {
// Decodes a block into the memory `room(n)` gives for its n bytes.
template <class Room>
IoResult<void> store_decompress(uint8_t id, Bytes compressed, Room&& room) {
    switch (id) {
        case 0: {
            // An empty block doesn't call `room`, so the caller's output must already be empty.
            if (!compressed.empty()) std::memcpy(room(compressed.size()), compressed.data(), compressed.size());
            return {};
        }
        case 1: {
            if (compressed.size() < 4) return err(IoError{IoErrorKind::InvalidData, 0, ""});
            // An lz4 block starts with its decoded size as four little-endian bytes; the
            // compressed data follows.
            const uint32_t n = common::load_u32_le(compressed.data());
            const size_t body = compressed.size() - 4;
            // LZ4 expands at most about 255-fold: refuse a length it cannot reach.
            if (n > body * 255 + 16) {
                return err(common::invalid_data("doc store block not completely decompressed, data corruption"));
            }
            uint8_t* out = room(n);
            const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data() + 4),
                                                reinterpret_cast<char*>(out), static_cast<int>(body),
                                                static_cast<int>(n));
            if (got < 0) return err(common::invalid_data("lz4 block decoding failed"));
            // Valid lz4 data that decodes to fewer bytes than the prefix promised is damage too,
            // and would leave the tail of the output unset.
            if (static_cast<uint32_t>(got) != n) {
                return err(common::invalid_data("doc store block not completely decompressed, data corruption"));
            }
            return {};
        }
        case 2: return err(store_not_activated(DocStoreCompressor::Kind::Brotli));
        case 3: return err(store_not_activated(DocStoreCompressor::Kind::Snappy));
        case 4: return err(store_not_activated(DocStoreCompressor::Kind::Zstd));
        default: return err(common::invalid_data("unknown compressor id " + std::to_string(id)));
    }
}
}  // namespace

// Decodes a whole block into a fresh vector, which stays empty for an empty uncompressed block
// because `room` isn't called then.
IoResult<std::vector<uint8_t>> decompress_block(uint8_t id, Bytes compressed) {
    std::vector<uint8_t> out;
    VL_TRY(store_decompress(id, compressed, [&](size_t n) {
        out.resize(n);
        return out.data();
    }));
    return out;
}

// Decodes into a reusable buffer and, for lz4, may stop once the first `need` bytes are there.
// Afterwards `total` is the full decoded size and `len` the part that is present, so a prefix has
// len below total. Passing SIZE_MAX as `need` asks for the whole block.
IoResult<void> decompress_block_into(uint8_t id, Bytes compressed, StoreBlockBuffer& out, size_t need) {
    // Cleared first, because an empty uncompressed block returns without calling `room` and would
    // otherwise keep the sizes of the buffer's previous block.
    out.len = out.total = 0;
    auto room = [&](size_t n) {
        if (out.capacity < n) {
            // Some room above: neighbouring blocks differ by a few bytes.
            const size_t grown = n + n / 16;
            // The old contents are dropped, not copied, since a decode starts again from the first
            // byte. A block of 1600 bytes gets room for 1700.
            out.bytes.reset(new uint8_t[grown]);
            out.capacity = grown;
        }
        out.len = out.total = n;
        return out.bytes.get();
    };
    if (id == 1 && compressed.size() >= 4) {
        const uint32_t n = common::load_u32_le(compressed.data());
        const size_t body = compressed.size() - 4;
        // Partial decoding pays off just when less than the block is wanted. A length prefix
        // beyond the limit also skips this branch and is then refused by store_decompress below.
        if (need < n && n <= body * 255 + 16) {
            uint8_t* dst = room(n);
            const int got = LZ4_decompress_safe_partial(reinterpret_cast<const char*>(compressed.data() + 4),
                                                        reinterpret_cast<char*>(dst), static_cast<int>(body),
                                                        static_cast<int>(need), static_cast<int>(n));
            if (got < 0) return err(common::invalid_data("lz4 block decoding failed"));
            if (static_cast<size_t>(got) < need) {
                return err(common::invalid_data("doc store block not completely decompressed, data corruption"));
            }
            // `total` keeps the value n set by `room`, which marks this buffer as a prefix.
            out.len = static_cast<size_t>(got);
            return {};
        }
    }
    return store_decompress(id, compressed, room);
}

// ---- checkpoints and the skip index ----

void CheckpointBlock::serialize(std::vector<uint8_t>& out) const {
    // Stores the count, the first document and byte position, then lengths alone. Documents 0-10
    // and 10-25 at bytes 0-100 and 100-180 become 2, 0, 0, 10, 100, 15, 80. A checkpoint's start
    // isn't stored except for the first, so the list must be without gaps.
    common::vint::serialize_into_vec(checkpoints.size(), out);
    if (checkpoints.empty()) return;
    common::vint::serialize_into_vec(checkpoints[0].doc_start, out);
    common::vint::serialize_into_vec(checkpoints[0].byte_start, out);
    for (const auto& c : checkpoints) {
        common::vint::serialize_into_vec(c.doc_end - c.doc_start, out);
        common::vint::serialize_into_vec(c.byte_end - c.byte_start, out);
    }
}

// Reverses serialize and moves `cur` past the block, so that calls in a row read the blocks of a
// layer one after the other. On an error the list may hold the checkpoints decoded so far.
IoResult<void> CheckpointBlock::deserialize(Bytes& cur) {
    if (cur.empty()) return err(IoError{IoErrorKind::UnexpectedEof, 0, ""});
    checkpoints.clear();
    VL_TRY_ASSIGN(uint32_t count, common::vint::read_u32(cur));
    if (count == 0) return {};
    // A checkpoint takes at least two bytes, one per length. This bounds the reserve below by the
    // data that is really there.
    if (count > cur.size() / 2) return err(common::invalid_data("checkpoint block counts more than its bytes hold"));
    VL_TRY_ASSIGN(uint32_t doc, common::vint::read_u32(cur));
    VL_TRY_ASSIGN(uint64_t byte, common::vint::deserialize(cur));
    checkpoints.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        VL_TRY_ASSIGN(uint32_t n, common::vint::read_u32(cur));
        VL_TRY_ASSIGN(uint32_t l, common::vint::read_u32(cur));
        // Checked by subtraction before adding, so neither running position can wrap around.
        if (n > UINT32_MAX - doc || l > UINT64_MAX - byte) return err(common::invalid_data("checkpoint out of range"));
        checkpoints.push_back({doc, doc + n, byte, byte + l});
        doc += n;
        byte += l;
    }
    return {};
}

// Appends the waiting checkpoints to this layer's bytes as one block and returns a checkpoint that
// sums them up. Its document range spans the block, and its byte range says where the block lies
// within this layer, which is how the layer above points down. Returns nothing if no checkpoint
// waits.
std::optional<Checkpoint> SkipIndexBuilder::Layer::flush_block() {
    if (block.checkpoints.empty()) return std::nullopt;
    const uint64_t before = data.size();
    block.serialize(data);
    Checkpoint summary{block.checkpoints.front().doc_start, block.checkpoints.back().doc_end, before, data.size()};
    block.checkpoints.clear();
    return summary;
}

// Adds a checkpoint to the lowest layer. When a layer has eight, they are flushed and their
// summary moves one layer up, which may fill that one in turn. After 64 inserts, layers 0 and 1
// have flushed everything and layer 2 holds one summary.
void SkipIndexBuilder::insert(Checkpoint c) {
    size_t layer = 0;
    for (;;) {
        // Growing the vector can move its layers, so this has to happen before the reference below
        // is taken.
        if (layer == layers_.size()) layers_.emplace_back();
        auto& l = layers_[layer];
        // Compares within the block still being filled, where a gap would be lost because
        // serialize keeps just the lengths.
        if (!l.block.checkpoints.empty() && !c.follows(l.block.checkpoints.back())) {
            common::panic("assertion failed: checkpoint.follows(prev_checkpoint)");
        }
        l.block.checkpoints.push_back(c);
        if (l.block.checkpoints.size() < 8) return;
        c = *l.flush_block();
        ++layer;
    }
}

// Flushes the incomplete blocks from the bottom up, then writes the layers from the top down. With
// 10 inserts, layer 0 flushes its last two, and layer 1 gets their summary beside that of the
// first eight. Flushing has to come first, since the layer sizes in the header depend on it.
void SkipIndexBuilder::write(std::vector<uint8_t>& out) {
    std::optional<Checkpoint> pending;
    for (auto& l : layers_) {
        if (pending) {
            if (!l.block.checkpoints.empty() && !pending->follows(l.block.checkpoints.back())) {
                common::panic("assertion failed: checkpoint.follows(prev_checkpoint)");
            }
            l.block.checkpoints.push_back(*pending);
        }
        // The summary of the topmost layer is dropped after the loop: a search reads that layer
        // from its start and needs no pointer to it.
        pending = l.flush_block();
    }
    common::vint::serialize_into_vec(layers_.size(), out);
    uint64_t sum = 0;
    // The header holds running ends, not sizes. A top layer of 12 bytes above one of 40 gives 2,
    // 12, 52.
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
        sum += it->data.size();
        common::vint::serialize_into_vec(sum, out);
    }
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) out.insert(out.end(), it->data.begin(), it->data.end());
}

// Slices the layers out of the index without decoding them. They keep their stored order, so the
// first is the coarsest and the last holds the checkpoints of the document blocks.
IoResult<SkipIndex> SkipIndex::open(OwnedBytes bytes) {
    Bytes cur = bytes.as_slice();
    VL_TRY_ASSIGN(auto ends, common::read_u64_list(cur));
    // The list reader has moved `cur` past the header; the layer ends count from that point.
    const size_t header = bytes.len() - cur.size();
    SkipIndex out;
    uint64_t prev = 0;
    for (uint64_t end : ends) {
        // Ends must not fall and must stay inside the data, otherwise the slices below would be
        // out of bounds. Two equal ends are allowed and give an empty layer.
        if (end < prev || end > cur.size()) return err(common::invalid_data("doc store skip index layer out of range"));
        out.layers_.push_back(bytes.slice(header + prev, header + end));
        prev = end;
    }
    return out;
}

namespace {
// Reads the checkpoints of one layer from a byte position on.
class StoreLayerCursor {
public:
    explicit StoreLayerCursor(Bytes data) : data_(data) {}
    std::optional<Checkpoint> next_checkpoint() {
        // A loop and not a single test, because a block may hold no checkpoints and the next one
        // must then be tried.
        while (pos_ >= block_.checkpoints.size()) {
            if (data_.empty()) return std::nullopt;
            // Damage looks like the end of the layer to the caller, who keeps the checkpoints that
            // came before it.
            if (!block_.deserialize(data_).ok()) {
                data_ = {};
                return std::nullopt;
            }
            pos_ = 0;
        }
        return block_.checkpoints[pos_++];
    }

private:
    Bytes data_;
    CheckpointBlock block_;
    size_t pos_ = 0;
};

// The first checkpoint of a layer, from a byte position on, that ends after
// `target`. Each checkpoint block is decoded whole, as `CheckpointBlock` does,
// but into no list: a damaged block ends the search.
std::optional<Checkpoint> store_seek_in_layer(Bytes cur, uint32_t target) {
    while (!cur.empty()) {
        auto count = common::vint::read_u32(cur);
        if (!count.ok()) return std::nullopt;
        if (*count == 0) continue;
        // The same bound as in CheckpointBlock::deserialize: two bytes at least per checkpoint.
        if (*count > cur.size() / 2) return std::nullopt;
        auto doc0 = common::vint::read_u32(cur);
        if (!doc0.ok()) return std::nullopt;
        auto byte0 = common::vint::deserialize(cur);
        if (!byte0.ok()) return std::nullopt;
        uint32_t doc = *doc0;
        uint64_t byte = *byte0;
        std::optional<Checkpoint> found;
        for (uint32_t i = 0; i < *count; ++i) {
            auto n = common::vint::read_u32(cur);
            if (!n.ok()) return std::nullopt;
            auto l = common::vint::read_u32(cur);
            if (!l.ok()) return std::nullopt;
            if (*n > UINT32_MAX - doc || *l > UINT64_MAX - byte) return std::nullopt;
            // The first match is kept, but the rest of the block is still decoded, so damage
            // behind the match also makes the search fail. The match may begin after `target` if
            // the index leaves it out, so the caller has to compare doc_start.
            if (!found && doc + *n > target) found = Checkpoint{doc, doc + *n, byte, byte + *l};
            doc += *n;
            byte += *l;
        }
        if (found) return found;
    }
    return std::nullopt;
}
}  // namespace

// Goes down one layer at a time: the byte start of the checkpoint found is where the next layer is
// read from, and in the last layer it is the position of the document block. For target 12, a top
// entry for documents 8-16 at byte 20 sends the search to byte 20 of the layer below.
std::optional<Checkpoint> SkipIndex::seek(uint32_t target) const {
    if (layers_.empty()) return std::nullopt;
    // A made-up start whose byte position 0 makes the search begin at the front of the top layer.
    Checkpoint current{0, 1, 0, layers_[0].len()};
    for (const auto& layer : layers_) {
        // Must come before subspan, which has undefined behaviour for an offset past the end.
        if (current.byte_start > layer.len()) return std::nullopt;
        auto found = store_seek_in_layer(layer.as_slice().subspan(current.byte_start), target);
        if (!found) return std::nullopt;
        current = *found;
    }
    return current;
}

// Takes the last document end in the top layer. That layer sums up the ones below, so the count
// needs no walk through them.
uint32_t SkipIndex::num_docs() const {
    if (layers_.empty()) return 0;
    StoreLayerCursor cursor(layers_.front().as_slice());
    uint32_t n = 0;
    while (auto c = cursor.next_checkpoint()) n = c->doc_end;
    return n;
}

// Lists the document blocks in order by decoding the bottom layer from front to back.
std::vector<Checkpoint> SkipIndex::checkpoints() const {
    std::vector<Checkpoint> out;
    if (layers_.empty()) return out;
    StoreLayerCursor cursor(layers_.back().as_slice());
    while (auto c = cursor.next_checkpoint()) out.push_back(*c);
    return out;
}

// ---- writing ----

StoreCompressor::StoreCompressor(FileWriter writer, DocStoreCompressor compressor)
    : file_(std::move(writer)), counter_(file_), compressor_(compressor) {}

// Does nothing for an empty batch. The length is reset after the write has succeeded, so a failed
// write leaves the batch as it was.
IoResult<void> StoreCompressor::flush_batch() {
    if (batch_len_ == 0) return {};
    VL_TRY(counter_.write_all(batch_.get(), batch_len_));
    batch_len_ = 0;
    return {};
}

// Returns space for n bytes behind the waiting blocks. The caller adds what it really used to
// batch_len_; until then the space isn't claimed, and another call may hand it out again or
// replace the buffer.
IoResult<uint8_t*> StoreCompressor::batch_room(size_t n) {
    if (batch_len_ + n > batch_cap_) {
        VL_TRY(flush_batch());
        // The batch is empty after the flush, so the buffer can be replaced without copying.
        if (n > batch_cap_) {
            const size_t cap = std::max(n, kBatchSize);
            batch_.reset(new uint8_t[cap]);
            batch_cap_ = cap;
        }
    }
    return batch_.get() + batch_len_;
}

// Places one finished block in the batch and records its checkpoint. Blocks get document numbers
// in the order of these calls, so they must arrive in document order.
IoResult<void> StoreCompressor::compress_block(const std::vector<uint8_t>& block, uint32_t num_docs) {
    if (num_docs == 0) common::panic("assertion failed: num_docs_in_block > 0");
    // The block's position in the file, counting bytes not yet written. It stays right if
    // batch_room flushes below: 1000 written and 200 waiting give 1200, and so do 1200 written and
    // none waiting.
    const uint64_t start = counter_.written_bytes() + batch_len_;
    size_t len = 0;
    if (compressor_.kind == DocStoreCompressor::Kind::None) {
        VL_TRY_ASSIGN(uint8_t* dst, batch_room(block.size()));
        if (!block.empty()) std::memcpy(dst, block.data(), block.size());
        len = block.size();
    } else if (compressor_.kind == DocStoreCompressor::Kind::Lz4) {
        // Compressed in place behind the blocks still waiting to be written.
        const int bound = LZ4_compressBound(static_cast<int>(block.size()));
        VL_TRY_ASSIGN(uint8_t* dst, batch_room(4 + static_cast<size_t>(bound)));
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(dst + 4),
                                           static_cast<int>(block.size()), bound);
        if (n <= 0 && !block.empty()) return err(common::invalid_data("lz4 compression failed"));
        common::store_u32_le(static_cast<uint32_t>(block.size()), dst);
        len = 4 + static_cast<size_t>(std::max(n, 0));
    } else {
        return err(store_not_activated(compressor_.kind));
    }
    // Claims the space after compression succeeded, so an early error return leaves no half-made
    // block in the batch and no checkpoint for it.
    batch_len_ += len;
    skip_.insert({first_doc_, first_doc_ + num_docs, start, start + len});
    first_doc_ += num_docs;
    if (batch_len_ >= kBatchSize) return flush_batch();
    return {};
}

// Appends the blocks of another store as they are, without decoding them, and renumbers their
// documents to follow this store's. The footer has one compressor id for the entire store, so the
// stacked store must use the same compressor.
IoResult<void> StoreCompressor::stack(const StoreReader& reader) {
    // Waiting blocks have to reach the file first, both to keep the order and to make `base` the
    // position where the copied data begins.
    VL_TRY(flush_batch());
    const uint64_t base = counter_.written_bytes();
    VL_TRY_ASSIGN(auto blocks, reader.block_data().read_bytes());
    VL_TRY(counter_.write_all(blocks.data(), blocks.len()));
    for (const auto& c : reader.skip_index().checkpoints()) {
        const uint32_t n = c.doc_end - c.doc_start;
        // With base 500 and first_doc_ 100, a checkpoint for documents 0-10 at bytes 0-80 becomes
        // 100-110 at 500-580.
        skip_.insert({first_doc_, first_doc_ + n, base + c.byte_start, base + c.byte_end});
        first_doc_ += n;
    }
    return {};
}

// Writes the remaining blocks, the skip index and the footer, then finishes the file. The footer
// holds the format version at byte 0, the index offset at byte 4 and the compressor id at byte 12;
// its other bytes are zero.
IoResult<void> StoreCompressor::close() {
    VL_TRY(flush_batch());
    // Taken after the flush, so it is the end of the block data and the start of the skip index.
    // StoreReader::open splits the file here.
    const uint64_t offset = counter_.written_bytes();
    std::vector<uint8_t> tail;
    skip_.write(tail);
    uint8_t footer[kDocStoreFooterSize] = {};
    common::store_u32_le(1, footer);
    common::store_u64_le(offset, footer + 4);
    footer[12] = compressor_.id();
    tail.insert(tail.end(), footer, footer + kDocStoreFooterSize);
    VL_TRY(counter_.write_all(tail.data(), tail.size()));
    VL_TRY(file_.flush());
    return file_.terminate();
}

// The sending side of the worker thread. A message is either a block with its document count or a
// whole store to stack, and one queue for both keeps them in order.
struct StoreWriter::Thread {
    using Msg = std::variant<std::pair<std::vector<uint8_t>, uint32_t>, std::shared_ptr<const StoreReader>>;
    vellora::Sender<Msg> tx;
    std::thread handle;
    // Shared with the worker, which fills it just before it ends. It is read after the thread has
    // been joined, so it needs no lock.
    std::shared_ptr<std::optional<IoResult<void>>> result = std::make_shared<std::optional<IoResult<void>>>();
    bool joined = false;

    IoResult<void> join() {
        if (joined) return err(IoError{IoErrorKind::Other, 0, "Thread already joined."});
        // Dropping the sender makes the worker's recv fail, which is its signal to close the
        // store. This must come before the join, or both sides would wait for each other.
        tx = vellora::Sender<Msg>();
        if (handle.joinable()) handle.join();
        joined = true;
        // The worker stores a result on each of its normal ways out, so an empty slot means it was
        // cut short.
        if (!result->has_value()) return err(IoError{IoErrorKind::Other, 0, "Compressing thread panicked."});
        return std::move(**result);
    }
    // A failed send means the worker has stopped receiving. Joining then fetches the error that
    // stopped it, which tells the caller more than the failed send would.
    IoResult<void> send(Msg m) {
        if (tx.send(std::move(m)).ok()) return {};
        auto r = join();
        if (!r.ok()) return r;
        return err(IoError{IoErrorKind::Other, 0, "Unidentified error."});
    }
};

IoResult<StoreWriter> StoreWriter::create(FileWriter writer, DocStoreCompressor compressor, size_t block_size,
                                          bool dedicated_thread) {
    // Refused here, before any document is taken, and not when the first block gets compressed.
    if (compressor.kind != DocStoreCompressor::Kind::None && compressor.kind != DocStoreCompressor::Kind::Lz4) {
        return err(store_not_activated(compressor.kind));
    }
    StoreWriter w;
    w.block_size_ = block_size;
    auto comp = std::make_unique<StoreCompressor>(std::move(writer), compressor);
    if (!dedicated_thread) {
        w.compressor_ = std::move(comp);
        return w;
    }
    auto th = std::make_unique<Thread>();
    // At most three messages wait in the queue, which limits how many blocks are held in memory
    // when compression falls behind.
    auto [tx, rx] = vellora::Channel<Thread::Msg>::bounded(3);
    th->tx = std::move(tx);
    try {
        th->handle = vellora::thread::spawn(
            "docstore-compressor-thread",
            [rx = std::move(rx), comp = std::shared_ptr<StoreCompressor>(std::move(comp)), slot = th->result]() mutable {
                for (;;) {
                    auto m = rx.recv();
                    if (!m.ok()) {
                        *slot = comp->close();
                        return;
                    }
                    IoResult<void> r;
                    if (auto* block = std::get_if<0>(&*m)) {
                        r = comp->compress_block(block->first, block->second);
                    } else {
                        r = comp->stack(*std::get<1>(*m));
                    }
                    // The first error ends the worker without closing the store. Later sends then
                    // fail, and `send` picks the error up from the slot.
                    if (!r.ok()) {
                        *slot = std::move(r);
                        return;
                    }
                }
            });
    } catch (const std::exception& e) {
        return err(IoError{IoErrorKind::Other, 0, e.what()});
    }
    w.thread_ = std::move(th);
    return w;
}

StoreWriter::StoreWriter(StoreWriter&&) noexcept = default;
StoreWriter& StoreWriter::operator=(StoreWriter&&) noexcept = default;
StoreWriter::~StoreWriter() {
    // Destroying a std::thread that is still joinable ends the process, so the worker is joined
    // here if close wasn't called. Blocks already queued are still handled, but documents waiting
    // in block_ are not sent and the result is dropped.
    if (thread_ && !thread_->joined) (void)thread_->join();
}

// Appends a document to the current block and hands the block on once it has grown past the limit.
// If that hand-over fails, the document stays in the block.
IoResult<void> StoreWriter::store_bytes(Bytes document) {
    offsets_.push_back(static_cast<uint32_t>(block_.size()));
    block_.insert(block_.end(), document.begin(), document.end());
    // Counting 8 extra bytes per document lets even empty documents fill a block. With a limit of
    // 16384, documents of 100 bytes count 108 each, so the 152nd sends the block (16416).
    if (block_.size() + 8 * offsets_.size() > block_size_) return send_current_block_to_compressor();
    return {};
}

IoResult<void> StoreWriter::store_document(const Document& doc, const Schema& schema) {
    // Serialised straight into the block, as `store_bytes` would copy it there.
    offsets_.push_back(static_cast<uint32_t>(block_.size()));
    // Must do nothing but append, since the offset just recorded marks where this document begins.
    doc.serialize_stored(schema, block_);
    if (block_.size() + 8 * offsets_.size() > block_size_) return send_current_block_to_compressor();
    return {};
}

// Ends the block with its offset table and count. Two documents of 5 and 3 bytes give 8 bytes of
// data, the offsets 0 and 5 and the count 2, 20 bytes in all. The end of a document isn't stored:
// it is the next offset or the start of the table.
IoResult<void> StoreWriter::send_current_block_to_compressor() {
    // Keeps a block without documents from reaching compress_block, which panics on one.
    if (offsets_.empty()) return {};
    const size_t len = block_.size();
    // The offset table and the document count, written in place.
    block_.resize(len + 4 * offsets_.size() + 4);
    uint8_t* table = block_.data() + len;
    for (uint32_t o : offsets_) {
        common::store_u32_le(o, table);
        table += 4;
    }
    common::store_u32_le(static_cast<uint32_t>(offsets_.size()), table);
    const auto docs = static_cast<uint32_t>(offsets_.size());
    // The worker gets a copy of the block, so block_ can be filled again at once.
    IoResult<void> r = thread_ ? thread_->send(std::make_pair(block_, docs)) : compressor_->compress_block(block_, docs);
    if (!r.ok()) {
        // Takes the table off again. Otherwise a later attempt would put a second table behind the
        // first and the offsets would no longer fit.
        block_.resize(len);
        return r;
    }
    block_.clear();
    offsets_.clear();
    return {};
}

IoResult<void> StoreWriter::stack(std::shared_ptr<const StoreReader> reader) {
    // Documents added earlier must come before the stacked ones, so the current block goes out
    // first even if it is small.
    VL_TRY(send_current_block_to_compressor());
    if (thread_) return thread_->send(std::move(reader));
    return compressor_->stack(*reader);
}

// Sends the last block and finishes the file. With a worker, this is where its earlier errors
// surface at the latest. A second call fails with "Thread already joined.", in both modes.
IoResult<void> StoreWriter::close() {
    VL_TRY(send_current_block_to_compressor());
    if (thread_) return thread_->join();
    if (!compressor_) return err(IoError{IoErrorKind::Other, 0, "Thread already joined."});
    // Moved out before closing, so a close that fails can't be repeated on a half-finished file.
    auto c = std::move(compressor_);
    return c->close();
}

// ---- reading ----

IoResult<StoreReader> StoreReader::open(const FileSlice& body, size_t cache_num_blocks) {
    const uint64_t len = body.len();
    if (len < kDocStoreFooterSize) {
        return err(IoError{IoErrorKind::UnexpectedEof, 0,
                           "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=" +
                               std::to_string(len) + ")."});
    }
    VL_TRY_ASSIGN(auto footer, body.read_bytes_range(len - kDocStoreFooterSize, len));
    const uint32_t version = common::load_u32_le(footer.data());
    if (version != 1) {
        return err(common::invalid_data("actual doc store version: " + std::to_string(version) + ", expected: 1"));
    }
    const uint64_t offset = common::load_u64_le(footer.data() + 4);
    const uint8_t id = footer.data()[12];
    // Ids 2 to 4 pass this check, so such a store opens, but reading a block from it fails with
    // the "not activated" error.
    if (id > 4) return err(common::invalid_data("unknown compressor id " + std::to_string(id)));
    const uint64_t rest = len - kDocStoreFooterSize;
    if (offset > rest) return err(common::invalid_data("doc store skip index offset past the end of the file"));
    VL_TRY_ASSIGN(auto skip_bytes, body.read_bytes_range(offset, rest));
    VL_TRY_ASSIGN(auto skip, SkipIndex::open(std::move(skip_bytes)));
    StoreReader r;
    r.compressor_id_ = id;
    r.data_ = body.slice_to(offset);
    r.skip_ = std::make_shared<const SkipIndex>(std::move(skip));
    r.cache_ = std::make_shared<Cache>();
    r.cache_->capacity = cache_num_blocks;
    r.ends_ = std::make_shared<DocEnds>();
    return r;
}

IoResult<OwnedBytes> StoreReader::read_block(const Checkpoint& c) const {
    VL_TRY_ASSIGN(auto b, block_prefix(c, SIZE_MAX));
    // Taken before the pointer is moved into the result. The returned bytes own the buffer and
    // keep it alive.
    const StoreBlockBuffer& block = *b;
    return OwnedBytes(std::move(b), block.bytes.get(), block.len);
}

// Runs when the last holder of a buffer lets go, and keeps one buffer for the next decode. It
// locks the cache's mutex, so a buffer must not lose its last holder while that mutex is held. The
// cache is referred to weakly, because it holds such buffers itself.
void StoreReader::Recycle::operator()(StoreBlockBuffer* buffer) const {
    std::unique_ptr<StoreBlockBuffer> own(buffer);
    const std::shared_ptr<Cache> c = cache.lock();
    if (!c) return;
    std::lock_guard l(c->mu);
    if (!c->spare) c->spare = std::move(own);
}

// Returns a buffer with at least the first `need` bytes of the block, from the cache if the copy
// there reaches far enough. Reading and decoding happen without the lock, so two readers may
// decode the same block at once. With a capacity of 0 nothing is kept.
IoResult<std::shared_ptr<StoreBlockBuffer>> StoreReader::block_prefix(const Checkpoint& c, size_t need) const {
    // A block pushed out of the cache is let go of only after the lock is released.
    std::shared_ptr<StoreBlockBuffer> dropped;
    std::unique_ptr<StoreBlockBuffer> spare;
    Cache& cache = *cache_;
    if (cache.capacity > 0) {
        std::lock_guard l(cache.mu);
        auto it = cache.index.find(c.byte_start);
        if (it != cache.index.end() && (it->second->second->whole() || it->second->second->len >= need)) {
            // splice moves the entry to the front without invalidating iterators, so the index map
            // stays correct.
            cache.lru.splice(cache.lru.begin(), cache.lru, it->second);
            cache.hits.fetch_add(1);
            return it->second->second;
        }
        spare = std::move(cache.spare);
    }
    cache.misses.fetch_add(1);
    if (c.byte_start > c.byte_end || c.byte_end > data_.len()) {
        return err(common::invalid_data("doc store block outside the store"));
    }
    VL_TRY_ASSIGN(auto raw, data_.read_bytes_range(c.byte_start, c.byte_end));
    if (!spare) spare = std::make_unique<StoreBlockBuffer>();
    std::shared_ptr<StoreBlockBuffer> buffer =
        cache.capacity == 0 ? std::shared_ptr<StoreBlockBuffer>(std::move(spare))
                            : std::shared_ptr<StoreBlockBuffer>(spare.release(), Recycle{cache_});
    VL_TRY(decompress_block_into(compressor_id_, raw.as_slice(), *buffer, need));
    if (cache.capacity == 0) return buffer;
    std::lock_guard l(cache.mu);
    auto it = cache.index.find(c.byte_start);
    if (it != cache.index.end()) {
        // Decoded again, further, or by another reader meanwhile: the newer copy stays.
        cache.lru.splice(cache.lru.begin(), cache.lru, it->second);
        dropped = std::move(it->second->second);
        it->second->second = buffer;
    } else if (cache.lru.size() >= cache.capacity) {
        // The least recently used entry and its map node are reused for this block.
        auto last = std::prev(cache.lru.end());
        // The map node has to be taken out under the old key before that key is overwritten below.
        auto node = cache.index.extract(last->first);
        dropped = std::move(last->second);
        last->first = c.byte_start;
        last->second = buffer;
        cache.lru.splice(cache.lru.begin(), cache.lru, last);
        node.key() = c.byte_start;
        node.mapped() = cache.lru.begin();
        cache.index.insert(std::move(node));
    } else {
        cache.lru.emplace_front(c.byte_start, buffer);
        cache.index[c.byte_start] = cache.lru.begin();
    }
    return buffer;
}

void StoreReader::DocEnds::Free::operator()(uint32_t* p) const { std::free(p); }

// Creates the shared table of document ends on first use. An entry is the end within the block
// plus one, and the zero from calloc means not yet known. It returns null when the table is
// refused or can't be allocated; callers then do without it.
uint32_t* StoreReader::doc_ends() const {
    DocEnds& e = *ends_;
    std::call_once(e.once, [&] {
        const uint32_t n = skip_->num_docs();
        // Never more than the block data itself, whatever a damaged skip index claims.
        if (n == 0 || n > data_.len() / 4) return;
        e.ends.reset(static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t))));
        if (e.ends) e.num_docs = n;
    });
    return e.ends.get();
}

// Fills in the ends of a block's documents, so that later lookups can decode just a prefix. It is
// a mere shortcut: whatever doesn't fit is skipped silently, and get_document_bytes reads the
// offset table instead.
void StoreReader::note_doc_ends(const Checkpoint& c, const StoreBlockBuffer& block) const {
    uint32_t* ends = doc_ends();
    // Read after doc_ends(), which is what sets it.
    const uint32_t num_docs = ends_->num_docs;
    const size_t len = block.len;
    if (!ends || !block.whole() || len < 4 || c.doc_end > num_docs || c.doc_start >= c.doc_end) return;
    const uint32_t n = common::load_u32_le(block.bytes.get() + len - 4);
    // Only a block that agrees with its checkpoint and whose offsets are in order.
    if (n != c.doc_end - c.doc_start || uint64_t{n} * 4 + 4 > len) return;
    const size_t i0 = len - 4 - 4 * size_t{n};
    // Leaves room for the plus one in 32 bits.
    if (i0 >= UINT32_MAX) return;
    const uint8_t* table = block.bytes.get() + i0;
    size_t prev = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const size_t start = common::load_u32_le(table + 4 * size_t{i});
        const size_t end = i + 1 < n ? common::load_u32_le(table + 4 * (size_t{i} + 1)) : i0;
        // Each document must begin where the previous one ended, the first at 0, because
        // get_document_bytes uses the previous end as the start. Everything is checked before
        // anything is stored.
        if (start != prev || start > end || end > i0) return;
        prev = end;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const size_t end = i + 1 < n ? common::load_u32_le(table + 4 * (size_t{i} + 1)) : i0;
        // Documents of 5 and 3 bytes are stored as 6 and 9. Relaxed order is enough: a reader sees
        // zero or the final value, and other threads noting this block write the same numbers.
        std::atomic_ref<uint32_t>(ends[c.doc_start + i]).store(static_cast<uint32_t>(end + 1), std::memory_order_relaxed);
    }
}

// Finds a document's byte range from the end of the block. In a 20-byte block with count 2 the
// table starts at 20 - 4 - 8 = 8; with offsets 0 and 5, document 1 covers bytes 5 to 8.
LumidexResult<std::pair<size_t, size_t>> StoreReader::read_doc_from_block(const OwnedBytes& block, uint32_t pos) {
    const size_t len = block.len();
    auto corrupt = [] {
        return err(LumidexError::from_io_error(common::invalid_data("doc store block is damaged")));
    };
    if (len < 4) return corrupt();
    const uint32_t n = common::load_u32_le(block.data() + len - 4);
    if (pos >= n) return err(LumidexError::of(LumidexError::Kind::InternalError, "Attempted to read doc from wrong block"));
    if (uint64_t{n} * 4 + 4 > len) return corrupt();
    const size_t i0 = len - 4 - 4 * size_t{n};
    const size_t start = common::load_u32_le(block.data() + i0 + 4 * size_t{pos});
    const size_t end = pos + 1 < n ? common::load_u32_le(block.data() + i0 + 4 * (size_t{pos} + 1)) : i0;
    if (start > end || end > i0) return corrupt();
    return std::pair<size_t, size_t>{start, end};
}

// Looks a document up in two ways. If its end and start are already known, the block is decoded
// just up to that end; otherwise it is decoded whole, its ends are noted for next time, and the
// range comes from the offset table.
LumidexResult<OwnedBytes> StoreReader::get_document_bytes(uint32_t doc) const {
    auto c = skip_->seek(doc);
    // seek returns the first checkpoint that ends after the document, which can begin behind it if
    // the index has a gap.
    if (!c || doc < c->doc_start) {
        return err(LumidexError::of(LumidexError::Kind::InvalidArgument, "Failed to lookup Doc #" + std::to_string(doc) + "."));
    }
    uint32_t* ends = doc_ends();
    if (ends && doc < ends_->num_docs) {
        auto known = [ends](uint32_t d) { return std::atomic_ref<uint32_t>(ends[d]).load(std::memory_order_relaxed); };
        const uint32_t end = known(doc);
        // Starts carry the same plus one, so 1 stands for offset 0 at the front of the block. For
        // other documents the previous number lies in the same block.
        const uint32_t start = doc == c->doc_start ? 1 : known(doc - 1);
        if (end != 0 && start != 0) {
            auto b = block_prefix(*c, end - 1);
            if (!b.ok()) return err(LumidexError::from_io_error(std::move(b).error()));
            const uint8_t* data = (*b)->bytes.get();
            // With end 9 and start 6, 8 bytes are needed and the document is the 3 bytes from
            // offset 5. The result shares the buffer, which therefore isn't reused while the
            // document is held.
            return OwnedBytes(std::move(b).value(), data + start - 1, end - start);
        }
    }
    auto b = block_prefix(*c, SIZE_MAX);
    if (!b.ok()) return err(LumidexError::from_io_error(std::move(b).error()));
    note_doc_ends(*c, **b);
    const StoreBlockBuffer& block = **b;
    OwnedBytes whole(std::move(b).value(), block.bytes.get(), block.len);
    VL_TRY_ASSIGN(auto range, read_doc_from_block(whole, doc - c->doc_start));
    return whole.slice(range.first, range.second);
}

LumidexResult<Document> StoreReader::get(uint32_t doc) const {
    VL_TRY_ASSIGN(auto bytes, get_document_bytes(doc));
    Bytes cur = bytes.as_slice();
    auto d = Document::deserialize(cur);
    if (!d.ok()) return err(LumidexError::from_io_error(std::move(d).error()));
    return std::move(d).value();
}

namespace {
// Inlined here: the walk over a block reads two offsets per document.
inline uint32_t store_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// A decoded block's offset table, read once for all its documents; `range`
// checks each document as `read_doc_from_block` does, in the same order.
struct StoreBlockTable {
    // Points into the block's buffer without owning it, so the table must go before the block
    // does.
    const uint8_t* data = nullptr;
    size_t len = 0, i0 = 0;
    uint32_t n = 0;
    bool has_count = false, table_fits = false;

    explicit StoreBlockTable(const StoreBlockBuffer& block) : data(block.bytes.get()), len(block.len) {
        // Problems are noted here and reported by `range`, so a block with no live documents
        // raises no error.
        has_count = len >= 4;
        if (!has_count) return;
        n = store_le32(data + len - 4);
        table_fits = uint64_t{n} * 4 + 4 <= len;
        if (table_fits) i0 = len - 4 - 4 * size_t{n};
    }
    LumidexResult<std::pair<size_t, size_t>> range(uint32_t pos) const {
        auto corrupt = [] {
            return err(LumidexError::from_io_error(common::invalid_data("doc store block is damaged")));
        };
        if (!has_count) return corrupt();
        if (pos >= n) return err(LumidexError::of(LumidexError::Kind::InternalError, "Attempted to read doc from wrong block"));
        if (!table_fits) return corrupt();
        const size_t start = store_le32(data + i0 + 4 * size_t{pos});
        const size_t end = pos + 1 < n ? store_le32(data + i0 + 4 * (size_t{pos} + 1)) : i0;
        if (start > end || end > i0) return corrupt();
        return std::pair<size_t, size_t>{start, end};
    }
};
}  // namespace

// Hands the live documents to `sink` in order, until it returns false. A null `alive` means that
// all are live. An error is passed on once, as the last call, and an empty store makes no call.
void StoreReader::for_each_raw(const std::function<bool(uint32_t)>* alive,
                               const std::function<bool(LumidexResult<OwnedBytes>)>& sink) const {
    const auto cps = skip_->checkpoints();
    if (cps.empty()) return;
    const uint32_t last = cps.back().doc_end;
    size_t ci = 0;
    // Whole blocks, each shared by the windows handed out on it.
    auto whole = [this](const Checkpoint& c) { return block_prefix(c, SIZE_MAX); };
    std::optional<IoResult<std::shared_ptr<StoreBlockBuffer>>> block = whole(cps[0]);
    std::optional<StoreBlockTable> table;
    uint32_t pos = 0;
    for (uint32_t d = 0; d < last; ++d) {
        if (ci < cps.size() && d >= cps[ci].doc_end) {
            ++ci;
            // The table points into the old block and has to be rebuilt along with it. If loading
            // the next block fails, that shows when a live document in it is reached.
            block.reset();
            table.reset();
            if (ci < cps.size()) block = whole(cps[ci]);
            pos = 0;
        }
        if (alive && !(*alive)(d)) {
            // Documents that aren't live still have their place in the block, so the position
            // moves on for them too.
            ++pos;
            continue;
        }
        // Damaged data stops the walk: what follows would be errors too.
        if (!block) {
            sink(err(LumidexError::from(DataCorruption::comment_only(
                "the current checkpoint in the doc store iterator is none, this should never happen"))));
            return;
        }
        if (!block->ok()) {
            sink(err(LumidexError::from_io_error(IoError{block->error().kind, 0, "error when reading block in doc store"})));
            return;
        }
        if (!table) table.emplace(*block->value());
        auto range = table->range(pos);
        if (!range.ok()) {
            sink(err(std::move(range).error()));
            return;
        }
        // The window shares ownership of the block, so the sink may keep it after the walk has
        // moved on.
        if (!sink(OwnedBytes(block->value(), table->data + range->first, range->second - range->first))) return;
        ++pos;
    }
}

// Collects what for_each_raw hands out. The results keep their blocks in memory, so for a large
// store the whole decoded data may be held at once; the sink form avoids that.
std::vector<LumidexResult<OwnedBytes>> StoreReader::iter_raw(const std::function<bool(uint32_t)>* alive) const {
    std::vector<LumidexResult<OwnedBytes>> out;
    for_each_raw(alive, [&](LumidexResult<OwnedBytes> r) {
        out.push_back(std::move(r));
        return true;
    });
    return out;
}

}  // namespace lumidex
