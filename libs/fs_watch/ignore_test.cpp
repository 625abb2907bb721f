/*
 * Checks the ignore rules through their public calls: pattern matching on whole paths, and the
 * temporary rules that a lockdown guard holds. Runtime tests open a lockdown and ask about paths
 * in and around it, several also after its release. A hand-set notice stream takes the place of
 * the system's queue, so plain numbers decide which late notices a released rule still covers. One
 * test works on a real temporary folder, since lockdown_new_path looks at the disk.
 */
#include "libs/fs_watch/ignore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "base/log.h"

namespace vellora::fs_watch {
namespace {

const std::vector<std::string> kDefaults = {
    "**/.vellora", "**/.vellora/**", "**/.vellora.cache", "**/.vellora.cache/**", "**/[Dd]esktop.ini", "**/Thumbs.db",
    "**/.[!/]*", "~$*", "*.backup", "*.bak", "*.swp", "*.temp", "*.tmp", "*.undo", "**/node_modules", "**/node_modules/**"};

TEST(GlobSet, DefaultListsAgainstAbsolutePaths) {
    auto rules = IgnoreRules::parse_globs(kDefaults);
    ASSERT_TRUE(rules.ok());
    struct Case { const char* path; bool ignored; };
    const Case cases[] = {
        {"C:/L/.vellora/database/main.db", true},
        {"C:/L/.vellora", true},
        {"/home/u/L/.vellora.cache/1.png", true},
        {"C:/L/a/.DS_Store", true},
        {"C:\\L\\a\\.DS_Store", true},  // backslashes become slashes
        {"C:/L/a/b.TMP", false},        // case counts
        {"C:/L/a/b.tmp", true},
        {"C:/L/~$report.docx", false},  // "~$*" must match the whole path
        {"C:/L/a/desktop.ini", true},
        {"C:/L/a/Desktop.ini", true},
        {"C:/L/a/DESKTOP.ini", false},
        {"C:/L/node_modules", true},
        {"C:/L/x/node_modules/a/b.js", true},
        {"C:/L/my_node_modules", false},
        {"C:/L/a/b.png", false},
        {"C:/L/a.bak/b.png", false},
        {"C:/L/a.bak", true},
    };
    for (const auto& c : cases) EXPECT_EQ(rules->is_ignored(c.path), c.ignored) << c.path;
}

TEST(GlobSet, PatternForms) {
    struct Case { const char* glob; const char* path; bool match; };
    const Case cases[] = {
        {"*.png", "/a/b/c.png", true},  // '*' crosses '/'
        {"/a/?", "/a/b", true},
        {"/a/?", "/a/bc", false},
        {"/a/?", "/a/中", true},  // one character, not one byte
        {"/a/[!x]", "/a/y", true},
        {"/a/[!x]", "/a/x", false},
        {"/a/[a-c]z", "/a/bz", true},
        {"/a/[a-c]z", "/a/dz", false},
        {"/a/[]]", "/a/]", true},
        {"/a/{b,c}.png", "/a/c.png", true},
        {"/a/{b,c}.png", "/a/d.png", false},
        {"/a/**/z", "/a/z", true},
        {"/a/**/z", "/a/b/c/z", true},
        {"/a/**", "/a/b/c", true},
        {"/a/**", "/a", false},
        {"**", "/anything/at/all", true},
        {"/a/x**", "/a/xyz/q", true},
        {"/a\\b", "/a\\b", false},  // the candidate's backslash became '/'
        {"/a+b(c)", "/a+b(c)", true},  // regex characters are literal
        {"/a.b", "/aXb", false},
    };
    for (const auto& c : cases) {
        auto set = GlobSet::build({c.glob}, nullptr);
        ASSERT_TRUE(set.ok()) << c.glob;
        auto rules = IgnoreRules::parse_globs({c.glob});
        ASSERT_TRUE(rules.ok());
        // Asked through IgnoreRules rather than the bare set, because backslashes are changed to
        // slashes there and the "/a\b" case depends on it.
        EXPECT_EQ(rules->matches_globs(c.path), c.match) << c.glob << " ~ " << c.path;
    }
}

TEST(GlobSet, BadPatternIsSkippedWithOneWarning) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    // The first pattern leaves its bracket open and the last nests braces; "*.tmp" between them
    // must still work.
    auto rules = IgnoreRules::parse_globs({"/a/[bc", "*.tmp", "/x/{a,{b}}"});
    ASSERT_TRUE(rules.ok());
    EXPECT_TRUE(rules->is_ignored("/L/x.tmp"));
    EXPECT_FALSE(rules->is_ignored("/a/b"));
    int warnings = 0;
    for (const auto& r : sink->records())
        if (r.message == "Failed to parse glob str") ++warnings;
    EXPECT_EQ(warnings, 2);

    // No patterns is a valid set: a hidden file is ignored because a pattern says so, not by a
    // built-in rule.
    auto empty = IgnoreRules::parse_globs({});
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->is_ignored("/L/.hidden"));
}

TEST(GlobSet, HostilePatternStaysFast) {
    // Many stars against a long non-matching text: linear, not exponential.
    auto rules = IgnoreRules::parse_globs({"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"});
    ASSERT_TRUE(rules.ok());
    // The text holds no b, so the answer is no; a backtracking engine would first try the many
    // ways of sharing 5000 letters among the stars.
    EXPECT_FALSE(rules->is_ignored(std::string(5000, 'a')));
}

TEST(RuntimeRules, ExactAndPrefix) {
    auto rules = *IgnoreRules::make_empty();
    {
        auto g = rules.lockdown("C:/L/new");
        EXPECT_TRUE(rules.is_ignored("C:/L/new"));
        EXPECT_TRUE(rules.is_ignored("C:/L/new/x/y.png"));
        EXPECT_TRUE(rules.is_ignored("C:\\L\\new\\x"));
        EXPECT_TRUE(rules.is_ignored("C:/L//new/./x"));
        // Begins with the text "C:/L/new", but its last component is newer.png, and components are
        // compared whole.
        EXPECT_FALSE(rules.is_ignored("C:/L/newer.png"));
        EXPECT_FALSE(rules.is_ignored("C:/L/New"));
    }
    // No stream is followed, so the rule goes as soon as the guard leaves the scope.
    EXPECT_FALSE(rules.is_ignored("C:/L/new"));
    {
        auto g = rules.lockdown_exactly({"C:/L/a", "C:/L/b.png"});
        EXPECT_TRUE(rules.is_ignored("C:\\L\\a"));
        EXPECT_TRUE(rules.is_ignored("C:/L//a/"));
        EXPECT_FALSE(rules.is_ignored("C:/L/a/inside.png"));  // Exact does not cover the inside
        EXPECT_TRUE(rules.is_ignored("C:/L/b.png"));
    }
    EXPECT_EQ(rules.runtime_rule_count(), 0u);
}

// The scan asks every runtime rule, with no grace once released; the
// watcher does not see a hold for the scan, so the user's changes still count.
TEST(RuntimeRules, TheScanSeesHoldsAndLockdownsTheWatcherOnlyLockdowns) {
    auto rules = *IgnoreRules::make_empty();
    {
        auto hold = rules.hold_from_scan("/L/new.png");
        EXPECT_TRUE(rules.is_locked_down("/L/new.png"));
        EXPECT_FALSE(rules.is_locked_down("/L/new.png.part"));
        EXPECT_FALSE(rules.is_ignored("/L/new.png"));
        EXPECT_FALSE(rules.is_ignored_notice("/L/new.png"));
    }
    EXPECT_FALSE(rules.is_locked_down("/L/new.png"));
    {
        auto g = rules.lockdown("/L/moving");
        EXPECT_TRUE(rules.is_locked_down("/L/moving/x.png"));
    }
    EXPECT_FALSE(rules.is_locked_down("/L/moving/x.png"));
    EXPECT_FALSE(rules.is_ignored_notice("/L/moving/x.png", 1));  // no stream followed: released is gone
}

// A released rule still covers the notices queued before the release (the
// program's own, read late) and none queued after it (the user's).
TEST(RuntimeRules, AReleasedRuleCoversTheNoticesQueuedBeforeItsRelease) {
    // Both positions are set by hand: q is the end of what is queued, h the end of what is
    // handled.
    struct Stream final : NoticeStream {
        std::uint64_t q = 0, h = 0;
        std::uint64_t queued() override { return q; }
        std::uint64_t handled() override { return h; }
    };
    auto stream = std::make_shared<Stream>();
    auto rules = *IgnoreRules::make_empty();
    rules.follow_notices(stream);
    stream->q = 40;
    stream->h = 10;
    // Positions 11 to 40 are still unhandled, so the release marks both rules with 40 instead of
    // erasing them; one guard id covers the two.
    rules.lockdown_exactly({"/L/a.png", "/L/b.png"}).release();
    // The marked rules are still in the list, but the count leaves them out.
    EXPECT_EQ(rules.runtime_rule_count(), 0u);
    EXPECT_TRUE(rules.is_ignored_notice("/L/a.png", 30));
    // The mark itself is included: a notice ending at 40 was queued before the release.
    EXPECT_TRUE(rules.is_ignored_notice("/L/b.png", 40));
    EXPECT_FALSE(rules.is_ignored_notice("/L/a.png", 41));
    EXPECT_FALSE(rules.is_ignored_notice("/L/a.png"));
    EXPECT_FALSE(rules.is_ignored("/L/a.png"));
    EXPECT_FALSE(rules.is_locked_down("/L/a.png"));
    // Everything queued had been handled: the rule goes at its release.
    stream->h = 40;
    // Adding this rule already prunes the two marked 40, as 40 is now handled; the release then
    // finds queued equal to handled and erases its own rule.
    rules.lockdown("/L/c").release();
    EXPECT_FALSE(rules.is_ignored_notice("/L/c/x.png", 40));
    EXPECT_FALSE(rules.is_ignored_notice("/L/a.png", 30));  // pruned once handled
    // Held rules cover every notice; once the stream is gone, released ones go.
    stream->q = 50;
    auto held = rules.lockdown("/L/d");
    // Position 99 lies past the queue's end of 50, but positions are compared for released rules
    // only.
    EXPECT_TRUE(rules.is_ignored_notice("/L/d/x.png", 99));
    // This was the last owner, and the rules hold the stream weakly: the release below finds none
    // and erases at once, so even position 45 is no longer covered.
    stream.reset();
    held.release();
    EXPECT_FALSE(rules.is_ignored_notice("/L/d/x.png", 45));
}

TEST(RuntimeRules, OverlappingOperationsKeepTheirOwnRules) {
    auto rules = *IgnoreRules::make_empty();
    auto copy = rules;  // copies share the runtime half
    auto first = rules.lockdown("/L/one");
    auto second = copy.lockdown_exactly_one("/L/two");
    EXPECT_TRUE(rules.is_ignored("/L/one/x"));
    EXPECT_TRUE(rules.is_ignored("/L/two"));
    first.release();
    EXPECT_FALSE(rules.is_ignored("/L/one/x"));
    EXPECT_TRUE(rules.is_ignored("/L/two"));  // the other operation is still at work
    // The rule passes to the new guard; the emptied one does nothing when it is destroyed at the
    // end of the test.
    LockdownGuard moved = std::move(second);
    EXPECT_TRUE(copy.is_ignored("/L/two"));
    moved.release();
    EXPECT_EQ(rules.runtime_rule_count(), 0u);
}

TEST(RuntimeRules, LockdownNewPathTakesTheTopmostMissingFolder) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-ign-XXXXXX").string();
    // mkdtemp writes the chosen name into the string's own buffer, which is why the root is taken
    // from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    std::filesystem::path root = tmpl;
    auto rules = *IgnoreRules::make_empty();
    {
        // Both a and a/b are missing, so the walk up from c.png stops at the existing root and the
        // rule lands on a.
        auto g = rules.lockdown_new_path((root / "a/b/c.png").string());
        EXPECT_TRUE(rules.is_ignored((root / "a").string()));
        EXPECT_FALSE(rules.is_ignored((root / "z").string()));
    }
    std::filesystem::create_directories(root / "a/b");
    {
        // The parent exists now, so there is nothing to climb over and the rule covers the file
        // path itself.
        auto g = rules.lockdown_new_path((root / "a/b/c.png").string());
        EXPECT_FALSE(rules.is_ignored((root / "a/b").string()));
        EXPECT_TRUE(rules.is_ignored((root / "a/b/c.png").string()));
    }
    std::filesystem::remove_all(root);
}

TEST(RuntimeRules, ReplacingGlobsKeepsRuntimeRules) {
    auto rules = *IgnoreRules::parse_globs({"*.tmp"});
    // The guard is kept over the replacement: patterns and runtime rules are separate halves, and
    // only the first is swapped.
    auto g = rules.lockdown("/L/x");
    ASSERT_TRUE(rules.replace_globs({"*.bak"}).ok());
    EXPECT_FALSE(rules.is_ignored("/L/a.tmp"));
    EXPECT_TRUE(rules.is_ignored("/L/a.bak"));
    EXPECT_TRUE(rules.is_ignored("/L/x/y"));
}

}  // namespace
}  // namespace vellora::fs_watch
