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
    out.cursor = cursor;
    // What lies at or below the cursor asked from was applied already (a
    // page served again, an id out of place): applying it again would undo
    // later changes, and taking its id would move the cursor back. Such a
    // page means the cloud's log and this cursor disagree, so what the page
    // stood for is left to the hash tree.
    const auto ahead = [&](std::int64_t id) { return !cursor || id > *cursor; };
    if (reply->events.empty()) {
        if (reply->cursor && ahead(*reply->cursor)) {
            out.cursor = reply->cursor;
        } else if (reply->cursor && *reply->cursor != *cursor) {
            log::warn(kPullLogTarget, "Pull keep the cursor, the cloud's is behind it",
                      {{"cursor", cursor_text(cursor)}, {"remote_cursor", *reply->cursor}});
            out.hash_tree_needed = true;
        }
        return out;
    }
    std::size_t behind = 0;
    for (auto& ev : reply->events) {
        if (!ahead(ev.id)) {
            ++behind;
            continue;
        }
        out.events = true;
        // The largest id, should the page's order be off.
        if (!out.cursor || ev.id > *out.cursor) out.cursor = ev.id;
        auto op = Operation::from_json(ev.data);
        if (!op.ok()) {
            // Its change is unknown here: the hash tree brings the record.
            log::warn(kPullLogTarget, "Pull failed to parse event data", {{"id", ev.id}, {"error", op.error().message()}});
            out.hash_tree_needed = true;
            continue;
        }
        const std::string kind(op->wire_name());
        auto applied = apply_operation(ctx, ev.revision, std::move(op).value());
        if (applied.ok()) {
            if (applied->hash_tree_needed) out.hash_tree_needed = true;
            continue;
        }
        if (auto rev = revision_error_of(applied.error());
            rev && rev->kind != RevisionError::Kind::OutOfReach) {
            if (!sync::fix_local_entry(ctx, ctx, rev->id)) out.hash_tree_needed = true;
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
    if (behind > 0) {
        log::warn(kPullLogTarget, "Pull skip events at or below the cursor",
                  {{"total", behind}, {"cursor", cursor_text(cursor)}});
        out.hash_tree_needed = true;
    }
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
