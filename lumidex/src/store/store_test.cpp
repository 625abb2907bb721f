/*
 * Writes document stores into a temporary directory, opens them again and compares what comes back
 * with the bytes that went in. The fixture carries most tests from writer to reader, and
 * formula-made documents let an expected byte be worked out from a document's number. Some tests
 * pin exact bytes of the format and exact error texts, so a change of layout or wording shows up
 * here. Others count cache hits and misses, or keep document slices alive while the reader reuses
 * its block buffers. The damage tests flip or cut bytes of a good store and only ask that the
 * reader returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "platform/file_system.h"
#include "lumidex/common/binary.h"
#include "lumidex/src/directory/managed_directory.h"
#include "lumidex/src/directory/mmap_directory.h"
#include "lumidex/src/store/store.h"
#include "tests/support/temp_dir.h"

namespace lumidex {
namespace {
using vellora::test_support::TempDir;

// Members are built in order and destroyed in reverse, so the directory must stay below the
// temporary directory whose root it opens.
struct StoreFixture {
    TempDir t;
    ManagedDirectory dir = std::move(ManagedDirectory::wrap(std::move(MmapDirectory::open(t.root(), std::make_shared<lumidex::FileLayer>(vellora::platform::linux_file_system()))).value().box_clone())).value();

    // Runs a whole store life: create, optionally stack another store, add documents, close, then
    // open the file for reading. Stacked documents go in first and so take the lowest ids. With
    // the default block size of 16384 small test sets fit in one block; tests that need several
    // blocks pass a small size.
    FileSlice write(const std::string& name, const std::vector<std::vector<uint8_t>>& docs, size_t block_size = 16384,
                    bool thread = false, DocStoreCompressor comp = {},
                    std::shared_ptr<const StoreReader> stack_after = nullptr) {
        auto w = std::move(StoreWriter::create(std::move(dir.open_write(name)).value(), comp, block_size, thread)).value();
        if (stack_after) {
            EXPECT_TRUE(w.stack(stack_after).ok());
        }
        for (const auto& d : docs) EXPECT_TRUE(w.store_bytes(Bytes(d)).ok());
        EXPECT_TRUE(w.close().ok());
        return std::move(dir.open_read(name)).value();
    }
};

// Byte j of document i is i * 7 + j modulo 256, so document 2 starts with 14 and neighbouring
// documents differ at every position.
std::vector<std::vector<uint8_t>> store_docs(size_t n, size_t len) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < n; ++i) {
        std::vector<uint8_t> d(len);
        for (size_t j = 0; j < len; ++j) d[j] = static_cast<uint8_t>(i * 7 + j);
        out.push_back(d);
    }
    return out;
}

// Copies the file's bytes into a vector, which tests can then index, compare or damage without
// touching the file.
std::vector<uint8_t> store_all(const FileSlice& f) {
    auto b = std::move(f.read_bytes()).value();
    return {b.data(), b.data() + b.len()};
}

// An empty store is one byte of skip index, 0x80 for a checkpoint block with no entries, followed
// by the 28-byte footer. In the footer byte 0 holds the format version 1 and byte 12 the
// compressor id, here 1 for LZ4. Iterating such a store decodes no block, so the miss count stays
// at 0, and even document 0 is a failed lookup.
TEST(StoreTest, EmptyStore) {
    StoreFixture fx;
    auto body = store_all(fx.write("e.store", {}));
    ASSERT_EQ(body.size(), 29u);
    EXPECT_EQ(body[0], 0x80);
    std::vector<uint8_t> footer(body.begin() + 1, body.end());
    std::vector<uint8_t> expect(28, 0);
    expect[0] = 1;
    expect[12] = 1;
    EXPECT_EQ(footer, expect);
    auto r = std::move(StoreReader::open(FileSlice(body), 10)).value();
    EXPECT_TRUE(r.iter_raw().empty());
    EXPECT_EQ(r.cache_misses(), 0u);
    EXPECT_EQ(r.get(0).error().text(), "Failed to lookup Doc #0.");
}

// The first block closes after 104 documents of 150 bytes. That is 15600 bytes of text, under the
// block size of 16384, so the size that closes a block counts more than the documents' own bytes.
// The 105th document starts the second block, whose first id equals the first block's end because
// ends are exclusive.
TEST(StoreTest, BlocksCloseAtTheEstimate) {
    StoreFixture fx;
    auto r = std::move(StoreReader::open(fx.write("s.store", store_docs(105, 150)), 0)).value();
    auto cps = r.skip_index().checkpoints();
    ASSERT_EQ(cps.size(), 2u);
    EXPECT_EQ(cps[0].doc_end, 104u);
    EXPECT_EQ(cps[1].doc_start, 104u);
}

TEST(StoreTest, LayersAndLookupsForEveryDocument) {
    // The block counts sit at or past powers of eight: 8 blocks already take a second layer, 9
    // still take two, and 70, past 64, take three. Each case runs with and without the compressor
    // thread, which must give the same layers and documents.
    for (auto [blocks, layers] : std::vector<std::pair<size_t, size_t>>{{1, 1}, {8, 2}, {9, 2}, {70, 3}}) {
        for (bool thread : {false, true}) {
            StoreFixture fx;
            // One 100-byte document per block with a block size of 50.
            auto docs = store_docs(blocks, 100);
            auto r = std::move(StoreReader::open(fx.write("s.store", docs, 50, thread), 2)).value();
            EXPECT_EQ(r.skip_index().num_layers(), layers) << blocks;
            EXPECT_EQ(r.skip_index().checkpoints().size(), blocks);
            for (uint32_t d = 0; d < blocks; ++d) {
                auto b = r.get_document_bytes(d);
                ASSERT_TRUE(b.ok()) << d;
                EXPECT_EQ(std::vector<uint8_t>(b->data(), b->data() + b->len()), docs[d]);
            }
            // Ids run from 0 to blocks - 1, so the number of blocks is itself the first id that
            // must fail.
            EXPECT_EQ(r.get(static_cast<uint32_t>(blocks)).error().text(),
                      "Failed to lookup Doc #" + std::to_string(blocks) + ".");
        }
    }
}

// All ten documents share one block. With room for one block the first fetch misses and the second
// hits; with a capacity of 0 nothing is kept and both fetches miss.
TEST(StoreTest, CacheCountsHitsAndMisses) {
    StoreFixture fx;
    auto body = fx.write("s.store", store_docs(10, 10));
    auto one = std::move(StoreReader::open(body, 1)).value();
    ASSERT_TRUE(one.get_document_bytes(0).ok());
    ASSERT_TRUE(one.get_document_bytes(1).ok());
    EXPECT_EQ(one.cache_misses(), 1u);
    EXPECT_EQ(one.cache_hits(), 1u);
    auto none = std::move(StoreReader::open(body, 0)).value();
    ASSERT_TRUE(none.get_document_bytes(0).ok());
    ASSERT_TRUE(none.get_document_bytes(1).ok());
    EXPECT_EQ(none.cache_misses(), 2u);
    EXPECT_EQ(one.get(10).error().text(), "Failed to lookup Doc #10.");
}

// Documents that the filter turns down leave no entry in the result. With odd ids alive out of 0
// to 4, the items are documents 1 and 3, so index 1 holds document 3. The block size of 70 spreads
// the 150 bytes over several blocks, so ids must keep counting across block borders.
TEST(StoreTest, IterRawSkipsDeleted) {
    StoreFixture fx;
    auto docs = store_docs(5, 30);
    auto r = std::move(StoreReader::open(fx.write("s.store", docs, 70), 1)).value();
    std::function<bool(uint32_t)> none = [](uint32_t) { return false; };
    EXPECT_TRUE(r.iter_raw(&none).empty());
    std::function<bool(uint32_t)> odd = [](uint32_t d) { return d % 2 == 1; };
    auto items = r.iter_raw(&odd);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(items[1]->data(), items[1]->data() + items[1]->len()), docs[3]);
}

// Stacking takes over another store's blocks and moves their checkpoints behind what is already
// written. Five documents and then three give a second checkpoint for ids 5 to 8, which starts at
// the byte where the first store's block data ends. Document 7 is therefore document 2 of the
// second store, and its first byte is 2 * 7 = 14.
TEST(StoreTest, StackingShiftsCheckpoints) {
    StoreFixture fx;
    auto first = std::make_shared<const StoreReader>(
        std::move(StoreReader::open(fx.write("a.store", store_docs(5, 20)), 1)).value());
    auto second = std::make_shared<const StoreReader>(
        std::move(StoreReader::open(fx.write("b.store", store_docs(3, 20)), 1)).value());
    for (bool thread : {false, true}) {
        auto name = std::string("c") + (thread ? "t" : "") + ".store";
        auto w = std::move(StoreWriter::create(std::move(fx.dir.open_write(name)).value(), {}, 16384, thread)).value();
        ASSERT_TRUE(w.stack(first).ok());
        ASSERT_TRUE(w.stack(second).ok());
        ASSERT_TRUE(w.close().ok());
        auto r = std::move(StoreReader::open(std::move(fx.dir.open_read(name)).value(), 1)).value();
        auto cps = r.skip_index().checkpoints();
        // Two checkpoints show that the blocks were kept apart: these eight short documents would
        // fit in a single block if they were stored anew.
        ASSERT_EQ(cps.size(), 2u);
        EXPECT_EQ(cps[1].doc_start, 5u);
        EXPECT_EQ(cps[1].doc_end, 8u);
        EXPECT_EQ(cps[1].byte_start, first->block_data().len());
        auto d7 = r.get_document_bytes(7);
        ASSERT_TRUE(d7.ok());
        EXPECT_EQ(d7->as_slice()[0], static_cast<uint8_t>(2 * 7));
    }
}

// Settings must survive the trip from text to struct and back. A level is written out only when it
// was given, so plain "zstd" stays plain. A known name followed by stray letters is refused like
// an unknown one, and the error texts are compared word for word.
TEST(StoreTest, CompressorSettings) {
    auto z3 = DocStoreCompressor::deserialize("zstd(compression_level=3)");
    ASSERT_TRUE(z3.ok());
    EXPECT_EQ(z3->zstd_level, 3);
    EXPECT_EQ(z3->serialize(), "zstd(compression_level=3)");
    EXPECT_TRUE(DocStoreCompressor::deserialize("zstd(compression_level=15)").ok());
    EXPECT_EQ(DocStoreCompressor::deserialize("zstd(level=3)").error(), "unknown zstd option \"level\"");
    EXPECT_EQ(DocStoreCompressor::deserialize("zstd(compression_level=x)").error(),
              "Could not parse value x of option compression_level, e: invalid digit found in string");
    EXPECT_FALSE(DocStoreCompressor::deserialize("gzip").ok());
    EXPECT_FALSE(DocStoreCompressor::deserialize("zstdx").ok());
    EXPECT_EQ(DocStoreCompressor::deserialize("zstd")->serialize(), "zstd");
    EXPECT_EQ(DocStoreCompressor::deserialize("none")->id(), 0);
}

// These compressors have a name and an id, yet creating a writer fails before a document is
// stored, and decoding fails with the same message even for empty input. The first three letters
// of the message give each case its own file name.
TEST(StoreTest, UnsupportedCompressorsAreRefusedBothWays) {
    StoreFixture fx;
    for (auto [kind, text] : std::vector<std::pair<DocStoreCompressor::Kind, std::string>>{
             {DocStoreCompressor::Kind::Brotli, "brotli-compression feature flag not activated"},
             {DocStoreCompressor::Kind::Snappy, "snappy-compression feature flag not activated"},
             {DocStoreCompressor::Kind::Zstd, "zstd-compression feature flag not activated"}}) {
        auto name = text.substr(0, 3) + ".store";
        auto w = StoreWriter::create(std::move(fx.dir.open_write(name)).value(), DocStoreCompressor{kind, {}}, 100, false);
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error().message, text);
        EXPECT_EQ(decompress_block(static_cast<uint8_t>(kind), {}).error().message, text);
    }
}

TEST(StoreTest, DamagedStoresAreRefused) {
    StoreFixture fx;
    auto good = store_all(fx.write("s.store", store_docs(20, 40), 100));
    // One byte short of the 28-byte footer, the smallest shortfall that must be refused.
    auto short_body = StoreReader::open(FileSlice(std::vector<uint8_t>(27, 0)), 1);
    EXPECT_EQ(short_body.error().message, "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27).");
    auto version = good;
    // The footer starts 28 bytes before the end with the version; the compressor id lies 12 bytes
    // further on, hence the 16 used below.
    version[version.size() - 28] = 2;
    EXPECT_EQ(StoreReader::open(FileSlice(version), 1).error().message, "actual doc store version: 2, expected: 1");
    auto id = good;
    id[id.size() - 16] = 9;
    EXPECT_EQ(StoreReader::open(FileSlice(id), 1).error().message, "unknown compressor id 9");
    // An LZ4 block claiming a length it could never expand to.
    std::vector<uint8_t> claim{0xFF, 0xFF, 0xFF, 0x7F, 0x00};
    EXPECT_EQ(decompress_block(1, claim).error().message, "doc store block not completely decompressed, data corruption");
    // Every single-byte change and every cut gives an error or a result, never a crash.
    for (size_t i = 0; i < good.size(); ++i) {
        auto bad = good;
        // Flips all eight bits of one byte, so the value is sure to change. Many such stores still
        // open, because the damage may lie in a block or in the index, and so the lookups and the
        // iteration run as well. Ids go up to 20, one past the last document.
        bad[i] ^= 0xFF;
        auto r = StoreReader::open(FileSlice(bad), 2);
        if (!r.ok()) continue;
        for (uint32_t d = 0; d < 21; ++d) (void)r->get(d);
        (void)r->iter_raw();
    }
    // Cuts run from an empty file to one that lacks only its last byte. Results are dropped, since
    // either outcome is accepted.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        auto r = StoreReader::open(FileSlice(std::vector<uint8_t>(good.begin(), good.begin() + cut)), 2);
        if (r.ok()) (void)r->iter_raw();
    }
}

// Takes whole documents through the schema, the compressor thread and back. The ids 0, -1 and -2
// check that negative numbers keep their sign, and document 2 is read because both of its values
// differ from a default.
TEST(StoreTest, DocumentsRoundTrip) {
    StoreFixture fx;
    SchemaBuilder b;
    Field name = b.add_text_field("name", TextOptions{}.set_stored());
    Field id = b.add_i64_field("id", STORED | INDEXED);
    Schema s = b.build();
    auto w = std::move(StoreWriter::create(std::move(fx.dir.open_write("d.store")).value(), {}, 16384, true)).value();
    for (int i = 0; i < 3; ++i) {
        Document d;
        d.add_text(name, "doc " + std::to_string(i));
        d.add_i64(id, -i);
        ASSERT_TRUE(w.store_document(d, s).ok());
    }
    ASSERT_TRUE(w.close().ok());
    auto r = std::move(StoreReader::open(std::move(fx.dir.open_read("d.store")).value(), 10)).value();
    auto d2 = r.get(2);
    ASSERT_TRUE(d2.ok());
    EXPECT_EQ(*d2->get_first(name)->as_text(), "doc 2");
    EXPECT_EQ(d2->get_first(id)->as_i64(), -2);
}

// Documents of different lengths (an empty one among them), so that their
// offsets in a block differ.
std::vector<std::vector<uint8_t>> store_uneven_docs(size_t n) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < n; ++i) {
        std::vector<uint8_t> d(i % 7 == 3 ? 0 : 5 + (i * 37) % 90);
        for (size_t j = 0; j < d.size(); ++j) d[j] = static_cast<uint8_t>(i * 13 + j * 3);
        out.push_back(d);
    }
    return out;
}

// Copies a slice into a vector so that it can be compared with the written document and printed
// when a test fails.
std::vector<uint8_t> store_vec(const OwnedBytes& b) { return {b.data(), b.data() + b.len()}; }

// Covers compressed and uncompressed blocks with caches from none to five blocks. The shuffle is
// seeded with the cache size, so a failing order can be repeated. After each pass full reads are
// compared with a fresh decompression of the raw bytes, because a block cached only in part must
// not be handed out as whole.
TEST(StoreTest, RepeatedFetchesInAnyOrderGiveTheWrittenBytes) {
    const auto docs = store_uneven_docs(200);
    for (auto comp : {DocStoreCompressor{}, DocStoreCompressor{DocStoreCompressor::Kind::None, std::nullopt}}) {
        for (size_t cache : {0, 1, 2, 5}) {
            StoreFixture fx;
            auto body = fx.write("s.store", docs, 600, false, comp);
            auto r = std::move(StoreReader::open(body, cache)).value();
            std::vector<uint32_t> order(docs.size());
            for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
            std::mt19937 rng(static_cast<uint32_t>(cache));
            // Three passes: blocks first decoded whole, then again from the documents' known ends.
            for (int pass = 0; pass < 3; ++pass) {
                std::shuffle(order.begin(), order.end(), rng);
                for (uint32_t d : order) {
                    auto b = r.get_document_bytes(d);
                    ASSERT_TRUE(b.ok()) << d;
                    EXPECT_EQ(store_vec(*b), docs[d]) << "doc " << d << " cache " << cache << " pass " << pass;
                }
                // A whole block stays whole, whatever was decoded of it before.
                for (const auto& cp : r.skip_index().checkpoints()) {
                    auto raw = std::move(r.block_data().read_bytes_range(cp.byte_start, cp.byte_end)).value();
                    auto expect = std::move(decompress_block(r.compressor_id(), raw.as_slice())).value();
                    EXPECT_EQ(store_vec(std::move(r.read_block(cp)).value()), expect);
                }
            }
        }
    }
}

// Walks a one-block cache through its states and checks the counts. A block's first decoding is
// whole and notes where its documents end; after it has been dropped, a fetch decodes only as far
// as needed. The steps depend on their order, so moving one changes the counts.
TEST(StoreTest, BlockDecodedInPartIsDecodedFurtherWhenNeeded) {
    StoreFixture fx;
    const auto docs = store_uneven_docs(40);
    auto body = fx.write("s.store", docs, 600);
    auto r = std::move(StoreReader::open(body, 1)).value();
    const auto cps = r.skip_index().checkpoints();
    // A second block is needed to push the first out of the cache, and three documents so that the
    // offsets used below stay inside the first block.
    ASSERT_GE(cps.size(), 2u);
    const Checkpoint a = cps[0], b = cps[1];
    ASSERT_GE(a.doc_end - a.doc_start, 3u);
    auto fetch = [&](uint32_t d) { EXPECT_EQ(store_vec(std::move(r.get_document_bytes(d)).value()), docs[d]) << d; };
    fetch(a.doc_start);      // miss: whole
    fetch(b.doc_start);      // miss: the other block
    fetch(a.doc_start);      // miss: the first document's bytes only
    fetch(a.doc_end - 1);    // miss: decoded further
    fetch(a.doc_start + 1);  // hit
    EXPECT_EQ(r.cache_misses(), 4u);
    EXPECT_EQ(r.cache_hits(), 1u);
    auto raw = std::move(r.block_data().read_bytes_range(a.byte_start, a.byte_end)).value();
    // The part decoded so far reaches the last document's end, but that is not the whole block, so
    // this full read counts as the fifth miss.
    EXPECT_EQ(store_vec(std::move(r.read_block(a)).value()),
              std::move(decompress_block(r.compressor_id(), raw.as_slice())).value());
    fetch(a.doc_start + 2);  // hit on the whole block
    EXPECT_EQ(r.cache_misses(), 5u);
    EXPECT_EQ(r.cache_hits(), 2u);
}

// A dropped block's buffer may be decoded into again only when no document slice still holds it.
// If a held buffer were reused, the slices kept here would show another block's bytes.
TEST(StoreTest, HeldDocumentsOutliveTheirBlocksInTheCache) {
    StoreFixture fx;
    const auto docs = store_uneven_docs(300);
    auto r = std::move(StoreReader::open(fx.write("s.store", docs, 400), 2)).value();
    std::vector<std::pair<uint32_t, OwnedBytes>> held;
    for (uint32_t d = 0; d < docs.size(); d += 11) held.emplace_back(d, std::move(r.get_document_bytes(d)).value());
    // Every block is dropped from the cache and decoded again, some more than once.
    for (int pass = 0; pass < 2; ++pass) {
        // 7 and 300 share no factor, so each pass visits every document exactly once, in jumps
        // that keep changing the block.
        for (uint32_t d = 0; d < docs.size(); ++d) ASSERT_TRUE(r.get_document_bytes((d * 7 + pass) % 300).ok());
    }
    for (const auto& [d, bytes] : held) EXPECT_EQ(store_vec(bytes), docs[d]) << d;
}

// Four threads share one reader whose cache holds three blocks, so blocks are dropped and buffers
// reused while other threads still read their slices. Mismatches go into an atomic counter that is
// checked after the joins, which keeps the report to one line.
TEST(StoreTest, ReaderSharedBetweenThreadsGivesEachItsDocuments) {
    StoreFixture fx;
    const auto docs = store_uneven_docs(400);
    auto r = std::move(StoreReader::open(fx.write("s.store", docs, 500), 3)).value();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::vector<std::pair<uint32_t, OwnedBytes>> held;
            for (int i = 0; i < 3000; ++i) {
                const uint32_t d = rng() % docs.size();
                auto b = r.get_document_bytes(d);
                if (!b.ok() || store_vec(*b) != docs[d]) ++wrong;
                // Some slices are kept a while, so their blocks leave the cache still held.
                if (b.ok() && i % 5 == 0) held.emplace_back(d, std::move(b).value());
                // Letting go of the oldest slice may release the last hold on a block, which
                // exercises buffer reuse from several threads at once.
                if (held.size() > 8) held.erase(held.begin());
                for (const auto& [hd, hb] : held) {
                    if (store_vec(hb) != docs[hd]) ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Numbers are written in groups of seven bits, with the high bit marking a number's last byte.
// Here 0x82 is the count 2, two 0x80 are the zero starts, then 0x83 and 0xE4 say 3 documents in
// 100 bytes, and 0x82 and 0xB2 say 2 documents in 50. Only lengths follow the starts, so a
// checkpoint must begin where the one before it ends. Reading from no bytes at all is an
// unexpected end, not an empty block.
TEST(CheckpointBlockTest, Serialization) {
    CheckpointBlock empty;
    std::vector<uint8_t> out;
    empty.serialize(out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x80}));
    CheckpointBlock b;
    b.checkpoints = {{0, 3, 0, 100}, {3, 5, 100, 150}};
    out.clear();
    b.serialize(out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x82, 0x80, 0x80, 0x83, 0xE4, 0x82, 0xB2}));
    Bytes cur(out);
    CheckpointBlock back;
    ASSERT_TRUE(back.deserialize(cur).ok());
    EXPECT_EQ(back.checkpoints, b.checkpoints);
    Bytes nothing;
    EXPECT_EQ(back.deserialize(nothing).error().kind, IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace lumidex
