// A sorted string table of the distinct terms of the shared corpus, side by
// side with SQLite (a WITHOUT ROWID table keyed by the term), Xapian's term
// list (when built with it) and std::lower_bound over the keys in memory:
// bytes per key, exact lookups per second, prefix enumerations per second
// (every key under a 2- or 3-letter prefix) and one full stream.
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/lumidex_corpus.h"
#include "platform/file_system.h"
#include "lumidex/common/writer.h"
#include "lumidex/ownedbytes/owned_bytes.h"
#include "lumidex/sstable/sstable.h"

#ifdef VL_HAVE_XAPIAN
#include <xapian.h>
#endif

using namespace lumidex;

namespace {

// One printed line for an engine. Speeds are the best of the runs, so higher is better for them,
// while bytes_per_key and full_stream_ms are better when lower.
struct Row {
    std::string engine;
    double bytes_per_key = 0;
    double lookups_per_s = 0;
    double prefixes_per_s = 0;
    double full_stream_ms = 0;
    // Every run adds its keys again, so the total is kRuns times that of one pass and the final
    // table divides by kRuns: five passes of 1,000 keys leave 5,000 here and print 1,000. Engines
    // that enumerate the same ranges must print the same number.
    uint64_t check = 0;  // keys seen by the prefix runs (all runs), to compare engines
};

// The machine is shared: each figure is the best of a few runs, timed in the
// thread's own CPU time (system time included: page faults and reads count),
// so that waiting for a core counts for no engine.
constexpr int kRuns = 5;

// Counts the calling thread only: work that an engine hands to another thread would not show in
// the figures.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Calls f(0) to f(n - 1) in each of the kRuns passes and keeps the fastest pass; 200,000 calls in
// 0.1 s give 2,000,000 per second. As f runs kRuns * n times in total, counters that it captures
// grow with every pass.
template <class F>
double per_second(size_t n, F&& f) {
    double best = 0;
    for (int run = 0; run < kRuns; ++run) {
        const double t0 = thread_seconds();
        for (size_t i = 0; i < n; ++i) f(i);
        best = std::max(best, static_cast<double>(n) / (thread_seconds() - t0));
    }
    return best;
}

// Same scheme for a single long action, in milliseconds. The huge starting value lets the first
// run replace it, and the minimum is kept because smaller is better here.
double ms(const std::function<void()>& f) {
    double best = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        const double t0 = thread_seconds();
        f();
        best = std::min(best, (thread_seconds() - t0) * 1e3);
    }
    return best;
}

// Gives the exclusive upper bound of the keys that start with p, in byte order: "ab" becomes "ac",
// so the range is ["ab", "ac"). A trailing 0xFF cannot be raised, so it is dropped and the byte
// before it is raised: "a\xFF" becomes "b". The cast to unsigned char matters where char is
// signed, since 0xFF would otherwise read as -1 and never match. An empty p, or one made only of
// 0xFF bytes, gives an empty string.
std::string prefix_end(std::string p) {
    while (!p.empty() && static_cast<unsigned char>(p.back()) == 0xFF) p.pop_back();
    if (!p.empty()) p.back() = static_cast<char>(p.back() + 1);
    return p;
}

// Results of the lookups end up here; a volatile write has to be performed, so the compiler cannot
// discard the work that produced the value.
volatile uint64_t g_sink = 0;

void die(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

}  // namespace

int main() {
    // The process id keeps runs that overlap on one machine in separate directories.
    const auto dir = std::filesystem::temp_directory_path() / ("lumidex_sstable_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    lumidex_bench::Corpus corpus;
    std::fprintf(stderr, "collecting the distinct terms of %zu documents...\n", corpus.size());
    // Everything below relies on this vector being non-empty, free of duplicates and sorted by
    // bytes: the tables are filled in its order, std::lower_bound searches it directly, and its
    // size is the expected count of the full stream. std::string compares its bytes as unsigned
    // values, which is also how SQLite orders blobs.
    const std::vector<std::string> terms = corpus.distinct_terms();

    // The fixed seed draws the same positions on each execution, so figures can be compared as
    // long as the corpus stays the same.
    std::mt19937_64 rng(3);
    std::vector<std::string> queries;  // 9 of 10 present
    for (int i = 0; i < 200'000; ++i) {
        std::string t = terms[rng() % terms.size()];
        // Queries 0, 10, 20 and so on get a suffix that is meant to make them miss, so the exact
        // lookups also pay for absent keys.
        if (i % 10 == 0) t += "zq";
        queries.push_back(std::move(t));
    }
    std::vector<std::string> prefixes;
    for (int i = 0; i < 2'000; ++i) {
        const std::string& t = terms[rng() % terms.size()];
        // Even i takes two bytes and odd i three, capped at the length of a shorter term. These
        // are bytes, not characters, and the same prefix may be drawn more than once.
        prefixes.push_back(t.substr(0, std::min<size_t>(t.size(), 2 + i % 2)));
    }
    std::vector<Row> rows;

    // lumidex sorted string table, written to a file and memory-mapped; with
    // the blocks of the columnar file's tables (32,000 key bytes) and with
    // those of the term dictionary.
    for (size_t block_len : {sstable::kDefaultBlockLen, sstable::kTermDictionaryBlockLen}) {
        Row r{"lumidex " + std::to_string(block_len) + " B"};
        // The block length is part of the name, so the second pass does not overwrite the first
        // file.
        const std::string path = (dir / ("terms" + std::to_string(block_len) + ".sst")).string();
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            // Lets the table writer write into a stdio file. A short fwrite is reported as an
            // error carrying errno, which surfaces as a failed insert or finish. The using
            // declaration brings back the base class overloads of write_all that the override
            // would otherwise hide.
            struct FileSink final : common::Writer {
                std::FILE* f;
                common::IoResult<void> write_all(const uint8_t* d, size_t n) override {
                    if (std::fwrite(d, 1, n, f) != n) return vellora::err(common::IoError::from_errno(errno));
                    return {};
                }
                using common::Writer::write_all;
            } sink;
            sink.f = f;
            sstable::Writer w(sink, sstable::ValueKind::Unit, block_len);
            for (const std::string& t : terms)
                if (!w.insert(common::as_bytes(t)).ok()) die("sstable insert failed");
            if (!w.finish().ok()) die("sstable finish failed");
            // Closing flushes the stdio buffer, so it has to come before the file is mapped and
            // measured; otherwise the tail of the table could be missing from both.
            std::fclose(f);
        }
        auto dict = sstable::Dictionary::open(ownedbytes::FileSlice(ownedbytes::mmap_file(*vellora::platform::linux_file_system(), path).value()),
                                              sstable::ValueKind::Unit);
        if (!dict.ok()) die("sstable open failed");
        r.bytes_per_key = static_cast<double>(std::filesystem::file_size(path)) / static_cast<double>(terms.size());
        uint64_t found = 0;
        r.lookups_per_s = per_second(queries.size(), [&](size_t i) { found += dict->term_ord(common::as_bytes(queries[i]))->has_value(); });
        r.prefixes_per_s = per_second(prefixes.size(), [&](size_t i) {
            std::string end = prefix_end(prefixes[i]);
            // Half-open range from the prefix itself up to prefix_end, so a key equal to the
            // prefix is counted and the end key is not.
            auto s = dict->range().ge(common::as_bytes(prefixes[i])).lt(common::as_bytes(end)).into_stream();
            while (*s->advance()) ++r.check;
        });
        // Opening the stream is part of the timed work. The count is compared with the input so
        // that a fast but incomplete pass cannot be reported.
        r.full_stream_ms = ms([&] {
            auto s = dict->stream();
            uint64_t n = 0;
            while (*s->advance()) ++n;
            if (n != terms.size()) die("stream lost keys");
        });
        g_sink = g_sink + found;
        rows.push_back(r);
    }

    // std::lower_bound over the sorted keys in memory.
    {
        Row r{"std::lower_bound"};
        size_t bytes = 0;
        // Characters plus the string object: with a 32-byte std::string, an 8-letter term counts
        // as 40 bytes. Allocator overhead is not included.
        for (const std::string& t : terms) bytes += t.size() + sizeof(std::string);
        r.bytes_per_key = static_cast<double>(bytes) / static_cast<double>(terms.size());
        uint64_t found = 0;
        r.lookups_per_s = per_second(queries.size(), [&](size_t i) {
            auto it = std::lower_bound(terms.begin(), terms.end(), queries[i]);
            // lower_bound gives the first key that is not less than the query, so a hit still
            // needs the equality test, and the end test must come first.
            found += it != terms.end() && *it == queries[i];
        });
        g_sink = g_sink + found;
        r.prefixes_per_s = per_second(prefixes.size(), [&](size_t i) {
            std::string end = prefix_end(prefixes[i]);
            for (auto it = std::lower_bound(terms.begin(), terms.end(), prefixes[i]); it != terms.end() && *it < end; ++it)
                ++r.check;
        });
        r.full_stream_ms = ms([&] {
            size_t n = 0;
            // Reading the first byte makes the loop visit the characters of each string and not
            // only its header.
            for (const std::string& t : terms) n += static_cast<unsigned char>(t[0]);
            g_sink = g_sink + n;
        });
        rows.push_back(r);
    }

    // SQLite: a WITHOUT ROWID table keyed by the term.
    {
        Row r{"SQLite"};
        const std::string path = (dir / "terms.db").string();
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open failed");
        // The transaction left open here spans all the inserts, which spares a commit per row.
        sqlite3_exec(db, "CREATE TABLE t(term BLOB PRIMARY KEY) WITHOUT ROWID; BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(term) VALUES (?)", -1, &ins, nullptr);
        for (const std::string& t : terms) {
            // SQLITE_STATIC makes SQLite keep the pointer without copying, so terms must not
            // change while the statement is in use.
            sqlite3_bind_blob(ins, 1, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
            if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert failed");
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        // VACUUM cannot run inside a transaction, hence the COMMIT first. It rebuilds the file
        // without free pages before its size is taken.
        sqlite3_exec(db, "COMMIT; VACUUM", nullptr, nullptr, nullptr);
        r.bytes_per_key = static_cast<double>(std::filesystem::file_size(path)) / static_cast<double>(terms.size());
        sqlite3_stmt* get = nullptr;
        sqlite3_prepare_v2(db, "SELECT 1 FROM t WHERE term = ?", -1, &get, nullptr);
        uint64_t found = 0;
        r.lookups_per_s = per_second(queries.size(), [&](size_t i) {
            // Bound as a blob because the column holds blobs; in SQLite a text value never equals
            // a blob, so binding text would find nothing.
            sqlite3_bind_blob(get, 1, queries[i].data(), static_cast<int>(queries[i].size()), SQLITE_STATIC);
            found += sqlite3_step(get) == SQLITE_ROW;
            sqlite3_reset(get);
        });
        sqlite3_finalize(get);
        g_sink = g_sink + found;
        sqlite3_stmt* range = nullptr;
        sqlite3_prepare_v2(db, "SELECT term FROM t WHERE term >= ? AND term < ?", -1, &range, nullptr);
        r.prefixes_per_s = per_second(prefixes.size(), [&](size_t i) {
            std::string end = prefix_end(prefixes[i]);
            sqlite3_bind_blob(range, 1, prefixes[i].data(), static_cast<int>(prefixes[i].size()), SQLITE_STATIC);
            // The statement still holds this pointer after the lambda returns, since a reset does
            // not clear bindings; both parameters are bound anew before the next step.
            sqlite3_bind_blob(range, 2, end.data(), static_cast<int>(end.size()), SQLITE_STATIC);
            while (sqlite3_step(range) == SQLITE_ROW) {
                (void)sqlite3_column_blob(range, 0);
                ++r.check;
            }
            sqlite3_reset(range);
        });
        sqlite3_finalize(range);
        // Preparing and finalizing the statement fall within the timed part. The order asked for
        // is that of the primary key, so no separate sort is needed.
        r.full_stream_ms = ms([&] {
            sqlite3_stmt* all = nullptr;
            sqlite3_prepare_v2(db, "SELECT term FROM t ORDER BY term", -1, &all, nullptr);
            while (sqlite3_step(all) == SQLITE_ROW) (void)sqlite3_column_blob(all, 0);
            sqlite3_finalize(all);
        });
        sqlite3_close(db);
        rows.push_back(r);
    }

#ifdef VL_HAVE_XAPIAN
    // Xapian: a database whose documents hold the same terms.
    {
        Row r{"Xapian"};
        const std::string path = (dir / "xapian").string();
        {
            Xapian::WritableDatabase db(path, Xapian::DB_CREATE_OR_OVERWRITE);
            Xapian::Document doc;
            size_t in_doc = 0;
            for (const std::string& t : terms) {
                doc.add_term(t);
                // Terms are spread over documents of 1,000: 2,500 terms make two full documents
                // and one of 500, which is added after the loop.
                if (++in_doc == 1000) {
                    db.add_document(doc);
                    // Without a fresh document, each batch would also carry all the terms of the
                    // batches before it.
                    doc = Xapian::Document();
                    in_doc = 0;
                }
            }
            if (in_doc) db.add_document(doc);
            db.commit();
            // Writes a compacted copy beside the original; size and speed are both taken from that
            // copy.
            db.compact(path + "-compact");
        }
        const std::string compact = path + "-compact";
        uintmax_t bytes = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(compact))
            if (e.is_regular_file()) bytes += e.file_size();
        r.bytes_per_key = static_cast<double>(bytes) / static_cast<double>(terms.size());
        Xapian::Database db(compact);
        uint64_t found = 0;
        r.lookups_per_s = per_second(queries.size(), [&](size_t i) { found += db.term_exists(queries[i]); });
        g_sink = g_sink + found;
        r.prefixes_per_s = per_second(prefixes.size(), [&](size_t i) {
            // Xapian limits the iteration to the prefix itself, so prefix_end is not needed here.
            for (auto it = db.allterms_begin(prefixes[i]); it != db.allterms_end(prefixes[i]); ++it) {
                (void)*it;
                ++r.check;
            }
        });
        r.full_stream_ms = ms([&] {
            for (auto it = db.allterms_begin(); it != db.allterms_end(); ++it) (void)*it;
        });
        rows.push_back(r);
    }
#endif

    std::printf("Distinct terms of %zu documents: %zu keys\n", corpus.size(), terms.size());
    std::printf("%-18s %12s %14s %16s %14s %12s\n", "engine", "bytes/key", "lookups/s", "prefix enum/s", "full stream ms",
                "prefix keys");
    for (const Row& r : rows)
        std::printf("%-18s %12.2f %14.0f %16.0f %14.1f %12llu\n", r.engine.c_str(), r.bytes_per_key, r.lookups_per_s,
                    r.prefixes_per_s, r.full_stream_ms, static_cast<unsigned long long>(r.check / kRuns));
#ifndef VL_HAVE_XAPIAN
    std::printf("(Xapian not found at build time: VL_INSTALL_BENCH=1 scripts/install-deps)\n");
#endif
    std::filesystem::remove_all(dir);
    return 0;
}
