// The numeric columns of the shared corpus (document number, size, date) and
// its facet as a text column, written as one ".fast" file and read by row and
// scanned whole, side by side with SQLite (the same values in a table in
// rowid order) and Xapian value slots (when built with it): bytes per value,
// rows read per second (all four values of a random row) and full scans.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/lumidex_corpus.h"
#include "platform/file_system.h"
#include "lumidex/columnar/columnar_writer.h"
#include "lumidex/common/writer.h"
#include "lumidex/ownedbytes/owned_bytes.h"

#ifdef VL_HAVE_XAPIAN
#include <xapian.h>
#endif

using namespace lumidex;
using namespace lumidex::columnar;
using Clock = std::chrono::steady_clock;

namespace {

// main generates the corpus once into parallel vectors, then gives each engine its own block,
// which stores the values, measures the size on disk, times the random row reads and then the full
// scan, and appends one Row. The blocks share one list of random rows, so each engine answers the
// same lookups. What the timed loops read ends up in g_sink, which keeps those reads from being
// optimised away. The table is printed after the last block, and the temporary directory is
// removed at the end.
constexpr int kRuns = 3;  // the machine is shared: best of a few runs
constexpr size_t kLookups = 200'000;
constexpr double kColumns = 4;

struct Row {
    std::string engine;
    double bytes_per_value = 0;
    double rows_per_s = 0;
    double scan_ms = 0;
    uint64_t check = 0;  // what a scan read, kept so the scan is not optimised away
};

// Runs f kRuns times and keeps the shortest wall-clock time; 1e300 is only a start that the first
// run replaces. Since f runs repeatedly, it must leave its state reusable: the scans reset their
// check value on entry, while the lookup sums simply grow across runs.
double best_seconds(const std::function<void()>& f) {
    double best = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// Writes to a volatile count as observable behaviour, so the sums stored here have to be computed.
volatile uint64_t g_sink = 0;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

// Accepts a single file or a directory, whose regular files are added up recursively, so that
// one-file stores and a database directory are measured alike.
uintmax_t tree_size(const std::filesystem::path& p) {
    if (std::filesystem::is_regular_file(p)) return std::filesystem::file_size(p);
    uintmax_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) n += e.file_size();
    return n;
}

// Parallel vectors: index i is document i in all four. They are filled before any timing, so
// generating documents costs no engine anything.
struct Values {
    std::vector<uint64_t> id, size;
    std::vector<int64_t> date;
    std::vector<std::string> facet;
};

}  // namespace

int main() {
    // The process id in the name keeps runs at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("lumidex_fast_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    lumidex_bench::Corpus corpus;
    const size_t n = corpus.size();
    std::fprintf(stderr, "generating %zu documents...\n", n);
    Values v;
    for (size_t i = 0; i < n; ++i) {
        lumidex_bench::Doc d = corpus.doc(i);
        v.id.push_back(i);
        v.size.push_back(d.size);
        v.date.push_back(d.date_micros);
        v.facet.push_back(std::move(d.facet));
    }
    std::mt19937_64 rng(11);
    std::vector<uint32_t> lookups(kLookups);
    // Row numbers lie in 0 to n - 1 and may repeat.
    for (uint32_t& r : lookups) r = static_cast<uint32_t>(rng() % n);
    const double num_values = kColumns * static_cast<double>(n);
    std::vector<Row> rows;

    // lumidex: one columnar file, memory-mapped.
    {
        Row r{"lumidex .fast"};
        const std::string path = (dir / "corpus.fast").string();
        {
            // This scope ends the writer's life before the file is opened for reading, so its
            // buffers are gone during the timed reads.
            ColumnarWriter w;
            if (!w.record_column_type("id", ColumnType::U64, false).ok() ||
                !w.record_column_type("size", ColumnType::U64, false).ok())
                die("column type refused");
            for (uint32_t i = 0; i < n; ++i) {
                if (!w.record_numerical(i, "id", NumericalValue::u64(v.id[i])).ok() ||
                    !w.record_numerical(i, "size", NumericalValue::u64(v.size[i])).ok() ||
                    !w.record_datetime(i, "date", v.date[i]).ok() || !w.record_str(i, "facet", v.facet[i]).ok())
                    die("record failed");
            }
            std::fprintf(stderr, "columnar writer memory: %.1f MiB\n", static_cast<double>(w.mem_usage()) / 1048576.0);
            std::FILE* f = std::fopen(path.c_str(), "wb");
            // Adapts a stdio stream to the Writer interface. A short fwrite becomes an error built
            // from errno, and the using declaration keeps the base class's other write_all
            // overloads visible, which the override would otherwise hide.
            struct FileSink final : common::Writer {
                std::FILE* f;
                common::IoResult<void> write_all(const uint8_t* d, size_t len) override {
                    if (std::fwrite(d, 1, len, f) != len) return vellora::err(common::IoError::from_errno(errno));
                    return {};
                }
                using common::Writer::write_all;
            } sink;
            sink.f = f;
            if (!w.serialize(static_cast<uint32_t>(n), nullptr, sink).ok()) die("serialize failed");
            // Closing flushes stdio's buffer, so it has to come before the file is measured and
            // mapped below.
            std::fclose(f);
        }
        r.bytes_per_value = static_cast<double>(tree_size(path)) / num_values;
        auto reader = ColumnarReader::open(ownedbytes::FileSlice(ownedbytes::mmap_file(*vellora::platform::linux_file_system(), path).value()));
        if (!reader.ok()) die("columnar open failed");
        // Expects exactly one column under the name; none or several end the run.
        auto open = [&](const char* name) {
            auto handles = reader->read_columns(name);
            if (!handles.ok() || handles->size() != 1) die("column missing");
            auto col = (*handles)[0].open();
            if (!col.ok()) die("column open failed");
            return std::move(col).value();
        };
        const DynamicColumn id = open("id"), size = open("size"), date = open("date"), facet = open("facet");
        uint64_t sum = 0;
        // Each result is dereferenced without a test because every row was recorded with all four
        // values. The facet adds its numeric column value here, not its text.
        r.rows_per_s = kLookups / best_seconds([&] {
            for (uint32_t row : lookups)
                sum += *id.first_value(row) + *size.first_value(row) + *date.first_value(row) +
                       *facet.first_value(row);
        });
        g_sink = g_sink + sum;
        r.scan_ms = 1000 * best_seconds([&] {
            r.check = 0;
            std::vector<uint64_t> buf(4096);
            for (const DynamicColumn* c : {&id, &size, &date, &facet}) {
                // Reads in chunks of 4,096 with a shorter last one: for 1,000,000 rows, 244 full
                // chunks leave 576 values.
                const uint32_t total = c->values->num_values();
                for (uint32_t start = 0; start < total; start += 4096) {
                    const uint32_t len = std::min<uint32_t>(4096, total - start);
                    c->values->get_range(start, std::span<uint64_t>(buf.data(), len));
                    for (uint32_t k = 0; k < len; ++k) r.check += buf[k];
                }
            }
        });
        rows.push_back(r);
    }

    // SQLite: the same values in a table in rowid order.
    {
        Row r{"SQLite"};
        const std::string path = (dir / "corpus.db").string();
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open failed");
        // id becomes the rowid itself, so a lookup by id needs no separate index. BEGIN puts all
        // inserts into one transaction; otherwise each insert would commit on its own.
        sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, size INTEGER, date INTEGER, facet TEXT); BEGIN",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
        for (size_t i = 0; i < n; ++i) {
            sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(v.id[i]));
            sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(v.size[i]));
            sqlite3_bind_int64(ins, 3, v.date[i]);
            // SQLITE_STATIC lets SQLite use the string in place without copying it, which holds
            // because v.facet stays unchanged until the step is done.
            sqlite3_bind_text(ins, 4, v.facet[i].data(), static_cast<int>(v.facet[i].size()), SQLITE_STATIC);
            if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert failed");
            sqlite3_reset(ins);
        }
        // The insert statement is finalized and the transaction committed first, since VACUUM
        // can't run inside an open transaction. VACUUM then rebuilds the file compactly before its
        // size is taken.
        sqlite3_finalize(ins);
        sqlite3_exec(db, "COMMIT; VACUUM", nullptr, nullptr, nullptr);
        r.bytes_per_value = static_cast<double>(tree_size(path)) / num_values;
        sqlite3_stmt* get = nullptr;
        // Prepared once outside the timer, so the lookups measure binding and stepping, not SQL
        // parsing. The full scan below prepares its statement inside the timed function.
        sqlite3_prepare_v2(db, "SELECT id, size, date, facet FROM t WHERE id = ?", -1, &get, nullptr);
        uint64_t sum = 0;
        r.rows_per_s = kLookups / best_seconds([&] {
            for (uint32_t row : lookups) {
                sqlite3_bind_int64(get, 1, row);
                if (sqlite3_step(get) != SQLITE_ROW) die("sqlite row missing");
                // The facet counts by its byte length, so this sum, like the check value of the
                // scan, is not comparable with the one from the columnar file.
                sum += static_cast<uint64_t>(sqlite3_column_int64(get, 0) + sqlite3_column_int64(get, 1) +
                                             sqlite3_column_int64(get, 2)) +
                       static_cast<uint64_t>(sqlite3_column_bytes(get, 3));
                // A stepped statement must be reset before the next row number can be bound.
                sqlite3_reset(get);
            }
        });
        sqlite3_finalize(get);
        g_sink = g_sink + sum;
        r.scan_ms = 1000 * best_seconds([&] {
            r.check = 0;
            sqlite3_stmt* all = nullptr;
            sqlite3_prepare_v2(db, "SELECT id, size, date, facet FROM t", -1, &all, nullptr);
            while (sqlite3_step(all) == SQLITE_ROW)
                r.check += static_cast<uint64_t>(sqlite3_column_int64(all, 0) + sqlite3_column_int64(all, 1) +
                                                 sqlite3_column_int64(all, 2)) +
                           static_cast<uint64_t>(sqlite3_column_bytes(all, 3));
            sqlite3_finalize(all);
        });
        sqlite3_close(db);
        rows.push_back(r);
    }

#ifdef VL_HAVE_XAPIAN
    // Xapian: four value slots per document.
    {
        Row r{"Xapian"};
        const std::string path = (dir / "xapian").string();
        // The compacted copy is the one measured and read; the database first written only serves
        // as its source.
        const std::string compact = path + "-compact";
        {
            Xapian::WritableDatabase db(path, Xapian::DB_CREATE_OR_OVERWRITE);
            for (size_t i = 0; i < n; ++i) {
                Xapian::Document doc;
                // Slots hold strings, so numbers go through a double. Doubles are exact for
                // integers up to 2^53, about 9.0e15, and the dates here are near 1.6e15
                // microseconds, so nothing is rounded.
                doc.add_value(0, Xapian::sortable_serialise(static_cast<double>(v.id[i])));
                doc.add_value(1, Xapian::sortable_serialise(static_cast<double>(v.size[i])));
                doc.add_value(2, Xapian::sortable_serialise(static_cast<double>(v.date[i])));
                doc.add_value(3, v.facet[i]);
                db.add_document(doc);
            }
            db.commit();
            db.compact(compact);
        }
        r.bytes_per_value = static_cast<double>(tree_size(compact)) / num_values;
        Xapian::Database db(compact);
        uint64_t sum = 0;
        r.rows_per_s = kLookups / best_seconds([&] {
            for (uint32_t row : lookups) {
                // Xapian numbers documents from 1 in the order they were added, so row 0 is
                // document 1.
                Xapian::Document doc = db.get_document(row + 1);
                sum += static_cast<uint64_t>(Xapian::sortable_unserialise(doc.get_value(0)) +
                                             Xapian::sortable_unserialise(doc.get_value(1)) +
                                             Xapian::sortable_unserialise(doc.get_value(2))) +
                       doc.get_value(3).size();
            }
        });
        g_sink = g_sink + sum;
        r.scan_ms = 1000 * best_seconds([&] {
            r.check = 0;
            // Streams one slot at a time across all documents, which reads column by column as the
            // columnar scan does, instead of fetching whole documents.
            for (Xapian::valueno slot = 0; slot < 4; ++slot)
                for (auto it = db.valuestream_begin(slot); it != db.valuestream_end(slot); ++it)
                    r.check += slot == 3 ? (*it).size() : static_cast<uint64_t>(Xapian::sortable_unserialise(*it));
        });
        rows.push_back(r);
    }
#endif

    std::printf("Fast fields of %zu documents: 4 columns (id, size, date: u64; facet: text), %zu random rows read\n",
                n, kLookups);
    std::printf("%-16s %14s %14s %14s %16s\n", "engine", "bytes/value", "rows read/s", "full scan ms", "scan ns/value");
    // Storing the check values keeps the scans' work alive, as the lookup sums were kept above.
    for (const Row& r : rows) g_sink = g_sink + r.check;
    // The last column turns milliseconds per scan into nanoseconds per value: 40 ms over 4,000,000
    // values is 10 ns.
    for (const Row& r : rows)
        std::printf("%-16s %14.2f %14.0f %14.1f %16.2f\n", r.engine.c_str(), r.bytes_per_value, r.rows_per_s, r.scan_ms,
                    r.scan_ms * 1e6 / num_values);
#ifndef VL_HAVE_XAPIAN
    std::printf("(Xapian not found at build time: VL_INSTALL_BENCH=1 scripts/install-deps)\n");
#endif
    // By now each engine's block has ended and released its reader or database handle.
    std::filesystem::remove_all(dir);
    return 0;
}
