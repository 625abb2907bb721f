// The stored records of the shared corpus (id, name, tags, description)
// written through the document store and read back, beside a plain SQLite
// table holding the same texts, FTS5 content rows (which also pay for the
// full-text index), plain LZ4 over the same blocks and Xapian document data
// (when built with it), all fetched by id: MB/s both ways, bytes per
// document, and fetch of one document by id at p50 and p99 (warm: one
// untimed pass first). Every document is generated before any clock starts.
#include <lz4.h>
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

#include "platform/file_system.h"
#include "bench/lumidex_corpus.h"
#include "bench/work_dir.h"
#include "lumidex/src/directory/managed_directory.h"
#include "lumidex/src/directory/mmap_directory.h"
#include "lumidex/src/store/store.h"

#ifdef VL_HAVE_XAPIAN
#include <xapian.h>
#endif

using namespace lumidex;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Number of fetches by id in the warm pass and again in the timed pass, for each engine that is
// measured by id.
constexpr size_t kFetches = 100'000;

struct Row {
    std::string engine;
    double write_mb_s = 0, read_mb_s = 0, bytes_per_doc = 0, p50_us = 0, p99_us = 0;
};

volatile uint64_t g_sink = 0;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

// Wall time since a, so waiting for the disk or for another thread counts, and steady_clock is not
// moved by changes to the system time.
double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Sorts the samples in place and reads them by index: 100,000 samples give entries 50,000 and
// 99,000. The vector must not be empty.
void percentiles(std::vector<double>& us, Row& r) {
    std::sort(us.begin(), us.end());
    r.p50_us = us[us.size() / 2];
    r.p99_us = us[us.size() * 99 / 100];
}

// Takes either form of database: a single file, as SQLite leaves, or a directory whose regular
// files are summed, as with Xapian.
uint64_t tree_size(const fs::path& p) {
    if (fs::is_regular_file(p)) return fs::file_size(p);
    uint64_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) n += e.file_size();
    }
    return n;
}

}  // namespace

int main() {
    lumidex_bench::Corpus corpus;
    const size_t n = corpus.size();
    Schema schema;
    Field f_id, f_name, f_tags, f_desc;
    {
        SchemaBuilder b;
        f_id = b.add_i64_field("id", STORED);
        f_name = b.add_text_field("name", TextOptions{}.set_stored());
        f_tags = b.add_text_field("tags", TextOptions{}.set_stored());
        f_desc = b.add_text_field("description", TextOptions{}.set_stored());
        schema = b.build();
    }
    std::vector<std::vector<uint8_t>> records(n);
    std::vector<std::string> plain(n);  // the same content as one text, for the peers
    struct Texts {
        std::string name, tags, description;
    };
    std::vector<Texts> texts(n);  // the same content as SQLite columns
    uint64_t raw_bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        auto d = corpus.doc(i);
        Document doc;
        doc.add_i64(f_id, static_cast<int64_t>(i));
        doc.add_text(f_name, d.name);
        for (auto& t : d.tags) doc.add_text(f_tags, t);
        doc.add_text(f_desc, d.description);
        doc.serialize_stored(schema, records[i]);
        // Size of the serialized records. Every MB/s figure divides this same amount by the time
        // taken, whatever an engine really stores, so the speeds compare as documents per second.
        raw_bytes += records[i].size();
        // Name, description and tags are joined by the 0x1F separator byte.
        plain[i] = d.name + "\x1f" + d.description;
        for (auto& t : d.tags) plain[i] += "\x1f" + t;
        // SQLite gets the tags as one column, with a space after each tag, the last one included.
        for (auto& t : d.tags) texts[i].tags += t + " ";
        // The moves come last because the record and the joined text above still read these
        // strings.
        texts[i].name = std::move(d.name);
        texts[i].description = std::move(d.description);
    }
    const double mb = static_cast<double>(raw_bytes) / 1e6;
    std::mt19937_64 rng(7);
    std::vector<uint32_t> ids(kFetches);
    // Ids run from 0 to n - 1 and may repeat, so the corpus must not be empty. Each engine fetches
    // this same sequence; SQLite and Xapian add 1 to every id because their rows are stored from
    // 1.
    for (auto& id : ids) id = static_cast<uint32_t>(rng() % n);

    const vellora::bench::WorkDir work("lumidex-store-bench");
    const fs::path dir = work.path();
    std::vector<Row> rows;

    // The document store, LZ4 blocks of 16 KiB, on the calling thread and on the compressor thread.
    std::vector<std::vector<uint8_t>> blocks;
    // The pass without the thread must stay first: its row becomes rows[0], which the closing
    // comparison uses.
    for (bool thread : {false, true}) {
        Row r{thread ? "lumidex store (thread)" : "lumidex store"};
        auto managed = std::move(ManagedDirectory::wrap(std::move(MmapDirectory::open(dir, std::make_shared<lumidex::FileLayer>(vellora::platform::linux_file_system()))).value().box_clone())).value();
        const std::string name = thread ? "t.store" : "s.store";
        auto t0 = Clock::now();
        auto w = std::move(StoreWriter::create(std::move(managed.open_write(name)).value(), {}, 16384, thread)).value();
        for (auto& rec : records) {
            if (!w.store_bytes(common::Bytes(rec)).ok()) die("store write failed");
        }
        // Closing is inside the clock, so the work needed to complete the file counts as writing,
        // as the commit does for the other engines.
        if (!w.close().ok()) die("store close failed");
        r.write_mb_s = mb / secs(t0);
        r.bytes_per_doc = static_cast<double>(fs::file_size(dir / name)) / n;
        // Sequential reading uses a cache of one block, as merging does; fetches the default 100.
        auto reader = std::move(StoreReader::open(std::move(managed.open_read(name)).value(), 1)).value();
        t0 = Clock::now();
        uint64_t sum = 0;
        reader.for_each_raw(nullptr, [&](LumidexResult<OwnedBytes> item) {
            sum += item->len();
            return true;
        });
        r.read_mb_s = mb / secs(t0);
        // A new reader replaces the sequential one, so the fetches do not start from its cache.
        reader = std::move(StoreReader::open(std::move(managed.open_read(name)).value(), 100)).value();
        for (uint32_t id : ids) sum += reader.get_document_bytes(id)->len();  // warm
        std::vector<double> us;
        us.reserve(kFetches);
        for (uint32_t id : ids) {
            auto a = Clock::now();
            // The timed call builds the whole document, not just its raw bytes as in the warm
            // pass. The sample is taken before the field count is added, which only keeps the
            // result in use.
            auto d = reader.get(id);
            us.push_back(secs(a) * 1e6);
            sum += d->field_values().size();
        }
        percentiles(us, r);
        g_sink = g_sink + sum;
        rows.push_back(r);
        // Collected from one pass only: taking the blocks of both stores would compress the corpus
        // twice while the speed still counted it once.
        if (!thread) {
            // The blocks as the store cut them, for plain LZ4.
            for (const auto& c : reader.skip_index().checkpoints()) {
                auto b = std::move(reader.read_block(c)).value();
                // Copies the bytes, because the block that was read goes out of scope at the end
                // of each turn.
                blocks.emplace_back(b.data(), b.data() + b.len());
            }
        }
    }

    // Plain LZ4 over the same blocks. The output room is allocated and touched
    // before the clock starts: only compression is timed, not the zeroing and
    // first touch of fresh memory.
    Row lz4{"plain LZ4 blocks"};  // printed after the SQLite rows
    {
        Row& r = lz4;
        // Start of each block's slot in one shared buffer, with a last entry for the total size.
        // Every slot has the worst-case compressed size: a block of 16,384 bytes needs 16,384 + 64
        // + 16 = 16,464, so two such blocks give 0, 16464, 32928.
        std::vector<size_t> at(blocks.size() + 1, 0);
        for (size_t i = 0; i < blocks.size(); ++i) {
            at[i + 1] = at[i] + static_cast<size_t>(LZ4_compressBound(static_cast<int>(blocks[i].size())));
        }
        std::vector<char> room(at.back());
        std::vector<int> out_len(blocks.size());
        uint64_t total = 0;
        auto t0 = Clock::now();
        for (size_t i = 0; i < blocks.size(); ++i) {
            const int k = LZ4_compress_default(reinterpret_cast<const char*>(blocks[i].data()), room.data() + at[i],
                                               static_cast<int>(blocks[i].size()), static_cast<int>(at[i + 1] - at[i]));
            // The slot is larger than its content, and decompression needs the exact compressed
            // length, so that is kept apart.
            out_len[i] = k;
            total += static_cast<uint64_t>(k);
        }
        r.write_mb_s = mb / secs(t0);
        std::vector<char> back(20000);
        t0 = Clock::now();
        for (size_t i = 0; i < blocks.size(); ++i) {
            // Starting at 20,000 bytes, the buffer allocates again only for a block larger than
            // its capacity, which keeps most allocation out of the timing.
            back.resize(blocks[i].size());
            g_sink = g_sink + static_cast<uint64_t>(LZ4_decompress_safe(room.data() + at[i], back.data(), out_len[i],
                                                                         static_cast<int>(back.size())));
        }
        r.read_mb_s = mb / secs(t0);
        r.bytes_per_doc = static_cast<double>(total) / n;
    }

    // SQLite: the same texts in a plain rowid table, then as FTS5 content
    // rows (the writes also build its full-text index); both fetched by rowid.
    auto sqlite_side = [&](const char* engine, const char* file, const char* create) {
        Row r{engine};
        const std::string path = (dir / file).string();
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open failed");
        if (sqlite3_exec(db, create, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        // One transaction covers all the rows; it is opened before the clock starts, but its
        // commit is timed.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(rowid, name, tags, description) VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
        auto t0 = Clock::now();
        for (size_t i = 0; i < n; ++i) {
            const Texts& d = texts[i];
            // Document i is stored under rowid i + 1, and the fetch below adds the same 1. In the
            // plain table, id is an INTEGER PRIMARY KEY and therefore an alias of the rowid, so it
            // is filled too.
            sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
            // Not copied by SQLite: texts stays unchanged until the statement is finalized.
            sqlite3_bind_text(ins, 2, d.name.data(), static_cast<int>(d.name.size()), SQLITE_STATIC);
            sqlite3_bind_text(ins, 3, d.tags.data(), static_cast<int>(d.tags.size()), SQLITE_STATIC);
            sqlite3_bind_text(ins, 4, d.description.data(), static_cast<int>(d.description.size()), SQLITE_STATIC);
            if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert failed");
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die("sqlite commit failed");
        r.write_mb_s = mb / secs(t0);
        // Runs after the write time is taken, so it affects the measured size but not the write
        // speed. For FTS5 the size includes the index.
        sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr);
        r.bytes_per_doc = static_cast<double>(tree_size(path)) / n;
        sqlite3_stmt* all = nullptr;
        sqlite3_prepare_v2(db, "SELECT name, tags, description FROM t", -1, &all, nullptr);
        uint64_t sum = 0;
        t0 = Clock::now();
        while (sqlite3_step(all) == SQLITE_ROW) sum += static_cast<uint64_t>(sqlite3_column_bytes(all, 2));
        r.read_mb_s = mb / secs(t0);
        sqlite3_finalize(all);
        sqlite3_stmt* get = nullptr;
        sqlite3_prepare_v2(db, "SELECT name, tags, description FROM t WHERE rowid = ?", -1, &get, nullptr);
        auto fetch = [&](uint32_t id) {
            sqlite3_bind_int64(get, 1, id + 1);
            if (sqlite3_step(get) != SQLITE_ROW) die("sqlite row missing");
            // Result columns count from 0, so 2 is the description, whereas bound parameters count
            // from 1.
            sum += static_cast<uint64_t>(sqlite3_column_bytes(get, 2));
            sqlite3_reset(get);
        };
        // Untimed pass over the same ids, so the samples below find the pages already read.
        for (uint32_t id : ids) fetch(id);
        std::vector<double> us;
        for (uint32_t id : ids) {
            auto a = Clock::now();
            fetch(id);
            us.push_back(secs(a) * 1e6);
        }
        percentiles(us, r);
        sqlite3_finalize(get);
        sqlite3_close(db);
        g_sink = g_sink + sum;
        rows.push_back(r);
    };
    sqlite_side("SQLite table", "table.db",
                "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, tags TEXT, description TEXT)");
    sqlite_side("SQLite FTS5 (+index)", "fts.db", "CREATE VIRTUAL TABLE t USING fts5(name, tags, description)");
    // Added only now to place the LZ4 row after both SQLite rows.
    rows.push_back(lz4);

#ifdef VL_HAVE_XAPIAN
    {
        Row r{"Xapian get_data"};
        const std::string path = (dir / "xapian").string();
        // The clock covers opening the database, the commit and the closing at the end of the
        // inner scope, which also comes before the database is opened for reading.
        auto t0 = Clock::now();
        {
            Xapian::WritableDatabase db(path, Xapian::DB_CREATE_OR_OVERWRITE);
            for (size_t i = 0; i < n; ++i) {
                Xapian::Document doc;
                doc.set_data(plain[i]);
                // Replacing an id that does not exist yet creates it, which lets the loop choose
                // the ids: document 0 becomes 1, as Xapian does not allow id 0. Only data is set,
                // so no terms are indexed.
                db.replace_document(static_cast<Xapian::docid>(i + 1), doc);
            }
            db.commit();
        }
        r.write_mb_s = mb / secs(t0);
        r.bytes_per_doc = static_cast<double>(tree_size(path)) / n;
        Xapian::Database db(path);
        uint64_t sum = 0;
        t0 = Clock::now();
        for (size_t i = 0; i < n; ++i) sum += db.get_document(static_cast<Xapian::docid>(i + 1)).get_data().size();
        r.read_mb_s = mb / secs(t0);
        for (uint32_t id : ids) sum += db.get_document(id + 1).get_data().size();
        std::vector<double> us;
        for (uint32_t id : ids) {
            auto a = Clock::now();
            // Fetching the document and its data are both timed; a document may load its data only
            // when asked.
            sum += db.get_document(id + 1).get_data().size();
            us.push_back(secs(a) * 1e6);
        }
        percentiles(us, r);
        g_sink = g_sink + sum;
        rows.push_back(r);
    }
#else
    std::printf("(Xapian not found at build time: VL_INSTALL_BENCH=1 scripts/install-deps)\n");
#endif

    std::printf("%zu documents, %.1f MB of stored records\n", n, mb);
    std::printf("%-24s %12s %12s %10s %10s %10s\n", "engine", "write MB/s", "read MB/s", "B/doc", "p50 us", "p99 us");
    for (const auto& r : rows) {
        std::printf("%-24s %12.1f %12.1f %10.1f %10.2f %10.2f\n", r.engine.c_str(), r.write_mb_s, r.read_mb_s,
                    r.bytes_per_doc, r.p50_us, r.p99_us);
    }
    // Writes of the same texts, ours (on the calling thread) against each SQLite form.
    for (const auto& r : rows) {
        // Searching backwards from position 0 can match only at the start, so this keeps just the
        // engines whose name begins with SQLite.
        if (r.engine.rfind("SQLite", 0) != 0) continue;
        // rows[0] is the store written on the calling thread. A value above 1 means that it writes
        // faster: 300 MB/s against 150 prints 2.00x.
        std::printf("lumidex store writes %.2fx the MB/s of %s\n", rows[0].write_mb_s / r.write_mb_s, r.engine.c_str());
    }
    return 0;
}
