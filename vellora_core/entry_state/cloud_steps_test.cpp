// The cloud steps without a cloud: their gates, the parts that need no
// cloud, and the calls into the cloud client, which fail without a cloud
// client, and the object encryption, which refuses what it cannot use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "tests/support/python_digests.h"
#include "tests/support/sparse_files.h"
#include "libs/media/testing/fixtures.h"
#include "vellora_core/context/recording_services.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/entry_state/cloud.h"
#include "vellora_core/entry_state/fetch.h"
#include "vellora_core/entry_state/steps.h"
#include "vellora_core/entry_state/pipeline_library.h"
#include "platform/file_system.h"

namespace vellora::core::entry_state {
namespace {

namespace fx = ::vellora::media::testing;
namespace stdfs = std::filesystem;
using db::EntryFlags;
using db::testing::LogCapture;
using testing::Bytes;
using testing::PipelineLibrary;

struct ConnectedCloud : CloudConnection {
    void start() override {}
    void stop() override {}
    records::ConnectionState state() const override { return records::ConnectionState::Connected; }
};

class CloudStepsTest : public ::testing::Test {
protected:
    // The library's context with the cloud allowed: logged in, sync on, connected.
    Context cloud_ctx() {
        Context c = lib.ctx();
        c.config = config::Config::make(false, config::Locale::Zh, std::nullopt, std::nullopt, std::nullopt, false,
                                        lib.root() / ".vellora.cache", 0, {});
        auto auth = std::make_shared<core::testing::FixedAuth>();
        auth->auth = records::Auth{};
        c.authenticator = auth;
        c.connection = std::make_shared<ConnectedCloud>();
        return c;
    }
    // A stored entry whose status is exactly `bits`.
    db::Entry with_bits(const db::Entry& e, std::int64_t bits) {
        auto& d = lib.ctx().database();
        EXPECT_TRUE(db::fe::fe_inner::subtract_entry_status(d, e.id, EntryFlags{EntryFlags::ALL}).ok());
        if (bits) {
            EXPECT_TRUE(db::fe::fe_inner::add_entry_status(d, e.id, EntryFlags{bits}).ok());
        }
        return *lib.entry(e.id);
    }
    PipelineLibrary lib;
};

TEST_F(CloudStepsTest, GatesKeepEveryCloudStepFromCalling) {
    db::Entry e = lib.upload("a.png", fx::png(8, 8, fx::pattern_rgba(8, 8)));
    Context local = lib.ctx();
    db::Entry remote = with_bits(e, EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB);
    // A local library may not use the cloud at all.
    EXPECT_EQ(fetch_file_thumbnail(local, local, remote).kind, StepResult::Kind::Unchanged);
    EXPECT_EQ(fetch_file(local, local, with_bits(e, 0)).kind, StepResult::Kind::Unchanged);
    EXPECT_EQ(upload_file(local, local, local, with_bits(e, EntryFlags::LOCAL_BLOB)).kind, StepResult::Kind::Unchanged);
    EXPECT_EQ(upload_file_thumbnail(local, local, with_bits(e, EntryFlags::REMOTE_BLOB | EntryFlags::LOCAL_THUMB)).kind,
              StepResult::Kind::Unchanged);

    Context cloud = cloud_ctx();
    struct Case {
        std::int64_t bits;
        db::SyncMode mode;
        bool thumb_fetch, fetch, upload, thumb_upload;
    } cases[] = {
        {EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB, db::SyncMode::Normal, true, true, false, false},
        {EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB | EntryFlags::LOCAL_THUMB, db::SyncMode::Normal, false, true,
         false, false},
        {EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB | EntryFlags::LOCAL_THUMB_FAIL, db::SyncMode::Normal, true,
         true, false, false},
        {EntryFlags::LOCAL_BLOB, db::SyncMode::Normal, false, false, true, false},
        {EntryFlags::LOCAL_BLOB, db::SyncMode::OnlyLocal, false, false, false, false},
        {EntryFlags::LOCAL_BLOB_FAIL, db::SyncMode::OnlyOnline, false, false, true, false},
        {EntryFlags::REMOTE_BLOB | EntryFlags::LOCAL_THUMB, db::SyncMode::Normal, false, true, false, true},
        {EntryFlags::REMOTE_BLOB | EntryFlags::LOCAL_THUMB | EntryFlags::REMOTE_THUMB, db::SyncMode::Normal, false, true,
         false, false},
        {EntryFlags::REMOTE_BLOB_FAIL | EntryFlags::LOCAL_BLOB, db::SyncMode::Normal, false, false, false, false},
    };
    for (const auto& c : cases) {
        db::Entry x = e;
        x.status = EntryFlags{c.bits};
        x.is_hidden = c.mode;
        EXPECT_EQ(fetch_thumbnail_applies(cloud, cloud, x), c.thumb_fetch) << x.status.debug();
        EXPECT_EQ(fetch_file_applies(cloud, cloud, x), c.fetch) << x.status.debug();
        EXPECT_EQ(upload_file_applies(cloud, cloud, x), c.upload) << x.status.debug();
        EXPECT_EQ(upload_thumbnail_applies(cloud, cloud, x), c.thumb_upload) << x.status.debug();
    }
    // Content types without thumbnails are never fetched or uploaded.
    db::Entry binary = e;
    binary.content_type = "application/octet-stream";
    binary.status = EntryFlags{EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB};
    EXPECT_FALSE(fetch_thumbnail_applies(cloud, cloud, binary));
    // Not connected: no upload.
    Context down = cloud;
    down.connection.reset();
    db::Entry fresh = e;
    fresh.status = EntryFlags{EntryFlags::LOCAL_BLOB};
    EXPECT_FALSE(upload_file_applies(down, down, fresh));
}

TEST_F(CloudStepsTest, CloudCallsFailWithoutACloudClientAndTheBlockCallsAreNotBuilt) {
    Context c = cloud_ctx();
    auto t = http::client::get_thumbnail(c, "h");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "This library has no cloud client");
    EXPECT_EQ(http::client::create_thumbnail(c, "", "", 0, "", 0, 0).error().message(), "This library has no cloud client");
    EXPECT_FALSE(http::client::download_object("u").ok());
    EXPECT_EQ(http::client::upload_blob(c, {}, 0, "", "", "", "").error().message(), "This library has no cloud client");
    // An unknown descriptor, and a key that is not 32 bytes, are refused.
    EXPECT_EQ(blocks::open_object("", "", {}, 0).error().kind(), ErrorKind::Chunker);
    EXPECT_EQ(blocks::seal_object("", {}).error().kind(), ErrorKind::Chunker);
    const std::string secret(32, 'k');
    auto sealed = blocks::seal_object(secret, fx::to_bytes("thumb"));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->chunker, "3:2:2:0");
    EXPECT_EQ(sealed->bytes.size(), 5u + 40u);
    auto opened = blocks::open_object(sealed->chunker, secret, sealed->bytes, 0);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, fx::to_bytes("thumb"));
    config::Hosts hosts;
    hosts.buckets["b1"] = "https://b1.example";
    EXPECT_EQ(blocks::object_url(hosts, "h", "b1", "s"), std::optional<std::string>("https://b1.example/h-s"));
    EXPECT_EQ(blocks::object_url(hosts, "h", "b2", "s"), std::nullopt);

    // A thumbnail fetch whose descriptor request finds no cloud client fails and keeps the bits.
    db::Entry e = lib.upload("a.png", fx::png(8, 8, fx::pattern_rgba(8, 8)));
    db::Entry remote = with_bits(e, EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB);
    LogCapture logs;
    auto r = fetch_file_thumbnail(c, c, remote);
    ASSERT_EQ(r.kind, StepResult::Kind::Failed);
    EXPECT_EQ(lib.entry(e.id)->status.bits, EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB);
    EXPECT_EQ(logs.messages("vellora_core::entry_state::fetch_thumbnail"),
              (std::vector<std::string>{"Start fetching file thumbnail", "Failed to fetch file thumbnail"}));
}

TEST_F(CloudStepsTest, ContentFetchUsesTheFileInPlaceOrACopyAndNeverOverwrites) {
    Context c = cloud_ctx();
    const Bytes content = fx::to_bytes("same content");
    db::Entry a = lib.upload("a.txt", content);
    // In place: LOCAL_BLOB without any download.
    db::Entry in_place = with_bits(a, 0);
    auto r = fetch_file(c, c, in_place);
    ASSERT_EQ(r.kind, StepResult::Kind::Updated) << (r.error ? r.error->debug() : "");
    EXPECT_TRUE(lib.entry(a.id)->status.contains(EntryFlags::LOCAL_BLOB));

    // Another entry with the same content gets a copy.
    db::Entry b = lib.upload("b.txt", content);
    stdfs::remove(lib.root() / "b.txt");
    auto copied = fetch_file(c, c, with_bits(b, 0));
    ASSERT_EQ(copied.kind, StepResult::Kind::Updated) << (copied.error ? copied.error->debug() : "");
    EXPECT_TRUE(lib.entry(b.id)->status.contains(EntryFlags::LOCAL_BLOB));
    std::ifstream in(lib.root() / "b.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "same content");

    // A different file at the path is moved aside; the download is then asked
    // for, and the fetcher is not built.
    db::Entry d = lib.upload("d.txt", fx::to_bytes("mine"));
    std::ofstream(lib.root() / "d.txt") << "user's own";
    LogCapture logs;
    auto moved = fetch_file(c, c, with_bits(d, 0));
    ASSERT_EQ(moved.kind, StepResult::Kind::Failed);
    EXPECT_NE(moved.error->message().find("not built"), std::string::npos);
    std::ifstream kept(lib.root() / "d (1).txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "user's own");
    EXPECT_FALSE(stdfs::exists(lib.root() / "d.txt"));
    EXPECT_FALSE(lib.entry(d.id)->status.contains(EntryFlags::LOCAL_BLOB));

    // A name that makes no valid path writes nothing.
    db::Entry bad = with_bits(lib.upload("ok.txt", fx::to_bytes("x")), 0);
    bad.name = "trailing.txt ";  // a name no platform keeps
    stdfs::remove(lib.root() / "ok.txt");
    auto online = fetch_file(c, c, bad);
    EXPECT_NE(online.kind, StepResult::Kind::Failed);
    EXPECT_FALSE(lib.entry(bad.id)->status.contains(EntryFlags::LOCAL_BLOB));
    EXPECT_FALSE(stdfs::exists(lib.root() / bad.name));
}

// The row of a duplicate says what its file held when it was last seen; a
// file rewritten since is not taken as the fetched entry's content.
TEST_F(CloudStepsTest, ADuplicateWhoseFileChangedIsNotCopied) {
    Context c = cloud_ctx();
    struct Case {
        const char* name;
        const char* content;
        const char* rewritten;
    } cases[] = {
        {"same_size", "content of the row", "CONTENT OF THE ROW"},
        {"longer", "content of the row", "content of the row, and more"},
        {"emptied", "content of the row", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string src_name = std::string("s_") + k.name + ".bin";
        const std::string dup_name = std::string("d_") + k.name + ".bin";
        db::Entry s = lib.upload(src_name, fx::to_bytes(k.content));
        db::Entry d = lib.upload(dup_name, fx::to_bytes(k.content));
        ASSERT_EQ(s.content_hash, d.content_hash);
        with_bits(s, EntryFlags::LOCAL_BLOB);
        stdfs::remove(lib.root() / dup_name);
        std::ofstream(lib.root() / src_name, std::ios::binary | std::ios::trunc) << k.rewritten;

        // The download is asked for instead, and this library builds no fetcher.
        auto r = fetch_file(c, c, with_bits(d, 0));
        ASSERT_EQ(r.kind, StepResult::Kind::Failed);
        EXPECT_NE(r.error->message().find("not built"), std::string::npos) << r.error->debug();
        EXPECT_FALSE(lib.entry(d.id)->status.contains(EntryFlags::LOCAL_BLOB));
        EXPECT_FALSE(stdfs::exists(lib.root() / dup_name));
        std::ifstream in(lib.root() / src_name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), k.rewritten);
    }
    // Nothing of the refused copies is left in the folder.
    std::vector<std::string> names;
    for (const auto& f : stdfs::directory_iterator(lib.root()))
        if (f.is_regular_file()) names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"s_emptied.bin", "s_longer.bin", "s_same_size.bin"}));
}

TEST_F(CloudStepsTest, CopyFileLockedTable) {
    test_support::TempDir tmp;
    const stdfs::path src = tmp.write("src.txt", "abc");
    auto rules = fs_watch::IgnoreRules::make_empty();
    ASSERT_TRUE(rules.ok());
    EXPECT_TRUE(fs::copy_file_locked(*platform::linux_file_system(), *rules, src, src).ok());
    ASSERT_TRUE(fs::copy_file_locked(*platform::linux_file_system(), *rules, src, tmp / "deep" / "dst.txt").ok());
    EXPECT_TRUE(stdfs::exists(tmp / "deep" / "dst.txt"));
    auto missing = fs::copy_file_locked(*platform::linux_file_system(), *rules, tmp / "none.txt", tmp / "x.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    if (::geteuid() != 0) {
        stdfs::permissions(src, stdfs::perms::none);
        auto unreadable = fs::copy_file_locked(*platform::linux_file_system(), *rules, src, tmp / "y.txt");
        ASSERT_FALSE(unreadable.ok());
        EXPECT_EQ(unreadable.error().kind(), ErrorKind::Io);
    }
}


// A copy of another local file's content keeps a sparse file's holes (a
// reserved download, a disk image), yet its content hash is still checked
// over every byte.
TEST_F(CloudStepsTest, ContentCopiesKeepHolesAndCheckEveryByte) {
    constexpr std::uint64_t MiB = 1 << 20;
    const auto cases = test_support::sparse_files(5 * MiB + 12345);
    // Where holes cannot be found the copy reads everything, with the same result.
    platform::FaultyFileSystem holes_unknown;
    holes_unknown.fail_every("next_extent", EINVAL);
    const std::vector<std::pair<const char*, platform::FileSystem*>> ways = {
        {"holes found", platform::linux_file_system().get()}, {"holes unknown", &holes_unknown}};
    auto rules = fs_watch::IgnoreRules::make_empty();
    ASSERT_TRUE(rules.ok());
    for (const auto& c : cases) {
        for (const auto& [way, files] : ways) {
            SCOPED_TRACE(std::string(c.name) + ", " + way);
            test_support::TempDir tmp;
            const stdfs::path source = tmp / "source.bin";
            test_support::write_sparse(source, c);
            struct stat before {};
            ASSERT_EQ(::stat(source.c_str(), &before), 0);
            const std::string want = test_support::python_digests(source);
            ASSERT_FALSE(want.empty());
            const std::string content_hash = want.substr(want.rfind(' ') + 1, 64);

            const stdfs::path checked = tmp / "checked" / "copy.bin", plain = tmp / "plain" / "copy.bin";
            auto copied = fs::copy_content_locked(*files, *rules, source, checked, content_hash);
            ASSERT_TRUE(copied.ok()) << copied.error().debug();
            EXPECT_TRUE(*copied);
            ASSERT_TRUE(fs::copy_file_locked(*files, *rules, source, plain).ok());
            for (const auto& target : {checked, plain}) {
                SCOPED_TRACE(target.string());
                struct stat after {};
                ASSERT_EQ(::stat(target.c_str(), &after), 0);
                EXPECT_EQ(test_support::python_digests(target), want);
                EXPECT_EQ(static_cast<std::uint64_t>(after.st_size), c.size);
                // Blocks are given whole, so the copy may round up a little.
                if (files != &holes_unknown) {
                    EXPECT_LE(static_cast<std::uint64_t>(after.st_blocks) * 512,
                              static_cast<std::uint64_t>(before.st_blocks) * 512 + MiB);
                }
            }
            // A hash the bytes do not have is still refused, holes and all.
            std::string other = content_hash;
            other[0] = other[0] == '0' ? '1' : '0';
            auto refused = fs::copy_content_locked(*files, *rules, source, tmp / "refused.bin", other);
            ASSERT_TRUE(refused.ok());
            EXPECT_FALSE(*refused);
            EXPECT_FALSE(stdfs::exists(tmp / "refused.bin"));
        }
    }
}

TEST_F(CloudStepsTest, ContentUploadChecksSizeAndChangesFirst) {
    Context c = cloud_ctx();
    db::Entry big = lib.upload("big.bin", fx::to_bytes("b"));
    {
        // A sparse file one byte over the limit.
        std::ofstream f(lib.root() / "big.bin", std::ios::binary | std::ios::trunc);
    }
    stdfs::resize_file(lib.root() / "big.bin", 10737418241ull);
    LogCapture logs;
    auto r = upload_file(c, c, c, with_bits(big, EntryFlags::LOCAL_BLOB));
    EXPECT_EQ(r.kind, StepResult::Kind::Updated);
    EXPECT_TRUE(lib.entry(big.id)->status.contains(EntryFlags::REMOTE_BLOB_FAIL));
    EXPECT_EQ(logs.messages("vellora_core::entry_state::upload"), std::vector<std::string>{"Abort uploading file"});

    // Exactly at the limit goes on to the upload (the uploader is not built).
    stdfs::resize_file(lib.root() / "big.bin", 10737418240ull);
    db::Entry at_limit = with_bits(big, EntryFlags::LOCAL_BLOB);
    at_limit.size = 10737418240ll;
    at_limit.mtime.reset();
    auto limit = upload_file(c, c, c, at_limit);
    ASSERT_EQ(limit.kind, StepResult::Kind::Failed);
    EXPECT_NE(limit.error->message().find("not built"), std::string::npos);
    EXPECT_FALSE(lib.entry(big.id)->status.contains(EntryFlags::REMOTE_BLOB_FAIL));

    // A changed file is refreshed and not uploaded.
    db::Entry changed = lib.upload("c.txt", fx::to_bytes("one"));
    std::ofstream(lib.root() / "c.txt") << "three!";
    auto ch = upload_file(c, c, c, with_bits(changed, EntryFlags::LOCAL_BLOB));
    ASSERT_EQ(ch.kind, StepResult::Kind::Failed);
    EXPECT_EQ(ch.error->message(), "File error: 'File has been changed'");
    EXPECT_EQ(lib.entry(changed.id)->size, 6);

    // A missing file only warns; an unreadable one is retried, never given up.
    stdfs::remove(lib.root() / "c.txt");
    EXPECT_EQ(upload_file(c, c, c, with_bits(changed, EntryFlags::LOCAL_BLOB)).kind, StepResult::Kind::Unchanged);
    EXPECT_FALSE(lib.entry(changed.id)->status.contains(EntryFlags::REMOTE_BLOB_FAIL));
}

}  // namespace
}  // namespace vellora::core::entry_state
