/*
 * Maps sorted term keys to the place of their postings and positions. A key's rank in the sorted
 * key table is its ordinal, and the ordinal selects a fixed-size block meta and then a bit-packed
 * entry in the term info store. The builder sends keys to the output as they arrive but holds term
 * infos in memory until it finishes, so a section is laid out as keys, store and the store's
 * length in 8 bytes. Opening starts from that length and works backwards. Keys and term infos are
 * matched by position alone, so both must be added in the same order and number.
 */
#include "lumidex/src/termdict/termdict.h"

#include <algorithm>
#include <mutex>

#include "lumidex/bitpacker/bitpacker.h"
#include "lumidex/common/binary.h"

namespace lumidex {
using common::invalid_data;
using common::IoError;
using vellora::err;

namespace {
// Range lengths are stored in 4 bytes, so a length must stay below this bound.
constexpr uint64_t kTermInfoMaxRangeLen = uint64_t{1} << 32;

IoResult<uint64_t> termdict_read_u64_at(const FileSlice& s, uint64_t at) {
    VL_TRY_ASSIGN(auto b, s.read_bytes_range(at, at + 8));
    return common::load_u64_le(b.data());
}

// Bit reads past the data count as zero bits; the caller bounds `w`.
uint64_t termdict_bits(Bytes data, uint64_t addr, uint8_t w) {
    if (w == 0) return 0;
    const uint64_t byte = addr >> 3;
    if (byte >= data.size()) return 0;
    uint8_t buf[8] = {};
    // Near the end of the data fewer than 8 bytes may be left; the zeroed buffer supplies the rest
    // without reading beyond the data.
    std::copy_n(data.data() + byte, std::min<uint64_t>(8, data.size() - byte), buf);
    const uint64_t v = common::load_u64_le(buf) >> (addr & 7);
    return w >= 64 ? v : v & ((uint64_t{1} << w) - 1);
}
}  // namespace

// Writes the frequency at byte 0, the postings start and length at 4 and 12, and the positions
// start and length at 16 and 24. Both checks come before the first store, so `out` is untouched on
// error.
IoResult<void> TermInfo::serialize(uint8_t out[kSize]) const {
    if (postings_range.end < postings_range.start || positions_range.end < positions_range.start) {
        return err(common::invalid_input("a term's byte range ends before it starts"));
    }
    if (postings_range.len() >= kTermInfoMaxRangeLen || positions_range.len() >= kTermInfoMaxRangeLen) {
        return err(IoError{common::IoErrorKind::InvalidInput, 0,
                           "a term's postings or positions take 4 GiB or more, which the term dictionary cannot store"});
    }
    common::store_u32_le(doc_freq, out);
    common::store_u64_le(postings_range.start, out + 4);
    common::store_u32_le(static_cast<uint32_t>(postings_range.len()), out + 12);
    common::store_u64_le(positions_range.start, out + 16);
    common::store_u32_le(static_cast<uint32_t>(positions_range.len()), out + 24);
    return {};
}

IoResult<TermInfo> TermInfo::deserialize(Bytes in) {
    if (in.size() < kSize) return err(common::unexpected_eof());
    TermInfo t;
    t.doc_freq = common::load_u32_le(in.data());
    t.postings_range.start = common::load_u64_le(in.data() + 4);
    const uint64_t pl = common::load_u32_le(in.data() + 12);
    t.positions_range.start = common::load_u64_le(in.data() + 16);
    const uint64_t ql = common::load_u32_le(in.data() + 24);
    // Compares against what is left below the maximum, because adding first could wrap around. A
    // start of UINT64_MAX - 5 with length 10 is refused here.
    if (t.postings_range.start > UINT64_MAX - pl || t.positions_range.start > UINT64_MAX - ql) {
        return err(invalid_data("term info range out of bounds"));
    }
    t.postings_range.end = t.postings_range.start + pl;
    t.positions_range.end = t.positions_range.start + ql;
    return t;
}

IoResult<void> TermInfoStoreWriter::write_term_info(const TermInfo& info) {
    uint8_t check[TermInfo::kSize];
    // Serializes into a throwaway buffer just for the checks, so a bad term is refused before it
    // is counted or queued.
    VL_TRY(info.serialize(check));
    ++num_terms_;
    pending_.push_back(info);
    if (pending_.size() >= kBlockLen) VL_TRY(serialize_block());
    return {};
}

// Packs the pending terms as one block. The first term goes in full into the block's meta, and the
// others are stored relative to its starts. Only starts are packed, and a term's end is read back
// as the next term's start, so the ranges of neighbouring terms in a block must touch and never go
// backwards.
IoResult<void> TermInfoStoreWriter::serialize_block() {
    if (pending_.empty()) return {};
    const TermInfo& ref = pending_.front();
    const TermInfo& last = pending_.back();
    const uint64_t postings_end = last.postings_range.end - ref.postings_range.start;
    const uint64_t positions_end = last.positions_range.end - ref.positions_range.start;
    uint32_t max_df = 0;
    // Starts at 1 because the first term's frequency is kept in full in the meta and needs no
    // packed width.
    for (size_t i = 1; i < pending_.size(); ++i) max_df = std::max(max_df, pending_[i].doc_freq);
    const uint8_t g = bitpacker::compute_num_bits(max_df);
    const uint8_t h = bitpacker::compute_num_bits(postings_end);
    const uint8_t l = bitpacker::compute_num_bits(positions_end);

    uint8_t meta[kBlockMetaSize];
    // The block's data offset must be taken before packing appends to the same vector.
    common::store_u64_le(term_infos_data_.size(), meta);
    VL_TRY(ref.serialize(meta + 8));
    meta[36] = g;
    meta[37] = h;
    meta[38] = l;
    block_metas_.insert(block_metas_.end(), meta, meta + kBlockMetaSize);

    common::VecWriter out(term_infos_data_);
    bitpacker::BitPacker packer;
    for (size_t i = 1; i < pending_.size(); ++i) {
        VL_TRY(packer.write(pending_[i].postings_range.start - ref.postings_range.start, h, out));
        VL_TRY(packer.write(pending_[i].positions_range.start - ref.positions_range.start, l, out));
        VL_TRY(packer.write(pending_[i].doc_freq, g, out));
    }
    // A closing entry holds the ends of the last term in place of a next start. With postings 100
    // to 130, 130 to 150 and 150 to 190, the packed values are 30, 50 and finally 90. These ends
    // are also the largest offsets, which is why the widths come from them.
    VL_TRY(packer.write(postings_end, h, out));
    VL_TRY(packer.write(positions_end, l, out));
    VL_TRY(packer.close(out));
    pending_.clear();
    return {};
}

IoResult<void> TermInfoStoreWriter::serialize(common::Writer& out) {
    // Packs the last, partly filled block first; otherwise its terms would be counted in the
    // header but have neither meta nor data.
    VL_TRY(serialize_block());
    VL_TRY(common::write_u64(block_metas_.size(), out));
    VL_TRY(common::write_u64(num_terms_, out));
    VL_TRY(out.write_all(block_metas_.data(), block_metas_.size()));
    VL_TRY(out.write_all(term_infos_data_.data(), term_infos_data_.size()));
    return {};
}

IoResult<TermInfoStore> TermInfoStore::open(const FileSlice& store) {
    if (store.len() < 16) return err(common::unexpected_eof());
    VL_TRY_ASSIGN(const uint64_t m, termdict_read_u64_at(store, 0));
    VL_TRY_ASSIGN(const uint64_t n, termdict_read_u64_at(store, 8));
    // Once this holds, 16 + m cannot overflow and stays within the store.
    if (m > store.len() - 16) return err(invalid_data("term info store: block metas run past the store"));
    // Rounds up by testing the remainder, since adding to a huge `n` from a damaged file could
    // wrap around.
    const uint64_t blocks = n / TermInfoStoreWriter::kBlockLen + (n % TermInfoStoreWriter::kBlockLen ? 1 : 0);
    if (m % TermInfoStoreWriter::kBlockMetaSize != 0 || m / TermInfoStoreWriter::kBlockMetaSize != blocks) {
        return err(invalid_data("term info store: " + std::to_string(m) + " bytes of block metas for " +
                                std::to_string(n) + " terms"));
    }
    TermInfoStore s;
    s.num_terms_ = n;
    VL_TRY_ASSIGN(s.data_, store.read_bytes_range(16 + m, store.len()));
    VL_TRY_ASSIGN(s.block_metas_, store.read_bytes_range(16, 16 + m));
    return s;
}

// Finds a term without decoding its neighbours. The first term of a block comes straight from the
// meta; another one needs its own packed entry for the starts and the following entry for the
// ends.
IoResult<TermInfo> TermInfoStore::get(TermOrdinal ord) const {
    if (ord >= num_terms_) {
        return err(invalid_data("term ordinal " + std::to_string(ord) + " at or beyond " + std::to_string(num_terms_) +
                                " terms"));
    }
    const uint64_t block = ord / TermInfoStoreWriter::kBlockLen;
    const uint64_t inner = ord % TermInfoStoreWriter::kBlockLen;
    const uint64_t at = block * TermInfoStoreWriter::kBlockMetaSize;
    if (at + TermInfoStoreWriter::kBlockMetaSize > block_metas_.len()) {
        return err(invalid_data("Failed to deserialize terminfoblockmeta"));
    }
    const uint8_t* meta = block_metas_.data() + at;
    VL_TRY_ASSIGN(TermInfo ref, TermInfo::deserialize(Bytes(meta + 8, TermInfo::kSize)));
    if (inner == 0) return ref;
    const uint64_t offset = common::load_u64_le(meta);
    const uint8_t g = meta[36], h = meta[37], l = meta[38];
    // A width up to 56 plus a shift of up to 7 stays within the 8 bytes loaded for one value.
    if (g > 56 || h > 56 || l > 56) return err(invalid_data("term info store: bit width above 56"));
    if (offset > data_.len()) return err(invalid_data("term info store: block offset past the data"));
    const Bytes data(data_.data() + offset, data_.len() - offset);
    const uint64_t m = (uint64_t{g} + h + l) % 256;
    // The first term has no packed entry, so the entry of term `inner` is number inner - 1 and the
    // next one is number inner. With widths 2, 7 and 0 an entry takes 9 bits, so term 2 starts at
    // bit 9 and its end is read at bit 18.
    const uint64_t a = (inner - 1) * m, e = inner * m;
    TermInfo t;
    t.doc_freq = static_cast<uint32_t>(termdict_bits(data, a + h + l, g));
    const uint64_t ps = termdict_bits(data, a, h), pe = termdict_bits(data, e, h);
    const uint64_t qs = termdict_bits(data, a + h, l), qe = termdict_bits(data, e + h, l);
    const uint64_t pr = ref.postings_range.start, qr = ref.positions_range.start;
    // Checking the ends against overflow covers the starts too, as these are no larger by then.
    if (pe < ps || qe < qs || pr > UINT64_MAX - pe || qr > UINT64_MAX - qe) {
        return err(invalid_data("term info store: a term's range ends before it starts"));
    }
    t.postings_range = {pr + ps, pr + pe};
    t.positions_range = {qr + qs, qr + qe};
    return t;
}

TermDictionaryBuilder::TermDictionaryBuilder(common::Writer& out)
    : out_(out), keys_(std::make_unique<sstable::Writer>(out, sstable::ValueKind::Unit, sstable::kTermDictionaryBlockLen)) {}

// Refuses duplicates as well as keys out of order, since a key's ordinal is its rank. The first
// key is not compared, which lets an empty key come first. The last key and the ordinal move on
// only after the key writer has accepted the key.
IoResult<void> TermDictionaryBuilder::insert_key(Bytes key) {
    if (term_ord_ > 0 && !std::lexicographical_compare(last_key_.begin(), last_key_.end(), key.begin(), key.end())) {
        return err(IoError{common::IoErrorKind::Other, 0, "term keys must be inserted in strictly increasing order"});
    }
    VL_TRY(keys_->insert(key));
    last_key_.assign(key.begin(), key.end());
    ++term_ord_;
    return {};
}

IoResult<void> TermDictionaryBuilder::finish() {
    VL_TRY(keys_->finish());
    // Created after the keys are finished, so it counts the store's bytes alone; the total goes
    // behind the store, where opening looks for it.
    common::CountingWriter counter(out_);
    VL_TRY(store_.serialize(counter));
    VL_TRY(common::write_u64(counter.written_bytes(), out_));
    return out_.flush();
}

IoResult<TermDictionary> TermDictionary::open(const FileSlice& section) {
    if (section.len() < 8) return err(common::unexpected_eof());
    VL_TRY_ASSIGN(const uint64_t s, termdict_read_u64_at(section, section.len() - 8));
    const uint64_t main = section.len() - 8;
    // Keeps the subtraction below from wrapping. In a section of 1008 bytes with a store of 200,
    // keys take bytes 0 to 800 and the store 800 to 1000.
    if (s > main) return err(invalid_data("term dictionary: term info store larger than its section"));
    auto keys = sstable::Dictionary::open(section.slice(0, main - s), sstable::ValueKind::Unit);
    if (!keys.ok()) {
        return err(invalid_data("Fst data is corrupted: " + keys.error().message));
    }
    VL_TRY_ASSIGN(auto store, TermInfoStore::open(section.slice(main - s, main)));
    // Equal counts ensure that the ordinal of a key found in the table has a term info.
    if (store.num_terms() != keys->num_terms()) {
        return err(invalid_data("term dictionary: " + std::to_string(keys->num_terms()) + " keys but " +
                                std::to_string(store.num_terms()) + " term infos"));
    }
    TermDictionary d;
    d.keys_ = std::make_shared<const sstable::Dictionary>(std::move(keys).value());
    d.store_ = std::make_shared<const TermInfoStore>(std::move(store));
    return d;
}

// The bytes are built once, on the first call, and live in a function static. That is why the
// slice is given no owner, and later calls only open the same bytes again.
TermDictionary TermDictionary::empty() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> out;
        common::VecWriter w(out);
        TermDictionaryBuilder b(w);
        if (!b.finish().ok()) common::panic("an empty term dictionary in memory cannot fail");
        return out;
    }();
    auto d = open(FileSlice(OwnedBytes(std::shared_ptr<const void>(), bytes.data(), bytes.size())));
    if (!d.ok()) common::panic("the empty term dictionary must open");
    return std::move(d).value();
}

// A key that is not in the dictionary gives an empty optional; an error means that reading the
// dictionary failed.
IoResult<std::optional<TermInfo>> TermDictionary::get(Bytes key) const {
    VL_TRY_ASSIGN(auto ord, term_ord(key));
    if (!ord) return std::optional<TermInfo>();
    VL_TRY_ASSIGN(auto info, term_info_from_ord(*ord));
    return std::optional<TermInfo>(info);
}

}  // namespace lumidex
