// Indexing the shared corpus with the segment writer beside SQLite FTS5 and
// Xapian, all fed the same tokens (lumidex's "default" analyzer, cut once
// before timing). Each engine runs in a child forked once the corpus is
// ready, so one engine's memory never counts for another's. One table per run.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef VL_HAVE_XAPIAN
#include <xapian.h>
#endif

#include "bench/lumidex_corpus.h"
#include "lumidex/src/indexer/segment_writer.h"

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

}  // namespace

int main() {
    lumidex_bench::Corpus corpus;
    const size_t n = corpus.size();
    const uint64_t budget = 10'000'000;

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

    auto lumidex_run = [&](bool pretokenized) {
        return [&, pretokenized]() -> std::string {
            auto index = Index::create_in_folder(root / (pretokenized ? "lumidex" : "lumidex-raw"), schema);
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
    rows.push_back({"lumidex (tokens)", in_child(root / "lumidex", lumidex_run(true))});
    rows.push_back({"lumidex (own analyzer)", in_child(root / "lumidex-raw", lumidex_run(false))});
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
                                for (const auto& w : t.name) doc.add_posting("N" + w, p++);
                                p = 1;
                                for (const auto& w : t.description) doc.add_posting(w, p++);
                                for (const auto& g : t.tags) doc.add_boolean_term("K" + g);
                                doc.add_boolean_term("XF" + t.facet);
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
    fs::remove_all(root);
    return 0;
}
