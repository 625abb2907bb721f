// The passes that write to the library: local updates and local deletes.
#include <set>

#include "base/log.h"
#include "vellora_core/api/tags.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/tags.h"
#include "vellora_core/hashtree/passes.h"
#include "vellora_core/hashtree/wire.h"
#include "vellora_core/http/client.h"
#include "vellora_core/syncer/apply/operation/create_entry.h"
#include "vellora_core/syncer/apply/operation/delete_entry.h"
#include "vellora_core/syncer/apply/sync.h"

namespace vellora::core::hashtree {

namespace {

// Brings one cloud record into the library or takes one out, chosen by a numeric kind: 0 entry, 1
// folder attributes, 2 tag group, 3 tag. An update fetches the cloud's current record, gives up
// with false when there is none, clears the way for it (missing parents, a name held by another
// id) and then writes it. A delete asks the cloud for a tombstone and, on the answer, either
// removes the local record or hands the id to apply_remote_update. A request or database error in
// an update goes to the caller, while a failed tombstone query is logged and returns false.
constexpr std::string_view kLocalPassTarget = "vellora_core::syncer::hashtree::sync";

namespace op = db::fe::op;
namespace reply = db::fe::reply;

// Reserved ids stay as they are whatever the cloud says; the skip counts as done.
bool local_reserved(std::string_view what, std::int64_t id) {
    // The bound is inclusive: 10000 is reserved and 10001 is the first id that is not. Zero and
    // negative ids count as reserved too.
    if (id > kReservedIdMax) return false;
    log::warn(kLocalPassTarget, "HT skipping reserved id", {{"what", what}, {"id", id}});
    return true;
}

// The local deletion of one record the cloud holds a tombstone for.
Result<bool, Error> local_delete_record(LocalSide& ctx, std::uint16_t kind, std::int64_t id) {
    switch (kind) {
        case 0: {
            if (local_reserved("entry", id)) return false;
            // The delete operation takes the whole entry, not an id, so the row is read first. An
            // entry that is already gone ends as false, not as an error.
            VL_TRY_ASSIGN(std::optional<db::Entry> e,
                          db::fe::run_expect<reply::MaybeEntry>(ctx.database(), op::FetchEntry{op::ById{id}}));
            if (!e) return false;
            VL_TRY_ASSIGN(std::optional<db::Entry> gone, core::syncer::remote::operation::delete_entry::apply(ctx, *e));
            return gone.has_value();
        }
        case 1: {
            if (local_reserved("folder", id)) return false;
            // The entry with the same id is an element of its own, kind 0, and gets its own call.
            VL_TRY_ASSIGN(std::int64_t n, db::fe::fe_inner::delete_folder(ctx.database(), id));
            return n > 0;
        }
        case 2: {
            VL_TRY_ASSIGN(std::optional<db::TagGroup> g,
                          db::fe::run_expect<reply::MaybeTagGroup>(ctx.database(), op::DeleteTagGroup{id}));
            return g.has_value();
        }
        // This branch is for tags. The caller, apply_local_delete, lets only kinds 0 to 3 through,
        // so no other value arrives here.
        default: {
            VL_TRY_ASSIGN(std::optional<db::Tag> t, db::fe::run_expect<reply::MaybeTag>(ctx.database(), op::DeleteTag{id}));
            return t.has_value();
        }
    }
}

}  // namespace

// Example: 20003 lies under 20002, which lies under 20001, and the library has only 20001. The
// walk collects 20003 and 20002, stops at 20001, and then creates 20002 before 20003. Nothing is
// written until the walk has ended, so a refused chain leaves the library as it was. A reserved
// parent needs no walk at all.
Result<void, Error> ensure_local_parent(LocalSide& ctx, const CloudSide& cloud_side, std::int64_t parent_id) {
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(cloud_side));
    // Walk up to the first parent the library has, then create the missing
    // ones top down; a chain that comes back to an id or runs too deep is refused.
    std::vector<core::syncer::remote::RemoteEntry> missing;
    std::set<std::int64_t> seen;
    std::int64_t id = parent_id;
    while (id > kReservedIdMax) {
        // A failed insert means the id was visited before: 20001, 20002, 20001 is refused at the
        // third step. The size counts the visited ids, so 1024 of them pass and the 1025th is
        // refused.
        if (!seen.insert(id).second || seen.size() > kMaxParentDepth) {
            log::warn(kLocalPassTarget, "HT remote parent chain does not end", {{"id", id}});
            return err(Error::with_text(ErrorKind::FolderNotExists, "ID: " + std::to_string(id)));
        }
        // The library is asked before the cloud, so a parent that is already here costs no
        // request.
        VL_TRY_ASSIGN(std::optional<db::Entry> local,
                      db::fe::run_expect<reply::MaybeEntry>(ctx.database(), op::FetchEntry{op::ById{id}}));
        if (local) break;
        auto remote = http::client::get_entry(*api, id);
        if (!remote.ok()) return err(remote.error().to_core());
        if (!*remote) {
            log::warn(kLocalPassTarget, "HT remote parent entry not exist", {{"id", id}});
            return err(Error::with_text(ErrorKind::FolderNotExists, "ID: " + std::to_string(id)));
        }
        // The parent id has to be read before the next line moves the entry away.
        id = (*remote)->parent_id;
        missing.push_back(std::move(**remote));
    }
    // The list runs from child to parent, so it is walked backwards and each new entry finds its
    // parent in place. If one create fails, the ones before it stay, and a later call ends its
    // walk at them.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        VL_TRY(core::syncer::remote::operation::create_entry::apply(ctx, std::move(*it)));
    return {};
}

// Also called by local_update_tag when a tag's group is missing here. The name is checked first,
// then freed if another local group holds it, and the cloud's group is written last, when nothing
// is in its way.
Result<bool, Error> pull_tag_group(Stores& ctx, const CloudSide& cloud_side, std::int64_t id) {
    log::info(kLocalPassTarget, "HT update local tag group", {{"id", id}});
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(cloud_side));
    auto remote = http::client::get_tag_group(*api, id);
    if (!remote.ok()) return err(remote.error().to_core());
    if (!*remote) return false;
    const auto& cloud = **remote;
    // A name a local create would refuse is not stored, and no local group
    // makes room for it.
    VL_TRY(api::tag::check_cloud_name(cloud.name));
    VL_TRY_ASSIGN(std::optional<db::TagGroup> holder,
                  db::fe::run_expect<reply::MaybeTagGroup>(ctx.database(), op::FetchTagGroup{op::GroupByName{cloud.name}}));
    // A holder with the same id is this very group, and nothing has to give way. If the cloud's
    // group 20007 is called "Red" and the local group 20005 is too, 20005 gets the unused name.
    if (holder && holder->id != cloud.id) {
        VL_TRY_ASSIGN(std::string fresh,
                      db::fe::run_expect<reply::Text>(ctx.database(), op::UniqueTagGroupName{cloud.name}));
        auto other = http::client::get_tag_group(*api, holder->id);
        if (other.ok() && *other) {
            VL_TRY(api::update_tag_group_name(ctx, holder->id, fresh));
        } else {
            db::TagGroup renamed = *holder;
            renamed.name = fresh;
            VL_TRY(api::create_tag_group(ctx, std::move(renamed)));
        }
    }
    db::TagGroup g;
    g.id = cloud.id;
    g.revision = cloud.revision;
    g.name = cloud.name;
    // The one field not copied from the cloud record: it is computed from the name, so it has to
    // be set together with it.
    g.pinyin = db::tags::pinyin_form(cloud.name);
    g.color = cloud.color;
    g.ranking = cloud.ranking;
    VL_TRY(db::fe::run_expect<reply::TagGroup>(ctx.database(), op::CreateTagGroup{std::move(g)}));
    return true;
}

namespace {

// Parents come before the entry, so that it is not stored under a folder the library lacks. An
// error in the parent chain returns before the entry itself is touched.
Result<bool, Error> local_update_entry(LocalSide& ctx, const CloudSide& cloud_side, std::int64_t id) {
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(cloud_side));
    auto remote = http::client::get_entry(*api, id);
    if (!remote.ok()) return err(remote.error().to_core());
    if (!*remote) return false;
    log::info(kLocalPassTarget, "HT update local entry", {{"id", id}});
    if (local_reserved("entry", id)) return false;
    VL_TRY(ensure_local_parent(ctx, cloud_side, (*remote)->parent_id));
    VL_TRY(core::syncer::remote::sync::update_local_entry(ctx, std::move(**remote)));
    return true;
}

// Sets attributes only on a folder the cache already knows and returns false for any other;
// creating the folder is the work of the entry update. Ranking and layout are each written only if
// they differ, and true is returned even when both were equal.
Result<bool, Error> local_update_folder(Stores& ctx, const CloudSide& cloud_side, std::int64_t id) {
    log::info(kLocalPassTarget, "HT update local folder", {{"id", id}});
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(cloud_side));
    auto remote = http::client::get_folder(*api, id);
    if (!remote.ok()) return err(remote.error().to_core());
    if (!*remote) return false;
    auto local = ctx.cache().get(id);
    if (!local) return false;
    if ((*remote)->ranking != local->folder.ranking)
        VL_TRY(db::fe::fe_impl::update_folder_ranking(ctx.store, id, (*remote)->ranking));
    if ((*remote)->layout != local->folder.layout)
        VL_TRY(db::fe::fe_impl::update_folder_layout(ctx.store, id, (*remote)->layout));
    return true;
}

// Names are looked up within one group, so "red" in two groups is no clash. After freeing the
// name, it creates the tag, and if the group is missing here, pulls the group and tries once more.
Result<bool, Error> local_update_tag(Stores& ctx, const CloudSide& cloud_side, std::int64_t id) {
    log::info(kLocalPassTarget, "HT update local tag", {{"id", id}});
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(cloud_side));
    auto remote = http::client::get_tag(*api, id);
    if (!remote.ok()) return err(remote.error().to_core());
    if (!*remote) return false;
    const auto& cloud = **remote;
    VL_TRY(api::tag::check_cloud_name(cloud.name));
    VL_TRY_ASSIGN(std::optional<db::Tag> holder,
                  db::fe::run_expect<reply::MaybeTag>(ctx.database(), op::FetchTag{op::TagByName{cloud.group_id, cloud.name}}));
    if (holder && holder->id != cloud.id) {
        VL_TRY_ASSIGN(std::string fresh,
                      db::fe::run_expect<reply::Text>(ctx.database(), op::UniqueTagName{holder->group_id, holder->name}));
        auto other = http::client::get_tag(*api, holder->id);
        // Without an answer about the holder, the pass stops before anything has been renamed.
        if (!other.ok()) return err(other.error().to_core());
        // A holder the cloud has goes through the ordinary rename. One it lacks goes through the
        // create call, with its old id and the new name.
        if (*other) {
            VL_TRY(api::update_tag_name(ctx, holder->id, fresh));
        } else {
            db::Tag renamed = *holder;
            renamed.name = fresh;
            VL_TRY(api::create_tag(ctx, std::move(renamed)));
        }
    }
    const db::Tag t = cloud.to_tag();
    // Kept as a result instead of being returned at once, because one kind of failure, the missing
    // group, can be mended below.
    auto first = db::tags::create_tag(ctx.database(), t);
    if (first.ok()) return true;
    if (first.error().kind() != ErrorKind::TagGroupNotExists || !cloud.group_id) return err(first.error());
    VL_TRY_ASSIGN(bool pulled, pull_tag_group(ctx, cloud_side, *cloud.group_id));
    // The cloud has no such group either, so a second create would meet the same lack; the first
    // error is the one to report.
    if (!pulled) return err(first.error());
    VL_TRY(db::tags::create_tag(ctx.database(), t));
    return true;
}

}  // namespace

Result<bool, Error> apply_local_update(LocalSide& ctx, const CloudSide& cloud_side, std::uint16_t kind, std::int64_t id) {
    switch (kind) {
        case 0: return local_update_entry(ctx, cloud_side, id);
        case 1: return local_update_folder(ctx, cloud_side, id);
        case 2: return pull_tag_group(ctx, cloud_side, id);
        case 3: return local_update_tag(ctx, cloud_side, id);
        default: return false;
    }
}

Result<bool, Error> apply_local_delete(LocalSide& ctx, const CloudSide& cloud_side, std::uint16_t kind, std::int64_t id) {
    static constexpr const char* kFirst[] = {"HT delete local entry", "HT delete local folder", "HT delete local tag group",
                                             "HT delete local tag"};
    static constexpr const char* kQueryFailed[] = {"Failed to get entry tombstone", "Failed to get folder tombstone",
                                                   "Failed to get tag group tombstone", "Failed to get tag tombstone"};
    // Has to come before the tables are used: they hold four texts each, and kind 4 would read
    // past their end.
    if (kind > 3) return false;
    log::info(kLocalPassTarget, kFirst[kind], {{"id", id}});
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(cloud_side));
    auto tomb = http::client::get_tombstone(*api, id, kind);
    if (tomb.ok()) return local_delete_record(ctx, kind, id);
    // Only a clear "not found" sends the record up. Any other failure says nothing about a
    // tombstone, so it is logged and both sides stay as they are.
    if (http::is_not_found(tomb.error())) return apply_remote_update(ctx, cloud_side, kind, id);
    log::error(kLocalPassTarget, kQueryFailed[kind], {{"id", id}, {"error", tomb.error().message()}});
    return false;
}

}  // namespace vellora::core::hashtree
