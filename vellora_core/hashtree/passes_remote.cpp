// The passes that write to the cloud: remote updates (with the parent repair)
// and remote deletes.
#include <set>

#include "base/log.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/hashtree/passes.h"
#include "vellora_core/hashtree/sync.h"
#include "vellora_core/hashtree/wire.h"
#include "vellora_core/http/client.h"
#include "vellora_core/syncer/records/remote_entry.h"

namespace vellora::core::hashtree {

namespace {

// Sends one library record to the cloud, removes one there, or tells whether the library still
// holds one, by kind: 0 entry, 1 folder attributes, 2 tag group, 3 tag. Each push reads the record
// locally first and returns false if it is missing, before any request is made. Entries have one
// more step: when the cloud refuses one for want of its parent, the missing ancestors are created
// from the library and the entry is sent again. Pushes hand request errors to the caller, while
// the delete logs them and returns false.
constexpr std::string_view kPassTarget = "vellora_core::syncer::hashtree::sync";

namespace op = db::fe::op;
namespace reply = db::fe::reply;

Error pass_http(const http::HttpApiError& e) { return e.to_core(); }

// Does not look at is_deleted; a caller that cares tests it, as local_record_held does.
Result<std::optional<db::Entry>, Error> pass_fetch_entry(Stores& ctx, std::int64_t id) {
    return db::fe::run_expect<reply::MaybeEntry>(ctx.database(), op::FetchEntry{op::ById{id}});
}

Error pass_parent_missing(std::int64_t id) { return Error::with_text(ErrorKind::FolderNotExists, "ID: " + std::to_string(id)); }

}  // namespace

// Mirrors ensure_local_parent with the sides swapped: each ancestor is read from the library, and
// the walk stops at the first one the cloud has. With 20003 under 20002 under 20001 and only 20001
// in the cloud, it sends 20002 and then 20003. The cloud is not changed before the walk has ended.
Result<void, Error> ensure_remote_parent(Stores& ctx, const CloudSide& cloud_side, std::int64_t parent_id) {
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(cloud_side));
    // Walk up until a parent the cloud has; then create the missing ones top down.
    std::vector<db::Entry> missing;
    std::set<std::int64_t> seen;
    std::int64_t id = parent_id;
    while (id > kReservedIdMax) {
        // An entry that is its own parent is refused at its second visit. The depth limit also
        // bounds the number of cloud requests, since each step makes one.
        if (!seen.insert(id).second || seen.size() > kMaxParentDepth) {
            log::warn(kPassTarget, "HT local parent chain does not end", {{"id", id}});
            return err(pass_parent_missing(id));
        }
        VL_TRY_ASSIGN(std::optional<db::Entry> local, pass_fetch_entry(ctx, id));
        // A gap in the library's own chain ends the repair: there is no record to create this
        // ancestor from.
        if (!local) {
            log::warn(kPassTarget, "HT local parent entry not exist", {{"id", id}});
            return err(pass_parent_missing(id));
        }
        auto remote = http::client::get_entry(*api, id);
        if (!remote.ok()) return err(pass_http(remote.error()));
        if (*remote) break;
        id = local->parent_id;
        missing.push_back(std::move(*local));
    }
    // Topmost first, because the cloud refuses an entry whose parent it lacks. If a request fails,
    // the ancestors already sent stay there, and the next attempt ends its walk at them.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        auto sent = http::client::create_entry(*api, core::syncer::remote::RemoteEntry::from_entry(*it));
        if (!sent.ok()) return err(pass_http(sent.error()));
    }
    return {};
}

// Sends first and looks at the parents only after a refusal, so an entry whose parent is in the
// cloud takes a single request. The repair is tried once; a second refusal goes to the caller.
Result<bool, Error> push_entry(Stores& ctx, const CloudSide& cloud_side, std::int64_t id) {
    VL_TRY_ASSIGN(std::optional<db::Entry> e, pass_fetch_entry(ctx, id));
    if (!e) return false;
    // A file whose content is not marked as being in the cloud is held back with false. A folder
    // has no content to wait for.
    if (e->kind != db::EntryKind::Folder && !e->status.contains(db::EntryFlags::REMOTE_BLOB)) return false;
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(cloud_side));
    const auto remote = core::syncer::remote::RemoteEntry::from_entry(*e);
    log::info(kPassTarget, "HT update remote entry", {{"id", id}});
    auto sent = http::client::create_entry(*api, remote);
    if (sent.ok()) return true;
    const http::ApiError* api_err = sent.error().api();
    // The pointer may be null, so it is tested before the message is read. Only this exact text
    // starts the parent repair; any other failure is passed on unchanged.
    if (!api_err || api_err->message != "Parent folder not exist") return err(pass_http(sent.error()));
    VL_TRY(ensure_remote_parent(ctx, cloud_side, e->parent_id));
    auto again = http::client::create_entry(*api, remote);
    if (!again.ok()) return err(pass_http(again.error()));
    return true;
}

Result<bool, Error> push_folder(Stores& ctx, const CloudSide& cloud_side, std::int64_t id) {
    log::info(kPassTarget, "HT update remote folder", {{"id", id}});
    // The attributes come from the folder cache, not from a database query, so an id the cache
    // does not know as a folder sends nothing.
    auto f = ctx.cache().get(id);
    if (!f) return false;
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(cloud_side));
    // A folder without a layout is sent with an empty string, and push_tag_group does the same for
    // a missing colour.
    auto sent = http::client::create_folder(*api, id, f->folder.ranking, f->folder.layout.value_or(""));
    if (!sent.ok()) return err(pass_http(sent.error()));
    return true;
}

Result<bool, Error> push_tag_group(Stores& ctx, const CloudSide& cloud_side, std::int64_t id) {
    log::info(kPassTarget, "HT update remote tag group", {{"id", id}});
    VL_TRY_ASSIGN(std::optional<db::TagGroup> g,
                  db::fe::run_expect<reply::MaybeTagGroup>(ctx.database(), op::FetchTagGroup{op::ById{id}}));
    if (!g) return false;
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(cloud_side));
    auto sent = http::client::create_tag_group(*api, id, g->name, g->color.value_or(""), g->ranking);
    if (!sent.ok()) return err(pass_http(sent.error()));
    return true;
}

Result<bool, Error> push_tag(Stores& ctx, const CloudSide& cloud_side, std::int64_t id) {
    log::info(kPassTarget, "HT update remote tag", {{"id", id}});
    VL_TRY_ASSIGN(std::optional<db::Tag> t, db::fe::run_expect<reply::MaybeTag>(ctx.database(), op::FetchTag{op::ById{id}}));
    if (!t) return false;
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(cloud_side));
    auto sent = http::client::create_tag(*api, id, t->group_id, t->name);
    if (!sent.ok()) return err(pass_http(sent.error()));
    return true;
}

// Serves apply_local_delete as well, for a record the cloud has no tombstone for. An unknown kind
// returns false without a request.
Result<bool, Error> apply_remote_update(Stores& ctx, const CloudSide& cloud_side, std::uint16_t kind, std::int64_t id) {
    switch (kind) {
        case 0: return push_entry(ctx, cloud_side, id);
        case 1: return push_folder(ctx, cloud_side, id);
        case 2: return push_tag_group(ctx, cloud_side, id);
        case 3: return push_tag(ctx, cloud_side, id);
        default: return false;
    }
}

Result<bool, Error> local_record_held(Stores& ctx, std::uint16_t kind, std::int64_t id) {
    switch (kind) {
        case 0:
        case 1: {
            // Both kinds rest on the same row: a folder's attributes cannot be held once its entry
            // is gone or deleted.
            VL_TRY_ASSIGN(std::optional<db::Entry> e, pass_fetch_entry(ctx, id));
            if (!e || e->is_deleted) return false;
            // Has to stand before the two tests below, or a reserved entry that is kept only here
            // or absent from the cache would be reported as not held.
            if (id <= kReservedIdMax) return true;
            if (e->is_hidden == db::SyncMode::OnlyLocal) return false;
            // For kind 0 the row is enough, while kind 1 also needs the cache to know the folder.
            // The same id can therefore be held as an entry and not as a folder.
            return kind == 0 || ctx.cache().get(id).has_value();
        }
        case 2: {
            VL_TRY_ASSIGN(std::optional<db::TagGroup> g,
                          db::fe::run_expect<reply::MaybeTagGroup>(ctx.database(), op::FetchTagGroup{op::ById{id}}));
            return g.has_value();
        }
        case 3: {
            VL_TRY_ASSIGN(std::optional<db::Tag> t, db::fe::run_expect<reply::MaybeTag>(ctx.database(), op::FetchTag{op::ById{id}}));
            return t.has_value();
        }
        default: return false;
    }
}

Result<bool, Error> apply_remote_delete(CloudSide& ctx, std::uint16_t kind, std::int64_t id) {
    static constexpr const char* kBefore[] = {"HT delete remote entry", "HT delete remote folder",
                                              "HT delete remote tag group", "HT delete remote tag"};
    static constexpr const char* kFailed[] = {"Failed to delete remote entry", "Failed to delete remote folder",
                                              "Failed to delete remote tag group", "Failed to delete remote tag"};
    // Guards the two tables, which have four texts each, and lets the last branch of the choice
    // below stand for kind 3 alone.
    if (kind > 3) return false;
    log::info(kPassTarget, kBefore[kind], {{"id", id}});
    // The result is tested by hand: VL_TRY_ASSIGN would return the error to the caller, and this
    // pass promises not to fail.
    auto api = api_client(ctx);
    if (!api.ok()) {
        log::warn(kPassTarget, kFailed[kind], {{"id", id}, {"error", api.error().log_text()}});
        return false;
    }
    http::client::ApiResult<void> r = kind == 0   ? http::client::delete_entry(**api, id)
                                      : kind == 1 ? http::client::delete_folder(**api, id)
                                      : kind == 2 ? http::client::delete_tag_group(**api, id)
                                                  : http::client::delete_tag(**api, id);
    if (r.ok()) return true;
    log::warn(kPassTarget, kFailed[kind], {{"id", id}, {"error", r.error().message()}});
    return false;
}

}  // namespace vellora::core::hashtree
