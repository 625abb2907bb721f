// The block fetcher, the uploader's cut and the block store under file-system
// faults: each operation runs once to count its file calls, then again with
// each of those calls failing in turn (the n-th call, and the n-th call of
// each kind), and after every round a power cut is played. Then the files on
// disk and blocks.db must agree with what the operation reported: a fetched
// file is whole or not there, a user's file is never lost, and nothing is
// left in the cache.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "libs/codec/codec.h"
#include "platform/file_system.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/api/create_entry.h"
#include "vellora_core/api/op_frame.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/blocks/fetcher.h"
#include "vellora_core/blocks/install.h"
#include "vellora_core/blocks/store.h"
#include "vellora_core/blocks/uploader.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/entry_state/steps.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/http/client.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/util/time.h"

namespace vellora::core::blocks {
namespace {

namespace stdfs = std::filesystem;

const http::ClientCredential kFaultCredential{"0123456789abcdef0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};

std::string fault_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

std::string fault_read(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void fault_write(const stdfs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// One armed failure: the n-th call of all, or the n-th call of one kind.
struct Fault {
    std::string op;  // empty: the n-th call of all
    std::size_t n = 0;
    int error = EIO;
    std::string text(const std::vector<std::string>& calls) const {
        if (op.empty()) return "call " + std::to_string(n) + " (" + calls[n - 1] + ") failing with " + std::to_string(error);
        return op + " " + std::to_string(n) + " failing with " + std::to_string(error);
    }
};

// Every failure a round runs under, from the calls of a clean run: each call
// with EIO and ENOSPC, and the n-th call of each kind with EIO (the blocks
// run in parallel, so the order of kinds may differ from run to run).
std::vector<Fault> faults_of(const std::vector<std::string>& calls) {
    std::vector<Fault> out;
    std::map<std::string, std::size_t> per_op;
    for (const auto& c : calls) ++per_op[c.substr(0, c.find(' '))];
    for (int error : {EIO, ENOSPC})
        for (std::size_t n = 1; n <= calls.size(); ++n) out.push_back({"", n, error});
    for (const auto& [op, count] : per_op)
        for (std::size_t n = 1; n <= count; ++n) out.push_back({op, n, EIO});
    return out;
}

struct FaultLibrary {
    std::optional<library::Library> lib;
    std::optional<Receiver<records::LibraryEvent>> events;
    stdfs::path root;
    Context& ctx() { return library::context_of(*lib); }
};

class BlocksFault : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(tmp / "pem");
        cloud = std::make_unique<fakes::FakeCloud>(tmp / "pem", http::client::app_authorization(kFaultCredential));
        ASSERT_TRUE(cloud->ok());
        cloud->add_user({"ann", "pw-s3cret", 42, "555-0100", "Ann"});
        http::configure_client(false, cloud->ca_file().string());
        open(a, "a");
        open(b, "b");
        faulty = std::make_shared<platform::FaultyFileSystem>();
    }
    void TearDown() override {
        for (auto* l : {&a, &b})
            if (l->lib) l->lib->shutdown();
        a.lib.reset();
        b.lib.reset();
        http::configure_client(false, std::nullopt);
    }
    void open(FaultLibrary& l, const char* name, bool local_mode = true) {
        library::Providers p;
        http::install(p);
        http::install_cloud(p, kFaultCredential.client_id, kFaultCredential.app_key);
        authenticator::install(p);
        install(p);
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        l.events.emplace(std::move(rx));
        l.root = tmp / name;
        stdfs::create_directories(l.root);
        library::LibraryOptions o;
        o.event_sender = tx;
        o.library_path = l.root;
        o.local_mode = local_mode;
        auto opened = library::Library::open(std::move(o), p);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        l.lib.emplace(std::move(opened).value());
        auto hosts = codec::read_text<config::Hosts>(cloud->hosts_json());
        ASSERT_TRUE(hosts.ok());
        ASSERT_TRUE(l.ctx().config.set_hosts(l.ctx().database(), *hosts).ok());
        ASSERT_TRUE(l.lib->login(records::grant::Password{"ann", "pw-s3cret"}).ok());
    }
    // A file in A's folder, the entry that records it, its content in the cloud.
    db::Entry uploaded(const std::string& name, const std::string& content, std::int64_t id) {
        const stdfs::path p = a.root / name;
        fault_write(p, content);
        db::Entry e;
        e.id = id;
        e.name = name;
        e.kind = db::EntryKind::File;
        e.size = static_cast<std::int64_t>(content.size());
        e.content_type = "application/octet-stream";
        e.content_hash = fs::util::content_hash_of_bytes(content);
        e.mtime = *util::time::file_mtime_millis(p);
        BlockUploader up;
        auto r = up.upload(a.ctx(), a.ctx(), e, p);
        EXPECT_TRUE(r.ok()) << r.error().message();
        return e;
    }
    // The library's context with every file call of the operation going through the double.
    Context faulty_ctx(FaultLibrary& l) {
        Context c = l.ctx();
        c.file_system = faulty;
        return c;
    }
    // What is left in a folder by a fetch: partial and temporary files.
    std::set<std::string> leftovers(const stdfs::path& dir) {
        std::set<std::string> out;
        std::error_code ec;
        for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); ++it) {
            const std::string n = it->path().filename().string();
            if (n.find("partial") != std::string::npos || n.find("vellora-tmp") != std::string::npos) out.insert(n);
        }
        return out;
    }
    bool blocks_known(FaultLibrary& l, const std::string& hash) {
        auto got = l.ctx().blocks->get(hash);
        EXPECT_TRUE(got.ok());
        return got.ok() && got->has_value();
    }

    // Runs `make` once cleanly, then once for each failure; `check` sees each
    // outcome after the power cut.
    void each_call_failing(const std::string& what, const std::function<std::function<bool()>(int)>& make,
                           const std::function<void(int, bool, const std::string&)>& check) {
        int round = 0;
        auto clean = make(round);
        faulty->reset();
        ASSERT_TRUE(clean()) << what << " without faults";
        const auto calls = faulty->calls();
        faulty->reset();
        faulty->crash();
        check(round++, true, what + " without faults");
        ASSERT_FALSE(calls.empty()) << what;
        std::size_t refused = 0;
        for (const Fault& f : faults_of(calls)) {
            auto run = make(round);
            faulty->reset();
            if (f.op.empty())
                faulty->fail_call(f.n, f.error);
            else
                faulty->fail_op(f.op, f.n, f.error);
            const bool ok = run();
            const bool hit = faulty->failures() > 0;
            faulty->reset();
            const std::string where = what + ", " + f.text(calls);
            if (!ok) ++refused;
            EXPECT_TRUE(ok || hit) << where << ": failed without a fault";
            faulty->crash();
            check(round++, ok, where);
        }
        EXPECT_GT(refused, 0u) << what << ": no failing call was ever reported";
    }

    // The library closed and opened again: blocks.db passes its integrity
    // check (read by SQLite itself) and still holds the list of `hash`.
    void reopen_and_check(FaultLibrary& l, const char* name, bool local_mode, const std::string& hash) {
        l.lib->shutdown();
        l.lib.reset();
        const std::string file = (l.root / ".vellora" / "database" / "blocks.db").string();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
        sqlite3_finalize(st);
        sqlite3_close(db);
        open(l, name, local_mode);
        EXPECT_TRUE(blocks_known(l, hash));
    }
    // An entry of the library made from bytes, its status bits set to `bits` alone.
    db::Entry entry_with(FaultLibrary& l, const std::string& name, const std::string& bytes, std::int64_t bits) {
        auto e = api::create_entry::create_from_data(l.ctx(), db::ROOT_ID, name, std::nullopt, std::nullopt, std::nullopt,
                                                     api::create_entry::Bytes(bytes.begin(), bytes.end()), std::nullopt);
        EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
        if (!e.ok()) return {};
        auto& d = l.ctx().database();
        EXPECT_TRUE(db::fe::fe_inner::subtract_entry_status(d, e->id, db::EntryFlags{db::EntryFlags::ALL}).ok());
        EXPECT_TRUE(db::fe::fe_inner::add_entry_status(d, e->id, db::EntryFlags{bits}).ok());
        return **api::fetch_entry(l.ctx(), e->id);
    }

    test_support::TempDir tmp;
    std::unique_ptr<fakes::FakeCloud> cloud;
    std::shared_ptr<platform::FaultyFileSystem> faulty;
    FaultLibrary a, b;
};

const std::size_t kTwoBlocks = 2097152 + 5000;

// A cloud-only entry fetched into the cache.
TEST_F(BlocksFault, CloudOnlyFetchIntoTheCache) {
    const std::string content = fault_bytes(kTwoBlocks, 1);
    const db::Entry src = uploaded("clip.bin", content, 20001);
    const stdfs::path cache = b.ctx().config.cache_path();
    auto entry_of = [&](int round) {
        db::Entry e = src;
        e.id = 30000 + round;
        e.is_hidden = db::SyncMode::OnlyOnline;
        return e;
    };
    each_call_failing(
        "cloud-only fetch",
        [&](int round) {
            return std::function<bool()>([&, round] {
                const db::Entry e = entry_of(round);
                auto [tx, rx] = Channel<FetcherEvent>::unbounded();
                const Context c = faulty_ctx(b);
                auto target = fetch_target(c, e);
                return target.ok() && fetch_file(c, tx, e, *target).ok();
            });
        },
        [&](int round, bool ok, const std::string& where) {
            const db::Entry e = entry_of(round);
            const stdfs::path target = *fetch_target(b.ctx(), e);
            if (ok) {
                EXPECT_EQ(fault_read(target), content) << where << ": a fetch reported done is not whole";
            } else if (stdfs::exists(target)) {
                EXPECT_EQ(fault_read(target), content) << where << ": a torn file in place";
            }
            EXPECT_EQ(leftovers(cache), std::set<std::string>{}) << where;
            if (ok) {
                EXPECT_TRUE(blocks_known(b, *e.content_hash)) << where;
            }
        });
    reopen_and_check(b, "b", true, *src.content_hash);
}

// A different file of the user's at the entry's path is moved aside, never lost.
TEST_F(BlocksFault, FetchOverADifferentFileMovesItAside) {
    const std::string content = fault_bytes(kTwoBlocks, 2);
    const db::Entry src = uploaded("doc.bin", content, 20001);
    auto folder = [&](int round) { return b.root / ("r" + std::to_string(round)); };
    auto mine = [](int round) { return "the user's own words " + std::to_string(round); };
    each_call_failing(
        "fetch over a different file",
        [&](int round) {
            stdfs::create_directories(folder(round));
            fault_write(folder(round) / "doc.bin", mine(round));
            return std::function<bool()>([&, round] {
                auto [tx, rx] = Channel<FetcherEvent>::unbounded();
                return fetch_file(faulty_ctx(b), tx, src, folder(round) / "doc.bin").ok();
            });
        },
        [&](int round, bool ok, const std::string& where) {
            const stdfs::path target = folder(round) / "doc.bin";
            const stdfs::path aside = folder(round) / "doc (1).bin";
            const bool kept_in_place = stdfs::exists(target) && fault_read(target) == mine(round);
            const bool kept_aside = stdfs::exists(aside) && fault_read(aside) == mine(round);
            EXPECT_TRUE(kept_in_place || kept_aside) << where << ": the user's file is lost";
            if (ok) {
                EXPECT_EQ(fault_read(target), content) << where << ": a fetch reported done is not whole";
            } else if (stdfs::exists(target) && !kept_in_place) {
                EXPECT_EQ(fault_read(target), content) << where << ": a torn file in place";
            }
            EXPECT_EQ(leftovers(folder(round)), std::set<std::string>{}) << where;
            EXPECT_EQ(leftovers(b.ctx().config.cache_path()), std::set<std::string>{}) << where;
        });
    reopen_and_check(b, "b", true, *src.content_hash);
}

// A newer version over the older one in place, whose unchanged block is copied from it.
TEST_F(BlocksFault, FetchOfANewVersionOverTheOldOne) {
    const std::string v1 = fault_bytes(kTwoBlocks, 3);
    std::string v2 = v1;
    v2[2097152 + 7] ^= 0x55;
    const db::Entry e1 = uploaded("v.bin", v1, 20001);
    auto folder = [&](int round) { return b.root / ("v" + std::to_string(round)); };
    // B has the first version in place, with its list.
    auto [tx0, rx0] = Channel<FetcherEvent>::unbounded();
    stdfs::create_directories(folder(0));
    ASSERT_TRUE(fetch_file(b.ctx(), tx0, e1, folder(0) / "v.bin").ok());
    const db::Entry e2 = uploaded("v.bin", v2, 20001);
    each_call_failing(
        "fetch of a new version",
        [&](int round) {
            stdfs::create_directories(folder(round));
            if (round > 0) stdfs::copy_file(folder(0) / "v.bin.orig", folder(round) / "v.bin");
            if (round == 0) stdfs::copy_file(folder(0) / "v.bin", folder(0) / "v.bin.orig");
            return std::function<bool()>([&, round] {
                auto [tx, rx] = Channel<FetcherEvent>::unbounded();
                return fetch_file(faulty_ctx(b), tx, e2, folder(round) / "v.bin").ok();
            });
        },
        [&](int round, bool ok, const std::string& where) {
            const std::string now = fault_read(folder(round) / "v.bin");
            if (ok)
                EXPECT_TRUE(now == v2) << where << ": a fetch reported done is not whole";
            else
                EXPECT_TRUE(now == v1 || now == v2) << where << ": neither version in place";
            EXPECT_FALSE(stdfs::exists(folder(round) / "v (1).bin")) << where;
            EXPECT_EQ(leftovers(b.ctx().config.cache_path()), std::set<std::string>{}) << where;
        });
    reopen_and_check(b, "b", true, *e2.content_hash);
}

// The fetch step over a file of the user's at the entry's path, with the
// content at hand in another entry of the library: the user's file is moved
// aside and the content copied in, never over it.
TEST_F(BlocksFault, FetchStepCopiesBesideTheUsersFile) {
    FaultLibrary c;
    open(c, "c", false);
    ASSERT_TRUE(c.ctx().can_download());
    auto mine = [](int round) { return "the user's own words " + std::to_string(round); };
    auto content = [](int round) { return "content at hand " + std::to_string(round); };
    std::map<int, db::Entry> entries;
    each_call_failing(
        "fetch step",
        [&](int round) {
            const std::string r = std::to_string(round);
            entry_with(c, "have" + r + ".txt", content(round), db::EntryFlags::LOCAL_BLOB | db::EntryFlags::REMOTE_BLOB);
            db::Entry e = entry_with(c, "want" + r + ".txt", content(round), db::EntryFlags::REMOTE_BLOB);
            fault_write(c.root / ("want" + r + ".txt"), mine(round));
            entries[round] = e;
            return std::function<bool()>([&, round] {
                Context fc = faulty_ctx(c);
                return entry_state::fetch_file(fc, fc, entries[round]).kind != entry_state::StepResult::Kind::Failed;
            });
        },
        [&](int round, bool ok, const std::string& where) {
            const std::string r = std::to_string(round);
            const stdfs::path target = c.root / ("want" + r + ".txt");
            const stdfs::path aside = c.root / ("want" + r + " (1).txt");
            const bool kept_in_place = stdfs::exists(target) && fault_read(target) == mine(round);
            const bool kept_aside = stdfs::exists(aside) && fault_read(aside) == mine(round);
            EXPECT_TRUE(kept_in_place || kept_aside) << where << ": the user's file is lost";
            if (ok) {
                EXPECT_EQ(fault_read(target), content(round)) << where << ": a fetch reported done is not whole";
                struct stat st {};
                ASSERT_EQ(::stat(target.c_str(), &st), 0) << where;
                auto row = api::fetch_entry(c.ctx(), entries[round].id);
                ASSERT_TRUE(row.ok() && *row) << where;
                EXPECT_EQ((*row)->inode, static_cast<std::int64_t>(st.st_ino)) << where << ": the row names another file";
            } else if (stdfs::exists(target) && !kept_in_place) {
                EXPECT_EQ(fault_read(target), content(round)) << where << ": a torn file in place";
            }
            EXPECT_EQ(leftovers(c.root), std::set<std::string>{}) << where;
        });
    c.lib->shutdown();
}

// The uploader's cut: a failed read refuses the upload and registers nothing;
// a reported upload is in blocks.db and in the cloud; the file is untouched.
TEST_F(BlocksFault, ContentUploadCut) {
    const std::string content = fault_bytes(kTwoBlocks, 4);
    auto name = [](int round) { return "up" + std::to_string(round) + ".bin"; };
    // Each round's file differs in its last bytes, so each is new to the cloud.
    auto bytes_of = [&](int round) { return content + std::to_string(round); };
    std::map<int, db::Entry> entries;
    each_call_failing(
        "content upload",
        [&](int round) {
            const stdfs::path p = a.root / name(round);
            fault_write(p, bytes_of(round));
            db::Entry e;
            e.id = 40000 + round;
            e.name = name(round);
            e.kind = db::EntryKind::File;
            e.size = static_cast<std::int64_t>(bytes_of(round).size());
            e.content_type = "application/octet-stream";
            e.content_hash = fs::util::content_hash_of_bytes(bytes_of(round));
            e.mtime = *util::time::file_mtime_millis(p);
            entries[round] = e;
            return std::function<bool()>([&, round, p] {
                BlockUploader up;
                const Context fc = faulty_ctx(a);
                return up.upload(fc, fc, entries[round], p).ok();
            });
        },
        [&](int round, bool ok, const std::string& where) {
            const db::Entry& e = entries[round];
            EXPECT_EQ(fault_read(a.root / name(round)), bytes_of(round)) << where << ": the user's file changed";
            const bool registered = cloud->objects().block_index(*e.content_hash).has_value();
            EXPECT_EQ(registered, ok) << where;
            EXPECT_EQ(blocks_known(a, *e.content_hash), ok) << where;
        });
    reopen_and_check(a, "a", true, *entries[0].content_hash);
}

// blocks.db made under faults: opened owner-only, or not opened at all.
TEST_F(BlocksFault, BlockStoreOpen) {
    auto path = [&](int round) { return tmp / "stores" / (std::to_string(round) + ".db"); };
    stdfs::create_directories(tmp / "stores");
    std::map<int, std::shared_ptr<SqliteBlockStore>> opened;
    files::BlockIndex list{std::string(64, 'a'), {}, std::nullopt, std::nullopt};
    each_call_failing(
        "block store open",
        [&](int round) {
            return std::function<bool()>([&, round] {
                auto s = SqliteBlockStore::open(*faulty, path(round));
                if (!s.ok()) return false;
                opened[round] = *s;
                return (*s)->save(list).ok();
            });
        },
        [&](int round, bool ok, const std::string& where) {
            if (!ok) return;
            struct stat st {};
            ASSERT_EQ(::stat(path(round).c_str(), &st), 0) << where;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << where << ": the block lists are readable by others";
            opened.erase(round);
            auto again = SqliteBlockStore::open(*platform::linux_file_system(), path(round));
            ASSERT_TRUE(again.ok()) << where;
            auto got = (*again)->get(list.file_hash);
            EXPECT_TRUE(got.ok() && got->has_value()) << where;
        });
}

}  // namespace
}  // namespace vellora::core::blocks
