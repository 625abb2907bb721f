/*
 * Exercises the path and name checks, the absolute path types built on them, and the replacement
 * of characters in names. The checks run mostly as tables, where a row holds the input, the
 * verdict and the offending character, so an edge case is added as a row. Two rule sets are kept
 * apart: paths and names met on disk follow the Linux rule, names the program gives follow the
 * stricter cross-platform one. Some length cases need a real folder, since the limit is lower for
 * an existing directory. The last test swaps in a file system that records its calls and can be
 * made to fail.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/utf8.h"
#include "libs/paths/paths.h"
#include "libs/paths/validate.h"
#include "platform/file_system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace vellora::paths;

namespace {

std::string repeat(std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// A path of exactly `n` characters made of "/" and `unit` (one character each).
std::string path_of_len(size_t n, std::string_view unit = "a") { return "/" + repeat(unit, n - 1); }

using vellora::test_support::TempDir;

}  // namespace

// validate_path judges components without asking whether the path is absolute, so `./docs` and
// `docs/..` fail for their dot component alone. Empty segments pass, as `/docs//a/` shows.
TEST(ValidatePath, ComponentChecks) {
    struct Case {
        std::string path;
        bool ok;
        char32_t bad;
    };
    // Blanks at the ends of a component are looked at before the characters inside it, and `bad`
    // names the first thing found. With ` a:b` that is the blank; the colon would not be refused
    // here anyway.
    const Case cases[] = {
        {"/docs/report.txt", true, 0},
        {"/docs/a:b.txt", true, 0},  // valid on Linux: a name on disk keeps it
        {"/docs/a ", false, U' '},
        {"/docs/ a/b", false, U' '},
        {"/docs/ a:b", false, U' '},
        {"/docs/a b", true, 0},
        {"/docs/a.", true, 0},
        {"/docs/a\x07", false, 0x07},
        {"/docs/a\u00a0b", true, 0},
        {"/docs/a\\b", true, 0},
        {"/docs/a|b\"*<>?", true, 0},
        {"/docs/a\u0085", false, 0x85},
        {"/docs//a/", true, 0},
        {"/docs/../etc", false, U'.'},
        {"/docs/./a", false, U'.'},
        {"./docs", false, U'.'},
        {"docs/..", false, U'.'},
    };
    for (const auto& c : cases) {
        auto r = validate::validate_path(c.path);
        EXPECT_EQ(r.ok(), c.ok) << c.path;
        // EXPECT_EQ does not stop the test, so a row that passes against expectation still gets
        // here. The second condition keeps error() from being called on a success.
        if (!c.ok && !r.ok()) {
            EXPECT_EQ(r.error().kind, PathErrorKind::NotCrossPlatform) << c.path;
            EXPECT_EQ(r.error().invalid_char, c.bad) << c.path;
            // The error carries the whole path as given, not just the component that failed.
            EXPECT_EQ(r.error().path, c.path);
        }
    }
}

TEST(ValidatePath, NonUtf8) {
    auto r = validate::validate_path("/docs/a\xff.txt");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PathErrorKind::NonUtf8);
    // The message shows the stray byte as the escape \xFF rather than raw.
    EXPECT_EQ(r.error().message(), "The path \"/docs/a\\xFF.txt\" contains non-UTF-8 character");
}

// At 259 characters the path lies above the folder limit of 247, so the disk is asked; it names no
// existing folder and the limit of 259 applies. At 260 the path is refused without a look at the
// disk.
TEST(ValidatePath, LengthCountsCharacters) {
    EXPECT_TRUE(validate::validate_path(path_of_len(259)).ok());
    auto r = validate::validate_path(path_of_len(260));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PathErrorKind::TooLong);
    EXPECT_EQ(r.error().message(), path_of_len(260) + " is too long");
    std::string cjk = path_of_len(259, "\u4e2d");
    // One slash and 258 characters of three bytes make 775 bytes, far beyond 259, yet the text
    // passes because code points are counted.
    EXPECT_EQ(cjk.size(), 1 + 258 * 3u);
    EXPECT_TRUE(validate::validate_path(cjk).ok());
    EXPECT_FALSE(validate::too_long(cjk));
}

// 248 characters is the shortest length on which the two limits disagree: too long for an existing
// folder (247), fine for other paths (259).
TEST(ValidatePath, ExistingDirectoryHasShorterLimit) {
    TempDir t;
    std::string base = t.root().string() + "/";
    // The subtraction is unsigned, so the temporary root has to leave room within 248 characters;
    // a longer one would wrap round to a huge count.
    std::string dir = base + repeat("d", 248 - vellora::utf8::count_chars(base));
    ASSERT_EQ(vellora::utf8::count_chars(dir), 248u);
    fs::create_directory(dir);
    EXPECT_EQ(validate::max_path_len(dir), 247u);
    auto r = validate::validate_path(dir);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PathErrorKind::TooLong);
    // The same text passes once the folder is gone: the verdict rests on the state of the disk at
    // the time of the call.
    fs::remove(dir);
    EXPECT_EQ(validate::max_path_len(dir), 259u);
    EXPECT_TRUE(validate::validate_path(dir).ok());
}

// Two limits of 255 apply together, one in characters and one in bytes, and a name must keep both.
// The row with 128 accented letters breaks only the second.
TEST(ValidateName, Cases) {
    struct Case {
        std::string name;
        PathErrorKind kind;
        char32_t bad;
        bool ok;
    };
    // Only the exact names `.` and `..` are refused for their dots, so `...` passes, and `CON`
    // passes because no list of reserved device names is consulted. The NUL row gives its length,
    // since a plain literal would end at the NUL and test the name `a`. Rows that pass leave
    // `kind` at its zero value, which is not read.
    const Case cases[] = {
        {"", PathErrorKind::EmptyName, 0, false},
        {repeat("n", 255), {}, 0, true},
        {repeat("n", 256), PathErrorKind::TooLong, 0, false},
        {repeat("\u00e9", 127) + "n", {}, 0, true},                   // 255 bytes
        {repeat("\u00e9", 128), PathErrorKind::TooLong, 0, false},  // 128 characters, 256 bytes
        {"a/b", PathErrorKind::NotCrossPlatform, U'/', false},
        {"a\\b", PathErrorKind::NotCrossPlatform, U'\\', false},
        {"a:b", PathErrorKind::NotCrossPlatform, U':', false},  // names the program gives stay cross-platform
        {" a", PathErrorKind::NotCrossPlatform, U' ', false},
        {"a ", PathErrorKind::NotCrossPlatform, U' ', false},
        {".", PathErrorKind::NotCrossPlatform, U'.', false},
        {"..", PathErrorKind::NotCrossPlatform, U'.', false},
        {"...", {}, 0, true},
        {".hidden", {}, 0, true},
        {"CON", {}, 0, true},
        {std::string("a\0b", 3), PathErrorKind::NotCrossPlatform, 0, false},
    };
    for (const auto& c : cases) {
        auto r = validate::validate_name(c.name);
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        if (!c.ok && !r.ok()) {
            EXPECT_EQ(r.error().kind, c.kind) << c.name;
            // Zero has two meanings here: no character to blame for an empty or overlong name, and
            // the NUL itself in the last row. `kind` tells them apart.
            EXPECT_EQ(r.error().invalid_char, c.bad) << c.name;
            if (c.kind != PathErrorKind::EmptyName) {
                EXPECT_EQ(r.error().path, c.name);
            }
        }
    }
}

// A name met on disk: what Linux allows passes, one component or nothing.
TEST(ValidateDiskName, Cases) {
    // There is no `kind` column, so the empty name and the one holding a NUL both expect character
    // 0 and are not told apart here.
    const struct {
        std::string name;
        bool ok;
        char32_t bad;
    } cases[] = {
        {"a:b?*|<>\\\"x.png", true, 0},
        {"", false, 0},
        {"a/b", false, U'/'},
        {".", false, U'.'},
        {"..", false, U'.'},
        {"tab\tname", false, U'\t'},
        {std::string("a\0b", 3), false, 0},
        {" lead", false, U' '},
    };
    for (const auto& c : cases) {
        auto r = validate::validate_disk_name(c.name);
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        if (!c.ok && !r.ok()) {
            EXPECT_EQ(r.error().invalid_char, c.bad) << c.name;
        }
    }
}

TEST(PathErrorText, QuotedLiterals) {
    PathError e{PathErrorKind::NotCrossPlatform, "/a\"b\\c\td\x01", U'\''};
    EXPECT_EQ(e.message(),
              "The path \"/a\\\"b\\\\c\\td\\u{1}\" is not cross-platform because of character '\\''");
    EXPECT_EQ(e.debug(), "NotCrossPlatform { path: \"/a\\\"b\\\\c\\td\\u{1}\", invalid_char: '\\'' }");
    EXPECT_EQ(quote_char(U'"'), "'\"'");
    EXPECT_EQ(quote_char(U'\\'), "'\\\\'");
    EXPECT_EQ((PathError{PathErrorKind::EmptyName, {}}).message(), "Empty entry name");
}

// The kinds name what was used first and what was wanted second: UseRelForAbs is a relative path
// given where an absolute one is needed, and UseAbsForRel the reverse.
TEST(AbsPathTypes, ConstructionRefusesWrongKind) {
    auto rel = AbsPathBuf::try_from_path_buf("docs/a.txt");
    ASSERT_FALSE(rel.ok());
    EXPECT_EQ(rel.error().kind, PathErrorKind::UseRelForAbs);
    EXPECT_EQ(rel.error().message(), "Try to create absolute path using relative path");
    auto abs = validate::check_relative("/docs");
    ASSERT_FALSE(abs.ok());
    EXPECT_EQ(abs.error().kind, PathErrorKind::UseAbsForRel);
    EXPECT_EQ(abs.error().message(), "Try to create relative path using absolute path");
    // The path is a named variable because check_relative returns a view into its text; with a
    // temporary, `*r` would dangle by the time it is compared.
    fs::path ok_rel = "docs/a.txt";
    auto r = validate::check_relative(ok_rel);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "docs/a.txt");
    auto bad = AbsPath::try_from_path("/docs/a\tb");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().invalid_char, U'\t');
    // AbsPath borrows its text, so a result made from a temporary path can only be asked for its
    // verdict within this expression.
    EXPECT_TRUE(AbsPath::try_from_path("/docs/a?b").ok());  // a valid name on Linux
}

TEST(AbsPathTypes, NavigationAndEquality) {
    auto buf = AbsPathBuf::try_from_path_buf("/lib/a/b");
    ASSERT_TRUE(buf.ok());
    // `p` borrows from `buf`, which must stay alive while `p` or a parent taken from it is in use.
    AbsPath p = buf->as_abs_path();
    EXPECT_EQ(p.file_name().value(), "b");
    EXPECT_EQ(p.parent()->as_str(), "/lib/a");
    // Three steps up from `/lib/a/b` go through `/lib/a` and `/lib` to `/`, which has neither a
    // parent nor a file name.
    EXPECT_EQ(p.parent()->parent()->parent()->as_str(), "/");
    EXPECT_FALSE(p.parent()->parent()->parent()->parent().has_value());
    EXPECT_FALSE(p.parent()->parent()->parent()->file_name().has_value());

    EXPECT_EQ(p.strip_prefix("/lib").value(), "a/b");
    EXPECT_EQ(p.strip_prefix("/lib/").value(), "a/b");
    EXPECT_EQ(p.strip_prefix("/lib/a/b").value(), "");
    // `/li` is a prefix of the text but ends inside the component `lib`, so it does not match. By
    // contrast, stripping the whole path above leaves an empty rest rather than an error.
    auto miss = p.strip_prefix("/li");
    ASSERT_FALSE(miss.ok());
    EXPECT_EQ(miss.error().kind, PathErrorKind::StripPrefixError);

    // Equality ignores doubled and trailing slashes but respects letter case.
    auto a = AbsPathBuf::try_from_path_buf("/lib/a");
    auto b = AbsPathBuf::try_from_path_buf("/lib//a/");
    auto c = AbsPathBuf::try_from_path_buf("/lib/A");
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_TRUE(*a == *b);
    EXPECT_FALSE(*a == *c);
    EXPECT_EQ(a->debug(), "AbsPathBuf(\"/lib/a\")");
    EXPECT_EQ(a->as_abs_path().debug(), "AbsPath(\"/lib/a\")");
}

TEST(AbsPathTypes, FileSystemQueries) {
    TempDir t;
    auto dir = AbsPathBuf::try_from_path_buf(t.root());
    ASSERT_TRUE(dir.ok());
    EXPECT_TRUE(dir->as_abs_path().exists(*vellora::platform::linux_file_system()));
    EXPECT_TRUE(dir->as_abs_path().is_dir(*vellora::platform::linux_file_system()));
    // Construction does not require the entry to exist, so a path to nothing is valid and the
    // queries answer false.
    auto missing = AbsPathBuf::try_from_path_buf(t.root() / "nothing");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->as_abs_path().exists(*vellora::platform::linux_file_system()));
    EXPECT_FALSE(missing->as_abs_path().is_dir(*vellora::platform::linux_file_system()));
    EXPECT_TRUE(empty_path().empty());
}

TEST(Sanitize, Characters) {
    // Walks the text one code point at a time. The loop ends only if each decode consumes at least
    // one byte, so the inputs here must be well-formed UTF-8.
    auto sanitize = [](std::string_view in) {
        std::string out;
        while (!in.empty()) {
            char32_t c;
            size_t n = vellora::utf8::decode_strict(in, c);
            sanitize_char(c, out);
            in.remove_prefix(n);
        }
        return out;
    };
    EXPECT_EQ(sanitize("a:b?c"), "a\uff1ab\uff1fc");
    EXPECT_EQ(sanitize("\t"), "\uff0c");
    // The angle brackets become the CJK brackets U+3008 and U+3009, while the other characters in
    // this row map to full-width forms.
    EXPECT_EQ(sanitize("\"*/<>\\|"), "\uff02\uff0a\uff0f\u3008\u3009\uff3c\uff5c");
    // Blanks at the ends are kept although validate_name refuses them, so replacing characters
    // does not by itself make a name valid.
    EXPECT_EQ(sanitize(" x\u00e9 "), " x\u00e9 ");
}

TEST(AbsPath, ExistenceAndTheFolderLimitAreAskedOfTheGivenFileSystem) {
    TempDir dir;
    fs::create_directories(dir.root() / "d");
    const std::string d = (dir.root() / "d").string();
    auto buf = AbsPathBuf::try_from_path_buf(d);
    ASSERT_TRUE(buf.ok());
    const auto abs = std::optional<AbsPath>(buf->as_abs_path());
    vellora::platform::FaultyFileSystem faulty;
    EXPECT_TRUE(abs->exists(faulty));
    EXPECT_TRUE(abs->is_dir(faulty));
    EXPECT_EQ(validate::max_path_len(d, faulty), validate::kMaxDirPathLen);
    // A query costs one stat and nothing is remembered between them, hence three equal entries.
    // The list is compared before failures are switched on.
    EXPECT_EQ(faulty.calls(), (std::vector<std::string>{"stat " + d, "stat " + d, "stat " + d}));
    // A failing stat reads as "not there" and "not a folder", so the longer limit of 259 applies
    // even though the folder exists.
    faulty.fail_every("stat", EACCES);
    EXPECT_FALSE(abs->exists(faulty));
    EXPECT_FALSE(abs->is_dir(faulty));
    EXPECT_EQ(validate::max_path_len(d, faulty), validate::kMaxPathLen);
}
