// Uploads and fetches of real files by real libraries against the fake
// cloud's API and buckets over sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <thread>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/blocks/fetcher.h"
#include "vellora_core/blocks/install.h"
#include "vellora_core/blocks/uploader.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/http/client.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/util/time.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"

namespace vellora::core::blocks {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The fake cloud and both libraries are given this same pair, so the authorization the libraries
// send is the one the fake expects.
const http::ClientCredential kTransferCredential{"0123456789abcdef0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};

// The same seed gives the same bytes on each run, as the standard fixes the output of mt19937.
// Random bytes also make the blocks of one file differ from each other.
std::string transfer_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

// One library with its event receiver and its folder. The library is optional so that TearDown can
// destroy it at a chosen moment; ctx() needs it to be open.
struct TransferLibrary {
    std::optional<library::Library> lib;
    std::optional<Receiver<records::LibraryEvent>> events;
    stdfs::path root;
    Context& ctx() { return context_of(*lib); }
};

// Two libraries logged in as one user on one fake cloud. Most tests upload from A and fetch into
// B, whose folder, cache and block store start empty, so what B ends up with came through the
// cloud.
class Transfer : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(tmp / "pem");
        cloud = std::make_unique<fakes::FakeCloud>(tmp / "pem", http::client::app_authorization(kTransferCredential));
        ASSERT_TRUE(cloud->ok());
        cloud->add_user({"ann", "pw-s3cret", 42, "555-0100", "Ann"});
        // The client must accept the fake's certificate before open() runs, because the login in
        // there already talks to the cloud. The setting outlives the fixture, so TearDown puts it
        // back.
        http::configure_client(false, cloud->ca_file().string());
        sink = std::make_shared<log::CaptureSink>();
        log::set_sinks({sink});
        open(a, "a");
        open(b, "b");
    }
    void TearDown() override {
        // Both libraries are shut down and destroyed before the log is searched, so the lines they
        // write while closing are searched too. The loop skips a library that failed to open in
        // SetUp.
        for (auto* l : {&a, &b})
            if (l->lib) l->lib->shutdown();
        a.lib.reset();
        b.lib.reset();
        // No log line carries an object's key.
        for (const auto& o : cloud->objects().objects())
            for (const auto& r : sink->records()) {
                EXPECT_EQ(r.message.find(o.secret), std::string::npos) << r.message;
                for (const auto& f : r.fields) EXPECT_EQ(f.value.find(o.secret), std::string::npos);
            }
        log::set_sinks({});
        http::configure_client(false, std::nullopt);
    }
    void open(TransferLibrary& l, const char* name) {
        library::Providers p;
        http::install(p);
        http::install_cloud(p, kTransferCredential.client_id, kTransferCredential.app_key);
        authenticator::install(p);
        install(p);
        // The library gets the sending end. The receiver is kept in the struct so that a test can
        // read the library's events later.
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        l.events.emplace(std::move(rx));
        l.root = tmp / name;
        stdfs::create_directories(l.root);
        library::LibraryOptions o;
        o.event_sender = tx;
        o.library_path = l.root;
        o.local_mode = true;
        auto opened = library::Library::open(std::move(o), p);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        l.lib.emplace(std::move(opened).value());
        // The hosts name the fake's own addresses and have to be stored before the login, which
        // looks them up.
        auto hosts = codec::read_text<config::Hosts>(cloud->hosts_json());
        ASSERT_TRUE(hosts.ok());
        ASSERT_TRUE(l.ctx().config.set_hosts(l.ctx().database(), *hosts).ok());
        ASSERT_TRUE(l.lib->login(records::grant::Password{"ann", "pw-s3cret"}).ok());
    }
    // A file in A's folder and the entry that records it.
    db::Entry file_entry(const std::string& name, const std::string& content, std::int64_t id = 20001) {
        const stdfs::path p = a.root / name;
        std::ofstream(p, std::ios::binary) << content;
        db::Entry e;
        e.id = id;
        e.name = name;
        e.kind = db::EntryKind::File;
        e.size = static_cast<std::int64_t>(content.size());
        e.content_type = "application/octet-stream";
        // Hashed from the text in memory, not from the file, so the entry goes on describing this
        // content when a test rewrites the file later.
        e.content_hash = fs::util::content_hash_of_bytes(content);
        auto ms = util::time::file_mtime_millis(p);
        // Read back from the disk so that the entry agrees with the file as it was written.
        e.mtime = *ms;
        return e;
    }
    Result<void, Error> upload(const db::Entry& e) {
        // A new uploader for each call, so no mark for a repeated upload carries over from one
        // call to the next.
        BlockUploader up;
        return up.upload(a.ctx(), a.ctx(), e, a.root / e.name);
    }
    // The same content under another id and name. OnlyOnline sends the fetch target to the cache
    // folder, where the file is named by its id.
    db::Entry cloud_only(db::Entry e, std::int64_t id, const std::string& name) {
        e.id = id;
        e.name = name;
        e.is_hidden = db::SyncMode::OnlyOnline;
        return e;
    }
    stdfs::path cache_of(TransferLibrary& l) { return l.ctx().config.cache_path(); }

    test_support::TempDir tmp;
    std::unique_ptr<fakes::FakeCloud> cloud;
    std::shared_ptr<log::CaptureSink> sink;
    TransferLibrary a, b;
};

TEST_F(Transfer, TwoBlockFileUploadLayout) {
    // One byte more than a full block of 2097152, the smallest file that needs two blocks.
    const std::string content = transfer_bytes(2097153, 1);
    const db::Entry e = file_entry("two.bin", content);
    auto r = upload(e);
    ASSERT_TRUE(r.ok()) << r.error().message();

    auto ups = cloud->objects().uploads();
    ASSERT_EQ(ups.size(), 2u);
    std::vector<std::string> sizes;
    for (const auto& u : ups) {
        // The order of the form fields is checked as well as their values.
        EXPECT_EQ(u.order, (std::vector<std::string>{"file", "raw_size", "hash", "suffix", "secret", "chunker", "blob_size"}));
        EXPECT_EQ(u.fields.at("chunker"), "3:2:2:0");
        EXPECT_EQ(u.fields.at("raw_size"), "2097153");
        EXPECT_EQ(u.fields.at("secret").size(), 32u);
        EXPECT_EQ(u.fields.at("suffix").size(), 8u);
        sizes.push_back(u.fields.at("blob_size"));
    }
    // The two blocks may arrive in either order, so the sizes are sorted. They are strings, and
    // "2097192" comes before "41" as text.
    std::sort(sizes.begin(), sizes.end());
    // Sealing adds 40 bytes to a block, 24 of them the nonce: 2097152 + 40 = 2097192 and 1 + 40 =
    // 41.
    EXPECT_EQ(sizes, (std::vector<std::string>{"2097192", "41"}));
    // The fake's own opening (nonce = the last 24 bytes) gives bytes whose SHA-256 is the block's hash.
    const std::string first = chunker::sha256_hex(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(content.data()), 2097152));
    std::set<std::string> hashes;
    for (const auto& o : cloud->objects().objects()) {
        EXPECT_TRUE(o.opened);
        EXPECT_EQ(o.plain_sha256, o.hash);
        hashes.insert(o.hash);
    }
    EXPECT_TRUE(hashes.count(first));

    auto local = a.ctx().blocks->get(*e.content_hash);
    ASSERT_TRUE(local.ok() && *local);
    ASSERT_EQ((*local)->blocks.size(), 2u);
    EXPECT_EQ((*local)->blocks[0].offset, 0u);
    EXPECT_EQ((*local)->blocks[1].offset, 2097152u);
    EXPECT_EQ((*local)->blocks[1].size, 1u);
    auto registered = cloud->objects().block_index(*e.content_hash);
    ASSERT_TRUE(registered);
    // The offset and the size must come first and next to each other. The checks below then follow
    // the order of the remaining keys.
    const std::string keys = "{\"offset\":0,\"size\":2097152,\"weak_hash\":";
    EXPECT_NE(registered->find(keys), std::string::npos) << *registered;
    const auto at = registered->find("\"weak_hash\"");
    // The opening quote keeps this search from stopping at "weak_hash" or "file_hash", in which an
    // underscore stands before the word.
    EXPECT_LT(at, registered->find("\"hash\":\""));
    EXPECT_LT(registered->find("\"hash\":\""), registered->find("\"bucket\""));
    EXPECT_LT(registered->find("\"bucket\""), registered->find("\"suffix\""));
    EXPECT_LT(registered->find("\"suffix\""), registered->find("\"secret\""));
    EXPECT_LT(registered->find("\"secret\""), registered->find("\"chunker\""));
    // Both lists go through a writer and are compared as text, so the list kept here and the one
    // registered must agree in each field and in the order of the keys.
    EXPECT_EQ(files::write_blocks((*local)->blocks),
              codec::to_text(*codec::parse(*registered)->find("blocks")));
}

TEST_F(Transfer, UploadEdgeCases) {
    // No content hash: nothing is asked of the cloud.
    db::Entry none = file_entry("none.txt", "x");
    // The refusal has to come before the question to the cloud, which the count of 0 below shows.
    none.content_hash.reset();
    auto no_hash = upload(none);
    EXPECT_EQ(no_hash.error().message(), "File error: 'File has no hash: 20001'");
    EXPECT_EQ(cloud->count("/files/get-block-index"), 0u);

    // Empty file: an empty list with size 0, no object.
    const db::Entry empty = file_entry("empty.txt", "", 20002);
    ASSERT_TRUE(upload(empty).ok());
    EXPECT_EQ(cloud->objects().uploads().size(), 0u);
    auto reg = cloud->objects().block_index(*empty.content_hash);
    ASSERT_TRUE(reg);
    // An empty file is still registered, or another library could not learn that its content is
    // known.
    EXPECT_NE(reg->find("\"blocks\":[]"), std::string::npos);
    EXPECT_NE(reg->find("\"size\":0"), std::string::npos);

    // Known to the cloud: the file is not even opened.
    const db::Entry known = file_entry("known.txt", "known content", 20003);
    ASSERT_TRUE(upload(known).ok());
    const std::size_t sent = cloud->objects().uploads().size();
    // With the file and the local list both gone, the upload can succeed only through the list
    // registered in the cloud. It sends no object and puts the local list back.
    stdfs::remove(a.root / "known.txt");
    ASSERT_TRUE(a.ctx().blocks->remove(*known.content_hash).ok());
    ASSERT_TRUE(upload(known).ok());
    EXPECT_EQ(cloud->objects().uploads().size(), sent);
    EXPECT_TRUE(*a.ctx().blocks->get(*known.content_hash));

    // Marked: uploaded again under new keys, then unmarked.
    const db::Entry marked = file_entry("marked.txt", "marked content", 20004);
    // One uploader is kept for the whole case, because the mark lives in it and not in the
    // library.
    BlockUploader up;
    ASSERT_TRUE(up.upload(a.ctx(), a.ctx(), marked, a.root / "marked.txt").ok());
    const std::string old_secret = (*a.ctx().blocks->get(*marked.content_hash))->blocks[0].secret;
    up.mark_for_reupload(marked.id);
    ASSERT_TRUE(up.upload(a.ctx(), a.ctx(), marked, a.root / "marked.txt").ok());
    // The content is the same, so a new secret shows that the block was sealed and sent again and
    // not taken from either list.
    EXPECT_NE((*a.ctx().blocks->get(*marked.content_hash))->blocks[0].secret, old_secret);
    EXPECT_FALSE(up.is_marked_for_reupload(marked.id));

    // Rewritten with the same length and modification time: refused, nothing registered.
    db::Entry same = file_entry("same.txt", "aaaa", 20005);
    struct stat st {};
    ::stat((a.root / "same.txt").c_str(), &st);
    std::ofstream(a.root / "same.txt", std::ios::binary | std::ios::trunc) << "bbbb";
    // Size and times now equal those from before the rewrite, so the content itself is the one
    // thing left that can give the change away.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, (a.root / "same.txt").c_str(), times, 0);
    const std::size_t before = cloud->objects().uploads().size();
    auto changed = upload(same);
    ASSERT_FALSE(changed.ok());
    EXPECT_TRUE(is_file_changed(changed.error()));
    // Neither an object, nor a registered list, nor a local list may remain under the old hash,
    // since the bytes now in the file do not belong to it.
    EXPECT_EQ(cloud->objects().uploads().size(), before);
    EXPECT_FALSE(cloud->objects().block_index(*same.content_hash));
    EXPECT_FALSE(*a.ctx().blocks->get(*same.content_hash));
}

TEST_F(Transfer, LocalListReusesUnchangedBlocksAndSizeMismatchKeepsTheSecret) {
    // Three blocks: two full ones and a last one of 10 bytes.
    const std::string content = transfer_bytes(2 * 2097152 + 10, 2);
    const db::Entry e = file_entry("three.bin", content);
    // An earlier list of this content whose last block differs.
    files::BlockIndex planted;
    planted.file_hash = *e.content_hash;
    for (std::uint64_t i = 0; i < 2; ++i) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()) + i * 2097152, 2097152);
        // These two carry the true weak and strong hashes of their bytes, so the uploader can
        // recognise them as unchanged. Their bucket and suffixes are made up, which lets the test
        // tell later where a block came from.
        planted.blocks.push_back(files::Block{i * 2097152, 2097152, chunker::weak_hash(bytes), chunker::sha256_hex(bytes),
                                              "old-bucket", "OLDSUF0" + std::to_string(i), std::string(32, 'O'), "3:2:2:0"});
    }
    // Offset and size are right but the hashes are not, so this block has to be sent again.
    planted.blocks.push_back(files::Block{2 * 2097152, 10, 1, std::string(64, 'f'), "old-bucket", "OLDSUF02",
                                          std::string(32, 'O'), "3:2:2:0"});
    ASSERT_TRUE(a.ctx().blocks->save(planted).ok());
    ASSERT_TRUE(upload(e).ok());
    // Just the last block travels. The first two keep the planted suffixes.
    EXPECT_EQ(cloud->objects().uploads().size(), 1u);
    auto list = *a.ctx().blocks->get(*e.content_hash);
    ASSERT_EQ(list->blocks.size(), 3u);
    EXPECT_EQ(list->blocks[0].suffix, "OLDSUF00");
    EXPECT_EQ(list->blocks[1].suffix, "OLDSUF01");
    EXPECT_NE(list->blocks[2].bucket, "old-bucket");

    // An answer whose size is not the length sent.
    const db::Entry other = file_entry("other.bin", "some bytes", 20010);
    // The reply names a size of 3, while the 10 bytes of the file are sealed into 10 + 40 = 50. It
    // also carries a secret, so that the error text can be searched for it.
    cloud->fault("/files/upload-blob",
                 fakes::ScriptedReply{200, {{"Content-Type", "application/json"}},
                                      R"({"hash":"h","bucket":"b","suffix":"s","secret":"SECRETSECRETSECRETSECRETSECRET12","chunker":"3:2:2:0","size":3})"});
    auto mismatch = upload(other);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().kind(), ErrorKind::UploadError);
    EXPECT_NE(mismatch.error().message().find("Upload response blob size mismatch: 50 != 3"), std::string::npos);
    // The message quotes the two sizes but must not repeat the secret that came in the same
    // answer.
    EXPECT_EQ(mismatch.error().message().find("SECRETSECRET"), std::string::npos);
    cloud->clear_fault("/files/upload-blob");

    // Over the quota: the cloud's refusal, nothing registered.
    cloud->objects().set_quota(0);
    const db::Entry full = file_entry("full.bin", "more bytes", 20011);
    auto refused = upload(full);
    ASSERT_FALSE(refused.ok());
    ASSERT_TRUE(refused.error().http_api());
    EXPECT_FALSE(cloud->objects().block_index(*full.content_hash));
}

TEST_F(Transfer, CloudOnlyEntryArrivesInTheCacheWithProgress) {
    const std::string content = transfer_bytes(2097152 + 4096, 3);
    const db::Entry src = file_entry("clip.MP4", content);
    ASSERT_TRUE(upload(src).ok());
    const db::Entry e = cloud_only(src, 7, "clip.MP4");
    auto [tx, rx] = Channel<FetcherEvent>::unbounded();
    const stdfs::path target = *fetch_target(b.ctx(), e);
    // The cache name is the id with the extension in lower case: id 7 and "clip.MP4" give "7.mp4".
    EXPECT_EQ(target, cache_of(b) / "7.mp4");
    auto r = fetch_file(b.ctx(), tx, e, target);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    // The content is gathered in a .partial file, which must be gone once the target is in place.
    EXPECT_FALSE(stdfs::exists(cache_of(b) / "7.partial"));
    std::vector<FetcherEvent> seen;
    while (true) {
        auto ev = rx.try_recv();
        if (!ev.ok()) break;
        seen.push_back(*ev);
    }
    ASSERT_GE(seen.size(), 2u);
    // The last event but one must be a progress report at the full total, and Fetched must come
    // after it, so that a listener sees the count complete before the file is announced.
    const auto* last_progress = std::get_if<fetcher_event::Progress>(&seen[seen.size() - 2]);
    ASSERT_TRUE(last_progress);
    EXPECT_EQ(last_progress->done, last_progress->total);
    EXPECT_EQ(last_progress->total, content.size());
    const auto* fetched = std::get_if<fetcher_event::Fetched>(&seen.back());
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->path, target);
    // A finished fetch also stores the block list in B, where a later fetch of a changed version
    // can use it.
    EXPECT_TRUE(*b.ctx().blocks->get(*e.content_hash));

    // Fetched again: the file in place already holds the content; nothing is asked.
    const std::size_t asked = cloud->count("/files/get-block-index");
    ASSERT_TRUE(fetch_file(b.ctx(), tx, e, target).ok());
    EXPECT_EQ(cloud->count("/files/get-block-index"), asked);
}

TEST_F(Transfer, BadContentOrADamagedTransferLeavesTheTargetAlone) {
    const std::string content = transfer_bytes(5000, 4);
    const db::Entry src = file_entry("doc.bin", content);
    ASSERT_TRUE(upload(src).ok());
    const auto obj = cloud->objects().objects().at(0);
    const db::Entry e = cloud_only(src, 8, "doc.bin");
    auto [tx, rx] = Channel<FetcherEvent>::unbounded();
    const stdfs::path target = *fetch_target(b.ctx(), e);

    // One byte flipped in the stored object.
    std::string flipped = obj.bytes;
    // Flips the lowest bit of one byte. The length stays right, so it is the authenticated opening
    // of the block that fails, and the error is of the Chunker kind and not a transfer failure.
    flipped[10] ^= 1;
    cloud->objects().object_fault(obj.path, fakes::ScriptedReply{200, {}, flipped});
    auto r = fetch_file(b.ctx(), tx, e, target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Chunker);
    EXPECT_FALSE(stdfs::exists(target));
    // A list saved after a failed fetch would claim content that B does not have.
    EXPECT_FALSE(*b.ctx().blocks->get(*e.content_hash));

    // An object shorter than its block, served whole: a transfer that came
    // damaged, failed as a transfer so that a later try may bring it whole.
    cloud->objects().object_fault(obj.path, fakes::ScriptedReply{200, {}, obj.bytes.substr(0, obj.bytes.size() - 20)});
    auto short_object = fetch_file(b.ctx(), tx, e, target);
    ASSERT_FALSE(short_object.ok());
    EXPECT_EQ(short_object.error().kind(), ErrorKind::Io) << short_object.error().message();
    EXPECT_NE(short_object.error().message().find("too short"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(target));
    EXPECT_FALSE(*b.ctx().blocks->get(*e.content_hash));
    cloud->objects().clear_object_fault(obj.path);

    // A valid object under a block hash it does not have: a transfer failure too.
    const std::string wrong(64, 'e');
    // Objects are served under "/", the block hash, "-" and the suffix, so the true object is
    // offered here under the wrong hash. It opens with its key, but its plain bytes do not have
    // the hash the list names.
    cloud->objects().object_fault("/" + wrong + "-" + obj.suffix, fakes::ScriptedReply{200, {}, obj.bytes});
    std::string list = *cloud->objects().block_index(*e.content_hash);
    const auto h = list.find(obj.hash);
    // 64 is the length of a SHA-256 in hex, so the replacement leaves the rest of the list where
    // it was.
    list.replace(h, 64, wrong);
    cloud->objects().set_block_index(*e.content_hash, list);
    auto w = fetch_file(b.ctx(), tx, e, target);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind(), ErrorKind::Io);
    EXPECT_NE(w.error().message().find("does not match"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(target));
}

TEST_F(Transfer, CraftedListsAreRefusedBeforeAnyObjectIsFetched) {
    const std::string hash = fs::util::content_hash_of_bytes("whatever");
    // Takes the numbers as text so that a case can also write one that does not fit the field,
    // such as the -1 further down.
    auto block = [](const std::string& offset, const std::string& size) {
        return R"({"offset":)" + offset + R"(,"size":)" + size + R"(,"weak_hash":1,"hash":")" + std::string(64, 'a') +
               R"(","bucket":"plain-bucket","suffix":"SUFFIX00","secret":")" + std::string(32, 'k') +
               R"(","chunker":"3:2:2:0"})";
    };
    struct Case {
        const char* name;
        std::string blocks;
        std::int64_t size;
    };
    // In the gap, overlap and not from zero cases the last block still ends at 8 (5 + 3, 3 + 5 and
    // 1 + 7), so looking at the end alone would accept them. The oversize case agrees with the
    // entry's size and breaks just the limit of 2097152 bytes for one block.
    const Case cases[] = {
        {"gap", "[" + block("0", "4") + "," + block("5", "3") + "]", 8},
        {"overlap", "[" + block("0", "4") + "," + block("3", "5") + "]", 8},
        {"oversize", "[" + block("0", "2097153") + "]", 2097153},
        {"sizes do not add up", "[" + block("0", "4") + "]", 8},
        {"not from zero", "[" + block("1", "7") + "]", 8},
    };
    db::Entry e;
    e.id = 9;
    e.name = "x.bin";
    e.kind = db::EntryKind::File;
    e.is_hidden = db::SyncMode::OnlyOnline;
    e.content_hash = hash;
    auto [tx, rx] = Channel<FetcherEvent>::unbounded();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The entry takes the size of the case, so that each list fails for the reason in its
        // name.
        e.size = c.size;
        cloud->objects().set_block_index(hash, R"({"file_hash":")" + hash + R"(","blocks":)" + c.blocks + "}");
        auto r = fetch_file(b.ctx(), tx, e, *fetch_target(b.ctx(), e));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::Chunker);
    }
    // A list registered under another file's hash.
    const std::string other = fs::util::content_hash_of_bytes("something else");
    // The blocks are in order and add up to 8, which leaves the foreign file_hash as the one thing
    // to refuse.
    cloud->objects().set_block_index(hash, R"({"file_hash":")" + other + R"(","blocks":[)" + block("0", "8") + "]}");
    e.size = 8;
    {
        auto r = fetch_file(b.ctx(), tx, e, *fetch_target(b.ctx(), e));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::Chunker);
    }
    // A negative offset does not even read as a block list.
    cloud->objects().set_block_index(hash, R"({"file_hash":")" + hash + R"(","blocks":[)" + block("-1", "8") + "]}");
    e.size = 8;
    EXPECT_FALSE(fetch_file(b.ctx(), tx, e, *fetch_target(b.ctx(), e)).ok());
    // Covers all the lists above: each was refused before a single object was asked for.
    EXPECT_TRUE(cloud->objects().object_requests().empty());
}

TEST_F(Transfer, AFileTooBigForTheFreeSpaceIsNotAskedFor) {
    const std::string content = transfer_bytes(1000, 11);
    db::Entry e = cloud_only(file_entry("huge.bin", content), 12, "huge.bin");
    // 2 to the power of 61 bytes, far more than a disk has free, and still positive in the signed
    // 64-bit size.
    e.size = std::int64_t{1} << 61;
    auto [tx, rx] = Channel<FetcherEvent>::unbounded();
    const std::size_t asked = cloud->count("/files/get-block-index");
    auto r = fetch_file(b.ctx(), tx, e, *fetch_target(b.ctx(), e));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::NotEnoughDiskSpace) << r.error().message();
    // The space is checked first: no question to the cloud, no object, no partial file and no
    // event may come from this fetch.
    EXPECT_EQ(cloud->count("/files/get-block-index"), asked);
    EXPECT_TRUE(cloud->objects().object_requests().empty());
    EXPECT_FALSE(stdfs::exists(cache_of(b) / "12.partial"));
    EXPECT_FALSE(rx.try_recv().ok());
}

TEST_F(Transfer, TransportFaultsAreRetriableIoErrors) {
    const std::string content = transfer_bytes(3000, 5);
    const db::Entry src = file_entry("t.bin", content);
    ASSERT_TRUE(upload(src).ok());
    const auto obj = cloud->objects().objects().at(0);
    const db::Entry e = cloud_only(src, 10, "t.bin");
    auto [tx, rx] = Channel<FetcherEvent>::unbounded();
    fakes::ScriptedReply html{503, {{"Content-Type", "text/html"}}, "<html>busy</html>"};
    fakes::ScriptedReply cut{200, {}, obj.bytes};
    // The connection ends after half of the body, so the object arrives incomplete although the
    // status was 200.
    cut.cut_after = obj.bytes.size() / 2;
    fakes::ScriptedReply forbidden{403, {{"Content-Type", "text/html"}}, "<html>no</html>"};
    // A busy server, a broken connection and a refusal by the bucket all have to end as the Io
    // kind, whatever the status was.
    for (const auto& fault : {html, cut, forbidden}) {
        cloud->objects().object_fault(obj.path, fault);
        auto r = fetch_file(b.ctx(), tx, e, *fetch_target(b.ctx(), e));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
        EXPECT_NE(r.error().message().find("Failed to fetch blocks: "), std::string::npos) << r.error().message();
    }
    cloud->objects().clear_object_fault(obj.path);
    // The same entry succeeds once the fault is gone, so the three failures left nothing behind
    // that stands in the way of another try.
    EXPECT_TRUE(fetch_file(b.ctx(), tx, e, *fetch_target(b.ctx(), e)).ok());
}

TEST_F(Transfer, ThreeCallersOfOneFetchSeeTheOneOutcome) {
    const std::string content = transfer_bytes(4000, 6);
    const db::Entry src = file_entry("j.bin", content);
    ASSERT_TRUE(upload(src).ok());
    const auto obj = cloud->objects().objects().at(0);
    const db::Entry e = cloud_only(src, 11, "j.bin");
    auto held = std::make_shared<std::atomic<bool>>(true);
    fakes::ScriptedReply slow{200, {}, obj.bytes};
    // The reply is held back until the flag turns false. That keeps the first fetch running while
    // the other two calls join it.
    slow.held = held;
    cloud->objects().object_fault(obj.path, slow);
    Fetcher& f = *b.ctx().fetcher;
    auto h1 = f.fetch(e);
    auto h2 = f.fetch(e);
    auto h3 = f.fetch(e);
    ASSERT_TRUE(h1.ok() && h2.ok() && h3.ok());
    EXPECT_TRUE(f.is_fetching(11));
    // The path is known from the start, before the content has arrived.
    EXPECT_EQ((*h1)->path(), (*h2)->path());
    std::optional<Result<stdfs::path, Error>> waited;
    // One caller waits without a limit on its own thread while the others use timeouts, so both
    // ways of waiting meet the same outcome.
    std::thread waiter([&] { waited = (*h1)->wait(); });
    // The object is still held, so 20 ms must pass without an outcome. The timeout must not end
    // the fetch for the others.
    auto early = (*h2)->recv_timeout(20ms);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().debug_detail(), "Timeout");
    held->store(false);
    auto poll = [](FetchHandle& h) {
        // At most 3000 tries of 20 ms, about a minute. A timeout is tried again, and any other
        // result is returned at once.
        for (int i = 0; i < 3000; ++i) {
            auto r = h.recv_timeout(20ms);
            if (r.ok() || r.error().debug_detail() != "Timeout") return r;
        }
        return Result<stdfs::path, Error>(err(Error::channel_recv_timeout(true)));
    };
    auto r2 = poll(**h2);
    auto r3 = poll(**h3);
    waiter.join();
    ASSERT_TRUE(r2.ok()) << r2.error().message();
    ASSERT_TRUE(r3.ok());
    ASSERT_TRUE(waited && waited->ok());
    EXPECT_EQ(*r2, cache_of(b) / "11.bin");
    std::size_t gets = 0;
    for (const auto& r : cloud->objects().object_requests())
        if (r.path == obj.path) ++gets;
    // One request for the object, though three callers asked for the file.
    EXPECT_EQ(gets, 1u);
    // The handles can have their outcome shortly before the fetch is taken off the list of running
    // ones, so the check gives it up to 5 seconds.
    for (int i = 0; i < 500 && f.is_fetching(11); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(f.is_fetching(11));
}

TEST_F(Transfer, AFileOfOneLibraryReachesAnotherAndSoDoesItsChange) {
    const std::string v1 = transfer_bytes(2097152 + 100, 7);
    db::Entry e = file_entry("shared.bin", v1);
    ASSERT_TRUE(upload(e).ok());
    db::Entry in_b = e;
    in_b.id = 20001;
    auto [tx, rx] = Channel<FetcherEvent>::unbounded();
    const stdfs::path target = *fetch_target(b.ctx(), in_b);
    // This entry is not cloud-only, so it goes into B's own folder under its name and not into the
    // cache.
    EXPECT_EQ(target, b.root / "shared.bin");
    ASSERT_TRUE(fetch_file(b.ctx(), tx, in_b, target).ok());
    EXPECT_EQ(*fs::util::content_hash(b.ctx().files(), target), *e.content_hash);

    // A's file changes in its second block only; B copies the first block from its own file.
    std::string v2 = v1;
    // Byte 5 of the second block. XOR with a value other than zero always changes the byte, and
    // the first block stays as it was.
    v2[2097152 + 5] ^= 0x55;
    db::Entry e2 = file_entry("shared.bin", v2);
    ASSERT_TRUE(upload(e2).ok());
    const std::size_t before = cloud->objects().object_requests().size();
    db::Entry in_b2 = e2;
    ASSERT_TRUE(fetch_file(b.ctx(), tx, in_b2, target).ok());
    EXPECT_EQ(*fs::util::content_hash(b.ctx().files(), target), *e2.content_hash);
    // One more request, for the changed block. B finds the first block in the file it already has,
    // through the list stored by the earlier fetch.
    EXPECT_EQ(cloud->objects().object_requests().size(), before + 1);
    // B's old file is one it knows the list of, so it is replaced in place and no copy is set
    // aside.
    EXPECT_FALSE(stdfs::exists(b.root / "shared (1).bin"));
}

TEST_F(Transfer, ADifferingFileWithoutAKnownListIsMovedAside) {
    const std::string content = transfer_bytes(1000, 8);
    const db::Entry e = file_entry("mine.txt", content);
    ASSERT_TRUE(upload(e).ok());
    // B has no block list for this text, so the fetch cannot take it for an older version of the
    // entry and must keep it under another name.
    std::ofstream(b.root / "mine.txt") << "the user's own words";
    auto [tx, rx] = Channel<FetcherEvent>::unbounded();
    ASSERT_TRUE(fetch_file(b.ctx(), tx, e, b.root / "mine.txt").ok());
    std::ifstream kept(b.root / "mine (1).txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's own words");
    EXPECT_EQ(*fs::util::content_hash(b.ctx().files(), b.root / "mine.txt"), *e.content_hash);
}

TEST_F(Transfer, AFetchWhoseHandlesWereAllDroppedSaysSo) {
    const std::string content = transfer_bytes(1500, 9);
    const db::Entry src = file_entry("drop.bin", content);
    ASSERT_TRUE(upload(src).ok());
    const db::Entry e = cloud_only(src, 12, "drop.bin");
    const auto obj = cloud->objects().objects().at(0);
    auto held = std::make_shared<std::atomic<bool>>(true);
    fakes::ScriptedReply slow{200, {}, obj.bytes};
    slow.held = held;
    cloud->objects().object_fault(obj.path, slow);
    {
        // The handle ends with this block while the object is still held, so nobody is left to
        // take the result when the fetch finishes.
        auto h = b.ctx().fetcher->fetch(e);
        ASSERT_TRUE(h.ok());
    }
    held->store(false);
    const std::string want = "Failed to send fetcher result, entry: 12";
    bool logged = false;
    // The fetch ends on another thread and there is no handle to wait on, so the log is searched
    // every 10 ms for up to a minute.
    for (int i = 0; i < 6000 && !logged; ++i) {
        for (const auto& r : sink->records()) logged = logged || r.message == want;
        if (!logged) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(logged);
    // The file was still written where it belongs.
    EXPECT_TRUE(stdfs::exists(cache_of(b) / "12.bin"));
}

TEST_F(Transfer, TheLibraryPublishesTheFetchProgressUpToTheTotal) {
    const std::string content = transfer_bytes(2097152 + 9000, 10);
    const db::Entry src = file_entry("clip.MP4", content);
    ASSERT_TRUE(upload(src).ok());
    db::Entry e = cloud_only(src, 7, "clip.MP4");
    // A creation text that is not a time is logged and does not stop the fetch.
    e.metadata.json = R"({"creation":"yesterday","modification":"2023-05-01T10:20:30+08:00"})";
    // Goes through the library's own fetcher and not through fetch_file, so the progress takes the
    // path to the library's event channel that an application would read.
    auto h = b.ctx().fetcher->fetch(e);
    ASSERT_TRUE(h.ok());
    auto done = (*h)->wait();
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(*done, cache_of(b) / "7.mp4");
    struct stat st {};
    ASSERT_EQ(::stat(done->c_str(), &st), 0);
    // The modification text was applied to the file: 10:20:30 at +08:00 is 02:20:30 UTC.
    EXPECT_EQ(st.st_mtim.tv_sec, 1682907630);
    bool finished = false;
    std::uint64_t last = 0;
    for (int i = 0; i < 3000 && !finished; ++i) {
        auto ev = b.events->recv_timeout(10ms);
        // A quiet 10 ms is no failure. The loop tries up to 3000 times, about 30 seconds without
        // events, and passes over events of other kinds.
        if (!ev.ok()) continue;
        if (auto* p = std::get_if<records::library_event::FileFetchProgress>(&*ev)) {
            EXPECT_EQ(p->id, 7);
            EXPECT_EQ(p->total, content.size());
            // The count may stand still but must not go back. The loop ends at the report that
            // equals the total.
            EXPECT_GE(p->done, last);
            last = p->done;
            finished = p->done == p->total;
        }
    }
    EXPECT_TRUE(finished);
    bool logged = false;
    for (const auto& r : sink->records()) logged = logged || r.message == "Failed to set creation";
    EXPECT_TRUE(logged);
}

TEST_F(Transfer, AnEmptyFileAndAnUnknownBucket) {
    const db::Entry src = file_entry("empty.bin", "", 20020);
    ASSERT_TRUE(upload(src).ok());
    const db::Entry e = cloud_only(src, 13, "empty.bin");
    auto [tx, rx] = Channel<FetcherEvent>::unbounded();
    const stdfs::path target = *fetch_target(b.ctx(), e);
    ASSERT_TRUE(fetch_file(b.ctx(), tx, e, target).ok());
    // The registered list has no blocks, yet the file has to exist afterwards with a length of 0.
    EXPECT_EQ(stdfs::file_size(target), 0u);
    auto first = rx.try_recv();
    ASSERT_TRUE(first.ok());
    const auto* p = std::get_if<fetcher_event::Progress>(&*first);
    ASSERT_TRUE(p);
    // Even with nothing to transfer a report is sent, so a listener waiting for done to equal
    // total is not left waiting.
    EXPECT_EQ(p->total, 0u);

    // A block in a bucket the hosts do not name: the others are still fetched, and the fetch is retriable.
    const std::string content = transfer_bytes(2097152 + 10, 12);
    const db::Entry two = file_entry("two.bin", content, 20021);
    ASSERT_TRUE(upload(two).ok());
    std::string list = *cloud->objects().block_index(*two.content_hash);
    const auto at = list.find("\"bucket\":\"");
    // The searched text is 10 characters long, so at + 10 is the first character of the bucket's
    // name and the next quote is its end. The first match belongs to the first block.
    const auto end = list.find('"', at + 10);
    list.replace(at + 10, end - at - 10, "nowhere");
    cloud->objects().set_block_index(*two.content_hash, list);
    const std::size_t gets = cloud->objects().object_requests().size();
    const db::Entry f = cloud_only(two, 14, "two.bin");
    auto r = fetch_file(b.ctx(), tx, f, *fetch_target(b.ctx(), f));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_NE(r.error().message().find("Failed to fetch blocks: "), std::string::npos);
    EXPECT_NE(r.error().message().find("Invalid remote block url"), std::string::npos) << r.error().message();
    // One request more, for the second block. The first has no address to ask, and its failure
    // does not stop the other.
    EXPECT_EQ(cloud->objects().object_requests().size(), gets + 1);
}

}  // namespace
}  // namespace vellora::core::blocks
