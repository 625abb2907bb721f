/*
 * Runs collect_requests on real temporary folders and checks which requests come out, under which
 * names and parents, and in what order. env_with and source build the inputs; names_of reduces a
 * result to its names where order does not matter. VanishingFileSystem sits between the walk and
 * the disk and deletes paths around a listing, which makes races with other programs repeatable.
 */
#include "vellora_core/api/collect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/log.h"
#include "libs/settings/preferences.h"
#include "platform/file_system.h"
#include "vellora_core/api/test_support.h"
#include "vellora_core/config/config.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api::create_entry {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

// Orders names by plain bytes, and leaves own_folder and cached_copy_name unset, so the branches
// for the library's own folders are not entered.
CollectEnv env_with(const fs_watch::IgnoreRules* ignores = nullptr) {
    CollectEnv env;
    env.ignores = ignores;
    env.name_less = [](std::string_view a, std::string_view b) { return a < b; };
    return env;
}

// Rename is set so that a test can tell the conflict action was carried over to the requests.
EntrySource source(std::string url, std::optional<std::int64_t> parent = std::nullopt) {
    auto s = EntrySource::make(parent, std::move(url));
    s.conflict_action = NameConflictAction::Rename;
    return s;
}

TEST(Collect, DownloadThenFolderTreeInOrder) {
    TempDir d;
    stdfs::create_directories(d / "D/S");
    d.write("D/a", "a");
    d.write("D/S/c", "c");
    d.write("D/b", "b");
    // Parent, tags and rating are given here to follow them: the parent stays with D alone, while
    // tags and rating reach every file below.
    auto dropped = source("file://" + (d / "D").string(), 20001);
    dropped.tags = "5|6";
    dropped.rating = 4;
    auto r = collect_requests(env_with(), {source("https://h.example/p/x.jpg"), dropped});
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto& out = r.value();
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].name, "x.jpg");
    EXPECT_EQ(out[0].parent, ParentRef(ParentId{1}));
    EXPECT_EQ(out[1].name, "D");
    EXPECT_EQ(out[1].parent, ParentRef(ParentId{20001}));
    ASSERT_TRUE(out[1].pending_key);
    const auto k = *out[1].pending_key;
    EXPECT_EQ(out[2].name, "S");
    EXPECT_EQ(out[2].parent, ParentRef(ParentPending{k}));
    ASSERT_TRUE(out[2].pending_key);
    // S is met after D in the walk, and keys only count up.
    EXPECT_GT(*out[2].pending_key, k);
    // files follow, oldest first; the file system's coarse clock can give
    // files made in one tick the same birth time, so compare against it
    std::vector<std::string> files{out[3].name, out[4].name, out[5].name};
    std::vector<std::string> sorted_names = files;
    std::sort(sorted_names.begin(), sorted_names.end());
    EXPECT_EQ(sorted_names, (std::vector<std::string>{"a", "b", "c"}));
    auto born = [&](const std::string& name) {
        return util::time::file_creation(name == "c" ? d / "D/S/c" : d / "D" / name);
    };
    // Asks that no file is older than the one before it, so equal birth times pass in either
    // order.
    for (int i = 3; i < 5; ++i) EXPECT_FALSE(born(out[i + 1].name) < born(out[i].name)) << out[i].name;
    for (int i = 3; i < 6; ++i) {
        EXPECT_FALSE(out[i].pending_key);
        EXPECT_EQ(out[i].source.tags, std::optional<std::string>("5|6"));
        EXPECT_EQ(out[i].source.rating, std::optional<std::int32_t>(4));
        EXPECT_EQ(out[i].conflict_action, NameConflictAction::Rename);
    }
    const auto& c = *std::find_if(out.begin() + 3, out.end(), [](const auto& a) { return a.name == "c"; });
    EXPECT_EQ(c.parent, ParentRef(ParentPending{*out[2].pending_key}));
    EXPECT_EQ(c.source.url, "file://" + (d / "D/S/c").string());
}

TEST(Collect, NamesOfOtherSources) {
    auto r = collect_requests(env_with(), {source("https://h.example/dir/"), source("https://h.example/a%20b.png"),
                                          source("data:image/png;base64,AAAA"), source("httpx:nothing")});
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Four sources give three requests: httpx:nothing passes the http prefix test but has neither
    // path segments nor the path "/", so it is dropped without an error.
    ASSERT_EQ(r.value().size(), 3u);
    // The address ends in a slash, so its last segment is empty.
    EXPECT_EQ(r.value()[0].name, "");
    EXPECT_EQ(r.value()[1].name, "a b.png");
    // Without a name of its own the image is called by the current time in milliseconds, which has
    // 13 digits from 2001 until 2286.
    EXPECT_EQ(r.value()[2].name.size(), 13u);
    auto named = source("data:image/png;base64,AAAA");
    named.name = "clip.png";
    EXPECT_EQ(collect_requests(env_with(), {named}).value()[0].name, "clip.png");
}

TEST(Collect, IgnoredChildrenSkippedAndBadSourcesFailAll) {
    TempDir d;
    stdfs::create_directories(d / "F");
    d.write("F/.DS_Store", "");
    auto rules = testing::ignore_rules({"**/.DS_Store"});
    auto r = collect_requests(env_with(&rules), {source("file://" + (d / "F").string())});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().size(), 1u);
    EXPECT_EQ(r.value()[0].name, "F");

    // The good source comes first, so its request is already collected when the bad one fails; the
    // call still returns only the error.
    auto fine = source("file://" + (d / "F").string());
    for (const char* bad : {"ftp://x/y", "file:///no/such/path"}) {
        auto e = collect_requests(env_with(), {fine, source(bad)});
        ASSERT_FALSE(e.ok()) << bad;
    }
}

TEST(Collect, NonUtf8ChildrenAndLinksLeftOut) {
    TempDir d;
    stdfs::create_directories(d / "F");
    d.write("F/ok.txt", "");
    // The byte 0xFF cannot occur in valid UTF-8.
    d.write(std::string("F/bad\xff.txt"), "");
    // Following this link would walk the whole file system.
    stdfs::create_directory_symlink("/", d / "F/up");
    log::CaptureSink* raw = new log::CaptureSink;
    std::shared_ptr<log::CaptureSink> sink(raw);
    log::add_sink(sink);
    auto r = collect_requests(env_with(), {source("file://" + (d / "F").string())});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r.value().size(), 2u);
    EXPECT_EQ(r.value()[1].name, "ok.txt");
    EXPECT_TRUE(sink->contains("Failed to parse path"));
}

// A multiset ignores order but still counts duplicates, so an entry requested twice would show.
std::multiset<std::string> names_of(const std::vector<CreateEntryArgs>& requests) {
    std::multiset<std::string> out;
    for (const auto& r : requests) out.insert(r.name);
    return out;
}

// What no watch or scan of a library makes an entry of stays out of an
// import too: office lock files at every level, ignored paths inside a
// dropped folder. A source the user picked by hand is taken as picked.
TEST(Collect, WhatTheWatcherLeavesAloneIsLeftOut) {
    TempDir d;
    stdfs::create_directories(d / "docs/~$dir");
    stdfs::create_directories(d / "docs/node_modules");
    d.write("docs/report.docx", "doc");
    d.write("docs/~$report.docx", "lock");
    d.write("docs/.~lock.report.docx#", "lock");
    d.write("docs/draft.tmp", "tmp");
    d.write("docs/node_modules/m.js", "js");
    d.write("docs/~$dir/inner.txt", "in");
    d.write("~$top.xlsx", "lock");
    d.write(".~lock.top.ods#", "lock");
    d.write("x.tmp", "tmp");
    d.write(".hidden", "hid");
    std::vector<std::string> globs = config::builtin_ignores();
    for (const auto& g : settings::default_ignore_rules()) globs.push_back(g);
    auto rules = testing::ignore_rules(globs);
    // In docs the two lock files go by their names, draft.tmp and node_modules by the ignore
    // rules; the folder ~$dir stays, since only files count as lock files. As sources, lock files
    // are still dropped, while x.tmp and .hidden pass because the rules are not applied to a
    // picked source.
    const std::map<std::string, std::multiset<std::string>> cases = {
        {"docs", {"docs", "report.docx", "~$dir", "inner.txt"}},
        {"~$top.xlsx", {}},
        {".~lock.top.ods#", {}},
        {"x.tmp", {"x.tmp"}},
        {".hidden", {".hidden"}},
    };
    for (const auto& [source_name, expected] : cases) {
        auto r = collect_requests(env_with(&rules), {source("file://" + (d / source_name).string())});
        ASSERT_TRUE(r.ok()) << source_name << ": " << r.error().message();
        EXPECT_EQ(names_of(r.value()), expected) << source_name;
    }
}

// Another program's files come and go while a folder is walked: what went
// between the listing and the look-up at it is left out.
class VanishingFileSystem : public platform::FaultyFileSystem {
public:
    // Before (or after) `dir` is listed, `victim` is removed from the disk.
    void before_listing(stdfs::path dir, stdfs::path victim) { before_[dir.string()] = std::move(victim); }
    // The listing still names the victim, so the walk meets a path that no longer exists.
    void after_listing(stdfs::path dir, stdfs::path victim) { after_[dir.string()] = std::move(victim); }
    // Removal happens on the real disk, so the later look-ups see it too. Another listing of the
    // same folder is harmless: remove_all on a missing path does nothing.
    platform::FsResult<std::vector<platform::FsDirItem>> list_dir(const stdfs::path& dir) override {
        if (auto it = before_.find(dir.string()); it != before_.end()) stdfs::remove_all(it->second);
        auto r = FaultyFileSystem::list_dir(dir);
        if (auto it = after_.find(dir.string()); it != after_.end()) stdfs::remove_all(it->second);
        return r;
    }

private:
    std::map<std::string, stdfs::path> before_, after_;
};

// The first two cases end at the look-up, before a request is made. In the third, S is already in
// the group when its listing fails, and must be taken out again. In the fourth S still exists, so
// the error stands.
TEST(Collect, PathsGoneDuringTheWalkAreLeftOut) {
    enum class When { Before, After, Unreadable };
    struct Case {
        const char* what;
        When when;
        const char* listed;
        const char* victim;
        std::multiset<std::string> expected;  // empty: the collection fails
    } cases[] = {
        {"a file gone after its folder was listed", When::After, "D", "D/b.txt", {"D", "S", "a.txt", "c.txt"}},
        {"a folder gone after its parent was listed", When::After, "D", "D/S", {"D", "a.txt", "b.txt"}},
        {"a folder gone before its own listing", When::Before, "D/S", "D/S", {"D", "a.txt", "b.txt"}},
        {"a folder that cannot be listed", When::Unreadable, "D/S", "", {}},
    };
    for (const auto& c : cases) {
        // A fresh tree per case, since the victims are really deleted.
        TempDir d;
        stdfs::create_directories(d / "D/S");
        d.write("D/a.txt", "a");
        d.write("D/b.txt", "b");
        d.write("D/S/c.txt", "c");
        auto files = std::make_shared<VanishingFileSystem>();
        if (c.when == When::Before) files->before_listing(d / c.listed, d / c.victim);
        if (c.when == When::After) files->after_listing(d / c.listed, d / c.victim);
        // Only this listing fails; S remains on disk, so the walk cannot take it for gone.
        if (c.when == When::Unreadable) files->fail_path("list_dir", (d / c.listed).string(), EACCES);
        CollectEnv env = env_with();
        env.files = files;
        auto r = collect_requests(env, {source("file://" + (d / "D").string())});
        if (c.expected.empty()) {
            EXPECT_FALSE(r.ok()) << c.what;
            if (!r.ok()) {
                EXPECT_EQ(r.error().kind(), ErrorKind::Io) << c.what;
            }
        } else if (!r.ok()) {
            ADD_FAILURE() << c.what << ": " << r.error().message();
        } else {
            EXPECT_EQ(names_of(r.value()), c.expected) << c.what;
        }
    }
}

}  // namespace
}  // namespace vellora::core::api::create_entry
