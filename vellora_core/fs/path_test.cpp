/*
 * Checks the path helpers on real files in temporary folders and, where only the text counts, on
 * fixed paths. Tests of free names build up files on disk step by step, so the order of writes and
 * calls within them matters. Those of the repair share a fixture that captures the log, since the
 * logged text is part of what is checked. Replaced characters are spelled as UTF-8 bytes, and the
 * size limits are reached with names built to a known length.
 */
#include "vellora_core/fs/path.h"
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/log.h"
#include "base/utf8.h"
#include "libs/paths/validate.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::fs::path {
namespace {

using test_support::TempDir;

TEST(NameParts, FinalNameStemAndExtension) {
    struct Case {
        const char* path;
        // Comparing optionals keeps "a." with an empty extension apart from "abc" with none; plain
        // strings would make the two equal.
        std::optional<std::string_view> name, stem, ext;
    };
    const Case cases[] = {
        {"/lib/a.png", "a.png", "a", "png"},
        {"a.b.c", "a.b.c", "a.b", "c"},
        {"/lib/a.", "a.", "a", ""},
        {"/lib/.bashrc", ".bashrc", ".bashrc", std::nullopt},
        {"abc", "abc", "abc", std::nullopt},
        {"/lib/dir/", "dir", "dir", std::nullopt},
        {"/lib/..", std::nullopt, std::nullopt, std::nullopt},
        {"/", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(final_name(c.path), c.name) << c.path;
        EXPECT_EQ(stem(c.path), c.stem) << c.path;
        EXPECT_EQ(extension(c.path), c.ext) << c.path;
    }
    EXPECT_EQ(parent_path("/lib/a.png"), "/lib");
    EXPECT_EQ(parent_path("/a.png"), "/");
    EXPECT_EQ(file_name_lossy("/lib/x\xFFy.png"), "x\xEF\xBF\xBDy.png");
}

// A name already at the disk's length: the counter takes its room from the
// end of the stem, whole characters only, and the disk takes the path.
TEST(AvailablePath, LongNamesStayWithinOneNameOnDisk) {
    TempDir dir;
    std::string two_byte, three_byte;
    // Two bytes times 125 plus ".txt" is 254, and three times 85 is 255. Adding "-(1)" would pass
    // 255 in both cases, so the stem must give way: the first has 255 - 4 - 4 = 247 bytes left for
    // it, room for 123 whole characters.
    for (int i = 0; i < 125; ++i) two_byte += "\u00e9";
    for (int i = 0; i < 85; ++i) three_byte += "\u4e2d";
    for (const std::string& name : {two_byte + ".txt", three_byte}) {
        dir.write(name);
        const auto free = available_path(*platform::linux_file_system(), dir / name);
        const std::string got = free.filename().string();
        EXPECT_LE(got.size(), 255u) << name;
        EXPECT_TRUE(utf8::is_valid(got)) << name;
        EXPECT_NE(got.find("-(1)"), std::string::npos) << got;
        EXPECT_EQ(free.parent_path(), dir.path());
        // Writing under the returned name proves that the file system takes it, beyond the length
        // check above.
        dir.write(got, "second");
        EXPECT_TRUE(std::filesystem::is_regular_file(free)) << got;
    }
}

TEST(AvailablePath, NumbersTheStemUntilFree) {
    TempDir dir;
    EXPECT_EQ(available_path(*platform::linux_file_system(), dir / "photo.png"), dir / "photo.png");
    dir.write("photo.png");
    dir.write("photo-(1).png");
    EXPECT_EQ(available_path(*platform::linux_file_system(), dir / "photo.png"), dir / "photo-(2).png");

    dir.write("archive.tar.gz");
    // Only the part after the last dot is the extension, so the counter lands after "archive.tar".
    EXPECT_EQ(available_path(*platform::linux_file_system(), dir / "archive.tar.gz"), dir / "archive.tar-(1).gz");
    dir.write(".gitignore");
    EXPECT_EQ(available_path(*platform::linux_file_system(), dir / ".gitignore"), dir / ".gitignore-(1)");
    dir.write("a.");
    EXPECT_EQ(available_path(*platform::linux_file_system(), dir / "a."), dir / "a-(1).");

    // Each candidate comes from the previous one: a gap is taken, later numbers are not looked at.
    dir.write("b.png");
    dir.write("b-(2).png");
    EXPECT_EQ(available_path(*platform::linux_file_system(), dir / "b.png"), dir / "b-(1).png");
    // A counter already in the name is raised to 5; no second one is added behind it.
    dir.write("c-(4).png");
    EXPECT_EQ(available_path(*platform::linux_file_system(), dir / "c-(4).png"), dir / "c-(5).png");

    // A dangling link still holds its name.
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "link.txt").c_str()), 0);
    EXPECT_EQ(available_path(*platform::linux_file_system(), dir / "link.txt"), dir / "link-(1).txt");

    // A folder path is numbered like a file.
    std::filesystem::create_directory(dir / "Photos");
    EXPECT_EQ(available_path(*platform::linux_file_system(), dir / "Photos"), dir / "Photos-(1)");
}

TEST(ShortenPath, CutsTheStemTenBelowTheLimit) {
    TempDir dir;
    std::string base = dir.root().string() + "/";
    // The fill takes what the folder's own length leaves, less four for ".txt", so the path has
    // 300 characters wherever the temporary folder stands.
    std::string long_path = base + std::string(300 - base.size() - 4, 's') + ".txt";
    ASSERT_EQ(long_path.size(), 300u);
    auto r = shorten_path(*platform::linux_file_system(), long_path);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // 249 is the limit of 259 less 10: the stem loses 300 - 259 + 10 = 51 characters.
    EXPECT_EQ(r->native().size(), 249u);
    EXPECT_EQ(r->extension(), ".txt");

    // Short enough: unchanged.
    auto same = shorten_path(*platform::linux_file_system(), base + "a.txt");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, base + "a.txt");

    // A stem shorter than the cut cannot help.
    std::string deep = base + std::string(290 - base.size(), 'd') + "/ab.txt";
    auto bad = shorten_path(*platform::linux_file_system(), deep);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::Path);
    EXPECT_NE(bad.error().debug().find("TooLong"), std::string::npos) << bad.error().debug();

    // A dot left inside the kept stem is taken for the old extension and replaced.
    std::string dotted = base + "my.long" + std::string(300 - base.size() - 11, 'n') + ".txt";
    auto d = shorten_path(*platform::linux_file_system(), dotted);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->filename(), "my.txt");
}

// The limit of a path too long depends on whether a folder stands there,
// which the repair asks of the file system it is handed.
TEST(ShortenPath, TheRepairOfALongPathAsksItsFileSystemWhatStandsThere) {
    TempDir dir;
    const std::string base = dir.root().string() + "/";
    const std::string long_path = base + std::string(300 - base.size() - 4, 's') + ".txt";
    // This file system lists the calls made to it, so the search below fails if the length check
    // reaches the disk by another way.
    platform::FaultyFileSystem files;
    auto r = escape_invalid_path(files, long_path);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->to_path_buf().native().size(), 249u);
    const auto calls = files.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "stat " + long_path), calls.end());
}

TEST(EscapePath, ReplacesForbiddenCharacters) {
    auto e = escape_path("/lib/a:b?.png");
    ASSERT_TRUE(e.has_value());
    // The literal is split before "b" because a hex escape takes every hex digit that follows it,
    // and "b" is one.
    EXPECT_EQ(*e, "/lib/a\xEF\xBC\x9A" "b\xEF\xBC\x9F.png");
    EXPECT_EQ(*escape_path("/lib/x\\y|z\x01"), "/lib/x\xEF\xBC\xBCy\xEF\xBD\x9Cz\xEF\xBC\x8C");
    EXPECT_EQ(*escape_path("/lib/ keep /a"), "/lib/ keep /a");  // spaces have no replacement
}

class EscapeInvalidPath : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<log::CaptureSink>();
        log::add_sink(sink_);
    }
    // The empty list removes the sinks, so that lines from later tests do not reach this one.
    void TearDown() override { log::set_sinks({}); }
    std::shared_ptr<log::CaptureSink> sink_;
    TempDir dir_;
};

TEST_F(EscapeInvalidPath, EscapesNumbersAndRefuses) {
    const std::string bad = (dir_ / "a:b?.png").string();
    const std::string fixed = (dir_ / "a\xEF\xBC\x9A" "b\xEF\xBC\x9F.png").string();
    auto r = escape_invalid_path(*platform::linux_file_system(), bad);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->as_str(), fixed);
    EXPECT_TRUE(sink_->contains("Escape invalid path " + bad + " -> " + fixed));

    dir_.write("a\xEF\xBC\x9A" "b\xEF\xBC\x9F.png");
    auto second = escape_invalid_path(*platform::linux_file_system(), bad);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->as_str(), (dir_ / "a\xEF\xBC\x9A" "b\xEF\xBC\x9F-(1).png").string());

    auto valid = escape_invalid_path(*platform::linux_file_system(), dir_ / "ok.png");
    ASSERT_TRUE(valid.ok());
    EXPECT_EQ(valid->as_str(), (dir_ / "ok.png").string());

    struct Refused {
        std::string path;
        std::string debug_part;
    };
    // Blanks at either end of a name go, as the README says; a name of blanks only stays refused.
    const std::pair<std::string, std::string> trimmed[] = {
        {" a.png", "a.png"}, {"b.png ", "b.png"}, {"  c d.png  ", "c d.png"}, {" e:f.png", "e\xEF\xBC\x9A" "f.png"}};
    for (const auto& [name, fixed_name] : trimmed) {
        auto t = escape_invalid_path(*platform::linux_file_system(), dir_ / name);
        ASSERT_TRUE(t.ok()) << name << ": " << t.error().debug();
        EXPECT_EQ(t->as_str(), (dir_ / fixed_name).string()) << name;
    }
    // Escaping cannot mend these: blanks have no look-alike, a relative path stays relative and
    // ".." is copied as it stands.
    const Refused refused[] = {
        {(dir_ / "   ").string(), "NotCrossPlatform"},
        {"relative/a:b.png", "UseRelForAbs"},
        {(dir_ / "x/../a.png").string(), "NotCrossPlatform"},
    };
    for (const auto& c : refused) {
        auto e = escape_invalid_path(*platform::linux_file_system(), c.path);
        ASSERT_FALSE(e.ok()) << c.path;
        EXPECT_EQ(e.error().kind(), ErrorKind::Path);
        EXPECT_NE(e.error().debug().find(c.debug_part), std::string::npos) << e.error().debug();
    }
}

// Each replaced character takes three bytes: a long name of them is cut, at a
// character and before its extension, so that it still fits one name on disk.
TEST_F(EscapeInvalidPath, EscapedLongNamesStayWithinOneNameOnDisk) {
    // The escaped sizes are 604, 450 and 373 bytes. In the first, 251 bytes are left beside
    // ".png", so 83 look-alikes stay and the name has 253. The last puts a two-byte character
    // before the replaced ones, so a cut by bytes alone could fall inside one.
    struct Case {
        std::string name;
        std::string ext;
    } cases[] = {
        {std::string(200, ':') + ".png", ".png"},
        {std::string(150, '?'), ""},
        {"\xC3\xA9" + std::string(120, '*') + "\x01\x02.jpeg", ".jpeg"},
    };
    for (const auto& c : cases) {
        auto r = escape_invalid_path(*platform::linux_file_system(), dir_ / c.name);
        ASSERT_TRUE(r.ok()) << r.error().debug();
        const std::string name = std::filesystem::path(r->as_str()).filename().string();
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(utf8::is_valid(name));
        EXPECT_TRUE(name.ends_with(c.ext)) << name;
        EXPECT_TRUE(paths::validate::validate_name(name).ok()) << name;
        // A failed open gives -1, and close answers that with -1 too, so this one check covers
        // both.
        EXPECT_NE(::close(::open(std::string(r->as_str()).c_str(), O_CREAT | O_WRONLY, 0644)), -1) << name;
    }
}

TEST_F(EscapeInvalidPath, ResolveConflictRenamesOnDisk) {
    auto valid = dir_.write("fine.png", "x");
    auto same = resolve_conflict(*platform::linux_file_system(), valid);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->as_str(), valid.string());
    EXPECT_FALSE(sink_->contains("Resolve conflicted path"));

    // Linux allows these in names: a user's file keeps its name.
    auto allowed = dir_.write("shot 10:30?.png", "kept");
    // escape_invalid_path would replace the colon and the question mark here; for a file already
    // on disk the cross-platform rule of names is left out.
    auto kept = resolve_conflict(*platform::linux_file_system(), allowed);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->as_str(), allowed.string());
    EXPECT_TRUE(std::filesystem::exists(allowed));

    // A blank after the extension: renamed without it, content kept.
    auto blank = dir_.write("trail.png ", "blank");
    auto unblanked = resolve_conflict(*platform::linux_file_system(), blank);
    ASSERT_TRUE(unblanked.ok()) << unblanked.error().debug();
    EXPECT_EQ(unblanked->as_str(), (dir_ / "trail.png").string());
    EXPECT_FALSE(std::filesystem::exists(blank));
    EXPECT_EQ(std::filesystem::file_size(dir_ / "trail.png"), 5u);

    auto bad = dir_.write("shot 10\t30.png", "content");
    auto r = resolve_conflict(*platform::linux_file_system(), bad);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::string fixed = (dir_ / "shot 10\xEF\xBC\x8C" "30.png").string();
    EXPECT_EQ(r->as_str(), fixed);
    EXPECT_FALSE(std::filesystem::exists(bad));
    EXPECT_EQ(std::filesystem::file_size(fixed), 7u);
    // The message quotes the old path with its tab written as a backslash and a "t", hence the
    // doubled backslash here.
    EXPECT_TRUE(sink_->contains("Resolve conflicted path by renaming \"" + (dir_ / "shot 10\\t30.png").string() +
                                "\" -> AbsPathBuf(\"" + fixed + "\")"));

    // A missing source is an I/O error, and nothing is made.
    auto gone = resolve_conflict(*platform::linux_file_system(), dir_ / "gone\t1.png");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind(), ErrorKind::Io);
}

// Outer white space goes before the name is split, so a name of blanks only is empty by then and
// has no final name. ".bashrc" is all stem.
TEST(NormalizeName, TrimsAroundNameAndDot) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"  photo .png ", "photo.png"},
        {"a. png", "a.png"},
        {".bashrc", ".bashrc"},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"..", std::nullopt},
        {"x/y.png", "y.png"},
        {"\xE3\x80\x80wide\xE3\x80\x80", "wide"},  // ideographic space
        {"a.", "a."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_name(in), out) << in;
}

TEST(JoinName, OnlySingleComponents) {
    auto ok = join_name("/lib/dir", "a b.png");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, "/lib/dir/a b.png");
    EXPECT_EQ(*join_name("/", "x"), "/x");
    // A backslash is part of a Linux name, not a separator.
    EXPECT_EQ(*join_name("/lib", "a\\b.png"), "/lib/a\\b.png");
    // The last string is given its length of 3, since without it the text would end at the NUL and
    // pass as "a".
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("../x"), std::string("a\0b", 3)}) {
        auto r = join_name("/lib", bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().kind(), ErrorKind::Path);
    }
}

}  // namespace
}  // namespace vellora::core::fs::path
