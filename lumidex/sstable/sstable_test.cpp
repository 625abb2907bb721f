/*
 * Builds tables in memory with build_table, opens them through Dictionary and checks that lookups,
 * streams and searches give back the keys and ordinals that went in. Some tests pin exact bytes of
 * the format, so a layout change shows up there first. Others compare results with a plain sorted
 * key list, which serves as the reference. The last two damage valid tables and expect an I/O
 * error or a bounded read. Most tests go through open_dict and drain, which turn an I/O error into
 * an exception and so fail the test that called them.
 */
#include "lumidex/sstable/sstable.h"
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>

#include "lumidex/common/binary.h"
#include "lumidex/sstable/column_dictionary.h"

namespace lumidex::sstable {
namespace {

using V = std::vector<uint8_t>;
using Keys = std::vector<V>;

// A literal reaches string_view only up to its first zero byte, so keys that contain zero bytes
// have to be built another way, as random_keys does.
V sstable_bytes(std::string_view s) { return V(s.begin(), s.end()); }

// Opens a copy of the table, so the caller may change or drop its own bytes afterwards. It throws
// on failure because the ASSERT macros of gtest need a function that returns void.
Dictionary open_dict(const V& table, ValueKind kind = ValueKind::Unit) {
    auto d = Dictionary::open(OwnedBytes(V(table)), kind);
    if (!d.ok()) throw std::runtime_error(d.error().message);
    return std::move(d).value();
}

struct Row {
    V key;
    uint64_t ord;
};

// Runs any KeyStream to its clean end. A damaged block throws here, so a test never mistakes an
// error for a short result.
std::vector<Row> drain(KeyStream& s) {
    std::vector<Row> out;
    for (;;) {
        auto more = s.advance();
        if (!more.ok()) throw std::runtime_error(more.error().message);
        if (!*more) return out;
        // The key is copied because key() is only a view into the stream's buffer, which the next
        // advance() rewrites.
        out.push_back({V(s.key().begin(), s.key().end()), s.term_ord()});
    }
}

// Writes the sstable_bytes to a file in a fresh folder and maps it back.
class TempFile {
public:
    explicit TempFile(const V& data) {
        // The process id keeps parallel test runs apart and the counter keeps files of one run
        // apart, so no two instances share the folder that the destructor deletes.
        dir_ = std::filesystem::temp_directory_path() /
               ("lumidex-sst-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "table.bin").string();
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // bytes are in the file before slice() maps it.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    ~TempFile() { std::filesystem::remove_all(dir_); }
    FileSlice slice() const { return FileSlice(ownedbytes::mmap_file(*vellora::platform::linux_file_system(), path_).value()); }

private:
    static inline int counter_ = 0;
    std::filesystem::path dir_;
    std::string path_;
};

TEST(SSTable, EmptyTableIs29Bytes) {
    // 29 = 4 + 9 + 16: a zero block length that ends the block area, the block index with no
    // entries, and the footer. The footer's first eight bytes hold 4, the offset at which the
    // index starts.
    const V expected = {0x00, 0x00, 0x00, 0x00, 0xA1, 0x66, 0x62, 0x6C, 0x6F, 0x63, 0x6B, 0x73, 0x80, 0x04, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    V table = build_table(ValueKind::Unit, {});
    EXPECT_EQ(table, expected);
    Dictionary d = open_dict(table);
    EXPECT_EQ(d.num_terms(), 0u);
    V key;
    EXPECT_FALSE(*d.term_for_ordinal(0, key));
    EXPECT_EQ(*d.term_ord(sstable_bytes("a")), std::nullopt);
    auto s = d.stream();
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(drain(*s).empty());
}

TEST(SSTable, KeyHeadersShortAndLong) {
    // The four keys have lengths 15, 30, 31 and 159, each extending the one before, so each entry
    // keeps the whole previous key and stores only the new tail.
    V a15(15, 'a');
    V k2 = a15;
    k2.insert(k2.end(), 15, 'b');  // keep 15, add 15
    V k3 = k2;
    k3.push_back('c');  // keep 30, add 1: long form
    V k4 = k3;
    k4.insert(k4.end(), 128, 'd');  // keep 31, add 128: LEB128 80 01
    V table = build_table(ValueKind::Unit, {a15, k2, k3, k4});
    // u32 block length, then the key section.
    size_t p = 4;
    // A short header packs two counts into one byte: the low four bits are the bytes kept from the
    // previous key, the high four the bytes added. 0xF0 is keep 0, add 15. Neither count can
    // exceed 15 in this form.
    EXPECT_EQ(table[p], 0xF0);
    // Steps over the header byte and the 15 suffix bytes that follow it.
    p += 1 + 15;
    EXPECT_EQ(table[p], 0xFF);
    p += 1 + 15;
    // Keep 30 does not fit in four bits, so the long form is used: the marker 0x01, then both
    // counts as LEB128. Read as a short header, 0x01 would mean keep 1, add 0, a prefix of the
    // previous key, which strictly increasing keys rule out. The marker is therefore unambiguous.
    EXPECT_EQ(V(table.begin() + p, table.begin() + p + 3), (V{0x01, 30, 1}));
    p += 3 + 1;
    EXPECT_EQ(V(table.begin() + p, table.begin() + p + 4), (V{0x01, 31, 0x80, 0x01}));
    Dictionary d = open_dict(table);
    V key;
    for (uint64_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(*d.term_for_ordinal(i, key));
        EXPECT_EQ(key, (Keys{a15, k2, k3, k4})[i]);
    }
    // Ordinals run from 0 to 3, so 4 is the first that does not exist. That is a false result, not
    // an error.
    EXPECT_FALSE(*d.term_for_ordinal(4, key));
}

// The cut comes when the key section goes past 32,000 bytes, not when it reaches it. With 31995
// the first entry is exactly 32,000 bytes, so "b" still joins the block and its two bytes trigger
// the cut: two keys. With 31996 the entry is 32,001 bytes and the block closes after one key.
TEST(SSTable, BlocksAreCutPastTheKeySectionThreshold) {
    // A first key whose entry is exactly 32,000 sstable_bytes: 01, LEB 0, LEB 31995 (3 sstable_bytes), 31995 sstable_bytes.
    for (auto [len, first_block_keys] : {std::pair<size_t, uint64_t>{31995, 2}, {31996, 1}}) {
        V big(len, 'x');
        // Without this the key would begin with 'x' and sort after "b" and "c", and the writer
        // would reject the order.
        big[0] = 'a';
        V table = build_table(ValueKind::Unit, {big, sstable_bytes("b"), sstable_bytes("c")});
        Dictionary d = open_dict(table);
        ASSERT_EQ(d.index().num_blocks(), 2u) << len;
        EXPECT_EQ(d.index().blocks()[1].block_addr.first_ordinal, first_block_keys) << len;
        auto s = d.stream();
        auto rows = drain(*s);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[2].key, sstable_bytes("c"));
        EXPECT_EQ(rows[2].ord, 2u);
    }
}

TEST(SSTable, FirstKeyOfEveryBlockIsWhole) {
    Keys keys;
    // Each key has 18 bytes, and the fixed four-digit number makes numeric order equal to byte
    // order.
    for (int i = 0; i < 200; ++i) keys.push_back(sstable_bytes("prefix-shared-" + std::to_string(1000 + i)));
    V table = build_table(ValueKind::Unit, keys, {}, 100);
    Dictionary d = open_dict(table);
    // Guards the loop below: with a single block it would prove nothing about later ones.
    ASSERT_GT(d.index().num_blocks(), 5u);
    for (const BlockMeta& m : d.index().blocks()) {
        // The first entry of the key section has keep 0 (long form since add >= 16).
        const uint8_t* p = table.data() + m.block_addr.start + 4;
        EXPECT_EQ(p[0], 0x01);
        EXPECT_EQ(p[1], 0x00);
    }
}

// An equal key is refused just like a smaller one, since ordinals rely on strictly increasing
// keys. The panic arrives as std::logic_error, and its text lists the key bytes in decimal: "ab"
// is [97, 98].
TEST(SSTable, OutOfOrderKeysPanic) {
    V out;
    common::VecWriter sink(out);
    Writer w(sink, ValueKind::Unit);
    ASSERT_TRUE(w.insert(sstable_bytes("ab")).ok());
    try {
        (void)w.insert(sstable_bytes("ab"));
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Keys should be increasing. ([97, 98] > [97, 98])");
    }
}

TEST(SSTable, RangeValues) {
    V table = build_table(ValueKind::Range, {sstable_bytes("a"), sstable_bytes("b"), sstable_bytes("c")}, {{10, 15}, {15, 15}, {15, 40}});
    // Block: u32 length, then the value section LEB128 4, 10, 5, 0, 25.
    EXPECT_EQ(V(table.begin() + 4, table.begin() + 9), (V{4, 10, 5, 0, 25}));
    Dictionary d = open_dict(table, ValueKind::Range);
    auto s = d.stream();
    ASSERT_TRUE(s.ok());
    std::vector<Range> got;
    while (*s->advance()) got.push_back(s->value());
    EXPECT_EQ(got, (std::vector<Range>{{10, 15}, {15, 15}, {15, 40}}));
    EXPECT_EQ(*d.get(sstable_bytes("c")), std::optional<Range>(Range{15, 40}));

    // The second range starts at 3 while the first ended at 2. A shared boundary cannot express
    // that gap, so push refuses it.
    RangeValueWriter w;
    w.push({1, 2});
    EXPECT_THROW(w.push({3, 4}), std::logic_error);
}

TEST(SSTable, StreamBoundsReportTrueOrdinals) {
    Keys keys;
    // Keys run from k100 to k199, so the ordinal of a key is its number minus 100, which gives the
    // expected values in the table below.
    for (int i = 0; i < 100; ++i) keys.push_back(sstable_bytes("k" + std::to_string(100 + i)));
    V table = build_table(ValueKind::Unit, keys, {}, 40);
    Dictionary d = open_dict(table);
    ASSERT_GT(d.index().num_blocks(), 5u);
    // first is the ordinal of the first row expected and count the number of rows. Ordinals count
    // from the start of the table, not of the stream. For example, "k1505" is not a key and sorts
    // between k150 and k151, so the stream starts at ordinal 51 and has 49 rows left.
    struct Case {
        const char* name;
        std::function<void(StreamerBuilder&)> set;
        uint64_t first;
        uint64_t count;
    };
    const Case cases[] = {
        {"unbounded", [](StreamerBuilder&) {}, 0, 100},
        {"excluded lower on a key", [](StreamerBuilder& b) { b.gt(sstable_bytes("k150")); }, 51, 49},
        {"included lower on a key", [](StreamerBuilder& b) { b.ge(sstable_bytes("k150")); }, 50, 50},
        {"lower inside a block", [](StreamerBuilder& b) { b.ge(sstable_bytes("k1505")); }, 51, 49},
        {"both", [](StreamerBuilder& b) { b.ge(sstable_bytes("k120")).lt(sstable_bytes("k130")); }, 20, 10},
        {"included upper", [](StreamerBuilder& b) { b.ge(sstable_bytes("k120")).le(sstable_bytes("k130")); }, 20, 11},
        {"upper below all", [](StreamerBuilder& b) { b.lt(sstable_bytes("a")); }, 0, 0},
        {"lower above all", [](StreamerBuilder& b) { b.gt(sstable_bytes("z")); }, 0, 0},
        {"limit", [](StreamerBuilder& b) { b.ge(sstable_bytes("k110")).limit(3); }, 10, 90},
    };
    for (const Case& c : cases) {
        StreamerBuilder b = d.range();
        c.set(b);
        auto s = b.into_stream();
        ASSERT_TRUE(s.ok()) << c.name;
        auto rows = drain(*s);
        // Whole blocks are read, so more than three rows may come back, and the exact count is not
        // compared for this case.
        if (std::string(c.name) == "limit") {
            // The limit only narrows the blocks read; the first keys are right.
            ASSERT_GE(rows.size(), 3u);
            EXPECT_EQ(rows[0].ord, 10u);
            EXPECT_EQ(rows[2].key, keys[12]);
            continue;
        }
        ASSERT_EQ(rows.size(), c.count) << c.name;
        for (size_t i = 0; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].ord, c.first + i) << c.name;
            ASSERT_EQ(rows[i].key, keys[c.first + i]) << c.name;
        }
    }
}

// A limit chooses which blocks are read and does not cap the rows. Here limit(1) still yields all
// three keys of the only block, so a caller that wants exactly n keys must stop by itself.
TEST(SSTable, SingleBlockWithALimitReadsTheWholeTable) {
    V table = build_table(ValueKind::Unit, {sstable_bytes("a"), sstable_bytes("b"), sstable_bytes("c")});
    Dictionary d = open_dict(table);
    auto s = d.range().limit(1).into_stream();
    EXPECT_EQ(drain(*s).size(), 3u);
}

TEST(ColumnDictionaryBuilder, FirstSeenIdsAndOrdinalMapping) {
    ColumnDictionaryBuilder b;
    std::vector<uint32_t> ids;
    // A repeated term gets its earlier id back: "b" is 0 both times, "a" is 1 and "c" is 2.
    for (const char* t : {"b", "a", "b", "c"}) ids.push_back(b.term_id(common::as_bytes(t)));
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 0, 2}));
    V out;
    common::VecWriter sink(out);
    auto mapping = b.serialize(sink);
    ASSERT_TRUE(mapping.ok());
    // The mapping is indexed by first-seen id and gives the ordinal in the sorted table: "b" (id
    // 0) goes to 1, "a" (id 1) to 0, "c" (id 2) to 2.
    EXPECT_EQ(*mapping, (std::vector<uint32_t>{1, 0, 2}));
    Dictionary d = open_dict(out);
    auto s = d.stream();
    auto rows = drain(*s);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].key, sstable_bytes("a"));
    EXPECT_EQ(rows[2].key, sstable_bytes("c"));
}

// Accepts keys that begin with p_. The state is the number of prefix bytes matched so far, and it
// stays at p_.size() once the prefix is complete. For prefix "xy", key "xyz" goes 0, 1, 2, 2 and
// matches; "xa" goes 0, 1, dead; "x" stops at 1, which can still match but does not.
class Prefix final : public Automaton {
public:
    explicit Prefix(V p) : p_(std::move(p)) {}
    State start() const override { return 0; }
    State accept(State s, uint8_t b) const override {
        // The dead state must stay dead. It is the largest uint64_t, so the size test below would
        // otherwise take it for a completed prefix; is_match excludes it for the same reason.
        if (s == kDead) return kDead;
        if (s >= p_.size()) return s;
        return p_[s] == b ? s + 1 : kDead;
    }
    bool can_match(State s) const override { return s != kDead; }
    bool is_match(State s) const override { return s != kDead && s >= p_.size(); }
    mutable size_t calls = 0;

private:
    static constexpr State kDead = ~0ULL;
    V p_;
};

// Reports from its start state that nothing can match, so a search must end cleanly without a
// single row.
class Nothing final : public Automaton {
public:
    State start() const override { return 0; }
    State accept(State, uint8_t) const override { return 0; }
    bool can_match(State) const override { return false; }
    bool is_match(State) const override { return false; }
};

// Returns n distinct keys in byte order, as the writer requires: the set sorts them and drops
// duplicates, and the loop runs until enough are left.
Keys random_keys(std::mt19937& rng, size_t n) {
    std::set<V> set;
    while (set.size() < n) {
        V k(1 + rng() % 12);
        // Few distinct bytes make long shared prefixes likely, and 0x00 and 0xFF sit at both ends
        // of the byte order. The modulus 9 counts the explicit zero byte but not the literal's own
        // terminator.
        for (auto& c : k) c = static_cast<uint8_t>("abcdxyz\xff\x00"[rng() % 9]);
        set.insert(k);
    }
    return Keys(set.begin(), set.end());
}

TEST(SSTable, LookupsAndSearchesAgreeWithASortedList) {
    std::mt19937 rng(5);
    // The same checks run with many small blocks, with medium ones and with the default size,
    // since results must not depend on where blocks are cut.
    for (size_t block_len : {size_t{64}, size_t{2000}, kDefaultBlockLen}) {
        Keys keys = random_keys(rng, 3000);
        V table = build_table(ValueKind::Unit, keys, {}, block_len);
        // Declared before the dictionary, so it is destroyed after it and the folder outlives its
        // reader.
        TempFile file(table);
        auto opened = Dictionary::open(file.slice(), ValueKind::Unit);
        ASSERT_TRUE(opened.ok());
        const Dictionary& d = *opened;
        ASSERT_EQ(d.num_terms(), keys.size());
        V key;
        for (size_t i = 0; i < keys.size(); i += 7) {
            ASSERT_TRUE(*d.term_for_ordinal(i, key));
            ASSERT_EQ(key, keys[i]);
            ASSERT_EQ(*d.term_ord(keys[i]), std::optional<uint64_t>(i));
            // Near misses around a real key. A one-byte key makes shorter empty, and a last byte
            // of zero leaves lower equal to the key itself.
            V longer = keys[i], shorter = keys[i], lower = keys[i];
            longer.push_back(0x01);
            shorter.pop_back();
            if (lower.back() > 0) --lower.back();
            for (const V& probe : {longer, shorter, lower}) {
                // A probe may happen to be another key of the table, so the expected answer comes
                // from the sorted list instead of being assumed absent.
                auto at = std::lower_bound(keys.begin(), keys.end(), probe);
                std::optional<uint64_t> expected;
                if (at != keys.end() && *at == probe) expected = static_cast<uint64_t>(at - keys.begin());
                ASSERT_EQ(*d.term_ord(probe), expected);
            }
        }
        ASSERT_FALSE(*d.term_for_ordinal(keys.size(), key));

        // "q" starts no generated key, so it must give no rows, while the empty prefix accepts the
        // whole table.
        for (const V& prefix : {sstable_bytes("a"), sstable_bytes("xy"), sstable_bytes("d\xff"), sstable_bytes("q"), V()}) {
            Prefix automaton(prefix);
            auto s = d.search(automaton);
            auto rows = drain(s);
            std::vector<Row> expected;
            for (size_t i = 0; i < keys.size(); ++i)
                if (keys[i].size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), keys[i].begin()))
                    expected.push_back({keys[i], i});
            ASSERT_EQ(rows.size(), expected.size());
            for (size_t i = 0; i < rows.size(); ++i) {
                ASSERT_EQ(rows[i].key, expected[i].key);
                // Blocks that the search skips must still count towards the ordinals, which
                // comparing keys alone would not show.
                ASSERT_EQ(rows[i].ord, expected[i].ord);
            }
        }
        Nothing none;
        auto s = d.search(none);
        EXPECT_TRUE(drain(s).empty());

        // Whole-key matcher with a key range.
        auto even_len = [](common::Bytes k) { return k.size() % 2 == 0; };
        // The matcher sees whole keys and has no prefix to prune by; only the bounds narrow the
        // read. Excluding "y" drops the keys that begin with 'y' too, as they sort at or after it.
        auto m = d.search_matching(even_len, Bound::included(sstable_bytes("b")), Bound::excluded(sstable_bytes("y")));
        ASSERT_TRUE(m.ok());
        auto rows = drain(*m);
        std::vector<Row> expected;
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] >= sstable_bytes("b") && keys[i] < sstable_bytes("y") && keys[i].size() % 2 == 0) expected.push_back({keys[i], i});
        ASSERT_EQ(rows.size(), expected.size());
        for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].ord, expected[i].ord);
    }
}

TEST(SSTable, BlockRangeWithoutEndMarkerEndsCleanly) {
    Keys keys;
    for (int i = 0; i < 50; ++i) keys.push_back(sstable_bytes("key" + std::to_string(100 + i)));
    V table = build_table(ValueKind::Unit, keys, {}, 30);
    Dictionary d = open_dict(table);
    const BlockAddr a0 = d.index().blocks()[0].block_addr, a1 = d.index().blocks()[1].block_addr;
    // Hands over the first two blocks without the zero length that ends a full table. Running out
    // of bytes exactly between blocks must count as the end, not as damage.
    BlockDecoder dec(OwnedBytes(V(table.begin() + a0.start, table.begin() + a1.end)), ValueKind::Unit);
    uint64_t n = 0;
    while (*dec.advance()) ++n;
    // The first ordinal of block 2 is the number of keys in blocks 0 and 1. Each closes after 13
    // keys here, so it is 26.
    EXPECT_EQ(n, d.index().blocks()[2].block_addr.first_ordinal);
}

TEST(SSTable, DamagedTablesAreErrors) {
    Keys keys;
    for (int i = 0; i < 60; ++i) keys.push_back(sstable_bytes("entry" + std::to_string(1000 + i)));
    const V good = build_table(ValueKind::Unit, keys, {}, 50);
    auto expect_error = [](const V& t, common::IoErrorKind kind) {
        auto d = Dictionary::open(OwnedBytes(V(t)), ValueKind::Unit);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error().kind, kind);
    };
    // 15 bytes cannot hold the 16-byte footer, so this is an early end of file, not invalid data.
    expect_error(V(good.begin(), good.begin() + 15), common::IoErrorKind::UnexpectedEof);
    V far = good;
    // The footer's first field is the offset of the block index. Pointing it at the end of the
    // table puts the index past the footer.
    common::store_u64_le(good.size(), far.data() + far.size() - 16);
    expect_error(far, common::IoErrorKind::InvalidData);
    V bad_index = good;
    // Takes the index offset from the intact footer and flips the first byte of the index.
    bad_index[common::load_u64_le(good.data() + good.size() - 16)] ^= 0xFF;
    expect_error(bad_index, common::IoErrorKind::InvalidData);

    // A suffix that runs past its block: the first header of block 0 claims 15 sstable_bytes.
    V suffix = good;
    // Bytes 0 to 3 are the block length, so the first key header starts at byte 4. Blocks here
    // hold a little over 50 key bytes, fewer than the 127 claimed.
    suffix[4] = 0x01;  // long form
    suffix[5] = 0x00;
    suffix[6] = 0x7F;  // add 127
    // Opening succeeds because key data is decoded only when its block is read. The error appears
    // in the lookup, and in the stream at its first advance().
    Dictionary d = open_dict(suffix);
    V key;
    auto r = d.term_for_ordinal(0, key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, common::IoErrorKind::InvalidData);
    auto s = d.stream();
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(s->advance().ok()) << "a damaged block is not a clean end";

    // A block cut short: its length field claims more than the block area holds.
    V cut = good;
    // Overwrites the length field of block 0, which sits at the very start of the table.
    common::store_u32_le(60000, cut.data());
    Dictionary dc = open_dict(cut);
    auto sc = dc.stream();
    auto adv = sc->advance();
    ASSERT_FALSE(adv.ok());
    EXPECT_EQ(adv.error().message, "failed to fill whole buffer");

    // Range values fewer than keys.
    V ranged = build_table(ValueKind::Range, {sstable_bytes("a"), sstable_bytes("b")}, {{0, 1}, {1, 2}});
    ranged[4] = 2;  // two boundaries: one range for two keys
    Dictionary dr = open_dict(ranged, ValueKind::Range);
    auto sr = dr.stream();
    bool failed = false;
    // Two keys and the end take three calls. The error may come at any of them, but a clean end
    // leaves failed false and the test fails.
    for (int i = 0; i < 3 && !failed; ++i) {
        auto a = sr->advance();
        if (!a.ok()) failed = true;
        else if (!*a) break;
    }
    EXPECT_TRUE(failed);
}

// What a reader answers damaged bytes with: a refusal as data that is not
// what it should be, or as bytes that end too soon, with its text.
::testing::AssertionResult damage_error(const common::IoError& e) {
    if ((e.kind == common::IoErrorKind::InvalidData || e.kind == common::IoErrorKind::UnexpectedEof) &&
        !e.message.empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not a damage error: " << e.to_string();
}

// Every prefix and a one-byte change at every position of a valid table: the
// damage is refused as damage, or the table reads (a changed key or value),
// never a crash or a read out of bounds. A prefix loses the footer: refused.
TEST(SSTableRobustness, PrefixesAndByteChanges) {
    std::mt19937 rng(9);
    // A unit table of a thousand keys, and a smaller range table.
    for (auto [kind, n] : {std::pair<ValueKind, size_t>{ValueKind::Unit, 1000}, {ValueKind::Range, 300}}) {
        Keys keys = random_keys(rng, n);
        std::vector<Range> ranges;
        uint64_t at = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            // Each range starts where the last one ended, as RangeValueWriter demands. A step of
            // zero gives an empty range.
            uint64_t next = at + rng() % 1000;
            ranges.push_back({at, next});
            at = next;
        }
        const V good = build_table(kind, keys, ranges, 600);
        size_t variant = 0;
        size_t refused = 0;
        // True when the table was refused at its opening.
        auto exercise = [&, kind = kind](const V& t, const std::string& what) {
            auto d = Dictionary::open(OwnedBytes(V(t)), kind);
            if (!d.ok()) {
                // Too short for its footer, or a footer or index that does not hold.
                if (t.size() < 16) {
                    EXPECT_EQ(d.error().kind, common::IoErrorKind::UnexpectedEof) << what;
                    EXPECT_EQ(d.error().message, "failed to fill whole buffer") << what;
                } else {
                    EXPECT_EQ(d.error().kind, common::IoErrorKind::InvalidData) << what;
                    EXPECT_EQ(d.error().message, "SSTable corruption") << what;
                }
                ++refused;
                return true;
            }
            auto s = d->stream();
            if (s.ok()) {
                // Changed bytes may decode to more keys than were written, so the walk is capped
                // at twice the original count.
                for (size_t i = 0; i < 2 * keys.size(); ++i) {
                    auto a = s->advance();
                    if (!a.ok()) {
                        EXPECT_TRUE(damage_error(a.error())) << what;
                    }
                    // Both an error and the end must stop the loop before value(), which needs a
                    // current key.
                    if (!a.ok() || !*a) break;
                    (void)s->value();
                }
            } else {
                EXPECT_TRUE(damage_error(s.error())) << what;
            }
            V key;
            // First, middle and last ordinal, and one past the end. Only the kind of error is
            // checked, since a damaged table may give a different key.
            for (uint64_t o : {uint64_t{0}, d->num_terms() / 2, d->num_terms() - 1, d->num_terms() + 3}) {
                auto r = d->term_for_ordinal(o, key);
                if (!r.ok()) {
                    EXPECT_TRUE(damage_error(r.error())) << what << " ordinal " << o;
                }
            }
            auto ord = d->term_ord(keys[keys.size() / 3]);
            if (!ord.ok()) {
                EXPECT_TRUE(damage_error(ord.error())) << what;
            }
            // Refused tables have already returned, so this counts only those that opened, and the
            // automaton search runs on every eighth of them.
            if (++variant % 8 == 0) {
                Prefix p(sstable_bytes("x"));
                auto as = d->search(p);
                for (size_t i = 0; i < 2 * keys.size(); ++i) {
                    auto a = as.advance();
                    if (!a.ok()) {
                        EXPECT_TRUE(damage_error(a.error())) << what;
                    }
                    if (!a.ok() || !*a) break;
                }
            }
            return false;
        };
        // The last 16 bytes of a shortened table are taken for its footer, so each length from 16
        // up checks that arbitrary table bytes are refused in that place.
        for (size_t len = 0; len < good.size(); ++len) {
            EXPECT_TRUE(exercise(V(good.begin(), good.begin() + len), "prefix " + std::to_string(len)))
                << "a prefix of " << len << " bytes opened";
        }
        // Drops the count from the prefixes, so the final check covers byte changes alone.
        refused = 0;
        for (size_t i = 0; i < good.size(); ++i) {
            V t = good;
            // Flipping all eight bits guarantees that the byte differs from the original.
            t[i] ^= 0xFF;
            // The result is ignored because a change inside a block may still open. The closing
            // check asks for at least 16 refusals, one for each footer byte.
            exercise(t, "byte " + std::to_string(i));
        }
        // The footer and the block index are checked at opening: their bytes are refused there.
        EXPECT_GE(refused, 16u);
    }
}

}  // namespace
}  // namespace lumidex::sstable
