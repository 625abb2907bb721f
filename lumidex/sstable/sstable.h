// Sorted string tables: strictly increasing byte keys in blocks of about 32 KB
// (shared-prefix coded), a CBOR block index and a 16-byte footer. Keys are
// numbered 0, 1, 2, ... in key order (their ordinals).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "lumidex/common/io_error.h"
#include "lumidex/common/writer.h"
#include "lumidex/ownedbytes/owned_bytes.h"
#include "lumidex/sstable/block_index.h"

namespace lumidex::sstable {

using ownedbytes::FileSlice;
using ownedbytes::OwnedBytes;

// Blocks are cut once their key section passes this many bytes; the tables of
// the columnar file use it.
constexpr size_t kDefaultBlockLen = 32000;
// The term dictionary's table is read key by key, and a lookup scans one
// block: blocks of 4,000 key bytes give several times the lookups for about
// 3% more bytes per key.
constexpr size_t kTermDictionaryBlockLen = 4000;

struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const Range&) const = default;
};

// Unit tables carry keys only; range tables a [start, end) per key.
enum class ValueKind { Unit, Range };

// Unsigned LEB128 (the tables' own integer; not the engine's VInt).
void write_leb128(uint64_t v, std::vector<uint8_t>& out);

class RangeValueWriter {
public:
    // Every later range of a block must start where the previous one ended.
    void push(Range r);
    void serialize_block(std::vector<uint8_t>& out) const;
    void clear() { bounds_.clear(); }

private:
    std::vector<uint64_t> bounds_;
};

class Writer {
public:
    Writer(common::Writer& sink, ValueKind kind, size_t block_len = kDefaultBlockLen);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Keys must be strictly increasing (panics otherwise). Errors come from
    // the sink when a block is written.
    IoResult<void> insert(Bytes key);
    IoResult<void> insert(Bytes key, Range value);
    IoResult<void> finish();
    uint64_t num_terms() const { return num_terms_; }

private:
    IoResult<void> insert_impl(Bytes key, const Range* value);
    IoResult<bool> flush_block();

    struct Sink;
    std::unique_ptr<Sink> sink_;
    ValueKind kind_;
    size_t block_len_;
    std::vector<uint8_t> previous_key_;
    SSTableIndexBuilder index_;
    std::vector<uint8_t> keys_;
    std::vector<uint8_t> scratch_;
    RangeValueWriter ranges_;
    uint64_t num_terms_ = 0;
    uint64_t first_ordinal_of_block_ = 0;
};

// Builds a table in memory; writes to a vector cannot fail.
std::vector<uint8_t> build_table(ValueKind kind, const std::vector<std::vector<uint8_t>>& keys,
                                 const std::vector<Range>& values = {}, size_t block_len = kDefaultBlockLen);

// Decodes the keys of consecutive blocks held in memory. Damage (a block cut
// short, a suffix past its block, too few values) is an I/O error.
class BlockDecoder {
public:
    BlockDecoder(OwnedBytes bytes, ValueKind kind) : bytes_(std::move(bytes)), rest_(bytes_.as_slice()), kind_(kind) {}

    IoResult<bool> advance();
    Bytes key() const { return Bytes(key_.data(), key_len_); }
    Range value() const { return kind_ == ValueKind::Range ? ranges_[key_index_] : Range{}; }
    size_t key_index() const { return key_index_; }
    uint32_t keep() const { return keep_; }
    // True right after advance() entered a new block.
    bool new_block() const { return key_index_ == 0; }

private:
    IoResult<bool> next_block();
    OwnedBytes bytes_;
    Bytes rest_;
    Bytes block_;
    size_t offset_ = 0;
    ValueKind kind_;
    std::vector<Range> ranges_;
    std::vector<uint8_t> key_;
    size_t key_len_ = 0;
    size_t key_index_ = 0;
    uint32_t keep_ = 0;
};

struct Bound {
    enum class Kind { Unbounded, Included, Excluded };
    Kind kind = Kind::Unbounded;
    std::vector<uint8_t> key;

    static Bound unbounded() { return {}; }
    static Bound included(Bytes k) { return {Kind::Included, {k.begin(), k.end()}}; }
    static Bound excluded(Bytes k) { return {Kind::Excluded, {k.begin(), k.end()}}; }
};

// A stream of keys with their ordinals, in key order.
class KeyStream {
public:
    virtual ~KeyStream() = default;
    // True on the next key, false at the end; damaged data is an error.
    virtual IoResult<bool> advance() = 0;
    virtual Bytes key() const = 0;
    virtual uint64_t term_ord() const = 0;
    virtual Range value() const = 0;
};

class Dictionary;

class Streamer final : public KeyStream {
public:
    IoResult<bool> advance() override;
    Bytes key() const override { return decoder_.key(); }
    uint64_t term_ord() const override { return ordinal_.value_or(0); }
    Range value() const override { return decoder_.value(); }

private:
    friend class StreamerBuilder;
    Streamer(BlockDecoder d, Bound lower, Bound upper, std::optional<uint64_t> ord)
        : decoder_(std::move(d)), lower_(std::move(lower)), upper_(std::move(upper)), ordinal_(ord) {}
    BlockDecoder decoder_;
    Bound lower_;
    Bound upper_;
    std::optional<uint64_t> ordinal_;
    bool done_ = false;
};

class StreamerBuilder {
public:
    explicit StreamerBuilder(const Dictionary& dict) : dict_(dict) {}
    StreamerBuilder& ge(Bytes k) { lower_ = Bound::included(k); return *this; }
    StreamerBuilder& gt(Bytes k) { lower_ = Bound::excluded(k); return *this; }
    StreamerBuilder& le(Bytes k) { upper_ = Bound::included(k); return *this; }
    StreamerBuilder& lt(Bytes k) { upper_ = Bound::excluded(k); return *this; }
    StreamerBuilder& limit(uint64_t n) { limit_ = n; return *this; }
    IoResult<Streamer> into_stream();

private:
    const Dictionary& dict_;
    Bound lower_;
    Bound upper_;
    std::optional<uint64_t> limit_;
};

// start, accept(state, byte), can_match(state), is_match(state).
class Automaton {
public:
    using State = uint64_t;
    virtual ~Automaton() = default;
    virtual State start() const = 0;
    virtual State accept(State s, uint8_t byte) const = 0;
    virtual bool can_match(State s) const = 0;
    virtual bool is_match(State s) const = 0;
};

// Keys an automaton accepts, in order. A branch is left as soon as can_match
// is false: states are kept per key prefix, and a block whose keys all share a
// dead prefix is not read.
class AutomatonStreamer final : public KeyStream {
public:
    IoResult<bool> advance() override;
    Bytes key() const override;
    uint64_t term_ord() const override { return ordinal_; }
    Range value() const override;

private:
    friend class Dictionary;
    AutomatonStreamer(const Dictionary& dict, const Automaton& a) : dict_(dict), automaton_(a) {}
    IoResult<bool> open_next_block();
    const Dictionary& dict_;
    const Automaton& automaton_;
    size_t next_block_ = 0;
    std::optional<BlockDecoder> decoder_;
    uint64_t block_first_ordinal_ = 0;
    uint64_t ordinal_ = 0;
    std::vector<Automaton::State> states_;  // states_[i]: state after i key bytes
    size_t valid_ = 0;                      // states_[0..valid_] are valid
};

// Keys for which a whole-key predicate holds, optionally within a key range
// (which only narrows the blocks read).
class MatcherStreamer final : public KeyStream {
public:
    IoResult<bool> advance() override;
    Bytes key() const override { return inner_.key(); }
    uint64_t term_ord() const override { return inner_.term_ord(); }
    Range value() const override { return inner_.value(); }

private:
    friend class Dictionary;
    MatcherStreamer(Streamer s, std::function<bool(Bytes)> m) : inner_(std::move(s)), matcher_(std::move(m)) {}
    Streamer inner_;
    std::function<bool(Bytes)> matcher_;
};

class Dictionary {
public:
    // Every stored length, offset and address is checked here or when its
    // block is read: damage gives invalid data or an unexpected end of file.
    static IoResult<Dictionary> open(FileSlice file, ValueKind kind);
    static IoResult<Dictionary> open(OwnedBytes bytes, ValueKind kind) { return open(FileSlice(std::move(bytes)), kind); }

    uint64_t num_terms() const { return num_terms_; }
    ValueKind kind() const { return kind_; }
    const SSTableIndex& index() const { return index_; }

    // True and the key in `key` when the ordinal exists.
    IoResult<bool> term_for_ordinal(uint64_t ord, std::vector<uint8_t>& key) const;
    // The key's ordinal: one block located by the index, then scanned.
    IoResult<std::optional<uint64_t>> term_ord(Bytes key) const;
    IoResult<std::optional<Range>> get(Bytes key) const;

    IoResult<BlockDecoder> blocks_for_range(const Bound& lower, const Bound& upper,
                                            std::optional<uint64_t> limit) const;
    IoResult<BlockDecoder> block_decoder(size_t block) const;
    StreamerBuilder range() const { return StreamerBuilder(*this); }
    IoResult<Streamer> stream() const { return range().into_stream(); }
    AutomatonStreamer search(const Automaton& automaton) const { return AutomatonStreamer(*this, automaton); }
    IoResult<MatcherStreamer> search_matching(std::function<bool(Bytes)> matcher, Bound lower = {},
                                              Bound upper = {}) const;

private:
    Dictionary(FileSlice blocks, SSTableIndex index, uint64_t n, ValueKind kind)
        : block_area_(std::move(blocks)), index_(std::move(index)), num_terms_(n), kind_(kind) {}
    FileSlice block_area_;
    SSTableIndex index_;
    uint64_t num_terms_;
    ValueKind kind_;
};

}  // namespace lumidex::sstable
