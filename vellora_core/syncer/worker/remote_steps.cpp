#include "vellora_core/syncer/worker/remote_steps.h"

#include "vellora_core/http/client.h"
#include "vellora_core/http/error.h"
#include "vellora_core/hashtree/feeders.h"
#include "vellora_core/hashtree/sync.h"


namespace vellora::core::syncer {

namespace {
Error remote_not_built(std::string_view what) {
    return Error::with_text(ErrorKind::UserError, std::string(what) + ": no cloud sync service is available (not built)");
}
}  // namespace

Result<std::uint64_t, Error> RemoteSteps::push_events(Context&, std::uint32_t) { return err(remote_not_built("push")); }
Result<std::int64_t, Error> RemoteSteps::pull_events(Context&, std::int64_t, std::uint32_t) {
    return err(remote_not_built("pull"));
}
Result<void, Error> RemoteSteps::save_cursor(Context&, std::int64_t) { return err(remote_not_built("save cursor")); }
Result<void, Error> RemoteSteps::import_library(Context&) { return err(remote_not_built("remote import")); }
Result<std::optional<std::int64_t>, Error> RemoteSteps::get_latest_cursor(Context& ctx) {
    const auto* api = dynamic_cast<const http::ApiClient*>(ctx.cloud.get());
    if (!api) return err(Error::user("This library has no cloud client"));
    auto cursor = http::client::get_latest_cursor(*api);
    if (!cursor.ok()) return err(cursor.error().to_core());
    return *cursor;
}
Result<void, Error> RemoteSteps::update_remote_hash_tree(Context& ctx) { return hashtree::update_remote(ctx); }
Result<void, Error> RemoteSteps::sync_hash_tree(Context& ctx, hashtree::HashTree& tree) { return hashtree::sync(tree, ctx); }
Result<void, Error> RemoteSteps::handle_hash_tree_event(Context& ctx, hashtree::HashTree& tree, const HashTreeEvent& e) {
    return hashtree::syncer::handle(tree, ctx, e);
}

}  // namespace vellora::core::syncer
