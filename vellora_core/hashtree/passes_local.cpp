// The passes that write to the library: local updates and local deletes.
#include <set>

#include "base/log.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/hashtree/passes.h"
#include "vellora_core/hashtree/wire.h"
#include "vellora_core/http/client.h"

namespace vellora::core::hashtree {

namespace {

constexpr std::string_view kLocalPassTarget = "vellora_core::syncer::hashtree::sync";

namespace op = db::fe::op;
namespace reply = db::fe::reply;

// Reserved ids stay as they are whatever the cloud says; the skip counts as done.
bool local_reserved(std::string_view what, std::int64_t id) {
    if (id > kReservedIdMax) return false;
    log::warn(kLocalPassTarget, "HT skipping reserved id", {{"what", what}, {"id", id}});
    return true;
}

// The local deletion of one record the cloud holds a tombstone for.
Result<bool, Error> local_delete_record(Context& ctx, std::uint16_t kind, std::int64_t id) {
    switch (kind) {
        case 0: {
            if (local_reserved("entry", id)) return false;
            VL_TRY_ASSIGN(std::optional<db::Entry> e,
                          db::fe::run_expect<reply::MaybeEntry>(ctx.database(), op::FetchEntry{op::ById{id}}));
            if (!e) return false;
            return err(Error::user("the pulled delete of an entry is not available in this build"));
        }
        case 1: {
            if (local_reserved("folder", id)) return false;
            VL_TRY_ASSIGN(std::int64_t n, db::fe::fe_inner::delete_folder(ctx.database(), id));
            return n > 0;
        }
        case 2: {
            VL_TRY_ASSIGN(std::optional<db::TagGroup> g,
                          db::fe::run_expect<reply::MaybeTagGroup>(ctx.database(), op::DeleteTagGroup{id}));
            return g.has_value();
        }
        default: {
            VL_TRY_ASSIGN(std::optional<db::Tag> t, db::fe::run_expect<reply::MaybeTag>(ctx.database(), op::DeleteTag{id}));
            return t.has_value();
        }
    }
}

}  // namespace

Result<bool, Error> apply_local_update(Context&, std::uint16_t, std::int64_t) {
    return err(Error::user("the local updates pass is not available in this build"));
}

Result<bool, Error> apply_local_delete(Context& ctx, std::uint16_t kind, std::int64_t id) {
    static constexpr const char* kFirst[] = {"HT delete local entry", "HT delete local folder", "HT delete local tag group",
                                             "HT delete local tag"};
    static constexpr const char* kQueryFailed[] = {"Failed to get entry tombstone", "Failed to get folder tombstone",
                                                   "Failed to get tag group tombstone", "Failed to get tag tombstone"};
    if (kind > 3) return false;
    log::info(kLocalPassTarget, kFirst[kind], {{"id", id}});
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(ctx));
    auto tomb = http::client::get_tombstone(*api, id, kind);
    if (tomb.ok()) return local_delete_record(ctx, kind, id);
    if (http::is_not_found(tomb.error())) return apply_remote_update(ctx, kind, id);
    log::error(kLocalPassTarget, kQueryFailed[kind], {{"id", id}, {"error", tomb.error().message()}});
    return false;
}

}  // namespace vellora::core::hashtree
