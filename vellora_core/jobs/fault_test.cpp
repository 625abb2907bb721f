// The jobs that remove users' files, and the trash and restore they follow,
// under file-system faults on a real library: each runs once to count its
// file calls, then once for each call failing (EIO), once for the n-th call
// of each kind failing (ENOSPC) and once for every call of a kind failing,
// with a power cut after each run. The rows of main.db (read with SQLite
// itself) and the files on disk must agree, every file a row holds must keep
// its bytes, and at the end the library reopens on sound databases.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "platform/file_system.h"
#include "vellora_core/jobs/jobs.h"
#include "vellora_core/jobs/library_fixture.h"

namespace vellora::core::task::jobs {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct FaultRound {
    std::function<bool()> run;                          // true when the job succeeded
    std::vector<std::pair<stdfs::path, std::string>> kept;  // files that must stay whatever happens
};

struct JobsFaultTest : testing::LibraryFixture {
    std::shared_ptr<platform::FaultyFileSystem> faulty = std::make_shared<platform::FaultyFileSystem>();
    std::map<std::int64_t, std::string> contents;  // the bytes of every file entry made here
    std::set<std::string> orphans;                 // names put straight into the trash folder
    int next = 0;

    void SetUp() override {
        providers.file_system = faulty;
        open_library();
    }
    stdfs::path root() const { return tmp / "lib"; }
    stdfs::path trash() const { return ctx->metadata->trash_dir(); }
    stdfs::path main_db() const { return ctx->metadata->database_dir() / "main.db"; }

    db::Entry folder(const std::string& tag) {
        auto f = lib->create_folder(db::ROOT_ID, tag + std::to_string(next++));
        EXPECT_TRUE(f.ok()) << f.error().debug();
        return *f;
    }
    db::Entry file_in(const db::Entry& parent, const std::string& name) {
        const std::string text = "bytes of " + name + " " + std::to_string(next++);
        auto e = lib->create_entry_from_data(parent.id, name, std::nullopt, std::nullopt, std::nullopt,
                                             std::vector<std::uint8_t>(text.begin(), text.end()), std::nullopt);
        EXPECT_TRUE(e.ok()) << e.error().debug();
        contents[e->id] = text;
        return *e;
    }

    // The path of every entry row, built from the rows alone.
    std::map<std::string, std::int64_t> in_rows() {
        EXPECT_TRUE(ctx->database().commit().ok());
        struct Row {
            std::int64_t parent;
            std::string name;
        };
        std::map<std::int64_t, Row> rows;
        for (const auto& line :
             db::testing::column(main_db().string(), "SELECT id || '/' || parent_id || '/' || name FROM entries")) {
            const auto a = line.find('/'), b = line.find('/', a + 1);
            rows[std::stoll(line.substr(0, a))] = Row{std::stoll(line.substr(a + 1, b - a - 1)), line.substr(b + 1)};
        }
        std::map<std::string, std::int64_t> out;
        for (const auto& [id, row] : rows) {
            if (id <= 10000) continue;
            stdfs::path p;
            std::int64_t at = id;
            for (int depth = 0; depth < 64; ++depth) {
                if (at == db::ROOT_ID) {
                    p = root() / p;
                    break;
                }
                if (at == db::TRASH_ID) {
                    p = trash() / p;
                    break;
                }
                auto it = rows.find(at);
                if (it == rows.end()) break;
                p = p.empty() ? stdfs::path(it->second.name) : stdfs::path(it->second.name) / p;
                at = it->second.parent;
            }
            out[p.lexically_normal().string()] = id;
        }
        return out;
    }
    // What is on disk below the root (the library's own folders left out) and
    // in the trash folder (but for what a delete parked there after its rows
    // went, and the orphans put there by the test).
    std::set<std::string> on_disk() {
        std::set<std::string> out;
        for (auto it = stdfs::recursive_directory_iterator(root()); it != stdfs::recursive_directory_iterator(); ++it) {
            if (it->path().filename().string().rfind(".vellora", 0) == 0) {
                it.disable_recursion_pending();
                continue;
            }
            out.insert(it->path().lexically_normal().string());
        }
        for (auto it = stdfs::recursive_directory_iterator(trash()); it != stdfs::recursive_directory_iterator(); ++it) {
            const std::string top = it->path().lexically_relative(trash()).begin()->string();
            if (top.rfind(".deleting-", 0) == 0 || orphans.count(top)) continue;
            out.insert(it->path().lexically_normal().string());
        }
        return out;
    }

    void check_agree(const std::string& where) {
        const auto rows = in_rows();
        std::set<std::string> paths;
        for (const auto& [p, id] : rows) paths.insert(p);
        EXPECT_EQ(paths, on_disk()) << where;
        for (const auto& [p, id] : rows) {
            auto c = contents.find(id);
            if (c != contents.end()) {
                EXPECT_EQ(slurp(p), c->second) << where << ": the bytes of " << p;
            }
        }
    }

    void each_call_failing(const std::string& what, const std::function<FaultRound()>& make, bool must_refuse = true) {
        check_agree(what + " before");
        FaultRound clean = make();
        faulty->reset();
        ASSERT_TRUE(clean.run()) << what << " without faults";
        const auto calls = faulty->calls();
        faulty->reset();
        ASSERT_FALSE(calls.empty()) << what;
        check_agree(what + " without faults");
        std::map<std::string, std::size_t> per_op;
        for (const auto& c : calls) ++per_op[c.substr(0, c.find(' '))];

        std::vector<std::pair<std::string, std::function<void()>>> faults;
        for (std::size_t n = 1; n <= calls.size(); ++n)
            faults.emplace_back("call " + std::to_string(n) + " (" + calls[n - 1] + ") failing",
                                [this, n] { faulty->fail_call(n, EIO); });
        for (const auto& [op, count] : per_op) {
            for (std::size_t k = 1; k <= count; ++k)
                faults.emplace_back(op + " " + std::to_string(k) + " failing with ENOSPC",
                                    [this, op = op, k] { faulty->fail_op(op, k, ENOSPC); });
            faults.emplace_back("every " + op + " failing", [this, op = op] { faulty->fail_every(op, EIO); });
        }
        std::size_t refused = 0;
        for (const auto& [name, arm] : faults) {
            FaultRound r = make();
            faulty->reset();
            arm();
            const bool ok = r.run();
            const bool hit = faulty->failures() > 0;
            faulty->reset();
            faulty->crash();
            const std::string where = what + ", " + name;
            if (!ok) ++refused;
            EXPECT_TRUE(ok || hit) << where << ": failed without a fault";
            check_agree(where);
            for (const auto& [p, text] : r.kept) EXPECT_EQ(slurp(p), text) << where << ": lost " << p;
        }
        if (must_refuse) {
            EXPECT_GT(refused, 0u) << what << ": no failing call was ever reported";
        }

        // The library reopens after the last cut, on sound databases, and still agrees with the disk.
        ctx.reset();
        lib->shutdown();
        lib.reset();
        open_library();
        for (const stdfs::path& f : {main_db(), ctx->metadata->database_dir() / "thumbs.db", tasks_db()})
            if (stdfs::exists(f)) {
                EXPECT_EQ(db::testing::column(f.string(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << f;
            }
        check_agree(what + " reopened");
    }
};

TEST_F(JobsFaultTest, DeleteEntryJobOfAFolder) {
    each_call_failing("delete-entry job", [&] {
        db::Entry f = folder("d");
        file_in(f, "one.txt");
        file_in(f, "two.txt");
        return FaultRound{[this, f] { return delete_entry(*ctx, f.id).ok(); }, {}};
    });
}

TEST_F(JobsFaultTest, DeleteEntryJobOfATrashedFile) {
    each_call_failing("delete-entry job in the trash", [&] {
        db::Entry f = folder("dt");
        db::Entry e = file_in(f, "t" + std::to_string(next) + ".txt");
        EXPECT_TRUE(lib->move_entry_to_trash(e.id).ok());
        return FaultRound{[this, e] { return delete_entry(*ctx, e.id).ok(); }, {}};
    });
}

TEST_F(JobsFaultTest, TrashUnderFaults) {
    each_call_failing("trash", [&] {
        db::Entry f = folder("t");
        db::Entry e = file_in(f, "t" + std::to_string(next) + ".txt");
        return FaultRound{[this, e] { return lib->move_entry_to_trash(e.id).ok(); }, {}};
    });
}

TEST_F(JobsFaultTest, RestoreUnderFaults) {
    each_call_failing("restore", [&] {
        db::Entry f = folder("r");
        db::Entry e = file_in(f, "r" + std::to_string(next) + ".txt");
        EXPECT_TRUE(lib->move_entry_to_trash(e.id).ok());
        return FaultRound{[this, e] {
                              auto r = lib->restore_trash_entry(e.id);
                              return r.ok() && *r;
                          },
                          {}};
    });
}

// Trashed files stay, whatever fails; only what no row accounts for goes.
TEST_F(JobsFaultTest, TrashRecyclingUnderFaults) {
    each_call_failing("trash recycling", [&] {
        db::Entry f = folder("tr");
        db::Entry e = file_in(f, "kept" + std::to_string(next) + ".txt");
        EXPECT_TRUE(lib->move_entry_to_trash(e.id).ok());
        const std::string orphan = "orphan" + std::to_string(next++);
        orphans.insert(orphan);
        stdfs::create_directories(trash() / orphan / "in");
        std::ofstream(trash() / orphan / "in" / "x") << "left behind";
        clock.advance(2h);
        return FaultRound{[this] { return recycling::recycle_trash(*ctx).ok(); }, {}};
    });
}

// Over the maximum the cache gives up what the cloud holds, never a file an
// entry still needs.
TEST_F(JobsFaultTest, CacheRecyclingUnderFaults) {
    const stdfs::path cache = ctx->config.cache_path();
    stdfs::create_directories(cache);
    lib->apply_settings(std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, 1, {});
    each_call_failing("cache recycling", [&] {
        db::Entry f = folder("c");
        db::Entry needed = file_in(f, "n.png");
        const stdfs::path mine = cache / (std::to_string(needed.id) + ".png");
        const std::string text = "cached " + std::to_string(next++);
        std::ofstream(mine) << text;
        std::ofstream(cache / ("spare" + std::to_string(next++) + ".bin")) << "spare bytes";
        return FaultRound{[this] { return recycling::recycle(*ctx, *ctx).ok(); }, {{mine, text}}};
    });
}

// Whatever fails, a path that leads out of the cache folder is never removed.
TEST_F(JobsFaultTest, CleanupUnderFaults) {
    const stdfs::path cache = ctx->config.cache_path();
    stdfs::create_directories(cache);
    const stdfs::path outside = tmp.write("precious.txt", "keep");
    stdfs::create_symlink(tmp.root(), cache / "up");
    each_call_failing(
        "cleanup",
        [&] {
            const stdfs::path left = cache / ("left" + std::to_string(next++) + ".bin");
            std::ofstream(left) << "leftover";
            return FaultRound{[this, left, cache] {
                                  const bool a = cleanup::cleanup(*ctx, *ctx, std::nullopt, cache / "up" / "precious.txt").ok();
                                  const bool b = cleanup::cleanup(*ctx, *ctx, std::nullopt, left).ok();
                                  return a && b;
                              },
                              {{outside, "keep"}}};
        },
        false);
}

}  // namespace
}  // namespace vellora::core::task::jobs
