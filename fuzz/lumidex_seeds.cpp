// Writes seed inputs for the search engine's fuzz targets into DIR/<target>/
// (the files under fuzz/corpus/lumidex_* beside the hand-made ones):
// columnar files with every column type and cardinality, single columns cut
// from them, value records of each codec, compact spaces and multi-block
// sorted string tables, and the segment files' term dictionaries, postings,
// positions and field norms. Run: lumidex_seeds DIR
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lumidex/columnar/columnar_writer.h"
#include "lumidex/common/writer.h"
#ifdef VL_SEEDS_SEGMENT
#include "lumidex/src/postings/postings.h"
#endif

using namespace lumidex;
using namespace lumidex::columnar;

namespace {

// Builds small inputs in memory by fixed formulas over row, document and key numbers, and stores
// each as one file. main sets g_dir before the first save, since save places its files under that
// folder. The builders fill byte vectors through writers, and check ends the process with status 1
// on the first failed result, so no later seed is built from a broken one. Several seeds start
// with extra bytes that the matching fuzz target strips off as its settings, so those bytes must
// change together with the target.
std::filesystem::path g_dir;

// Replaces a file of the same name, so the program can be run again over the same folder. An empty
// vector passes the length check, because zero bytes written equals its size.
void save(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto folder = g_dir / target;
    std::filesystem::create_directories(folder);
    std::FILE* f = std::fopen((folder / name).c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
        std::exit(1);
    }
    std::fclose(f);
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

// Which rows get a value decides how full each column is: "id" has one in every row, "delta" and
// "raw" skip rows, and "tag" has two in odd rows. Keep at least one column of each sort when
// changing the conditions.
std::vector<uint8_t> columnar_file(uint32_t rows) {
    ColumnarWriter w;
    for (uint32_t r = 0; r < rows; ++r) {
        check(w.record_numerical(r, "id", NumericalValue::u64(1000 + 7 * r)).ok(), "id");
        // Rows 0, 3, 6 and so on have no value. The values start below zero (row 1 gives -39) and
        // turn positive after row 40, so only the larger file holds both signs.
        if (r % 3 != 0) check(w.record_numerical(r, "delta", NumericalValue::i64(int64_t(r) - 40)).ok(), "delta");
        check(w.record_numerical(r, "score", NumericalValue::f64(r * 0.25)).ok(), "score");
        check(w.record_bool(r, "flag", r % 2 == 0).ok(), "flag");
        check(w.record_datetime(r, "when", 1'700'000'000'000'000 + int64_t(r) * 1'000'000).ok(), "when");
        // The upper 64 bits take one of five values, which puts the addresses in five far-apart
        // groups. Row 7 gives 2 in the upper half and 217 in the lower.
        check(w.record_ip_addr(r, "ip", (common::u128(r % 5) << 64) | (r * 31)).ok(), "ip");
        check(w.record_str(r, "tag", r % 4 == 0 ? "alpha" : "beta").ok(), "tag");
        // A second value for the same row: row 1 holds "beta" and "gamma", row 2 only "beta".
        if (r % 2) check(w.record_str(r, "tag", "gamma").ok(), "tag");
        const uint8_t b[3] = {uint8_t(r), uint8_t(r * 3), 0xFF};
        // Lengths run from one to three bytes. Row 5 stores 5, 15, 255, while rows 4 and 9 store
        // nothing.
        if (r % 5 != 4) check(w.record_bytes(r, "raw", Bytes(b, r % 3 + 1)).ok(), "raw");
    }
    std::vector<uint8_t> out;
    common::VecWriter sink(out);
    check(w.serialize(rows, nullptr, sink).ok(), "serialize");
    return out;
}

std::vector<uint8_t> values_record(const std::vector<uint64_t>& v, std::span<const CodecType> codecs) {
    std::vector<uint8_t> out;
    common::VecWriter sink(out);
    check(serialize_column_values(std::span<const uint64_t>(v), codecs, sink).ok(), "values");
    return out;
}

// The first byte tells the sorted string table target which value kind to open, 1 for Range and 0
// for Unit; the table itself follows it.
std::vector<uint8_t> table(sstable::ValueKind kind, size_t keys, size_t block_len) {
    std::vector<uint8_t> out{static_cast<uint8_t>(kind == sstable::ValueKind::Range ? 1 : 0)};
    std::vector<uint8_t> body;
    common::VecWriter sink(body);
    sstable::Writer w(sink, kind, block_len);
    uint64_t at = 0;
    std::vector<std::string> ks;
    // Keys come out already in ascending order, which the inserts below rely on. With 200 keys the
    // first is "akey1000" and the last "zkey1199", as 199 * 26 / 200 is 25. The order depends on
    // the number keeping four digits, so more than 9000 keys could break it within a letter.
    for (size_t i = 0; i < keys; ++i) ks.push_back(std::string(1, char('a' + i * 26 / keys)) + "key" + std::to_string(1000 + i));
    for (const std::string& k : ks) {
        if (kind == sstable::ValueKind::Range) {
            check(w.insert(common::as_bytes(k), sstable::Range{at, at + k.size()}).ok(), "insert");
            // Each range starts where the one before ended: with eight-byte keys they are 0 to 8,
            // 8 to 16, and so on.
            at += k.size();
        } else {
            check(w.insert(common::as_bytes(k)).ok(), "insert");
        }
    }
    check(w.finish().ok(), "finish");
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

#ifdef VL_SEEDS_SEGMENT
// A file writer over a byte vector, for the composite field-norm seed.
class SeedVecFile final : public TerminatingWriter {
public:
    // Keeps only a reference, so the vector must outlive the writer. Writes append, which leaves
    // any bytes already in the vector at the front.
    explicit SeedVecFile(std::vector<uint8_t>& out) : out_(out) {}
    IoResult<void> write_all(const uint8_t* data, size_t len) override {
        out_.insert(out_.end(), data, data + len);
        return {};
    }
    using common::Writer::write_all;
    IoResult<void> terminate() override { return {}; }

private:
    std::vector<uint8_t>& out_;
};

// A term dictionary, postings of each record option with full blocks and a
// tail, their positions, and a field-norm file.
void segment_seeds() {
    for (auto mode : {IndexRecordOption::Basic, IndexRecordOption::WithFreqs, IndexRecordOption::WithFreqsAndPositions}) {
        std::vector<uint8_t> terms, postings, positions;
        common::VecWriter tw(terms), pw(postings), qw(positions);
        // One norm for each of 400 documents. The largest document id written below is 133 * 2 + 1
        // = 267, so every id has a norm; longer posting lists would need more norms.
        std::vector<uint8_t> norms(400, 9);
        FieldSerializer fs(tw, pw, &qw, mode, FieldNormReader::open(OwnedBytes(norms)), 4000);
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        std::vector<uint32_t> dfs;
        for (uint32_t t = 0; t < 300; ++t) {
            const std::string key = "term" + std::to_string(1000 + t);
            // Every seventh term has 130 to 134 documents and the others 1 to 9. All counts fit in
            // one byte, which the postings seed header below needs.
            const uint32_t df = t % 7 == 0 ? 130 + t % 5 : 1 + t % 9;
            check(fs.new_term(common::as_bytes(key), df).ok(), "new_term");
            // Taken after new_term and compared with the size after close_term, so the pair
            // brackets this term's postings in the shared vector.
            const uint64_t start = postings.size();
            for (uint32_t d = 0; d < df; ++d) {
                const uint32_t tf = 1 + d % 3;
                // tf is at most 3, so three deltas are enough. The number of deltas passed is zero
                // unless the mode records positions.
                const uint32_t deltas[] = {d % 4, 2, 5};
                fs.write_doc(d * 2 + t % 2, tf, deltas, mode == IndexRecordOption::WithFreqsAndPositions ? tf : 0);
            }
            check(fs.close_term().ok(), "close_term");
            ranges.emplace_back(start, postings.size());
            dfs.push_back(df);
        }
        check(fs.close().ok(), "close");
        const std::string m = std::to_string(static_cast<int>(mode));
        save("lumidex_term_dictionary", "dict_" + m, terms);
        // Terms 0, 1 and 7 have 130, 2 and 132 documents, so both long and short lists are saved.
        for (size_t t : {size_t{0}, size_t{1}, size_t{7}}) {
            // The header the postings target reads: the record option, then the document count as
            // four bytes, lowest first. The upper three are zero because the count is below 256.
            std::vector<uint8_t> seed = {static_cast<uint8_t>(mode), static_cast<uint8_t>(dfs[t]), 0, 0, 0};
            seed.insert(seed.end(), postings.begin() + ranges[t].first, postings.begin() + ranges[t].second);
            save("lumidex_postings", "postings_" + m + "_" + std::to_string(t), seed);
        }
        if (mode == IndexRecordOption::WithFreqsAndPositions) {
            // The positions target reads one more value than this byte says, so 3 gives reads of
            // four.
            std::vector<uint8_t> seed = {3};
            seed.insert(seed.end(), positions.begin(), positions.begin() + std::min<size_t>(positions.size(), 700));
            save("lumidex_positions", "positions", seed);
        }
    }
    // The field-norm target takes this byte as its document count, so it must equal the 20 ids
    // written for each field. Field 1 is left out, which gives the reader a gap between fields 0
    // and 2.
    std::vector<uint8_t> file = {20};
    {
        CompositeWrite w(FileWriter(std::make_unique<SeedVecFile>(file)));
        for (Field f : {0u, 2u}) {
            std::vector<uint8_t> ids(20, static_cast<uint8_t>(f + 3));
            check(w.for_field(f).write_all(ids.data(), ids.size()).ok(), "norms");
        }
        check(w.close().ok(), "composite");
    }
    save("lumidex_fieldnorms", "two_fields", file);
}
#endif

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    g_dir = argv[1];

    for (uint32_t rows : {12u, 700u}) {
        const std::vector<uint8_t> file = columnar_file(rows);
        save("lumidex_columnar_file", "all_types_" + std::to_string(rows), file);
        // Opens the file just written to cut out its columns, which also proves that the seed
        // reads back.
        auto reader = ColumnarReader::open(ownedbytes::FileSlice(file));
        check(reader.ok(), "open");
        auto cols = reader->list_columns();
        check(cols.ok(), "list");
        for (auto& [name, handle] : *cols) {
            auto bytes = handle.file_slice().read_bytes();
            check(bytes.ok(), "column bytes");
            const std::vector<uint8_t> v(bytes->as_slice().begin(), bytes->as_slice().end());
            const std::string label = name + "_" + std::string(column_type_name(handle.column_type())) + "_" +
                                      std::to_string(rows);
            save("lumidex_columnar_column", label, v);
        }
    }

    std::vector<uint64_t> line, noisy;
    for (uint64_t i = 0; i < 1500; ++i) {
        // Falls by 3 a step and ends at 5000 - 4497 = 503. More than 1667 values would wrap below
        // zero.
        line.push_back(5000 - 3 * i);
        noisy.push_back(100 + (i * 2654435761u) % 17);
    }
    save("lumidex_columnar_column", "blockwise_line", values_record(line, kDefaultCodecs));
    save("lumidex_columnar_column", "bitpacked_noise", values_record(noisy, kDefaultCodecs));
    const CodecType linear[] = {CodecType::Linear};
    save("lumidex_columnar_column", "linear_line", values_record(line, linear));

    // A short run, a repeated value and both ends of the 128-bit range, given out of order.
    const common::u128 ips[] = {10, 11, 12, 1000, 1000, 1000, ~common::u128(0), 0};
    std::vector<uint8_t> cs;
    common::VecWriter cs_sink(cs);
    check(serialize_u128_column_values(U128VecSource(ips), cs_sink).ok(), "compact space");
    save("lumidex_compact_space", "three_ranges", cs);
    std::vector<common::u128> many;
    // Three groups 2^100 apart with offsets from 0 to 49. For i = 4 the value is 2^100 + 8, since
    // 3908 % 50 is 8.
    for (uint32_t i = 0; i < 600; ++i) many.push_back((common::u128(i % 3) << 100) + i * 977 % 50);
    // cs_sink still writes into this vector, so it is emptied to keep the first seed's bytes out
    // of the second.
    cs.clear();
    check(serialize_u128_column_values(U128VecSource(many), cs_sink).ok(), "compact space");
    save("lumidex_compact_space", "clusters", cs);

    save("lumidex_sstable", "unit_blocks", table(sstable::ValueKind::Unit, 200, 120));
    save("lumidex_sstable", "range_blocks", table(sstable::ValueKind::Range, 200, 120));
#ifdef VL_SEEDS_SEGMENT
    segment_seeds();
#endif
    return 0;
}
