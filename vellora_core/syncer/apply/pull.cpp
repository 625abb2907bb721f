#include "vellora_core/syncer/apply/pull.h"

#include "base/log.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/http/client.h"
#include "vellora_core/syncer/apply/apply.h"
#include "vellora_core/syncer/apply/sync.h"
#include "vellora_core/syncer/records/operation.h"

namespace vellora::core::syncer::remote::event::pull {

namespace {
constexpr std::string_view kPullLogTarget = "vellora_core::syncer::remote::event::pull";
std::string cursor_text(std::optional<std::int64_t> c) { return c ? std::to_string(*c) : "None"; }
}  // namespace

Result<PullOutcome, Error> pull_events(Context& ctx, std::optional<std::int64_t> cursor, std::uint32_t limit) {
    log::info(kPullLogTarget, "Start pulling remote events", {{"cursor", cursor_text(cursor)}});
    const auto* api = dynamic_cast<const http::ApiClient*>(ctx.cloud.get());
    if (!api) return err(Error::user("This library has no cloud client"));
    auto device = ctx.authenticator ? ctx.authenticator->device() : std::nullopt;
    if (!device) return err(Error::user("The stored login has no device: nothing can be pulled"));
    auto reply = http::client::pull_events(*api, device->id, limit, cursor);
    if (!reply.ok()) {
        if (const auto* e = reply.error().api(); e && e->code == 400 && e->kind == "invalid_device" && ctx.authenticator) {
            if (auto d = ctx.authenticator->delete_auth(); !d.ok())
                log::warn(kPullLogTarget, "Failed to delete auth", {{"error", d.error().log_text()}});
        }
        return err(reply.error().to_core());
    }
    PullOutcome out;
    if (reply->events.empty()) {
        out.cursor = reply->cursor ? reply->cursor : cursor;
        return out;
    }
    for (auto& ev : reply->events) {
        auto op = Operation::from_json(ev.data);
        if (!op.ok()) {
            log::warn(kPullLogTarget, "Pull failed to parse event data", {{"id", ev.id}, {"error", op.error().message()}});
            continue;
        }
        const std::string kind(op->wire_name());
        auto applied = apply_operation(ctx, ev.revision, std::move(op).value());
        if (applied.ok()) continue;
        if (auto rev = revision_error_of(applied.error());
            rev && rev->kind != RevisionError::Kind::OutOfReach) {
            sync::fix_local_entry(ctx, ctx, rev->id);
            continue;
        }
        // An event whose own content cannot apply here would be asked for on
        // every pull: it is skipped and its record left to the hash tree.
        if (is_event_content_error(applied.error())) {
            log::error(kPullLogTarget, "Pull skip event that cannot apply",
                       {{"id", ev.id}, {"kind", kind}, {"error", applied.error().log_text()}});
            out.hash_tree_needed = true;
            continue;
        }
        return err(std::move(applied).error());
    }
    out.cursor = reply->events.back().id;
    log::info(kPullLogTarget, "Finish pulling remote events",
              {{"total", reply->events.size()}, {"cursor", cursor_text(out.cursor)}});
    return out;
}

Result<void, Error> save_cursor(Stores& ctx, std::optional<std::int64_t> cursor) {
    if (!cursor) return {};
    log::info(kPullLogTarget, "Saving pull cursor", {{"cursor", *cursor}});
    return db::kv::set_json_value(ctx.database(), kPullCursorKey, std::to_string(*cursor));
}

}  // namespace vellora::core::syncer::remote::event::pull
