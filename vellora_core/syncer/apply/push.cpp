#include "vellora_core/syncer/apply/push.h"

#include "base/log.h"
#include "libs/codec/codec.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/http/client.h"
#include "vellora_core/util/time.h"

namespace vellora::core::syncer::remote::event::push {

namespace {
constexpr std::string_view kPushTarget = "vellora_core::syncer::remote::event::push";

std::string json_string(std::string_view s) {
    codec::Writer w;
    w.string(s);
    return w.take();
}
}  // namespace

Result<std::uint64_t, Error> push_events(Stores& ctx, const CloudSide& cloud_side, std::uint32_t limit) {
    log::info(kPushTarget, "Start pushing remote events ...");
    VL_TRY_ASSIGN(std::vector<db::fe::RemoteEventRow> rows,
                  db::fe::run_expect<db::fe::reply::RemoteEvents>(ctx.database(),
                                                                  db::fe::op::FetchRemoteEvents{std::int64_t{limit}}));
    if (rows.empty()) return std::uint64_t{0};
    const auto* api = dynamic_cast<const http::ApiClient*>(cloud_side.cloud.get());
    if (!api) return err(Error::user("This library has no cloud client"));
    // Without a device the cloud cannot tell whose change it is: nothing is sent.
    if (!cloud_side.authenticator || !cloud_side.authenticator->device())
        return err(Error::user("The stored login has no device: the changes stay queued"));
    const std::int64_t first = rows.front().id, last = rows.back().id;
    std::vector<codec::Value> events;
    events.reserve(rows.size());
    for (const auto& r : rows) {
        const std::string text = R"({"id":)" + json_string(std::to_string(r.id)) + R"(,"revision":)" +
                                 std::to_string(r.revision) + R"(,"data":)" + json_string(r.data) + R"(,"created_at":)" +
                                 json_string(util::time::to_rfc3339_millis(r.created_at)) + "}";
        auto v = codec::parse(text);
        if (!v.ok()) return err(Error::from_json(v.error().message()));
        events.push_back(std::move(v).value());
    }
    auto sent = http::client::push_events(*api, events);
    if (!sent.ok()) {
        if (const auto* e = sent.error().api(); e && e->code == 400 && e->kind == "invalid_device" && cloud_side.authenticator) {
            if (auto d = cloud_side.authenticator->delete_auth(); !d.ok())
                log::warn(kPushTarget, "Failed to delete auth", {{"error", d.error().log_text()}});
        }
        return err(sent.error().to_core());
    }
    VL_TRY_ASSIGN(db::fe::SqlReply deleted, db::fe::run(ctx.database(), db::fe::op::DeleteRemoteEvents{first, last}));
    if (!std::holds_alternative<db::fe::reply::Done>(deleted) && !std::holds_alternative<db::fe::reply::Count>(deleted))
        return err(Error::make(ErrorKind::InvalidTransactionReply));
    log::info(kPushTarget, "Finish pushing remote events", {{"total", rows.size()}});
    return static_cast<std::uint64_t>(rows.size());
}

}  // namespace vellora::core::syncer::remote::event::push
