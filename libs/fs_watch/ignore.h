// IgnoreRules: which paths of a library folder the watcher leaves alone. The
// glob half holds the library's and the user's patterns; the runtime half
// holds the paths the program itself is changing right now, so that its own
// disk changes are not imported back as if a user had made them.
//
// Each lockdown adds its own rules and its guard removes exactly those rules,
// so operations that overlap never drop each other's paths. A released rule
// still covers the watcher's notices that the system had queued before the
// release (is_ignored_notice), and none that came after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/fs_watch/error.h"
#include "libs/fs_watch/glob.h"

namespace vellora::fs_watch {

struct RuntimeIgnore {
    enum class Kind : std::uint8_t { Exact = 0, Prefix = 1 };
    Kind kind = Kind::Exact;
    std::string path;
    // Asked by the library's scan only (is_locked_down): the watcher's notices still count.
    bool scan_only = false;
};

class IgnoreRules;

// The watcher's notices as one ordered stream: each notice has a position
// (Notification::position) that grows with the order in which the system
// queued it.
class NoticeStream {
public:
    virtual ~NoticeStream() = default;
    // Just past every notice the system has queued so far.
    virtual std::uint64_t queued() = 0;
    // Just past the last notice the watcher has finished with.
    virtual std::uint64_t handled() = 0;
};

// Holds one operation's runtime rules; releasing it (destruction or
// release()) removes them and nothing else.
class [[nodiscard]] LockdownGuard {
public:
    LockdownGuard(LockdownGuard&& o) noexcept;
    LockdownGuard& operator=(LockdownGuard&& o) noexcept;
    LockdownGuard(const LockdownGuard&) = delete;
    LockdownGuard& operator=(const LockdownGuard&) = delete;
    ~LockdownGuard();
    void release();

    struct Runtime;

private:
    friend class IgnoreRules;
    LockdownGuard(std::shared_ptr<Runtime> rt, std::uint64_t id) : rt_(std::move(rt)), id_(id) {}
    std::shared_ptr<Runtime> rt_;
    std::uint64_t id_ = 0;
};

class IgnoreRules {
public:
    // Patterns that do not compile are skipped with the warning "Failed to
    // parse glob str"; Error Glob when the set as a whole cannot be built.
    static Result<IgnoreRules, Error> parse_globs(const std::vector<std::string>& patterns);
    // No patterns, no runtime rules.
    static Result<IgnoreRules, Error> make_empty();

    // Copies share both halves.
    IgnoreRules(const IgnoreRules&) = default;
    IgnoreRules& operator=(const IgnoreRules&) = default;

    bool is_ignored(std::string_view path) const;
    bool is_ignored_path(const std::filesystem::path& path) const { return is_ignored(path.native()); }
    // The watcher's question when a notice arrives, with the notice's place
    // in the followed stream (0: none): a released rule still counts for a
    // notice queued before its release, since the notice of the program's
    // own change may be read after it; a later notice is the user's.
    bool is_ignored_notice(std::string_view path, std::uint64_t position = 0) const;
    // The patterns alone: no runtime rules, no log.
    bool matches_globs(std::string_view path) const;
    // The runtime rules alone, the scan's holds among them, released rules
    // not: an operation of the program is changing the path right now.
    bool is_locked_down(std::string_view path) const;

    // Adds the rules for as long as the guard lives.
    LockdownGuard set_runtime_ignores(std::vector<RuntimeIgnore> rules) const;
    // One Exact rule per path, each logged ("Lockdown exactly: {}").
    LockdownGuard lockdown_exactly(const std::vector<std::string>& paths) const;
    // One Exact rule, not logged.
    LockdownGuard lockdown_exactly_one(std::string_view path) const;
    // One Exact rule for the scan only: an operation writes the path's row
    // itself, while the user's own changes there are still noticed.
    LockdownGuard hold_from_scan(std::string_view path) const;
    // One Prefix rule: the path and everything below it.
    LockdownGuard lockdown(std::string_view path) const;
    // One Prefix rule on the topmost missing folder on the way to `path`, or on
    // `path` itself when its parent exists.
    LockdownGuard lockdown_new_path(std::string_view path) const;

    // The stream whose positions the watcher's notices carry; a release
    // marks its rules with the stream's end at that moment. Held weakly:
    // once the stream is gone, released rules go at once.
    void follow_notices(const std::shared_ptr<NoticeStream>& stream) const;

    // Puts a newly built pattern set in place of the old one as a whole; the
    // runtime rules are untouched. Patterns that do not compile are skipped
    // (and logged); a set that cannot be built is returned as Error Glob and
    // the old set stays.
    Result<void, Error> replace_globs(const std::vector<std::string>& patterns) const;

    // The number of runtime rules held now, over every live guard.
    std::size_t runtime_rule_count() const;

    struct Globs;

private:
    bool ignored(std::string_view path, std::uint64_t notice) const;
    bool runtime_hit(std::string_view path, std::uint64_t notice, bool scan) const;
    IgnoreRules(std::shared_ptr<Globs> g, std::shared_ptr<LockdownGuard::Runtime> r) : globs_(std::move(g)), runtime_(std::move(r)) {}
    std::shared_ptr<Globs> globs_;
    std::shared_ptr<LockdownGuard::Runtime> runtime_;
};

// Component-wise path relations used by the runtime rules: '/' and '\' are
// both separators, repeated separators and inner "." do not count, names
// compare byte for byte.
bool path_equals(std::string_view a, std::string_view b);
bool path_starts_with(std::string_view path, std::string_view base);

}  // namespace vellora::fs_watch
