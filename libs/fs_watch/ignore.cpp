/*
 * Decides whether a path is to be left alone, from a set of compiled patterns and a list of
 * temporary rules that running operations add and take away. A question asks the patterns first,
 * then the rules. Adding rules returns a guard with a fresh id; its release finds them by that id
 * and either erases them or marks them with the end of the followed notice stream. Marked rules go
 * when a later lockdown or release finds their notices handled.
 */
#include "libs/fs_watch/ignore.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/log.h"

namespace vellora::fs_watch {

namespace {

constexpr std::string_view kTarget = "fs_watch::ignore";

// Splits at both kinds of slash. A leading slash becomes a component of its own, so "/a" and "a"
// stay different, while "C:/L//new/./x" gives C:, L, new, x.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    size_t i = 0;
    if (!p.empty() && (p[0] == '/' || p[0] == '\\')) out.emplace_back("/");
    while (i < p.size()) {
        while (i < p.size() && (p[i] == '/' || p[i] == '\\')) ++i;
        size_t j = i;
        while (j < p.size() && p[j] != '/' && p[j] != '\\') ++j;
        if (j > i) {
            std::string_view c = p.substr(i, j - i);
            // A "." is kept only at the very start: "./a" gives "." and "a", so it does not equal
            // "a".
            if (c != "." || out.empty()) out.push_back(c);
        }
        i = j;
    }
    return out;
}

std::string candidate(std::string_view path) {
    std::string s(path);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// stat follows links, so a link to nothing counts as missing, and so does a path that cannot be
// reached for lack of rights.
bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// `failure` is written only when the whole set fails; the callers test it to tell a failed build
// from a set that matches nothing.
GlobSet build_logged(const std::vector<std::string>& patterns, std::string* failure) {
    std::vector<std::pair<std::string, std::string>> skipped;
    auto set = GlobSet::build(patterns, &skipped);
    for (const auto& [glob, why] : skipped) log::warn(kTarget, "Failed to parse glob str", {{"error", why}, {"glob", glob}});
    if (!set.ok()) {
        *failure = set.error();
        return GlobSet();
    }
    return std::move(set).value();
}

}  // namespace

bool path_equals(std::string_view a, std::string_view b) { return a == b || components(a) == components(b); }

bool path_starts_with(std::string_view path, std::string_view base) {
    auto p = components(path);
    auto b = components(base);
    // The size test comes first because std::equal reads as many components from the path as the
    // base has.
    return b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin());
}

struct IgnoreRules::Globs {
    mutable std::shared_mutex mu;
    GlobSet set;
};

struct RuntimeRule {
    std::uint64_t id = 0;
    RuntimeIgnore rule;
    // Set once released: the followed stream's end at the release. The rule
    // then covers only the notices queued before it, which may still be on
    // their way to the debouncer.
    std::optional<std::uint64_t> released_at;
};

struct LockdownGuard::Runtime {
    mutable std::shared_mutex mu;
    std::vector<RuntimeRule> rules;
    std::atomic<std::uint64_t> next_id{1};
    std::mutex stream_mu;
    std::weak_ptr<NoticeStream> stream;

    // Returns an owning pointer, so the stream cannot be destroyed while the caller asks it for
    // positions; null once its owners have dropped it.
    std::shared_ptr<NoticeStream> followed() {
        std::lock_guard l(stream_mu);
        return stream.lock();
    }
    // Released rules whose notices have all been handled go; without a
    // stream, every released rule.
    void prune_locked(NoticeStream* s) {
        // The largest value means that all is handled, so without a stream each mark is reached.
        // With 40 handled, a rule marked 40 goes and one marked 41 stays; unreleased rules have no
        // mark and stay.
        const std::uint64_t done = s ? s->handled() : std::numeric_limits<std::uint64_t>::max();
        std::erase_if(rules, [&](const RuntimeRule& r) { return r.released_at && *r.released_at <= done; });
    }
};

LockdownGuard::LockdownGuard(LockdownGuard&& o) noexcept : rt_(std::move(o.rt_)), id_(o.id_) {}

LockdownGuard& LockdownGuard::operator=(LockdownGuard&& o) noexcept {
    if (this != &o) {
        // The rules held so far must be let go first: overwriting rt_ and id_ would leave them in
        // the list with no guard to remove them.
        release();
        rt_ = std::move(o.rt_);
        id_ = o.id_;
    }
    return *this;
}

LockdownGuard::~LockdownGuard() { release(); }

void LockdownGuard::release() {
    if (!rt_) return;
    log::debug(kTarget, "Clear runtime ignore rule");
    // The notices of this operation's own changes were queued by the time it
    // releases: the stream's end now bounds them, and what comes after it is
    // someone else's change.
    auto stream = rt_->followed();
    std::optional<std::uint64_t> mark;
    if (stream) {
        const std::uint64_t queued = stream->queued();
        // With 40 queued and 10 handled, the mark is 40. With both at 40 no notice is on its way,
        // and the rules can be erased at once.
        if (queued > stream->handled()) mark = queued;
    }
    {
        std::unique_lock lock(rt_->mu);
        rt_->prune_locked(stream.get());
        if (mark) {
            for (auto& r : rt_->rules)
                if (r.id == id_) r.released_at = mark;
        } else {
            std::erase_if(rt_->rules, [&](const RuntimeRule& r) { return r.id == id_; });
        }
    }
    // A second call, or the destructor after an explicit release, now returns at the top.
    rt_.reset();
}

Result<IgnoreRules, Error> IgnoreRules::parse_globs(const std::vector<std::string>& patterns) {
    std::string failure;
    auto g = std::make_shared<Globs>();
    g->set = build_logged(patterns, &failure);
    if (!failure.empty()) return err(Error::glob(failure));
    return IgnoreRules(std::move(g), std::make_shared<LockdownGuard::Runtime>());
}

Result<IgnoreRules, Error> IgnoreRules::make_empty() {
    return IgnoreRules(std::make_shared<Globs>(), std::make_shared<LockdownGuard::Runtime>());
}

Result<void, Error> IgnoreRules::replace_globs(const std::vector<std::string>& patterns) const {
    std::string failure;
    GlobSet set = build_logged(patterns, &failure);
    if (!failure.empty()) return err(Error::glob(failure));
    // The patterns were compiled before the lock is taken, so matching threads wait only for the
    // move of the finished set.
    std::unique_lock lock(globs_->mu);
    globs_->set = std::move(set);
    return {};
}

bool IgnoreRules::matches_globs(std::string_view path) const {
    std::string c = candidate(path);
    std::shared_lock lock(globs_->mu);
    return globs_->set.is_match(c);
}

bool IgnoreRules::is_ignored(std::string_view path) const { return ignored(path, 0); }

bool IgnoreRules::is_ignored_notice(std::string_view path, std::uint64_t position) const {
    return ignored(path, position);
}

bool IgnoreRules::is_locked_down(std::string_view path) const { return runtime_hit(path, 0, true); }

void IgnoreRules::follow_notices(const std::shared_ptr<NoticeStream>& stream) const {
    std::lock_guard l(runtime_->stream_mu);
    runtime_->stream = stream;
}

bool IgnoreRules::ignored(std::string_view path, std::uint64_t notice) const {
    if (matches_globs(path)) return true;
    return runtime_hit(path, notice, false);
}

// notice: the position of the watcher's notice asked about, 0 for any other
// question (released rules then never count).
bool IgnoreRules::runtime_hit(std::string_view path, std::uint64_t notice, bool scan) const {
    std::shared_lock lock(runtime_->mu);
    for (const auto& [id, rule, released_at] : runtime_->rules) {
        // For a rule released at 40, notices 30 and 40 are still covered, 41 is not, and a
        // question without a position skips it.
        if (released_at && (notice == 0 || notice > *released_at)) continue;
        if (rule.scan_only && !scan) continue;
        bool hit = rule.kind == RuntimeIgnore::Kind::Exact ? path_equals(path, rule.path) : path_starts_with(path, rule.path);
        if (hit) {
            log::debug(kTarget, "Ignoring " + std::string(path) + ": matched runtime ignore");
            return true;
        }
    }
    return false;
}

LockdownGuard IgnoreRules::set_runtime_ignores(std::vector<RuntimeIgnore> rules) const {
    // One id for the whole batch, so that one release takes all of it.
    std::uint64_t id = runtime_->next_id.fetch_add(1);
    auto stream = runtime_->followed();
    std::unique_lock lock(runtime_->mu);
    runtime_->prune_locked(stream.get());
    for (auto& r : rules) runtime_->rules.push_back(RuntimeRule{id, std::move(r), std::nullopt});
    return LockdownGuard(runtime_, id);
}

LockdownGuard IgnoreRules::lockdown_exactly(const std::vector<std::string>& paths) const {
    std::vector<RuntimeIgnore> rules;
    for (const auto& p : paths) {
        log::debug(kTarget, "Lockdown exactly: " + p);
        rules.push_back({RuntimeIgnore::Kind::Exact, p});
    }
    return set_runtime_ignores(std::move(rules));
}

LockdownGuard IgnoreRules::lockdown_exactly_one(std::string_view path) const {
    return set_runtime_ignores({{RuntimeIgnore::Kind::Exact, std::string(path)}});
}

LockdownGuard IgnoreRules::hold_from_scan(std::string_view path) const {
    return set_runtime_ignores({{RuntimeIgnore::Kind::Exact, std::string(path), true}});
}

LockdownGuard IgnoreRules::lockdown(std::string_view path) const {
    return set_runtime_ignores({{RuntimeIgnore::Kind::Prefix, std::string(path)}});
}

LockdownGuard IgnoreRules::lockdown_new_path(std::string_view path) const {
    std::filesystem::path p{std::string(path)};
    std::filesystem::path target = p;
    std::filesystem::path cur = p.parent_path();
    // Climbs until a folder exists. With only /r on disk, /r/a/b/c.png moves the target to /r/a/b,
    // then /r/a, so creating the folders on the way is covered too. A relative path ends at an
    // empty parent, an absolute one at the root, which is its own parent.
    while (!cur.empty() && cur != cur.parent_path() && !exists(cur.string())) {
        target = cur;
        cur = cur.parent_path();
    }
    return lockdown(target.string());
}

// Marked rules may still sit in the list waiting for their notices; they are not counted.
std::size_t IgnoreRules::runtime_rule_count() const {
    std::shared_lock lock(runtime_->mu);
    return static_cast<std::size_t>(
        std::count_if(runtime_->rules.begin(), runtime_->rules.end(), [](const RuntimeRule& r) { return !r.released_at; }));
}

}  // namespace vellora::fs_watch
