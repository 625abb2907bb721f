/*
 * Turns each source into creation requests: a temp file, a web address or an inline image gives at
 * most one, a local folder one for itself and more for what the walk finds below it. The walk
 * appends depth-first to one group per source, with children pointing at their folder by a pending
 * key; the group is then sorted so that folders come before files and parents before their
 * subfolders. Sources keep their order in the result. A failure ends the whole call without a
 * partial list, except for things that vanish or cannot be named during the walk.
 */
#include "vellora_core/api/collect.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "base/utf8.h"
#include "libs/fs_watch/ignore.h"
#include "platform/hidden.h"
#include "vellora_core/api/content_source.h"
#include "vellora_core/api/url.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api::create_entry {
namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kTarget = "vellora_core::api::create_entry";

std::atomic<std::uint64_t> g_pending{1};

struct Keyed {
    CreateEntryArgs args;
    std::optional<util::time::DateTime> created;
    int depth = 1;
    bool folder = false;
};

// Parents must precede the folders that name their pending key, hence depth before time; files
// come last and go by time alone, whatever their depth. For D, D/S, D/a and D/S/c the folders D
// (depth 1) and S (depth 2) lead, then a and c follow, oldest first.
bool request_less(const Keyed& a, const Keyed& b) {
    if (a.folder != b.folder) return a.folder;
    if (a.folder && a.depth != b.depth) return a.depth < b.depth;
    return a.created < b.created;  // a missing time comes first
}

Result<std::vector<stdfs::path>, std::error_code> read_dir_sorted(platform::FileSystem& files, const stdfs::path& dir,
                                                                 const NameLess& less) {
    auto items = files.list_dir(dir);
    if (!items.ok()) return err(items.error());
    std::vector<stdfs::path> out;
    out.reserve(items.value().size());
    for (const auto& item : items.value()) out.push_back(dir / item.name);
    std::sort(out.begin(), out.end(), [&](const stdfs::path& a, const stdfs::path& b) {
        return less(a.filename().native(), b.filename().native());
    });
    return out;
}

bool is_regular(platform::FileSystem& files, const stdfs::path& p) {
    auto st = files.stat(p);
    return st.ok() && st.value().is_regular();
}

bool is_dir(platform::FileSystem& files, const stdfs::path& p) {
    auto st = files.stat(p);
    return st.ok() && st.value().is_dir();
}

// Another program's short-lived file can go between the listing and the
// look-up: it was never there to import.
bool gone(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// What no watch or scan makes an entry of: the ignore rules, and the lock
// files office programs keep beside an open document.
bool left_out(const CollectEnv& env, const stdfs::path& p) {
    if (env.ignores && env.ignores->is_ignored_path(p)) return true;
    // Only files count as lock files: a folder named ~$dir is still walked.
    return platform::is_office_lock_name(p) && !is_dir(*env.files, p);
}

// True for a link to anything, since lstat looks at the link itself. The caller pairs it with
// is_regular, which lets links to files through and drops the rest, broken ones included.
bool is_link_to_dir(platform::FileSystem& files, const stdfs::path& p) {
    auto st = files.lstat(p);
    return st.ok() && st.value().is_symlink();
}

std::optional<util::time::DateTime> creation_of(platform::FileSystem& files, const stdfs::path& p) {
    auto st = files.stat(p);
    if (!st.ok() || !st.value().created) return std::nullopt;
    return util::time::DateTime(
        std::chrono::duration_cast<std::chrono::nanoseconds>(st.value().created->time_since_epoch()));
}

class Walker {
public:
    Walker(const CollectEnv& env, std::vector<Keyed>& group) : env_(env), group_(group) {}

    // `key` is the pending key of `dir`, `depth` that of its children. The listing is complete
    // before the first child is visited, so a child may be gone by its turn; folder() copes with
    // that.
    Result<void, Error> children(std::uint64_t key, const EntrySource& tmpl, const stdfs::path& dir, int depth) {
        auto kids = read_dir_sorted(*env_.files, dir, env_.name_less);
        if (!kids.ok()) return err(Error::from_io(kids.error()));
        for (const auto& child : kids.value()) {
            if (left_out(env_, child)) continue;
            VL_TRY(folder(key, tmpl, child, depth));
        }
        return {};
    }

    // Takes files as well as folders. `tmpl` hands down tags, rating and conflict action; address,
    // name and parent are set per item.
    Result<void, Error> folder(std::uint64_t parent_key, const EntrySource& tmpl, const stdfs::path& path, int depth) {
        if (!utf8::is_valid(path.native())) {
            log::warn(kTarget, "Failed to parse path", {{"path", fs::path::file_name_lossy(path)}});
            return {};
        }
        if (auto seen = env_.files->lstat(path); !seen.ok() && gone(seen.error())) return {};
        // A link is never followed into: a folder link could lead out of the
        // dropped tree or round in a circle.
        if (is_link_to_dir(*env_.files, path) && !is_regular(*env_.files, path)) return {};
        Keyed k;
        k.args.source = tmpl;
        k.args.source.url = "file://" + path.string();
        k.args.name = fs::path::file_name_lossy(path);
        k.args.parent = ParentPending{parent_key};
        k.args.conflict_action = tmpl.conflict_action;
        k.created = creation_of(*env_.files, path);
        k.depth = depth;
        // A file gets no pending key, as nothing can be its child.
        if (is_regular(*env_.files, path)) {
            group_.push_back(std::move(k));
            return {};
        }
        if (env_.own_folder && env_.own_folder(path)) return {};
        std::uint64_t key = next_pending_key();
        k.args.pending_key = key;
        k.folder = true;
        EntrySource src = k.args.source;
        // An index rather than an iterator, because the walk below grows the vector. With D
        // already at 0, S gets mark 1; if S vanishes, erasing from 1 takes S and its finds and
        // leaves D.
        const std::size_t mark = group_.size();
        group_.push_back(std::move(k));
        auto walked = children(key, src, path, depth + 1);
        if (walked.ok()) return walked;
        if (auto still = env_.files->lstat(path); !still.ok() && gone(still.error())) {
            // The folder went while it was walked: it and what was found in it stay out.
            group_.erase(group_.begin() + static_cast<std::ptrdiff_t>(mark), group_.end());
            return {};
        }
        // Still there but not walkable, such as a folder without read permission: the error goes
        // up and fails the collection.
        return walked;
    }

private:
    const CollectEnv& env_;
    std::vector<Keyed>& group_;
};

CreateEntryArgs plain_request(ParentRef parent, EntrySource source, std::string name) {
    CreateEntryArgs a;
    a.parent = parent;
    // Read before `source` is moved from on the next line.
    a.conflict_action = source.conflict_action;
    a.source = std::move(source);
    a.name = std::move(name);
    return a;
}

std::string now_millis() {
    return std::to_string(util::time::to_millis(std::chrono::system_clock::now()));
}

}  // namespace

std::uint64_t next_pending_key() { return g_pending.fetch_add(1); }

Result<std::vector<CreateEntryArgs>, Error> collect_requests(const CollectEnv& env, std::vector<EntrySource> sources) {
    std::vector<CreateEntryArgs> out;
    for (auto& src : sources) {
        ParentRef parent = ParentId{src.parent_id.value_or(1)};
        // Refers into `src`, so it must not be read once `src` is moved; each branch works out the
        // name first.
        const std::string& u = src.url;
        if (u.size() > 10 && u.rfind("tempfile://", 0) == 0) {
            std::string name = src.name ? *src.name : fs::path::file_name_lossy(stdfs::path(u.substr(11)));
            out.push_back(plain_request(parent, std::move(src), std::move(name)));
            continue;
        }
        // Matches by prefix alone, so https lands here too, and so does httpx:nothing, which is
        // dropped below for having no path.
        if (u.rfind("http", 0) == 0) {
            auto parsed = url::parse(u);
            if (!parsed.ok()) return err(Error::with_text(ErrorKind::Url, parsed.error()));
            std::string name;
            if (src.name) {
                name = *src.name;
            } else {
                auto segs = parsed.value().path_segments();
                if (segs.empty() && parsed.value().path != "/") continue;  // no path at all: dropped
                if (!segs.empty()) name = url::percent_decode_lossy(segs.back());
            }
            out.push_back(plain_request(parent, std::move(src), std::move(name)));
            continue;
        }
        if (u.size() > 10 && u.rfind("data:image/", 0) == 0) {
            std::string name = src.name ? *src.name : now_millis();
            out.push_back(plain_request(parent, std::move(src), std::move(name)));
            continue;
        }
        VL_TRY_ASSIGN(auto path, local_source_path(*env.files, u, false));
        auto final = fs::path::final_name(path.native());
        if (!final) return err(Error::with_text(ErrorKind::InvalidPath, path.string()));
        // The ignore rules are not asked here: a source named x.tmp is taken even where the same
        // file inside a folder would be ignored.
        if (platform::is_office_lock_name(path) && !is_dir(*env.files, path)) {
            log::info(kTarget, "Ignore temporary file", {{"path", path.string()}});
            continue;
        }
        if (env.own_folder && env.own_folder(path)) {
            // Not walked: the creation refuses it, so the user hears why.
            std::optional<std::string> entry_name = env.cached_copy_name ? env.cached_copy_name(path) : std::nullopt;
            auto req = plain_request(parent, src, entry_name ? std::move(*entry_name) : fs::path::file_name_lossy(path));
            req.source.url = "file://" + path.string();
            out.push_back(std::move(req));
            continue;
        }
        std::vector<Keyed> group;
        Keyed top;
        top.args = plain_request(parent, src, fs::path::file_name_lossy(path));
        top.args.source.url = "file://" + path.string();
        top.created = creation_of(*env.files, path);
        if (is_regular(*env.files, path)) {
            group.push_back(std::move(top));
        } else {
            std::uint64_t key = next_pending_key();
            top.args.pending_key = key;
            top.folder = true;
            EntrySource tmpl = top.args.source;
            group.push_back(std::move(top));
            Walker w(env, group);
            // The source has depth 1, so its children start at 2. Unlike a folder found in the
            // walk, a source folder that vanishes now fails the call.
            VL_TRY(w.children(key, tmpl, path, 2));
        }
        std::stable_sort(group.begin(), group.end(), request_less);  // ties keep the walk's order
        for (auto& k : group) out.push_back(std::move(k.args));
    }
    return out;
}

}  // namespace vellora::core::api::create_entry
