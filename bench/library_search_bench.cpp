// The library search on a deterministic library of 100,000 entries
// (camel-case, numbered and CJK names with pinyin, folder chains, tags,
// ratings, image sizes, palettes), beside SQLite FTS5 over the same entries
// in the same run: indexing through index_entries and commit (entries per
// second of wall time and of CPU time), then warm p50 and p99 per query kind
// after one untimed pass, with both engines' hit counts. FTS5 uses the
// trigram tokenizer for names and texts and a side table for facets; a
// keyword whose terms all have three characters or more goes through MATCH,
// a shorter one through LIKE on a plain copy of the same columns (the
// trigram index cannot serve it). Then entries one per commit, as new files
// come in one by one: ours through index_entries and commit, FTS5 one
// transaction each with synchronous=FULL (each commit durable, as ours).
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/work_dir.h"
#include "vellora_core/search/entry_doc.h"
#include "vellora_core/search/indexing.h"
#include "vellora_core/util/pinyin.h"

namespace fs = std::filesystem;
using namespace vellora::core;
using Clock = std::chrono::steady_clock;

namespace {

// Fixes the size of the bulk load; the rates printed at the end divide this number by the seconds
// taken.
constexpr int kEntries = 100'000;
// Timed runs per query kind and engine. With 40 samples, percentile() takes index 19 for p50 and
// 38 for p99, the second slowest run.
constexpr int kRuns = 40;

// make_library() draws with a literal % 16, so the list's length and that number have to change
// together. The words must begin with a lower-case ASCII letter for the capitalising step there.
const char* const kWords[] = {"logo", "design", "final", "poster", "sunset", "beach", "photo", "banner", "icon",
                              "sketch", "draft", "mockup", "cover", "brand", "layout", "print"};
// Ten words of two characters each, drawn with % 10. One of them alone is too short for a trigram,
// which is what brings the LIKE form into the comparison.
const char* const kCjk[] = {"设计", "图片", "海报", "标志", "照片", "素材", "字体", "颜色", "背景", "封面"};
const char* const kExt[] = {".png", ".jpg", ".psd", ".ai", ".pdf", ".svg"};

// Three parallel vectors: index i is the same entry in each. The index documents point into
// entries, so it must not grow or move once they are built.
struct Library {
    std::vector<db::Entry> entries;
    std::vector<std::vector<std::int64_t>> folders;  // ancestor chain per entry
    std::vector<std::vector<std::string>> tag_names;
};

// A fixed seed makes the same program build the same library in each run, so hit counts can be
// compared between runs. Adding, dropping or moving a draw shifts all that follow and changes
// those counts.
Library make_library() {
    std::mt19937_64 rng(20240601);
    Library lib;
    lib.entries.reserve(kEntries);
    // 200 folders in chains of up to four under the root.
    std::vector<std::vector<std::int64_t>> chains;
    // Each chain lists a folder first and then its ancestors, nearest first. The first four
    // folders stand alone; a later one joins an earlier chain, unless that already has four
    // folders. Folder 10010 below 10003 gives {10010, 10003}.
    for (int f = 0; f < 200; ++f) {
        std::vector<std::int64_t> chain{10001 + f};
        if (f >= 4) {
            const auto& parent = chains[static_cast<std::size_t>(rng() % chains.size())];
            if (parent.size() < 4) chain.insert(chain.end(), parent.begin(), parent.end());
        }
        chains.push_back(chain);
    }
    // The root, id 1, is added after all chains are built. Added earlier, it would count towards
    // the limit of four and appear twice in every inherited chain.
    for (auto& c : chains) c.push_back(1);
    for (int i = 0; i < kEntries; ++i) {
        db::Entry e = db::Entry::make_new();
        // Entry ids start above the folder ids 10001 to 10200 and the root's 1, so the ranges
        // cannot meet.
        e.id = 20001 + i;
        e.kind = db::EntryKind::File;
        std::string name;
        switch (rng() % 3) {
            case 0: {
                std::string a = kWords[rng() % 16], b = kWords[rng() % 16];
                // Subtracting 32 turns an ASCII lower-case letter into its capital: "logo",
                // "design" and "final" become "logoDesign_final".
                b[0] = static_cast<char>(b[0] - 32);
                name = a + b + "_" + kWords[rng() % 16];
                break;
            }
            case 1: name = std::string(kWords[rng() % 16]) + "_" + std::to_string(rng() % 10000); break;
            default: name = std::string(kCjk[rng() % 10]) + kCjk[rng() % 10] + std::to_string(rng() % 100); break;
        }
        name += kExt[rng() % 6];
        e.name_pinyin = util::pinyin::maybe_to_pinyin(name);
        e.name = name;
        // About a quarter of the entries lie directly in the root. One branch is a temporary, so
        // the expression yields a copy in either case, and the const reference keeps it alive to
        // the end of the iteration.
        const auto& chain = rng() % 4 == 0 ? std::vector<std::int64_t>{1} : chains[rng() % chains.size()];
        e.parent_id = chain.front();
        // About a fifth of the entries get no rating; the others get 0 to 5, so an absent rating
        // and a zero both occur.
        if (rng() % 5) e.rating = static_cast<std::int32_t>(rng() % 6);
        std::vector<std::string> tags;
        std::string tag_ids;
        // Zero to three tags with ids 1 to 50. The same id can be drawn twice for one entry.
        for (int t = static_cast<int>(rng() % 4); t > 0; --t) {
            const int id = 1 + static_cast<int>(rng() % 50);
            // The entry stores ids joined by "|", such as "7|31", while the searchable names
            // "tag7" and "tag31" go into the separate list.
            tag_ids += (tag_ids.empty() ? "" : "|") + std::to_string(id);
            tags.push_back("tag" + std::to_string(id));
        }
        if (!tag_ids.empty()) e.tags = tag_ids;
        std::string palette;
        for (int c = 0; c < 5; ++c) {
            // Five random 32-bit colours per entry, stored in decimal and joined by commas; the
            // colour query further down reads red from the top byte, then green and blue.
            const std::uint32_t v = static_cast<std::uint32_t>(rng());
            palette += (c ? "," : "") + std::to_string(v);
        }
        e.metadata.json = R"({"image_width":)" + std::to_string(50 + rng() % 2000) + R"(,"image_height":)" +
                          std::to_string(50 + rng() % 2000) + R"(,"color_palette":")" + palette + "\"}";
        lib.entries.push_back(std::move(e));
        lib.folders.push_back(chain);
        lib.tag_names.push_back(std::move(tags));
    }
    return lib;
}

// One row of the printed table: our query beside its counterpart in SQL. With facets_call set, q
// goes to facets() instead of search(). fts_how is only a label for the last column.
struct Kind {
    std::string name;
    query::Query q;
    std::string fts_sql;  // counts the hits; empty: no counterpart
    std::string fts_how;
    bool facets_call = false;
};

// Builds a query with a single filter. The limit of 50 bounds the returned page only; the full
// number of hits comes from the count that run_ours asks for.
query::Query filter(query::FilterType k, query::Filter f) {
    query::Query q;
    q.limit = 50;
    q.filters.insert(k, {std::move(f)});
    return q;
}

// The clock id decides whose time is read: the whole process with its worker threads, or the
// calling thread alone. The indexing figures depend on that difference.
double cpu_seconds(clockid_t which) {
    timespec ts{};
    clock_gettime(which, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sorts its own copy and rounds the index down, without interpolation. The samples must not be
// empty, since size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Adds up the first column over all rows. A plain count gives its one value, a GROUP BY the sum
// over its groups. A statement that does not compile ends the program, so no figure is printed for
// it.
std::int64_t sql_count(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n%s\n", sqlite3_errmsg(db), sql.c_str());
        exit(1);
    }
    std::int64_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) n += sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

// Exits at the first error, so no timing is reported for tables or transactions that failed.
void sql_exec(sqlite3* db, const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", msg ? msg : "?");
        exit(1);
    }
}

// One entry's rows in the peer's tables: its text in FTS5 and in a plain
// table (LIKE on terms under three characters, which the trigram index
// cannot serve), its facets and its colours.
class PeerRows {
public:
    // The statements are prepared once and reused for each entry. The tables must exist before
    // this constructor runs, because SQLite resolves their names while preparing.
    explicit PeerRows(sqlite3* db) {
        sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, name, text) VALUES (?, ?, ?)", -1, &ins_, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO plain(id, name, text) VALUES (?, ?, ?)", -1, &pla_, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO facets VALUES (?, ?)", -1, &fac_, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO colors VALUES (?, ?)", -1, &col_, nullptr);
    }
    // Callers wrap this in BEGIN and COMMIT. Outside a transaction each insert would commit on its
    // own, and one entry takes several inserts.
    void write(const db::Entry& e, const std::vector<std::string>& tags, const EntryDoc& doc) {
        // The name and its pinyin share one column, so a search on name can hit either of them.
        const std::string name = e.name_pinyin ? e.name + "?" + *e.name_pinyin : e.name;
        // The keyword column: the name followed by the tag names, such as "logo_42.png tag7
        // tag31".
        std::string text = e.name;
        for (const auto& t : tags) text += " " + t;
        // Both statements take the same three parameters, so one loop fills both tables. Using the
        // entry's id as the rowid is what lets the queries match docs with facets.
        for (sqlite3_stmt* st : {ins_, pla_}) {
            sqlite3_bind_int64(st, 1, e.id);
            sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            // A statement must be reset before it can be bound and run again. Old bindings survive
            // a reset, but each parameter is bound anew every time.
            sqlite3_reset(st);
        }
        // The paths come from our own search code, so both engines count the same facets for an
        // entry.
        for (const auto& p : search::entry_facet_paths(doc)) {
            sqlite3_bind_int64(fac_, 1, e.id);
            sqlite3_bind_text(fac_, 2, p.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(fac_);
            sqlite3_reset(fac_);
        }
        for (std::uint32_t c : e.color_palette()) {
            sqlite3_bind_int64(col_, 1, e.id);
            // Bound as 64 bits, so a colour with its top bit set stays positive and the shifts in
            // the colour query work on the plain 32-bit value.
            sqlite3_bind_int64(col_, 2, c);
            sqlite3_step(col_);
            sqlite3_reset(col_);
        }
    }
    // Has to be called by hand before the connection is closed, as there is no destructor to do
    // it. Clearing the pointers makes a second call do nothing, since finalizing a null statement
    // is a no-op.
    void finalize() {
        for (sqlite3_stmt* st : {ins_, pla_, fac_, col_}) sqlite3_finalize(st);
        ins_ = pla_ = fac_ = col_ = nullptr;
    }

private:
    sqlite3_stmt *ins_ = nullptr, *pla_ = nullptr, *fac_ = nullptr, *col_ = nullptr;
};

}  // namespace

int main() {
    const vellora::bench::WorkDir work("library-search-bench");
    const fs::path root = work.path();
    // Stays alive and unchanged to the end of main, as the documents hold pointers to its entries.
    const Library lib = make_library();

    // ---- our index
    auto opened = search::Indexing::open(vellora::platform::linux_file_system(), root / "index");
    if (!opened.ok()) return 1;
    auto ix = std::move(opened).value();
    std::vector<EntryDoc> docs;
    // Built before the clock starts, so this work is not counted as indexing; the FTS5 load reuses
    // the same documents for its facets.
    for (std::size_t i = 0; i < lib.entries.size(); ++i) docs.push_back(EntryDoc{&lib.entries[i], lib.folders[i], lib.tag_names[i]});
    auto t0 = Clock::now();
    double c0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    // Hands over 1,000 documents at a time, 100 batches in all, with one commit at the end; min()
    // keeps the last batch within the vector.
    for (std::size_t i = 0; i < docs.size(); i += 1000) {
        ix->index_entries(std::vector<EntryDoc>(docs.begin() + static_cast<long>(i),
                                                docs.begin() + static_cast<long>(std::min(docs.size(), i + 1000))));
    }
    if (!ix->commit().ok()) return 1;
    const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Not const: merges go on after the commit, and their CPU time is added further down, once the
    // FTS5 load is over.
    double ours_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;

    // Entries of their own (new ids) for the one-per-commit rounds.
    constexpr int kSingles = 200;
    // Copies of the first 200 entries under ids from 900,000,000 up, so they come in as new
    // entries instead of standing for ones already indexed. Folders and tags are still taken from
    // lib at the same position.
    std::vector<db::Entry> singles(lib.entries.begin(), lib.entries.begin() + kSingles);
    for (int i = 0; i < kSingles; ++i) singles[i].id = 900'000'000 + i;
    std::vector<double> ours_single;
    const double single_c0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < kSingles; ++i) {
        const auto s0 = Clock::now();
        ix->index_entries({EntryDoc{&singles[i], lib.folders[i], lib.tag_names[i]}});
        if (!ix->commit().ok()) return 1;
        ours_single.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
    }
    const double ours_single_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - single_c0;

    // ---- FTS5 over the same entries
    sqlite3* db = nullptr;
    sqlite3_open((root / "fts.db").c_str(), &db);
    // NORMAL is enough for the bulk load, which is a single transaction. The index on facets also
    // holds the id, so a lookup by facet finds its entries without reading the table.
    sql_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE VIRTUAL TABLE docs USING fts5(name, text, tokenize='trigram');"
                 "CREATE TABLE plain(id INTEGER PRIMARY KEY, name TEXT, text TEXT);"
                 "CREATE TABLE facets(id INTEGER, facet TEXT); CREATE INDEX facets_f ON facets(facet, id);"
                 "CREATE TABLE colors(id INTEGER, color INTEGER);");
    // SQLite works on this thread alone: what the process spends beyond this
    // thread meanwhile is our index's merges, still running after its commit.
    t0 = Clock::now();
    c0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    // Read together with the process clock above; the split of CPU time between the two engines
    // needs both starting points.
    const double thread0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    // One transaction for the whole load, to match the single commit on our side.
    sql_exec(db, "BEGIN");
    PeerRows rows(db);
    for (std::size_t i = 0; i < lib.entries.size(); ++i) rows.write(lib.entries[i], lib.tag_names[i], docs[i]);
    rows.finalize();
    sql_exec(db, "COMMIT");
    const double fts_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double fts_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
    // What the process spent beyond this thread goes to our account: 9.0 s for the process and 7.5
    // s for the thread would add 1.5 s to ours_cpu.
    ours_cpu += (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - c0) - fts_cpu;

    // Each commit durable on return, as ours: FULL syncs the WAL at every commit.
    sql_exec(db, "PRAGMA synchronous=FULL");
    std::vector<double> fts_single;
    const double fts_single_c0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    {
        // A fresh set of statements, since the first was finalized after the bulk load. Preparing
        // them falls outside the per-commit times.
        PeerRows one(db);
        for (int i = 0; i < kSingles; ++i) {
            const auto s0 = Clock::now();
            const db::Entry& e = singles[i];
            // The explicit transaction makes all rows of one entry a single commit, so its text,
            // facets and colours share one sync.
            sql_exec(db, "BEGIN");
            one.write(e, lib.tag_names[i], EntryDoc{&e, lib.folders[i], lib.tag_names[i]});
            sql_exec(db, "COMMIT");
            fts_single.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
        }
        one.finalize();
    }
    const double fts_single_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - fts_single_c0;
    // Back to the setting of the bulk load; from here on the database is only read.
    sql_exec(db, "PRAGMA synchronous=NORMAL");

    // ---- the query kinds
    std::vector<Kind> kinds;
    // An empty SQL text leaves "n/a" in the FTS5 columns. By now both engines hold 100,200
    // entries, the 200 single ones included, so their hit counts refer to the same set.
    kinds.push_back({"fuzzy name 'lgo'", filter(query::FilterType::Filename, query::Filter::must("lgo")), "", "n/a", false});
    // One letter, as the filter bar sends it at the first key: most names match.
    kinds.push_back({"fuzzy name 'p'", filter(query::FilterType::Filename, query::Filter::must("p")), "", "n/a", false});
    // The SQL pattern needs its trailing % because the name column can go on after the extension
    // with the pinyin.
    kinds.push_back({"wildcard '*.psd'", filter(query::FilterType::Filename, query::Filter::must("*.psd")),
                     "SELECT count(*) FROM docs WHERE name LIKE '%.psd%'", "LIKE", false});
    // The two characters are searched separately and may stand anywhere in the text, not just side
    // by side. This goes to the plain table, as one character is too short for a trigram.
    kinds.push_back({"CJK keyword '设计'", filter(query::FilterType::Keyword, query::Filter::must("设计")),
                     "SELECT count(*) FROM plain WHERE text LIKE '%设%' AND text LIKE '%计%'", "LIKE", false});
    kinds.push_back({"keyword 'poster'", filter(query::FilterType::Keyword, query::Filter::must("poster")),
                     "SELECT count(*) FROM docs WHERE docs MATCH 'text:\"poster\"'", "MATCH", false});
    {
        // The filter values are tag ids, which appear as '/tag/7' and '/tag/8' in the side table.
        // The subquery removes entries that carry both.
        query::Query q = filter(query::FilterType::Tag, query::Filter::must("7"));
        q.filters.add_one(query::FilterType::Tag, query::Filter::must_not("8"));
        kinds.push_back({"tag 7 without 8", q,
                         "SELECT count(DISTINCT id) FROM facets WHERE facet = '/tag/7' AND id NOT IN "
                         "(SELECT id FROM facets WHERE facet = '/tag/8')",
                         "side table", false});
    }
    // #c04020 is 192, 64, 32, and each channel may differ by up to 31: red 161 to 223, green 33 to
    // 95, blue 1 to 63. DISTINCT counts an entry once even if several of its five colours match.
    kinds.push_back({"colour '#c04020'", filter(query::FilterType::Color, query::Filter::must("#c04020")),
                     "SELECT count(DISTINCT id) FROM colors WHERE abs(((color >> 24) & 255) - 192) <= 31 AND "
                     "abs(((color >> 16) & 255) - 64) <= 31 AND abs(((color >> 8) & 255) - 32) <= 31 AND (color & 255) > 0",
                     "side table", false});
    {
        query::Query q = filter(query::FilterType::Filename, query::Filter::must("*.png"));
        q.filters.add_one(query::FilterType::Tag, query::Filter::must("3"));
        q.filters.add_one(query::FilterType::Color, query::Filter::should("#808080"));
        kinds.push_back({"filename + tag + colour", q, "", "n/a", false});
    }
    {
        // The second half of the SQL groups the facets of the hits but returns only zeros, so
        // sql_count() still yields the plain number of hits while SQLite does the facet work as
        // well.
        query::Query q = filter(query::FilterType::Keyword, query::Filter::must("logo"));
        q.count = true;
        q.facet_counts = true;
        kinds.push_back({"search with count and facets", q,
                         "SELECT count(*) FROM docs WHERE docs MATCH 'text:\"logo\"' UNION ALL SELECT 0 FROM "
                         "(SELECT facet, count(*) FROM facets WHERE id IN (SELECT rowid FROM docs WHERE docs MATCH "
                         "'text:\"logo\"') AND (facet LIKE '/folder/%' OR facet LIKE '/tag/%' OR facet LIKE "
                         "'/shape/%' OR facet LIKE '/file_type/%') GROUP BY facet)",
                         "MATCH + side table", false});
    }
    // The hits here are pairs of entry and tag, on both sides: an entry with tags 3 and 7 is
    // counted once under each.
    kinds.push_back({"facets '/tag'", query::Query{},
                     "SELECT count(DISTINCT id) FROM facets WHERE facet LIKE '/tag/%' GROUP BY facet", "side table", true});

    std::printf("entries %d; indexing: ours %.0f entries/s (%.2f s), FTS5 %.0f entries/s (%.2f s)\n", kEntries,
                kEntries / ours_s, ours_s, kEntries / fts_s, fts_s);
    std::printf("indexing per CPU-second: ours %.0f entries/s (%.2f CPU-s), FTS5 %.0f entries/s (%.2f CPU-s); "
                "ours against FTS5 %.2fx per wall second, %.2fx per CPU-second\n",
                kEntries / ours_cpu, ours_cpu, kEntries / fts_cpu, fts_cpu, fts_s / ours_s, fts_cpu / ours_cpu);
    // Takes the upper of the two middle samples: index 100 of 200.
    auto p50 = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("one entry per commit (%d commits): ours p50 %.2f ms, %.2f CPU-ms per commit; FTS5 (one durable "
                "transaction each) p50 %.2f ms, %.2f CPU-ms per commit\n",
                kSingles, p50(ours_single), 1000 * ours_single_cpu / kSingles, p50(fts_single),
                1000 * fts_single_cpu / kSingles);
    std::printf("| kind | ours p50 ms | ours p99 ms | ours hits | FTS5 p50 ms | FTS5 p99 ms | FTS5 hits | FTS5 form |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (auto& k : kinds) {
        // One run of our side, returning its hits. Both the untimed pass and the timed runs go
        // through it, so they do the same work.
        auto run_ours = [&]() -> std::uint64_t {
            if (k.facets_call) {
                auto f = ix->facets(k.q, "/tag");
                std::uint64_t n = 0;
                for (const auto& [facet, c] : *f) n += c;
                return n;
            }
            query::Query q = k.q;
            // Asked for in every kind, because the SQL side counts all its hits too; without it
            // our search could stop at a page of 50.
            q.count = true;
            auto r = ix->search(q);
            if (!r.ok()) {
                std::fprintf(stderr, "%s\n", r.error().debug().c_str());
                exit(1);
            }
            return *r->count;
        };
        // The untimed pass: it warms the caches and supplies the hit count for the table.
        const std::uint64_t hits = run_ours();
        std::vector<double> ours;
        for (int i = 0; i < kRuns; ++i) {
            const auto s = Clock::now();
            (void)run_ours();
            ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        }
        std::string f50 = "n/a", f99 = "n/a", fhits = "n/a";
        if (!k.fts_sql.empty()) {
            // The same for SQLite. sql_count() prepares its statement on each call, so the timed
            // runs below include that cost.
            const std::int64_t n = sql_count(db, k.fts_sql);
            std::vector<double> fts;
            for (int i = 0; i < kRuns; ++i) {
                const auto s = Clock::now();
                (void)sql_count(db, k.fts_sql);
                fts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
            }
            // One buffer serves both numbers, as assigning it to a string copies the text before
            // the next snprintf overwrites it.
            char b[64];
            std::snprintf(b, sizeof b, "%.2f", percentile(fts, 0.5));
            f50 = b;
            std::snprintf(b, sizeof b, "%.2f", percentile(fts, 0.99));
            f99 = b;
            fhits = std::to_string(n);
        }
        std::printf("| %s | %.2f | %.2f | %llu | %s | %s | %s | %s |\n", k.name.c_str(), percentile(ours, 0.5),
                    percentile(ours, 0.99), static_cast<unsigned long long>(hits), f50.c_str(), f99.c_str(),
                    fhits.c_str(), k.fts_how.c_str());
    }
    // Both engines are closed here, ahead of work, which was declared first and is therefore
    // destroyed last.
    sqlite3_close(db);
    ix->close();
    ix.reset();
    return 0;
}
