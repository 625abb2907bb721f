#include "vellora_core/syncer/worker/remote_steps.h"

#include "vellora_core/http/client.h"
#include "vellora_core/http/error.h"
#include "vellora_core/hashtree/feeders.h"
#include "vellora_core/hashtree/sync.h"
#include "vellora_core/syncer/apply/pull.h"
#include "vellora_core/syncer/apply/push.h"
#include "vellora_core/syncer/apply/import.h"


namespace vellora::core::syncer {

// The worker keeps "no cursor" as -1.
Result<std::uint64_t, Error> RemoteSteps::push_events(Stores& ctx, const CloudSide& cloud_side, std::uint32_t limit) {
    return remote::event::push::push_events(ctx, cloud_side, limit);
}
Result<PulledPage, Error> RemoteSteps::pull_events(Context& ctx, std::int64_t cursor, std::uint32_t limit) {
    auto r = remote::event::pull::pull_events(ctx, cursor == -1 ? std::nullopt : std::optional<std::int64_t>(cursor), limit);
    if (!r.ok()) return err(std::move(r).error());
    if (r->hash_tree_needed) hash_tree_needed_ = true;
    return PulledPage{r->cursor.value_or(-1), r->events};
}
Result<void, Error> RemoteSteps::save_cursor(Stores& ctx, std::int64_t cursor) {
    return remote::event::pull::save_cursor(ctx, cursor == -1 ? std::nullopt : std::optional<std::int64_t>(cursor));
}
Result<void, Error> RemoteSteps::import_library(LocalSide& ctx, const CloudSide& cloud_side) {
    return remote::import::import_remote(ctx, cloud_side);
}
Result<std::optional<std::int64_t>, Error> RemoteSteps::get_latest_cursor(const CloudSide& ctx) {
    const auto* api = dynamic_cast<const http::ApiClient*>(ctx.cloud.get());
    if (!api) return err(Error::user("This library has no cloud client"));
    auto cursor = http::client::get_latest_cursor(*api);
    if (!cursor.ok()) return err(cursor.error().to_core());
    return *cursor;
}
Result<void, Error> RemoteSteps::update_remote_hash_tree(Stores& ctx, const CloudSide& cloud_side) {
    return hashtree::update_remote(ctx, cloud_side);
}
Result<void, Error> RemoteSteps::sync_hash_tree(Context& ctx, hashtree::HashTree& tree) { return hashtree::sync(tree, ctx); }
Result<void, Error> RemoteSteps::handle_hash_tree_event(Stores& ctx, hashtree::HashTree& tree, const HashTreeEvent& e) {
    return hashtree::syncer::handle(tree, ctx, e);
}

}  // namespace vellora::core::syncer
