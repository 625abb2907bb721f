// The engine against SQLite FTS5 and Xapian over the shared corpus, all fed
// the same tokens (lumidex's "default" analyzer, cut once before timing).
// Indexing: lumidex in the library's configuration (the index writer with one
// worker and 10,000,000 bytes, the compressor thread, commit and settled
// merges timed), FTS5 in one transaction (prefix='2 3'), Xapian in one
// commit; each engine in a child forked once the corpus is ready, so one
// engine's memory never counts for another's. Sizes after lumidex's merges,
// FTS5's 'optimize' and Xapian's compaction (peers also before). Then the
// query half, warm, per query type: p50/p99 and agreement with each peer.
// One table per run (VL_BENCH_NO_QUERIES=1 skips the query half;
// VL_BENCH_ONLY_LUMIDEX=1 indexes with lumidex alone, for profiling;
// VL_BENCH_NO_FTS5=1 leaves FTS5 out, for rounds against Xapian alone).
#include <sqlite3.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef VL_HAVE_XAPIAN
#include <xapian.h>
#endif

#include <re2/re2.h>

#include "platform/file_system.h"
#include "bench/lumidex_corpus.h"
#include "bench/work_dir.h"
#include "lumidex/columnar/views.h"
#include "lumidex/src/indexer/index_writer.h"
#include "lumidex/src/query/boolean_query.h"
#include "lumidex/src/query/regex_query.h"
#include "lumidex/src/query/term_query.h"
#include "lumidex/src/reader/index_reader.h"
#include "lumidex/src/searcher/searcher.h"

namespace fs = std::filesystem;
using namespace lumidex;

namespace {

// One corpus document, both cut into tokens and as raw text. Every engine indexes the tokens;
// lumidex and Xapian also store the raw texts, while FTS5 receives the tokens joined with spaces
// and nothing of the raw fields. main fills these before the first fork, so the cutting is in no
// engine's time.
struct TokDoc {
    std::vector<std::string> name, description;
    std::vector<std::string> tags;
    std::string facet, raw_name, raw_description;
    uint64_t size = 0;
};

// Crosses the pipe in in_child as raw bytes, so it must stay trivially copyable: a std::string or
// vector member would carry a pointer that means nothing in the parent. That is why the error is a
// fixed array, which cuts a message to 159 characters and its terminator. An empty error means
// success.
struct Figures {
    double wall_s = 0, cpu_s = 0;
    uint64_t disk_bytes = 0;        // right after indexing
    uint64_t disk_after = 0;        // after merges settled, 'optimize' or compaction
    uint64_t side_bytes = 0;        // FTS5's trigram table, apart
    uint32_t segments = 0;
    int64_t peak_anon_kb = 0;
    char error[160] = {};
};

[[noreturn]] void die(const std::string& m) {
    std::fprintf(stderr, "%s\n", m.c_str());
    std::exit(1);
}

// Reads the resident anonymous memory from Linux's /proc, in kB. File-backed pages are left out,
// so mapped index files do not count as the engine's memory. For a line such as "RssAnon:   5120
// kB" the number parser skips the blanks after the eighth character and stops at the unit, giving
// 5120.
int64_t rss_anon_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8));
    }
    return 0;
}

// User plus system time of the whole process, all its threads included, which is why in_child has
// to take the sampler's share out again.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Needs a thread that has not been joined yet, because the clock is looked up through its native
// handle. Returns 0 if the clock cannot be had, and the caller then simply subtracts nothing.
double thread_cpu_seconds(std::thread& t) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Adds up file lengths, not allocated blocks, over the whole tree below p. Directories themselves
// add nothing.
uint64_t du(const fs::path& p) {
    uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) n += e.file_size();
    }
    return n;
}

// Rebuilds a text from tokens with single spaces between them, for the FTS5 tables, whose own
// tokenizer then splits it at those spaces again.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& t : v) {
        if (!s.empty()) s += ' ';
        s += t;
    }
    return s;
}

// Wraps tokens that are already cut, so the indexing run pays for no analysis. The text is kept
// beside them for storing, and each token carries its index i as position; the two zeros mean that
// no offsets into the text are supplied.
PreTokenizedString pretok(const std::string& text, const std::vector<std::string>& tokens) {
    PreTokenizedString p;
    p.text = text;
    for (size_t i = 0; i < tokens.size(); ++i) p.tokens.push_back(Token(0, 0, i, tokens[i]));
    return p;
}

// Runs `body` in a child, sampling its anonymous memory every 10 ms; the
// figures come back through a pipe.
template <class F, class P>
Figures in_child(const fs::path& dir, F&& body, P&& post) {
    // The pipe is made before the fork so that both processes hold it: the child keeps the write
    // end, the parent the read end. The body and the post step both run in the child and report
    // failure as a non-empty string.
    int fds[2];
    if (pipe(fds) != 0) die("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        close(fds[0]);
        Figures f;
        fs::create_directories(dir);
        // The child starts with the parent's memory, the token corpus included, already in its
        // address space. This baseline is taken off the peak, so only what the engine adds is
        // reported: a base of 900,000 kB and a peak of 950,000 kB give 50,000 kB.
        const int64_t base = rss_anon_kb();
        std::atomic<bool> done{false};
        // Written by the sampler alone, so its plain compare and store cannot lose an update. The
        // main thread reads it only after the join.
        std::atomic<int64_t> peak{base};
        std::thread sampler([&] {
            while (!done) {
                const int64_t now = rss_anon_kb();
                if (now > peak) peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        // Every thread of the engine counts; the memory sampler's own share does not.
        const double c0 = cpu_seconds(), s0 = thread_cpu_seconds(sampler);
        // Only the body is timed. A failed body still gets its times and sizes recorded, but skips
        // the post step.
        std::string err = body();
        f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Has to come before the join, since the sampler's CPU clock can be read only while its
        // thread handle is valid. The wall time was taken one line earlier, so these clock calls
        // do not lengthen it.
        f.cpu_s = cpu_seconds() - c0 - (thread_cpu_seconds(sampler) - s0);
        done = true;
        sampler.join();
        f.peak_anon_kb = peak - base;
        // Size before optimizing or compacting. It must be read before post, which may rewrite the
        // same directory.
        f.disk_bytes = du(dir);
        // Runs after the clocks and the sampler have stopped, so optimizing and compacting appear
        // in neither the times nor the memory peak.
        if (err.empty()) err = post(f);
        // A post step that measured its own directory has set disk_after. Zero means it did not,
        // and the engine's directory is measured as it now stands.
        if (f.disk_after == 0) f.disk_after = du(dir);
        std::snprintf(f.error, sizeof f.error, "%s", err.c_str());
        (void)!write(fds[1], &f, sizeof f);
        // Leaves without running exit handlers or flushing stdio buffers inherited from the
        // parent, which could otherwise print the parent's pending output twice.
        _exit(0);
    }
    // The parent must drop its own copy of the write end. With it open, the read below would wait
    // forever for a child that died before writing, instead of seeing end of file.
    close(fds[1]);
    Figures f;
    // Reading before waiting is fine in this order, as the struct is far smaller than a pipe's
    // atomic write size and arrives in one piece. A short read means that the child ended without
    // reporting, and the row then carries zero figures and this message.
    if (read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) std::snprintf(f.error, sizeof f.error, "child died");
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return f;
}


// --- the query half -------------------------------------------------------

using Clock = std::chrono::steady_clock;

// A ranked hit as a document number (0-based insertion order) and the
// engine's own score, higher better.
struct RankedHit {
    uint64_t doc;
    double score;
};
// Length of the compared and timed result lists.
constexpr size_t kTop = 10;
// Peers are asked for this many hits when agreement is judged, so that documents tied with their
// tenth hit can be recognised even when they rank well below it.
constexpr size_t kAgreementDepth = 200;

struct Latencies {
    std::vector<double> us;
    // Takes the sample at floor(p * count) of a sorted copy, held to the last element. With 100
    // samples p50 is index 50, the 51st smallest, and p99 is index 99, the largest. No
    // interpolation is done, and an empty set gives 0.
    double pct(double p) const {
        if (us.empty()) return 0;
        std::vector<double> s = us;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, static_cast<size_t>(p * static_cast<double>(s.size())))];
    }
};

// The order matters: type_name indexes its table by the enumerator's value, and make_queries adds
// that value to its seed, so moving an entry changes both the labels and the queries drawn.
enum class QType { Term, And, Or, Prefix, Count, Facets, Contains, Fetch };
constexpr QType kTypes[] = {QType::Term, QType::And, QType::Or, QType::Prefix,
                            QType::Count, QType::Facets, QType::Contains, QType::Fetch};
const char* type_name(QType t) {
    static const char* names[] = {"one term", "AND of 2", "OR of 2-3", "prefix abc*", "count", "facet counts",
                                  "contains abc", "fetch 20 hits"};
    return names[static_cast<int>(t)];
}
// Ranked types compare top-10 lists; the others compare counts.
bool ranked(QType t) { return t == QType::Term || t == QType::And || t == QType::Or; }

struct Query {
    std::vector<std::string> terms;  // Term, Count, Facets, Fetch: one; And: two; Or: two or three
    std::string fragment;            // Prefix, Contains: three ASCII letters
};

// What run_queries needs from an engine. Document numbers must be the 0-based corpus positions
// whatever numbering the engine uses inside, because results are matched across engines by them.
// Facet keys must likewise come without the "/facet/" prefix.
class QueryEngine {
public:
    virtual ~QueryEngine() = default;
    virtual std::string name() const = 0;
    // Top hits of the ranked and the pattern types.
    virtual std::vector<RankedHit> top(QType t, const Query& q, size_t n) = 0;
    // Matching documents of every type (Count, Facets, Fetch: of its term).
    virtual uint64_t count(QType t, const Query& q) = 0;
    // Number of matching documents per facet for one term in the description; the maps of two
    // engines are compared whole, so a facet with no match must be left out or absent alike.
    virtual std::map<std::string, uint64_t> facets(const std::string& term) = 0;
    // Bytes of the 20 best hits' stored records.
    virtual size_t fetch(const std::string& term) = 0;
};

class LumidexEngine final : public QueryEngine {
public:
    // Opens the index that the child process left on disk. The reader is set to manual reload and
    // one searcher is taken from it, so all queries see the same set of segments.
    LumidexEngine(const fs::path& folder, Field desc) : desc_(desc) {
        auto index = Index::open_in_folder(folder, vellora::platform::linux_file_system());
        if (!index.ok()) die(index.error().to_string());
        auto reader = reader_builder(*index).reload_policy(ReloadPolicy::Manual).try_into();
        if (!reader.ok()) die(reader.error().to_string());
        reader_.emplace(std::move(reader).value());
        searcher_.emplace(reader_->searcher());
        // One view of the "n" column per segment, kept in the order of the segment readers because
        // top() indexes numbers_ by segment_ord. Document ids are local to a segment, and this
        // column, written as the corpus index, is what maps them back.
        for (const auto& r : searcher_->segment_readers()) {
            auto col = r.fast_fields().u64_lenient_column("n");
            if (!col.ok() || !*col) die("no document numbers");
            numbers_.emplace_back((*col)->first.index, (*col)->first.values, 0);
        }
    }
    std::string name() const override {
        return "lumidex (" + std::to_string(searcher_->segment_readers().size()) + " segments)";
    }
    // Turns a query into lumidex's own form, always against the description field. Count, Facets
    // and Fetch fall to the default and search their single term.
    BoxedQuery make(QType t, const Query& q) const {
        auto term = [&](const std::string& s) {
            return BoxedQuery(std::make_unique<TermQuery>(Term::from_field_text(desc_, s), IndexRecordOption::WithFreqs));
        };
        switch (t) {
            case QType::And: {
                std::vector<BoxedQuery> parts;
                for (const auto& s : q.terms) parts.push_back(term(s));
                return std::make_unique<BooleanQuery>(BooleanQuery::intersection(std::move(parts)));
            }
            case QType::Or: {
                // Should clauses only, so a document needs to match just one of them, and each
                // further match adds to its score.
                std::vector<std::pair<Occur, BoxedQuery>> parts;
                for (const auto& s : q.terms) parts.emplace_back(Occur::Should, term(s));
                return std::make_unique<BooleanQuery>(std::move(parts));
            }
            case QType::Prefix:
            case QType::Contains: {
                // The pattern is put together unescaped, which works because make_queries yields
                // fragments of three letters a to z. For "abc" the prefix form is "abc.*" and the
                // contains form "(?i).*abc.*"; both span the whole term rather than a part of it.
                auto r = RegexQuery::from_pattern(t == QType::Prefix ? q.fragment + ".*" : "(?i).*" + q.fragment + ".*", desc_);
                if (!r.ok()) die(r.error().to_string());
                return std::make_unique<RegexQuery>(std::move(r).value());
            }
            default: return term(q.terms[0]);
        }
    }
    std::vector<RankedHit> top(QType t, const Query& q, size_t n) override {
        auto hits = searcher_->search(*make(t, q), TopDocs::with_limit(n));
        if (!hits.ok()) die(hits.error().to_string());
        std::vector<RankedHit> out;
        // A hit's address is a segment and an id within it; the segment's "n" view turns that into
        // the corpus position.
        for (const auto& [s, a] : *hits) out.push_back({numbers_[a.segment_ord].get_val(a.doc_id), s});
        return out;
    }
    uint64_t count(QType t, const Query& q) override {
        auto n = searcher_->search(*make(t, q), Count{});
        if (!n.ok()) die(n.error().to_string());
        return *n;
    }
    std::map<std::string, uint64_t> facets(const std::string& term) override {
        // Facet counts need no scores, so the term is queried without frequencies.
        TermQuery q(Term::from_field_text(desc_, term), IndexRecordOption::Basic);
        auto collector = FacetCollector::for_field("facet");
        static const Facet root = Facet::from_text("/facet").value();
        collector.add_facet(root);
        auto counts = searcher_->search(q, collector);
        if (!counts.ok()) die(counts.error().to_string());
        std::map<std::string, uint64_t> out;
        // Seven characters are "/facet/", so a path "/facet/red" is filed under "red", the same
        // key the other engines build.
        for (const auto& [f, n] : counts->get(root)) out[f.to_path_text().substr(7)] = n;
        return out;
    }
    size_t fetch(const std::string& term) override {
        TermQuery q(Term::from_field_text(desc_, term), IndexRecordOption::WithFreqs);
        auto hits = searcher_->search(q, TopDocs::with_limit(20));
        if (!hits.ok()) die(hits.error().to_string());
        size_t bytes = 0;
        for (const auto& [s, a] : *hits) {
            auto d = searcher_->doc(a);
            if (!d.ok()) die(d.error().to_string());
            // Only text values add to the sum, which here means the stored name and description.
            // Loading the documents is the work being timed; the sum gives it a result.
            for (const auto& fv : d->field_values()) bytes += fv.value.as_text() ? fv.value.as_text()->size() : 0;
        }
        return bytes;
    }

private:
    Field desc_;
    std::optional<IndexReader> reader_;
    std::optional<Searcher> searcher_;
    std::vector<columnar::FirstValueView> numbers_;
};

// Makes the token an FTS5 string, so that a word which is also an FTS5 operator is searched for as
// a word.
std::string fts_quoted(const std::string& t) { return "\"" + t + "\""; }

class Fts5Engine final : public QueryEngine {
public:
    Fts5Engine(const fs::path& file, const fs::path& trigram_file, const std::vector<TokDoc>& docs) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) die("fts5 open failed");
        // The facet side table, joined on rowid for GROUP BY (untimed).
        sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS f(rowid INTEGER PRIMARY KEY, facet TEXT); BEGIN;", nullptr, nullptr,
                     nullptr);
        // The rowid is the corpus position plus one. That equals the rowid in table t, whose rows
        // were inserted in corpus order into an empty table, and the facet join depends on it. The
        // table is added after indexing was measured, so it is not in the reported sizes.
        sqlite3_stmt* ins = prepare("INSERT OR REPLACE INTO f(rowid, facet) VALUES (?, ?)");
        for (size_t i = 0; i < docs.size(); ++i) {
            sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
            // Bound without a copy: docs outlives the statement, and the step runs before the next
            // bind.
            sqlite3_bind_text(ins, 2, docs[i].facet.c_str(), -1, SQLITE_STATIC);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
        // Must be attached before the statements below are prepared, since two of them name tri.g
        // and would not compile without it.
        const std::string attach = "ATTACH DATABASE '" + trigram_file.string() + "' AS tri;";
        sqlite3_exec(db_, attach.c_str(), nullptr, nullptr, nullptr);
        // FTS5's bm25() returns smaller values for better matches, so ascending order puts the
        // best first. Ties go to the lower rowid, which makes the list repeatable and matches
        // Xapian's ascending document order.
        top_ = prepare("SELECT rowid, bm25(t) FROM t WHERE t MATCH ? ORDER BY bm25(t), rowid LIMIT ?");
        count_ = prepare("SELECT count(*) FROM t WHERE t MATCH ?");
        facets_ = prepare("SELECT f.facet, count(*) FROM t JOIN f ON f.rowid = t.rowid WHERE t MATCH ? GROUP BY f.facet");
        contains_top_ = prepare("SELECT rowid FROM tri.g WHERE description LIKE ? LIMIT ?");
        contains_count_ = prepare("SELECT count(*) FROM tri.g WHERE description LIKE ?");
        fetch_ = prepare("SELECT name, description FROM t WHERE rowid = ?");
    }
    ~Fts5Engine() override {
        // The statements go first, because sqlite3_close refuses to close a connection that still
        // has unfinalized ones. Finalizing a null pointer does nothing.
        for (auto* s : {top_, count_, facets_, contains_top_, contains_count_, fetch_}) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    std::string name() const override { return "SQLite FTS5"; }
    // Builds the MATCH expression, held to the description column because t also indexes names,
    // tags and facets. Terms "red" and "car" under And give description : ("red" AND "car").
    // Contains is not handled here; it goes to the trigram table through LIKE.
    std::string match(QType t, const Query& q) const {
        std::string m;
        switch (t) {
            case QType::And: m = fts_quoted(q.terms[0]) + " AND " + fts_quoted(q.terms[1]); break;
            case QType::Or:
                for (const auto& s : q.terms) m += (m.empty() ? "" : " OR ") + fts_quoted(s);
                break;
            // The fragment needs no quoting, being three lower-case letters. At this length the
            // prefix='2 3' index built with the table can answer it directly.
            case QType::Prefix: m = q.fragment + "*"; break;
            default: m = fts_quoted(q.terms[0]);
        }
        return "description : (" + m + ")";
    }
    std::vector<RankedHit> top(QType t, const Query& q, size_t n) override {
        std::vector<RankedHit> out;
        if (t == QType::Contains) {
            // The trigram index can serve a LIKE whose literal part has at least three characters,
            // which the fragment just meets. The table holds tokens joined with spaces and the
            // fragment has none, so a match always lies inside a single token, as with the other
            // engines' term patterns. LIKE also ignores ASCII case, as their (?i) does.
            const std::string like = "%" + q.fragment + "%";
            sqlite3_bind_text(contains_top_, 1, like.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(contains_top_, 2, static_cast<sqlite3_int64>(n));
            while (sqlite3_step(contains_top_) == SQLITE_ROW) {
                // Rowids start at 1 and document numbers at 0. These hits are unranked, so each
                // gets the same score.
                out.push_back({static_cast<uint64_t>(sqlite3_column_int64(contains_top_, 0) - 1), 1.0});
            }
            sqlite3_reset(contains_top_);
            return out;
        }
        const std::string m = match(t, q);
        sqlite3_bind_text(top_, 1, m.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(top_, 2, static_cast<sqlite3_int64>(n));
        while (sqlite3_step(top_) == SQLITE_ROW) {
            // The sign is turned so that a higher score is better, as RankedHit requires.
            out.push_back({static_cast<uint64_t>(sqlite3_column_int64(top_, 0) - 1), -sqlite3_column_double(top_, 1)});
        }
        sqlite3_reset(top_);
        return out;
    }
    uint64_t count(QType t, const Query& q) override {
        sqlite3_stmt* st = count_;
        std::string arg;
        // Contains counts rows of the trigram table, every other type rows of t, so the statement
        // and its argument are chosen together.
        if (t == QType::Contains) {
            st = contains_count_;
            arg = "%" + q.fragment + "%";
        } else {
            arg = match(t == QType::Count || t == QType::Facets || t == QType::Fetch ? QType::Term : t, q);
        }
        sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
        const uint64_t n = sqlite3_step(st) == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(st, 0)) : 0;
        sqlite3_reset(st);
        return n;
    }
    std::map<std::string, uint64_t> facets(const std::string& term) override {
        const std::string m = match(QType::Term, Query{{term}, {}});
        sqlite3_bind_text(facets_, 1, m.c_str(), -1, SQLITE_TRANSIENT);
        std::map<std::string, uint64_t> out;
        while (sqlite3_step(facets_) == SQLITE_ROW) {
            std::string k = reinterpret_cast<const char*>(sqlite3_column_text(facets_, 0));
            out[k.substr(7)] = static_cast<uint64_t>(sqlite3_column_int64(facets_, 1));
        }
        sqlite3_reset(facets_);
        return out;
    }
    size_t fetch(const std::string& term) override {
        size_t bytes = 0;
        // The hits come back as 0-based numbers, so one is added again to reach the rowid. top()
        // has already reset its statement by the time the loop starts, and the stored columns are
        // read one row at a time.
        for (const auto& h : top(QType::Term, Query{{term}, {}}, 20)) {
            sqlite3_bind_int64(fetch_, 1, static_cast<sqlite3_int64>(h.doc + 1));
            if (sqlite3_step(fetch_) == SQLITE_ROW) {
                bytes += static_cast<size_t>(sqlite3_column_bytes(fetch_, 0) + sqlite3_column_bytes(fetch_, 1));
            }
            sqlite3_reset(fetch_);
        }
        return bytes;
    }

private:
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
        return s;
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt *top_ = nullptr, *count_ = nullptr, *facets_ = nullptr, *contains_top_ = nullptr,
                 *contains_count_ = nullptr, *fetch_ = nullptr;
};

#ifdef VL_HAVE_XAPIAN
class XapianEngine final : public QueryEngine {
public:
    explicit XapianEngine(const fs::path& folder) : db_(folder.string()), enquire_(db_) {
        // k1 is 1.2 and b is 0.75, the constants FTS5's bm25 also uses; with k2 at 0 that extra
        // length term drops out. Sharing them keeps the rankings comparable, so that agreement
        // reflects the engines rather than their tuning.
        enquire_.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
        enquire_.set_docid_order(Xapian::Enquire::ASCENDING);
        // Used as the least number of documents to check. Passing the whole collection forces
        // Xapian to look at every match, which makes its estimated count exact and lets a match
        // spy see all of them.
        all_ = db_.get_doccount();
    }
    std::string name() const override { return "Xapian"; }
    // Description words are indexed without a prefix, whereas names, tags and facets start with
    // the capitals N, K and XF. A bare lower-case term therefore reaches the description alone.
    Xapian::Query make(QType t, const Query& q) {
        switch (t) {
            case QType::And: return Xapian::Query(Xapian::Query::OP_AND, q.terms.begin(), q.terms.end());
            case QType::Or: return Xapian::Query(Xapian::Query::OP_OR, q.terms.begin(), q.terms.end());
            // A pattern without explicit wildcard characters is taken as having one at its end, so
            // "abc" matches terms that begin with abc.
            case QType::Prefix: return Xapian::Query(Xapian::Query::OP_WILDCARD, q.fragment);
            case QType::Contains: {
                // A scan of the description terms with the same pattern, OR-ed.
                RE2 re("(?i).*" + q.fragment + ".*");
                std::vector<std::string> matched;
                for (auto it = db_.allterms_begin(); it != db_.allterms_end(); ++it) {
                    const std::string term = *it;
                    // Skips the prefixed terms of the other fields, which begin with a capital.
                    // Without this, a name term such as "Nabcd" would match and bring in documents
                    // whose description lacks the fragment.
                    if (term.empty() || (term[0] >= 'A' && term[0] <= 'Z')) continue;
                    if (RE2::FullMatch(term, re)) matched.push_back(term);
                }
                // With no term matched this is an empty OR, which finds nothing. The scan is
                // repeated for every call and so belongs to the measured time.
                return Xapian::Query(Xapian::Query::OP_OR, matched.begin(), matched.end());
            }
            default: return Xapian::Query(q.terms[0]);
        }
    }
    std::vector<RankedHit> top(QType t, const Query& q, size_t n) override {
        enquire_.set_query(make(t, q));
        Xapian::MSet m = enquire_.get_mset(0, static_cast<Xapian::doccount>(n));
        std::vector<RankedHit> out;
        // Xapian numbers documents from 1 in the order they were added, hence the subtraction.
        for (auto it = m.begin(); it != m.end(); ++it) out.push_back({*it - 1u, it.get_weight()});
        return out;
    }
    uint64_t count(QType t, const Query& q) override {
        enquire_.set_query(make(t == QType::Count || t == QType::Facets || t == QType::Fetch ? QType::Term : t, q));
        // Asks for no hits at all, only for the number of matches.
        return enquire_.get_mset(0, 0, all_).get_matches_estimated();
    }
    std::map<std::string, uint64_t> facets(const std::string& term) override {
        enquire_.set_query(Xapian::Query(term));
        // Slot 0 is where indexing put the facet path, so the two numbers must change together.
        Xapian::ValueCountMatchSpy spy(0);
        enquire_.add_matchspy(&spy);
        (void)enquire_.get_mset(0, 0, all_);
        // The enquire object keeps a pointer to the local spy, so the spy must be taken off before
        // it goes out of scope, or later queries would call into a dead object.
        enquire_.clear_matchspies();
        std::map<std::string, uint64_t> out;
        for (auto it = spy.values_begin(); it != spy.values_end(); ++it) out[(*it).substr(7)] = it.get_termfreq();
        return out;
    }
    size_t fetch(const std::string& term) override {
        enquire_.set_query(Xapian::Query(term));
        Xapian::MSet m = enquire_.get_mset(0, 20);
        size_t bytes = 0;
        for (auto it = m.begin(); it != m.end(); ++it) bytes += it.get_document().get_data().size();
        return bytes;
    }

private:
    Xapian::Database db_;
    Xapian::Enquire enquire_;
    Xapian::doccount all_ = 0;
};
#endif

// Queries drawn from the descriptions of random documents, so that they
// follow the words' own frequencies as users' queries do.
std::vector<Query> make_queries(const std::vector<TokDoc>& docs, QType t, size_t n) {
    // The generator starts from a fixed number plus the type, so every run draws the same queries
    // from the same corpus and each type has its own sequence. Drawing goes on until n are found,
    // so docs must contain at least one description of three or more tokens, and for the pattern
    // types one that offers a suitable word.
    std::mt19937_64 rng(0x71756572795F6C69ULL + static_cast<uint64_t>(t));
    auto ascii3 = [](const std::string& w) {
        return w.size() >= 3 && std::all_of(w.begin(), w.begin() + 3, [](char c) { return c >= 'a' && c <= 'z'; });
    };
    std::vector<Query> out;
    while (out.size() < n) {
        const TokDoc& d = docs[rng() % docs.size()];
        if (d.description.size() < 3) continue;
        const std::string& w = d.description[rng() % d.description.size()];
        Query q;
        if (t == QType::Prefix || t == QType::Contains) {
            if (!ascii3(w)) continue;
            // Prefix takes the first three letters, Contains any window of three. For "lumen" the
            // start is drawn from 0 to 2, giving "lum", "ume" or "men".
            const size_t at = t == QType::Prefix || w.size() == 3 ? 0 : rng() % (w.size() - 2);
            // The first check covered only the start of the word, and a later window may hold
            // digits or bytes of a non-ASCII character, so the chosen window is checked too.
            if (!std::all_of(w.begin() + at, w.begin() + at + 3, [](char c) { return c >= 'a' && c <= 'z'; })) continue;
            q.fragment = w.substr(at, 3);
        } else {
            q.terms.push_back(w);
            const size_t extra = t == QType::And ? 1 : t == QType::Or ? 1 + rng() % 2 : 0;
            // All terms come from one description, so an And query has at least the document it
            // was drawn from as a match. The same word may be drawn twice.
            for (size_t k = 0; k < extra; ++k) q.terms.push_back(d.description[rng() % d.description.size()]);
        }
        out.push_back(std::move(q));
    }
    return out;
}

// The share of our top hits that the peer also ranks in its top 10, a hit
// tied with the peer's tenth score counting as agreeing.
double agreement(const std::vector<RankedHit>& ours, const std::vector<RankedHit>& peer) {
    if (ours.empty() && peer.empty()) return 1.0;
    // Divides by the number of hits we have, so a query with three matches in all can still reach
    // 1.0. Two empty lists agree fully; ours empty against a filled one scores 0.
    const size_t k = std::min(kTop, ours.size());
    if (k == 0) return 0.0;
    std::map<uint64_t, double> peer_score;
    // Keeps the scores of the peer's whole list, up to 200 deep, not just its top ten, so ties
    // below the tenth place can be looked up.
    for (const auto& h : peer) peer_score[h.doc] = h.score;
    std::set<uint64_t> peer_top;
    for (size_t i = 0; i < std::min(kTop, peer.size()); ++i) peer_top.insert(peer[i].doc);
    const double tenth = peer.size() >= kTop ? peer[kTop - 1].score : -1e300;
    size_t agree = 0;
    for (size_t i = 0; i < k; ++i) {
        const auto it = peer_score.find(ours[i].doc);
        // Engines may order equal scores differently, so a tie with the last place is not held
        // against us. The margin is relative: for a tenth score of 8.0 it is 8e-9, enough for
        // rounding. If 7 of our 10 hits are in the peer's top ten and 2 more tie with its tenth,
        // the result is 0.9.
        const bool tied = it != peer_score.end() && std::fabs(it->second - tenth) <= 1e-9 * std::fabs(tenth);
        agree += peer_top.count(ours[i].doc) || tied ? 1 : 0;
    }
    return static_cast<double>(agree) / static_cast<double>(k);
}

double load_average() {
    // Gives -1 when the system has no load figure, so that it cannot be mistaken for an idle
    // machine.
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

void run_queries(const fs::path& root, const std::vector<TokDoc>& docs, Field f_desc, const fs::path& xapian_db,
                 bool with_fts5) {
    const size_t num_queries = 100;
    std::vector<std::unique_ptr<QueryEngine>> engines;
    // lumidex must stay at index 0: the loops below compare engine 0 with all later ones and give
    // it the shorter list depth.
    engines.push_back(std::make_unique<LumidexEngine>(root / "lumidex", f_desc));
    if (with_fts5) {
        engines.push_back(std::make_unique<Fts5Engine>(root / "fts5" / "fts.db", root / "fts5-trigram" / "tri.db", docs));
    }
#ifdef VL_HAVE_XAPIAN
    engines.push_back(std::make_unique<XapianEngine>(xapian_db));
#else
    (void)xapian_db;
#endif
    const double load_before = load_average();
    std::printf("\nQueries on the description field, %zu per type, warm (one untimed pass first); p50 / p99 in us\n",
                num_queries);
    std::printf("%-14s", "type");
    for (const auto& e : engines) std::printf(" %28s", e->name().c_str());
    std::printf("   agreement with each peer\n");
    std::map<QType, std::vector<double>> ranked_p99;  // top-10 p99 per engine, for the summary
    for (QType t : kTypes) {
        const auto queries = make_queries(docs, t, num_queries);
        std::vector<Latencies> lat(engines.size());
        std::vector<std::vector<std::vector<RankedHit>>> tops(engines.size());
        std::vector<std::vector<uint64_t>> counts(engines.size());
        std::vector<std::vector<std::map<std::string, uint64_t>>> facets(engines.size());
        for (size_t e = 0; e < engines.size(); ++e) {
            QueryEngine& q = *engines[e];
            // The operation that is timed for each type. Ranked and pattern types all fetch the
            // top ten, and results are dropped, since the comparison uses those collected in the
            // warm pass.
            auto run = [&](const Query& x) {
                switch (t) {
                    case QType::Count: (void)q.count(t, x); break;
                    case QType::Facets: (void)q.facets(x.terms[0]); break;
                    case QType::Fetch: (void)q.fetch(x.terms[0]); break;
                    default: (void)q.top(t, x, kTop);
                }
            };
            // An untimed pass over all queries warms the caches and gathers the lists and counts
            // to compare. Doing that here keeps the deeper peer lists out of the latencies. One
            // engine finishes both passes before the next begins.
            for (const auto& x : queries) {
                run(x);  // warm
                if (ranked(t)) tops[e].push_back(q.top(t, x, e == 0 ? kTop : kAgreementDepth));
                counts[e].push_back(q.count(t, x));
                if (t == QType::Facets) facets[e].push_back(q.facets(x.terms[0]));
            }
            for (const auto& x : queries) {
                const auto t0 = Clock::now();
                run(x);
                lat[e].us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        }
        std::printf("%-14s", type_name(t));
        for (size_t e = 0; e < engines.size(); ++e) {
            std::printf(" %15.0f / %10.0f", lat[e].pct(0.5), lat[e].pct(0.99));
            // Filled in engine order and for ranked types only, which is what the summary below
            // relies on when it indexes by engine.
            if (ranked(t)) ranked_p99[t].push_back(lat[e].pct(0.99));
        }
        std::printf("  ");
        for (size_t e = 1; e < engines.size(); ++e) {
            size_t count_diff = 0, facet_diff = 0;
            double sum = 0;
            for (size_t i = 0; i < queries.size(); ++i) {
                // Counts queries, not documents: a difference of 3 means that 3 of the 100 queries
                // gave another number of matches, however far apart the numbers were.
                count_diff += counts[0][i] != counts[e][i] ? 1 : 0;
                if (ranked(t)) sum += agreement(tops[0][i], tops[e][i]);
                if (t == QType::Facets) facet_diff += facets[0][i] != facets[e][i] ? 1 : 0;
            }
            std::printf(" [%s:", engines[e]->name().c_str());
            if (ranked(t)) std::printf(" top-10 %.3f,", sum / static_cast<double>(queries.size()));
            std::printf(" counts differ %zu", count_diff);
            if (t == QType::Facets) std::printf(", facets differ %zu", facet_diff);
            std::printf("]");
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    for (QType t : {QType::Term, QType::And, QType::Or}) {
        std::printf("top-%zu p99 %-10s", kTop, type_name(t));
        for (size_t e = 0; e < engines.size(); ++e) {
            // Latencies are held in microseconds, so 2,500 prints as 2.50 ms.
            std::printf("  %s %.2f ms", engines[e]->name().c_str(), ranked_p99[t][e] / 1000.0);
        }
        std::printf("\n");
    }
    std::printf("cold: not measured (dropping the page cache needs root, which this run does not have)\n");
    std::printf("load average (1 min) %.1f before the query half, %.1f after, on %u cores\n", load_before, load_average(),
                std::thread::hardware_concurrency());
}

}  // namespace

int main() {
    lumidex_bench::Corpus corpus;
    const size_t n = corpus.size();
    const uint64_t budget = 10'000'000;

    SchemaBuilder b;
    TextFieldIndexing text;
    text.set_tokenizer("default").set_index_option(IndexRecordOption::WithFreqsAndPositions);
    TextOptions text_opts;
    text_opts.set_indexing_options(text).set_stored();
    TextFieldIndexing raw;
    raw.set_tokenizer("raw").set_index_option(IndexRecordOption::Basic);
    // Tags only filter and are not ranked by length, so no length norms are written for them.
    raw.fieldnorms = false;
    TextOptions tag_opts;
    tag_opts.set_indexing_options(raw);
    const Field f_name = b.add_text_field("name", text_opts);
    const Field f_desc = b.add_text_field("description", text_opts);
    const Field f_tags = b.add_text_field("tags", tag_opts);
    const Field f_facet = b.add_facet_field("facet", FacetOptions{});
    const Field f_size = b.add_u64_field("size", INDEXED | FAST);
    // Holds the corpus position of each document as a column, neither indexed nor stored.
    // LumidexEngine opens it by this name to turn segment-local ids back into document numbers.
    const Field f_n = b.add_u64_field("n", FAST);
    const Schema schema = b.build();

    // The tokens every engine receives, cut once by the "default" analyzer.
    const auto analyzer = TokenizerManager::with_builtin().get("default").value();
    auto cut = [&](const std::string& s) {
        std::vector<std::string> out;
        auto ts = analyzer.token_stream(s);
        while (ts->advance()) out.push_back(ts->token().text);
        return out;
    };
    std::vector<TokDoc> docs(n);
    for (size_t i = 0; i < n; ++i) {
        auto d = corpus.doc(i);
        docs[i].raw_name = d.name;
        docs[i].raw_description = d.description;
        docs[i].name = cut(d.name);
        docs[i].description = cut(d.description);
        docs[i].tags = d.tags;
        // The full path is what every engine indexes; the query engines strip these seven leading
        // characters when they report facets.
        docs[i].facet = "/facet/" + d.facet;
        docs[i].size = d.size;
    }
    const vellora::bench::WorkDir work("lumidex-index-bench");
    const fs::path root = work.path();
    const auto nothing_after = [](Figures&) { return std::string(); };

    struct Row {
        std::string engine;
        Figures f;
    };
    // The first row must be lumidex, as the closing ratios divide by rows[0].
    std::vector<Row> rows;
    // The library's configuration: the writer, one worker, 10,000,000 bytes,
    // the compressor thread; the commit and the settled merges are timed.
    rows.push_back({"lumidex (library)", in_child(root / "lumidex", [&]() -> std::string {
                        auto index = Index::create_in_folder(root / "lumidex", schema, vellora::platform::linux_file_system());
                        if (!index.ok()) return index.error().to_string();
                        auto writer = writer_with_num_threads(*index, 1, budget);
                        if (!writer.ok()) return writer.error().to_string();
                        for (size_t i = 0; i < n; ++i) {
                            const TokDoc& t = docs[i];
                            Document doc;
                            doc.add_field_value(f_name, Value::pre_tok_str(pretok(t.raw_name, t.name)));
                            doc.add_field_value(f_desc, Value::pre_tok_str(pretok(t.raw_description, t.description)));
                            for (const auto& tag : t.tags) doc.add_text(f_tags, tag);
                            doc.add_facet(f_facet, Facet::from_text(t.facet).value());
                            doc.add_u64(f_size, t.size);
                            doc.add_u64(f_n, i);
                            auto r = writer->add_document(std::move(doc));
                            // A non-empty return marks the run as failed, and in_child then skips
                            // the post step and shows the text in the table.
                            if (!r.ok()) return r.error().to_string();
                        }
                        auto c = writer->commit();
                        if (!c.ok()) return c.error().to_string();
                        // Merges go on in the background after the commit, so they are waited for
                        // inside the timed part. The size taken right after the body therefore
                        // already includes them.
                        writer->wait_merging_threads();
                        return {};
                    }, [&](Figures& f) {
                        // Opens the folder afresh just to count segments. disk_after is left at
                        // zero, so in_child measures the folder itself.
                        auto index = Index::open_in_folder(root / "lumidex", vellora::platform::linux_file_system());
                        if (!index.ok()) return index.error().to_string();
                        f.segments = static_cast<uint32_t>(index->searchable_segment_metas().value().size());
                        return std::string();
                    })});
    const char* only_env = std::getenv("VL_BENCH_ONLY_LUMIDEX");
    // Unset, empty or anything that starts with 0 means off; "1" or "yes" means on. The other two
    // switches are read the same way.
    const bool only_lumidex = only_env && *only_env && *only_env != '0';
    const char* no_fts5_env = std::getenv("VL_BENCH_NO_FTS5");
    const bool with_fts5 = !(no_fts5_env && *no_fts5_env && *no_fts5_env != '0');
    if (!only_lumidex && with_fts5) rows.push_back({"SQLite FTS5", in_child(root / "fts5", [&]() -> std::string {
                        sqlite3* db = nullptr;
                        if (sqlite3_open((root / "fts5" / "fts.db").c_str(), &db) != SQLITE_OK) return "open failed";
                        // The explicit BEGIN puts all the inserts into one transaction; otherwise
                        // each row would be committed, and synced, by itself. The ascii tokenizer
                        // leaves non-ASCII bytes inside tokens, so it splits the joined text at
                        // the spaces and keeps such words whole.
                        sqlite3_exec(db,
                                     "CREATE VIRTUAL TABLE t USING fts5(name, description, tags, facet, tokenize='ascii', "
                                     "prefix='2 3');"
                                     "BEGIN;",
                                     nullptr, nullptr, nullptr);
                        sqlite3_stmt* st = nullptr;
                        // No rowid is given, so the rows are numbered from 1 in corpus order.
                        // Fts5Engine depends on this when it converts between rowids and document
                        // numbers.
                        sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &st, nullptr);
                        for (const auto& t : docs) {
                            const std::string a = joined(t.name), d = joined(t.description), g = joined(t.tags);
                            sqlite3_bind_text(st, 1, a.c_str(), -1, SQLITE_TRANSIENT);
                            sqlite3_bind_text(st, 2, d.c_str(), -1, SQLITE_TRANSIENT);
                            sqlite3_bind_text(st, 3, g.c_str(), -1, SQLITE_TRANSIENT);
                            sqlite3_bind_text(st, 4, t.facet.c_str(), -1, SQLITE_TRANSIENT);
                            if (sqlite3_step(st) != SQLITE_DONE) return sqlite3_errmsg(db);
                            sqlite3_reset(st);
                        }
                        sqlite3_finalize(st);
                        const int rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
                        sqlite3_close(db);
                        return rc == SQLITE_OK ? "" : "commit failed";
                    }, [&](Figures& f) -> std::string {
                        sqlite3* db = nullptr;
                        if (sqlite3_open((root / "fts5" / "fts.db").c_str(), &db) != SQLITE_OK) return "open failed";
                        // 'optimize' merges the full-text index into a single structure, and
                        // VACUUM then returns the freed pages; without it the file would keep its
                        // old length.
                        sqlite3_exec(db, "INSERT INTO t(t) VALUES('optimize'); VACUUM;", nullptr, nullptr, nullptr);
                        sqlite3_close(db);
                        // Measured here, before the trigram table is built, and set explicitly so
                        // that in_child does not measure again.
                        f.disk_after = du(root / "fts5");
                        // The "contains" side table: trigrams of the same description tokens.
                        fs::create_directories(root / "fts5-trigram");
                        // A directory of its own keeps this file out of the FTS5 size; its bytes
                        // are reported separately through side_bytes.
                        if (sqlite3_open((root / "fts5-trigram" / "tri.db").c_str(), &db) != SQLITE_OK) return "open failed";
                        sqlite3_exec(db, "CREATE VIRTUAL TABLE g USING fts5(description, tokenize='trigram'); BEGIN;",
                                     nullptr, nullptr, nullptr);
                        sqlite3_stmt* st = nullptr;
                        sqlite3_prepare_v2(db, "INSERT INTO g(rowid, description) VALUES (?, ?)", -1, &st, nullptr);
                        for (size_t i = 0; i < docs.size(); ++i) {
                            const std::string d = joined(docs[i].description);
                            // The rowid is set to corpus position plus one, so hits from this
                            // table map to the same document numbers as hits from t.
                            sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(i + 1));
                            sqlite3_bind_text(st, 2, d.c_str(), -1, SQLITE_TRANSIENT);
                            sqlite3_step(st);
                            sqlite3_reset(st);
                        }
                        sqlite3_finalize(st);
                        // The commit has to come first, because VACUUM cannot run inside a
                        // transaction.
                        sqlite3_exec(db, "COMMIT; INSERT INTO g(g) VALUES('optimize'); VACUUM;", nullptr, nullptr, nullptr);
                        sqlite3_close(db);
                        f.side_bytes = du(root / "fts5-trigram");
                        return {};
                    })});
#ifdef VL_HAVE_XAPIAN
    if (!only_lumidex) rows.push_back({"Xapian", in_child(root / "xapian", [&]() -> std::string {
                        // Xapian reports errors by exception. Caught here they become the row's
                        // message; uncaught they would end the child, and the table would say only
                        // that it died.
                        try {
                            Xapian::WritableDatabase db((root / "xapian" / "db").string(), Xapian::DB_CREATE_OR_OVERWRITE);
                            db.begin_transaction();
                            for (const auto& t : docs) {
                                Xapian::Document doc;
                                Xapian::termpos p = 1;
                                // Without weight: the document length counts only the description.
                                for (const auto& w : t.name) doc.add_posting("N" + w, p++, 0);
                                // Positions start over for the description. It is added with the
                                // default weight of one per occurrence, so its words alone make up
                                // the document length that BM25 uses.
                                p = 1;
                                for (const auto& w : t.description) doc.add_posting(w, p++);
                                for (const auto& g : t.tags) doc.add_boolean_term("K" + g);
                                doc.add_boolean_term("XF" + t.facet);
                                // The same facet is also kept as a value in slot 0, because the
                                // match spy counts values, not terms.
                                doc.add_value(0, t.facet);
                                doc.set_data(t.raw_name + "\n" + t.raw_description);
                                db.add_document(doc);
                            }
                            db.commit_transaction();
                            db.commit();
                        } catch (const Xapian::Error& e) {
                            return e.get_msg();
                        }
                        return {};
                    }, [&](Figures& f) -> std::string {
                        try {
                            Xapian::Database db((root / "xapian" / "db").string());
                            // Writes a compacted copy beside the original. Its size is the "after"
                            // figure, and it is this copy that the query half opens.
                            db.compact((root / "xapian-compact").string());
                        } catch (const Xapian::Error& e) {
                            return e.get_msg();
                        }
                        f.disk_after = du(root / "xapian-compact");
                        return {};
                    })});
#endif
    (void)nothing_after;
    std::printf("Indexing %zu documents (lumidex: the index writer, 1 worker, %llu bytes, commit and merges timed)\n", n,
                static_cast<unsigned long long>(budget));
    std::printf("%-20s %12s %12s %8s %16s %16s %14s  %s\n", "engine", "docs/s wall", "docs/s cpu", "cores",
                "bytes/doc before", "bytes/doc after", "peak anon MiB", "");
    // Cores is CPU time divided by wall time: 12 CPU-seconds in 8 wall seconds print as 1.50. A
    // failed engine still gets its row, with the message at the end.
    for (const auto& r : rows) {
        std::printf("%-20s %12.0f %12.0f %8.2f %16.1f %16.1f %14.1f  %s", r.engine.c_str(),
                    static_cast<double>(n) / r.f.wall_s, static_cast<double>(n) / r.f.cpu_s, r.f.cpu_s / r.f.wall_s,
                    static_cast<double>(r.f.disk_bytes) / static_cast<double>(n),
                    static_cast<double>(r.f.disk_after) / static_cast<double>(n),
                    static_cast<double>(r.f.peak_anon_kb) / 1024.0, r.f.error);
        if (r.f.segments) std::printf("%u segments after merges", r.f.segments);
        if (r.f.side_bytes) {
            std::printf("trigram table for \"contains\" apart: %.1f bytes/doc",
                        static_cast<double>(r.f.side_bytes) / static_cast<double>(n));
        }
        std::printf("\n");
    }
    // Per wall second the extra threads count in our favour; per CPU-second they do not.
    for (size_t i = 1; i < rows.size(); ++i) {
        // The peer's time over lumidex's, so above 1 means lumidex was faster: 30 s against 12 s
        // prints 2.50x.
        std::printf("lumidex against %s: %.2fx per wall second, %.2fx per CPU-second\n", rows[i].engine.c_str(),
                    rows[i].f.wall_s / rows[0].f.wall_s, rows[i].f.cpu_s / rows[0].f.cpu_s);
    }
    std::printf("cores: CPU-seconds per wall second while indexing\n");
    // Printed for reading beside the peak column, not enforced here: 10,000,000 bytes are 9.5 MiB,
    // so the line shows 73.5 MiB.
    std::printf("lumidex memory limit: budget + 64 MiB = %.1f MiB\n", (static_cast<double>(budget) / 1048576.0) + 64.0);
#ifndef VL_HAVE_XAPIAN
    std::printf("(Xapian not found at build time: VL_INSTALL_BENCH=1 scripts/install-deps)\n");
#endif
    // Shows the indexing table before the query half starts, which matters when the output goes to
    // a file or a pipe.
    std::fflush(stdout);
    const char* no_queries = std::getenv("VL_BENCH_NO_QUERIES");
    if (!only_lumidex && !(no_queries && *no_queries && *no_queries != '0')) {
        run_queries(root, docs, f_desc, root / "xapian-compact", with_fts5);
    }
    return 0;
}
