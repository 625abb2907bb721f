// Indexing the shared corpus with the segment writer beside SQLite FTS5 and
// Xapian, all fed the same tokens (lumidex's "default" analyzer, cut once
// before timing). Each engine runs in a child forked once the corpus is
// ready, so one engine's memory never counts for another's. Then the query
// half: one-term top-10, counts and facet counts on the description field,
// each engine opened once and warmed by one untimed pass of the same
// fixed-seed query list; latencies p50/p99 and the top-10 agreement with each
// peer. One table per run (VL_BENCH_NO_QUERIES=1 skips the query half).
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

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

#include "bench/lumidex_corpus.h"
#include "lumidex/src/core/searcher.h"
#include "lumidex/src/indexer/segment_writer.h"
#include "lumidex/src/query/term_query.h"

namespace fs = std::filesystem;
using namespace lumidex;

namespace {

struct TokDoc {
    std::vector<std::string> name, description;
    std::vector<std::string> tags;
    std::string facet, raw_name, raw_description;
    uint64_t size = 0;
};

struct Figures {
    double wall_s = 0, cpu_s = 0;
    uint64_t disk_bytes = 0;
    int64_t peak_anon_kb = 0;
    char error[160] = {};
};

[[noreturn]] void die(const std::string& m) {
    std::fprintf(stderr, "%s\n", m.c_str());
    std::exit(1);
}

int64_t rss_anon_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8));
    }
    return 0;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

uint64_t du(const fs::path& p) {
    uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) n += e.file_size();
    }
    return n;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& t : v) {
        if (!s.empty()) s += ' ';
        s += t;
    }
    return s;
}

PreTokenizedString pretok(const std::string& text, const std::vector<std::string>& tokens) {
    PreTokenizedString p;
    p.text = text;
    for (size_t i = 0; i < tokens.size(); ++i) p.tokens.push_back(Token(0, 0, i, tokens[i]));
    return p;
}

// Runs `body` in a child, sampling its anonymous memory every 10 ms; the
// figures come back through a pipe.
template <class F>
Figures in_child(const fs::path& dir, F&& body) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        close(fds[0]);
        Figures f;
        fs::create_directories(dir);
        const int64_t base = rss_anon_kb();
        std::atomic<bool> done{false};
        std::atomic<int64_t> peak{base};
        std::thread sampler([&] {
            while (!done) {
                const int64_t now = rss_anon_kb();
                if (now > peak) peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_seconds();
        std::string err = body();
        f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        f.cpu_s = cpu_seconds() - c0;
        done = true;
        sampler.join();
        f.peak_anon_kb = peak - base;
        f.disk_bytes = du(dir);
        std::snprintf(f.error, sizeof f.error, "%s", err.c_str());
        (void)!write(fds[1], &f, sizeof f);
        _exit(0);
    }
    close(fds[1]);
    Figures f;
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
struct TermAnswer {
    std::vector<RankedHit> top;  // best first, up to kAgreementDepth for peers
    uint64_t count = 0;
    std::map<std::string, uint64_t> facets;
};
constexpr size_t kTop = 10;
constexpr size_t kAgreementDepth = 200;

struct Latencies {
    std::vector<double> us;
    double pct(double p) const {
        if (us.empty()) return 0;
        std::vector<double> s = us;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, static_cast<size_t>(p * static_cast<double>(s.size())))];
    }
};

// What one engine answers, query type by query type.
class QueryEngine {
public:
    virtual ~QueryEngine() = default;
    virtual std::string name() const = 0;
    virtual std::vector<RankedHit> top(const std::string& term, size_t n) = 0;
    virtual uint64_t count(const std::string& term) = 0;
    virtual std::map<std::string, uint64_t> facets(const std::string& term) = 0;
};

class LumidexEngine final : public QueryEngine {
public:
    LumidexEngine(const fs::path& folder, Field desc) : desc_(desc) {
        auto index = Index::open_in_folder(folder);
        if (!index.ok()) die(index.error().to_string());
        auto metas = index->searchable_segment_metas();
        if (!metas.ok()) die(metas.error().to_string());
        std::vector<SegmentReader> readers;
        for (const auto& m : *metas) {
            auto r = SegmentReader::open(index->segment(m));
            if (!r.ok()) die(r.error().to_string());
            readers.push_back(std::move(r).value());
        }
        auto generation = SearcherGeneration::from_segment_readers(readers, 0);
        auto s = Searcher::create(index->schema(), *index, std::move(readers), std::move(generation), 100);
        if (!s.ok()) die(s.error().to_string());
        searcher_.emplace(std::move(s).value());
        segments_ = searcher_->segment_readers().size();
    }
    std::string name() const override { return "lumidex (" + std::to_string(segments_) + " segment)"; }
    std::vector<RankedHit> top(const std::string& term, size_t n) override {
        TermQuery q(Term::from_field_text(desc_, term), IndexRecordOption::WithFreqs);
        auto hits = searcher_->search(q, TopDocs::with_limit(n));
        if (!hits.ok()) die(hits.error().to_string());
        std::vector<RankedHit> out;
        for (const auto& [s, a] : *hits) out.push_back({a.doc_id, s});
        return out;
    }
    uint64_t count(const std::string& term) override {
        TermQuery q(Term::from_field_text(desc_, term), IndexRecordOption::Basic);
        auto n = searcher_->search(q, Count{});
        if (!n.ok()) die(n.error().to_string());
        return *n;
    }
    std::map<std::string, uint64_t> facets(const std::string& term) override {
        TermQuery q(Term::from_field_text(desc_, term), IndexRecordOption::Basic);
        auto collector = FacetCollector::for_field("facet");
        static const Facet root = Facet::from_text("/facet").value();
        collector.add_facet(root);
        auto counts = searcher_->search(q, collector);
        if (!counts.ok()) die(counts.error().to_string());
        std::map<std::string, uint64_t> out;
        for (const auto& [f, n] : counts->get(root)) out[f.to_path_text()] = n;
        return out;
    }

private:
    Field desc_;
    std::optional<Searcher> searcher_;
    size_t segments_ = 0;
};

class Fts5Engine final : public QueryEngine {
public:
    explicit Fts5Engine(const fs::path& file, const std::vector<TokDoc>& docs) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) die("fts5 open failed");
        // The facet side table, joined on rowid for GROUP BY (untimed).
        sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS f(rowid INTEGER PRIMARY KEY, facet TEXT); BEGIN;", nullptr, nullptr,
                     nullptr);
        sqlite3_stmt* ins = prepare("INSERT OR REPLACE INTO f(rowid, facet) VALUES (?, ?)");
        for (size_t i = 0; i < docs.size(); ++i) {
            sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
            sqlite3_bind_text(ins, 2, docs[i].facet.c_str(), -1, SQLITE_STATIC);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
        top_ = prepare("SELECT rowid, bm25(t) FROM t WHERE t MATCH ? ORDER BY bm25(t), rowid LIMIT ?");
        count_ = prepare("SELECT count(*) FROM t WHERE t MATCH ?");
        facets_ = prepare("SELECT f.facet, count(*) FROM t JOIN f ON f.rowid = t.rowid WHERE t MATCH ? GROUP BY f.facet");
    }
    ~Fts5Engine() override {
        for (auto* s : {top_, count_, facets_}) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    std::string name() const override { return "SQLite FTS5"; }
    std::vector<RankedHit> top(const std::string& term, size_t n) override {
        bind(top_, term);
        sqlite3_bind_int64(top_, 2, static_cast<sqlite3_int64>(n));
        std::vector<RankedHit> out;
        while (sqlite3_step(top_) == SQLITE_ROW) {
            out.push_back({static_cast<uint64_t>(sqlite3_column_int64(top_, 0) - 1), -sqlite3_column_double(top_, 1)});
        }
        sqlite3_reset(top_);
        return out;
    }
    uint64_t count(const std::string& term) override {
        bind(count_, term);
        uint64_t n = sqlite3_step(count_) == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(count_, 0)) : 0;
        sqlite3_reset(count_);
        return n;
    }
    std::map<std::string, uint64_t> facets(const std::string& term) override {
        bind(facets_, term);
        std::map<std::string, uint64_t> out;
        while (sqlite3_step(facets_) == SQLITE_ROW) {
            out[reinterpret_cast<const char*>(sqlite3_column_text(facets_, 0))] =
                static_cast<uint64_t>(sqlite3_column_int64(facets_, 1));
        }
        sqlite3_reset(facets_);
        return out;
    }

private:
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
        return s;
    }
    void bind(sqlite3_stmt* s, const std::string& term) {
        match_ = "description : \"" + term + "\"";
        sqlite3_bind_text(s, 1, match_.c_str(), -1, SQLITE_STATIC);
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt *top_ = nullptr, *count_ = nullptr, *facets_ = nullptr;
    std::string match_;
};

#ifdef VL_HAVE_XAPIAN
class XapianEngine final : public QueryEngine {
public:
    explicit XapianEngine(const fs::path& folder) : db_(folder.string()), enquire_(db_) {
        enquire_.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
        enquire_.set_docid_order(Xapian::Enquire::ASCENDING);
        all_ = db_.get_doccount();
    }
    std::string name() const override { return "Xapian"; }
    std::vector<RankedHit> top(const std::string& term, size_t n) override {
        enquire_.set_query(Xapian::Query(term));
        Xapian::MSet m = enquire_.get_mset(0, static_cast<Xapian::doccount>(n));
        std::vector<RankedHit> out;
        for (auto it = m.begin(); it != m.end(); ++it) out.push_back({*it - 1u, it.get_weight()});
        return out;
    }
    uint64_t count(const std::string& term) override {
        enquire_.set_query(Xapian::Query(term));
        return enquire_.get_mset(0, 0, all_).get_matches_estimated();
    }
    std::map<std::string, uint64_t> facets(const std::string& term) override {
        enquire_.set_query(Xapian::Query(term));
        Xapian::ValueCountMatchSpy spy(0);
        enquire_.add_matchspy(&spy);
        (void)enquire_.get_mset(0, 0, all_);
        enquire_.clear_matchspies();
        std::map<std::string, uint64_t> out;
        for (auto it = spy.values_begin(); it != spy.values_end(); ++it) out[*it] = it.get_termfreq();
        return out;
    }

private:
    Xapian::Database db_;
    Xapian::Enquire enquire_;
    Xapian::doccount all_ = 0;
};
#endif

// Terms drawn from the descriptions of random documents: the list follows
// the words' own frequencies, as users' queries do.
std::vector<std::string> query_terms(const std::vector<TokDoc>& docs, size_t n) {
    std::mt19937_64 rng(0x71756572795F6C69ULL);
    std::vector<std::string> out;
    while (out.size() < n) {
        const TokDoc& d = docs[rng() % docs.size()];
        if (d.description.empty()) continue;
        out.push_back(d.description[rng() % d.description.size()]);
    }
    return out;
}

// The share of our top hits that the peer also ranks in its top 10, a hit
// tied with the peer's tenth score counting as agreeing.
double agreement(const std::vector<RankedHit>& ours, const std::vector<RankedHit>& peer) {
    if (ours.empty() && peer.empty()) return 1.0;
    const size_t k = std::min(kTop, ours.size());
    if (k == 0) return 0.0;
    std::map<uint64_t, double> peer_score;
    for (const auto& h : peer) peer_score[h.doc] = h.score;
    std::set<uint64_t> peer_top;
    for (size_t i = 0; i < std::min(kTop, peer.size()); ++i) peer_top.insert(peer[i].doc);
    const double tenth = peer.size() >= kTop ? peer[kTop - 1].score : -1e300;
    size_t agree = 0;
    for (size_t i = 0; i < k; ++i) {
        const auto it = peer_score.find(ours[i].doc);
        const bool tied = it != peer_score.end() && std::fabs(it->second - tenth) <= 1e-9 * std::fabs(tenth);
        agree += peer_top.count(ours[i].doc) || tied ? 1 : 0;
    }
    return static_cast<double>(agree) / static_cast<double>(k);
}

double load_average() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

void run_queries(const fs::path& root, const std::vector<TokDoc>& docs, Field f_desc, Field) {
    const size_t num_queries = 200;
    const std::vector<std::string> terms = query_terms(docs, num_queries);
    std::vector<std::unique_ptr<QueryEngine>> engines;
    engines.push_back(std::make_unique<LumidexEngine>(root / "lumidex-one", f_desc));
    engines.push_back(std::make_unique<Fts5Engine>(root / "fts5" / "fts.db", docs));
#ifdef VL_HAVE_XAPIAN
    engines.push_back(std::make_unique<XapianEngine>(root / "xapian" / "db"));
#endif
    const double load_before = load_average();
    struct Row {
        Latencies top, count, facets;
        std::vector<TermAnswer> answers;
    };
    std::vector<Row> rows(engines.size());
    for (size_t e = 0; e < engines.size(); ++e) {
        QueryEngine& q = *engines[e];
        Row& row = rows[e];
        // Untimed: the warm pass, and the answers compared below.
        for (const auto& t : terms) {
            TermAnswer a;
            a.top = q.top(t, e == 0 ? kTop : kAgreementDepth);
            a.count = q.count(t);
            a.facets = q.facets(t);
            row.answers.push_back(std::move(a));
        }
        auto timed = [&](Latencies& l, auto&& run) {
            for (const auto& t : terms) {
                const auto t0 = Clock::now();
                run(t);
                l.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        };
        timed(row.top, [&](const std::string& t) { (void)q.top(t, kTop); });
        timed(row.count, [&](const std::string& t) { (void)q.count(t); });
        timed(row.facets, [&](const std::string& t) { (void)q.facets(t); });
    }
    const double load_after = load_average();

    std::printf("\nQueries on the description field: %zu terms drawn from the corpus, warm (one untimed pass first)\n",
                num_queries);
    std::printf("%-22s %11s %11s %11s %11s %11s %11s\n", "engine", "top10 p50", "top10 p99", "count p50", "count p99",
                "facets p50", "facets p99");
    for (size_t e = 0; e < engines.size(); ++e) {
        const Row& r = rows[e];
        std::printf("%-22s %9.0fus %9.0fus %9.0fus %9.0fus %9.0fus %9.0fus\n", engines[e]->name().c_str(), r.top.pct(0.5),
                    r.top.pct(0.99), r.count.pct(0.5), r.count.pct(0.99), r.facets.pct(0.5), r.facets.pct(0.99));
    }
    for (size_t e = 1; e < engines.size(); ++e) {
        double sum = 0, worst = 1;
        size_t below = 0, count_diff = 0, facet_diff = 0;
        for (size_t i = 0; i < terms.size(); ++i) {
            const double a = agreement(rows[0].answers[i].top, rows[e].answers[i].top);
            sum += a;
            worst = std::min(worst, a);
            below += a < 0.9 ? 1 : 0;
            count_diff += rows[0].answers[i].count != rows[e].answers[i].count ? 1 : 0;
            std::map<std::string, uint64_t> ours;
            for (const auto& [k, v] : rows[0].answers[i].facets) ours[k.substr(std::string("/facet/").size())] = v;
            std::map<std::string, uint64_t> theirs;
            for (const auto& [k, v] : rows[e].answers[i].facets) theirs[k.rfind("/facet/", 0) == 0 ? k.substr(7) : k] = v;
            facet_diff += ours != theirs ? 1 : 0;
        }
        std::printf("top-10 agreement with %-12s mean %.3f, lowest %.2f, %zu of %zu queries below 0.9; counts differ in "
                    "%zu, facet counts in %zu\n",
                    engines[e]->name().c_str(), sum / static_cast<double>(terms.size()), worst, below, terms.size(),
                    count_diff, facet_diff);
    }
    std::printf("load average (1 min) %.1f before the query half, %.1f after, on %u cores\n", load_before, load_after,
                std::thread::hardware_concurrency());
}

}  // namespace

int main() {
    lumidex_bench::Corpus corpus;
    const size_t n = corpus.size();
    const uint64_t budget = 10'000'000;
    const uint64_t kOneSegmentBudget = 2'000'000'000;

    SchemaBuilder b;
    TextFieldIndexing text;
    text.set_tokenizer("default").set_index_option(IndexRecordOption::WithFreqsAndPositions);
    TextOptions text_opts;
    text_opts.set_indexing_options(text);
    TextFieldIndexing raw;
    raw.set_tokenizer("raw").set_index_option(IndexRecordOption::Basic);
    raw.fieldnorms = false;
    TextOptions tag_opts;
    tag_opts.set_indexing_options(raw);
    const Field f_name = b.add_text_field("name", text_opts);
    const Field f_desc = b.add_text_field("description", text_opts);
    const Field f_tags = b.add_text_field("tags", tag_opts);
    const Field f_facet = b.add_facet_field("facet", FacetOptions{});
    const Field f_size = b.add_u64_field("size", INDEXED | FAST);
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
        docs[i].facet = "/facet/" + d.facet;
        docs[i].size = d.size;
    }
    char tmpl[] = "/tmp/lumidex-index-bench-XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp failed");
    const fs::path root = tmpl;

    auto lumidex_run = [&](bool pretokenized, const std::string& folder, uint64_t budget) {
        return [&, pretokenized, folder, budget]() -> std::string {
            auto index = Index::create_in_folder(root / folder, schema);
            if (!index.ok()) return index.error().to_string();
            std::vector<SegmentMeta> segments;
            Segment current = index->new_segment();
            auto writer = SegmentWriter::for_segment(budget, current);
            if (!writer.ok()) return writer.error().to_string();
            auto flush = [&]() -> std::string {
                const uint32_t max_doc = writer->max_doc();
                auto r = std::move(*writer).finalize();
                if (!r.ok()) return r.error().to_string();
                segments.push_back(index->inventory().new_segment_meta(current.id(), max_doc));
                return {};
            };
            for (size_t i = 0; i < n; ++i) {
                const TokDoc& t = docs[i];
                Document doc;
                if (pretokenized) {
                    doc.add_field_value(f_name, Value::pre_tok_str(pretok(t.raw_name, t.name)));
                    doc.add_field_value(f_desc, Value::pre_tok_str(pretok(t.raw_description, t.description)));
                } else {
                    doc.add_text(f_name, t.raw_name);
                    doc.add_text(f_desc, t.raw_description);
                }
                for (const auto& tag : t.tags) doc.add_text(f_tags, tag);
                doc.add_facet(f_facet, Facet::from_text(t.facet).value());
                doc.add_u64(f_size, t.size);
                auto r = writer->add_document({i, std::move(doc)});
                if (!r.ok()) return r.error().to_string();
                if (writer->mem_usage() >= budget - 1'000'000) {
                    if (auto e = flush(); !e.empty()) return e;
                    current = index->new_segment();
                    writer = SegmentWriter::for_segment(budget, current);
                    if (!writer.ok()) return writer.error().to_string();
                }
            }
            if (writer->max_doc() > 0) {
                if (auto e = flush(); !e.empty()) return e;
            }
            auto metas = index->load_metas();
            if (!metas.ok()) return metas.error().to_string();
            metas->segments = segments;
            metas->opstamp = n;
            auto saved = index_meta::save_metas(*metas, index->directory());
            return saved.ok() ? std::string() : saved.error().to_string();
        };
    };

    struct Row {
        std::string engine;
        Figures f;
    };
    std::vector<Row> rows;
    rows.push_back({"lumidex (tokens)", in_child(root / "lumidex", lumidex_run(true, "lumidex", budget))});
    rows.push_back({"lumidex (own analyzer)", in_child(root / "lumidex-raw", lumidex_run(false, "lumidex-raw", budget))});
    // The query half searches one segment: the indexing issue measures the
    // library's configuration after merges.
    rows.push_back({"lumidex (one segment)", in_child(root / "lumidex-one", lumidex_run(true, "lumidex-one", kOneSegmentBudget))});
    rows.push_back({"SQLite FTS5", in_child(root / "fts5", [&]() -> std::string {
                        sqlite3* db = nullptr;
                        if (sqlite3_open((root / "fts5" / "fts.db").c_str(), &db) != SQLITE_OK) return "open failed";
                        sqlite3_exec(db,
                                     "CREATE VIRTUAL TABLE t USING fts5(name, description, tags, facet, tokenize='ascii');"
                                     "BEGIN;",
                                     nullptr, nullptr, nullptr);
                        sqlite3_stmt* st = nullptr;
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
                    })});
#ifdef VL_HAVE_XAPIAN
    rows.push_back({"Xapian", in_child(root / "xapian", [&]() -> std::string {
                        try {
                            Xapian::WritableDatabase db((root / "xapian" / "db").string(), Xapian::DB_CREATE_OR_OVERWRITE);
                            db.begin_transaction();
                            for (const auto& t : docs) {
                                Xapian::Document doc;
                                Xapian::termpos p = 1;
                                // Without weight: the document length counts only the description.
                                for (const auto& w : t.name) doc.add_posting("N" + w, p++, 0);
                                p = 1;
                                for (const auto& w : t.description) doc.add_posting(w, p++);
                                for (const auto& g : t.tags) doc.add_boolean_term("K" + g);
                                doc.add_boolean_term("XF" + t.facet);
                                doc.add_value(0, t.facet);
                                db.add_document(doc);
                            }
                            db.commit_transaction();
                            db.commit();
                        } catch (const Xapian::Error& e) {
                            return e.get_msg();
                        }
                        return {};
                    })});
#endif
    std::printf("Indexing %zu documents (budget %llu bytes, segment finalized at budget - 1,000,000)\n", n,
                static_cast<unsigned long long>(budget));
    std::printf("%-24s %12s %12s %10s %14s  %s\n", "engine", "docs/s wall", "docs/s cpu", "bytes/doc", "peak anon MiB", "");
    for (const auto& r : rows) {
        std::printf("%-24s %12.0f %12.0f %10.1f %14.1f  %s\n", r.engine.c_str(), static_cast<double>(n) / r.f.wall_s,
                    static_cast<double>(n) / r.f.cpu_s, static_cast<double>(r.f.disk_bytes) / static_cast<double>(n),
                    static_cast<double>(r.f.peak_anon_kb) / 1024.0, r.f.error);
    }
#ifndef VL_HAVE_XAPIAN
    std::printf("(Xapian not found at build time: VL_INSTALL_BENCH=1 scripts/install-deps)\n");
#endif
    const char* no_queries = std::getenv("VL_BENCH_NO_QUERIES");
    if (!(no_queries && *no_queries && *no_queries != '0')) run_queries(root, docs, f_desc, f_facet);
    fs::remove_all(root);
    return 0;
}
