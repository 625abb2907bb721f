// The hourly housekeeping of an open library: it schedules the maintenance
// that is due, refreshes the cloud endpoints and schedules its next run.
#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/curl_http/client.h"
#include "platform/environment.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/jobs/jobs.h"
#include "vellora_core/records/library_event.h"

namespace vellora::core::task::jobs::periodic {

namespace {

constexpr std::string_view kPeriodicTarget = "vellora_core::task::jobs::periodic";
// Both intervals are in seconds, the unit of periodic_now and of the stored times. A week is 7 *
// 86400 = 604800.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kWeek = 604800;

std::int64_t periodic_now(const Stores& ctx) {
    return std::chrono::duration_cast<std::chrono::seconds>(ctx.clock->now().time_since_epoch()).count();
}

// Due when the interval has passed since the stored time, and also when the
// stored time lies more than the interval ahead (a clock that was once far ahead).
bool periodic_due(std::int64_t stored, std::int64_t now, std::int64_t interval) {
    // With now = 1000000 and an interval of 86400, a stored 913600 is due, as exactly one interval
    // has passed. A stored 1050000 is only 50000 ahead and waits, while 1100000 is 100000 ahead
    // and is due. Without the second test, a time written by a clock years ahead would hold the
    // work back for years.
    return now - stored >= interval || stored - now > interval;
}

Result<std::int64_t, Error> periodic_stored(Stores& ctx, const std::string& key) {
    VL_TRY_ASSIGN(std::optional<db::Time> t, db::kv::get_time(ctx.database(), key));
    // A time that was never stored counts as 0, the epoch, which makes the work due on the first
    // run under any present-day clock. A failed read is returned as an error and does not pass for
    // 0.
    return t ? t->ts : 0;
}

struct PeriodicUrl {
    std::string scheme;
    std::string host;
};

// Scheme and host of an absolute URL; none when it has no host.
std::optional<PeriodicUrl> periodic_parse_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    PeriodicUrl u;
    u.scheme = std::string(url.substr(0, sep));
    for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view rest = url.substr(sep + 3);
    // The path, query and fragment are cut off before the search for '@', since an '@' in a path
    // would otherwise be taken for the end of the user part and the host would be read from the
    // path.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // An IPv6 host stands in brackets and has colons of its own, so cutting at the first colon
    // would ruin it. [::1]:8443 gives ::1, the form that periodic_loopback compares with.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        u.host = std::string(rest.substr(1, close - 1));
    } else {
        u.host = std::string(rest.substr(0, rest.find(':')));
    }
    for (char& c : u.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Tested only now because the host can turn out empty after the cuts, as when the part after
    // the scheme is just a port or begins with a slash.
    if (u.host.empty()) return std::nullopt;
    return u;
}

bool periodic_loopback(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    // An IPv4 address whose first byte is 127.
    int parts = 0;
    std::size_t i = 0;
    std::string first;
    // The bound includes host.size() so that a trailing dot leads to one more, empty piece, which
    // is refused. An empty host fails in the same way on the first pass.
    while (i <= host.size()) {
        const auto dot = host.find('.', i);
        const std::string piece = host.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        // At most three digits reach std::stoi, so it can neither throw nor overflow. A name such
        // as "localhost.example" fails here on its first letter.
        if (piece.empty() || piece.size() > 3 || !std::all_of(piece.begin(), piece.end(), ::isdigit)) return false;
        if (std::stoi(piece) > 255) return false;
        if (parts == 0) first = piece;
        ++parts;
        if (dot == std::string::npos) break;
        i = dot + 1;
    }
    // All four parts are required: the short form 127.1 has two and does not count as loopback.
    return parts == 4 && std::stoi(first) == 127;
}

// An unauthenticated reply must not point the tokens at a plain-text or
// unknown endpoint: https (wss for ws), or the scheme and host of the
// configured endpoint override.
bool periodic_acceptable(const config::Hosts& h) {
    // An override that is unset or cannot be parsed gives none, and then only the secure scheme is
    // accepted.
    auto endpoint = [](const char* var) -> std::optional<PeriodicUrl> {
        auto v = platform::env_text(var);
        if (!v) return std::nullopt;
        return periodic_parse_url(*v);
    };
    const auto api_override = endpoint("VL_ENDPOINT");
    const auto ws_override = endpoint("VL_WS_ENDPOINT");
    // A secure scheme passes with any host. Any other scheme needs both scheme and host equal to
    // the override's; both sides went through periodic_parse_url, so letter case plays no part. A
    // URL that does not parse, an empty one included, fails and with it the whole document.
    auto fits = [](const std::string& url, std::string_view secure, const std::optional<PeriodicUrl>& own) {
        auto u = periodic_parse_url(url);
        if (!u) return false;
        if (u->scheme == secure) return true;
        return own && u->scheme == own->scheme && u->host == own->host;
    };
    if (!fits(h.oauth, "https", api_override) || !fits(h.api, "https", api_override) ||
        !fits(h.release, "https", api_override) || !fits(h.plugins, "https", api_override) ||
        !fits(h.ws, "wss", ws_override)) {
        return false;
    }
    // An empty bucket list passes, as there is nothing in it to refuse.
    return std::all_of(h.buckets.begin(), h.buckets.end(),
                       [&](const auto& b) { return fits(b.second, "https", api_override); });
}

void periodic_refresh_hosts(Stores& ctx, const EventSink& events) {
    // The hosts document comes from the cloud, which a library in local mode
    // never asks; without an address (a deployment without one) there is
    // nothing to refresh.
    if (ctx.config.local_mode()) return;
    const config::Hosts current = ctx.config.hosts();
    auto url = config::hosts_document_url();
    if (!url) return;
    auto body = curl_http::get_json_with_bearer(*url, std::nullopt);
    if (!body.ok()) {
        log::error(kPeriodicTarget, "failed to update hosts",
                   {{"error", "HttpApi(" + body.error().debug() + ")"}});
        return;
    }
    auto fetched = codec::read<config::Hosts>(*body);
    if (!fetched.ok()) {
        log::error(kPeriodicTarget, "failed to update hosts", {{"error", "Json(" + debug_quote(fetched.error().message()) + ")"}});
        return;
    }
    // A document whose api host is the local machine is dropped without a log entry, and the hosts
    // in use stay as they are.
    if (auto api = periodic_parse_url(fetched->api); api && periodic_loopback(api->host)) return;
    // An unchanged document ends here, so the hourly run neither writes to the database nor sends
    // HostsChanged when there is no news.
    if (*fetched == current) return;
    if (!periodic_acceptable(*fetched)) {
        log::error(kPeriodicTarget, "failed to update hosts",
                   {{"error", "the hosts document names an endpoint that is not https"}});
        return;
    }
    // The event follows only when the new hosts were stored, so listeners are not told of a change
    // that failed.
    if (auto r = ctx.config.set_hosts(ctx.database(), std::move(*fetched)); !r.ok()) {
        log::error(kPeriodicTarget, "failed to update hosts", {{"error", r.error().log_debug()}});
        return;
    }
    (void)events.emit_event(records::LibraryEvent{records::library_event::HostsChanged{}});
}

Result<void, Error> periodic_hash_tree(Stores& ctx, const CloudSide& cloud) {
    VL_TRY_ASSIGN(std::optional<std::int64_t> version, db::kv::get_i64(ctx.database(), "hashtree_version"));
    // The weekly interval counts only while the stored version is 1. With a missing or different
    // version the rebuild is requested at once, whatever the stored time says.
    if (version && *version == 1) {
        VL_TRY_ASSIGN(std::int64_t last, periodic_stored(ctx, "last_update.hashtree_rebuild"));
        if (!periodic_due(last, periodic_now(ctx), kWeek)) return {};
    }
    log::info(kPeriodicTarget, "Scheduling HashTreeRebuild ...");
    // The hash tree comes with the syncer; without one there is none to rebuild.
    if (cloud.syncer) (void)cloud.syncer->send_hash_tree(HashTreeEvent::Rebuild{});
    VL_TRY(db::kv::set_json_time(ctx.database(), "last_update.hashtree_rebuild", db::Time{periodic_now(ctx)}));
    return ctx.database().commit();
}

Result<void, Error> periodic_folder_counters(Stores& ctx, const Workers& workers) {
    VL_TRY_ASSIGN(std::int64_t last, periodic_stored(ctx, "last_update.folder_counter"));
    // Read once, so that the time stored at the end is the same one the check used, however long
    // the sending takes.
    const std::int64_t now = periodic_now(ctx);
    if (!periodic_due(last, now, kDay)) return {};
    std::vector<std::int64_t> folders = ctx.cache().all_folder_ids();
    // Sorting makes the jobs go out in ascending folder order, whatever order the cache returns.
    std::sort(folders.begin(), folders.end());
    for (std::int64_t id : folders) send_run(workers, kScheduleUnique, job::UpdateFolderCounters{id}, 9);
    return db::kv::set_json_time(ctx.database(), "last_update.folder_counter", db::Time{now});
}

Result<void, Error> periodic_index(LocalSide& ctx, const Workers& workers) {
    VL_TRY_ASSIGN(std::optional<std::uint32_t> version, db::kv::get_u32(ctx.database(), "index_version"));
    if (version && *version == kIndexDocumentVersion) {
        VL_TRY_ASSIGN(std::int64_t last, periodic_stored(ctx, "last_update.index_rebuild"));
        // Reached only when the index has the current document version. Either reason is then
        // enough for a rebuild: the index asks for it, or a week has passed. With a missing or
        // older version both questions are skipped and the rebuild is scheduled.
        if (!indexing::index_of(ctx, workers)->needs_rebuild() && !periodic_due(last, periodic_now(ctx), kWeek)) return {};
    }
    log::info(kPeriodicTarget, "Scheduling IndexRebuild ...");
    // Without a scheduler the function fails before it writes the time. The same holds for a
    // failed send below. The old time stays in place, so the next run finds the rebuild still due
    // and tries again, instead of waiting a week for a job that was not queued.
    if (!workers.scheduler) return err(Error::make(ErrorKind::ChannelSend));
    VL_TRY(workers.scheduler->send_command(kScheduleUnique, JobRun{job::IndexRebuild{}, 0, std::nullopt, false, {}}));
    VL_TRY(db::kv::set_json_time(ctx.database(), "last_update.index_rebuild", db::Time{periodic_now(ctx)}));
    return ctx.database().commit();
}

Result<void, Error> periodic_entry_state(Stores& ctx, const Workers& workers) {
    VL_TRY_ASSIGN(std::int64_t last, periodic_stored(ctx, "last_update.entry_state_check"));
    const std::int64_t now = periodic_now(ctx);
    if (!periodic_due(last, now, kDay)) return {};
    log::info(kPeriodicTarget, "Scheduling CheckEntryState ...");
    if (!workers.scheduler) return err(Error::make(ErrorKind::ChannelSend));
    // As with the index, the command goes out before the time is stored, so a failed send does not
    // use up the day.
    VL_TRY(workers.scheduler->send_command(kScheduleUnique, JobRun{job::CheckEntryState{}, 1, std::nullopt, false, {}}));
    return db::kv::set_json_time(ctx.database(), "last_update.entry_state_check", db::Time{now});
}

}  // namespace

// A failing step is logged and the next one still runs, so one broken part cannot hold up the
// rest. The result is Done in every case; failures show only in the log.
JobResult run(Context& ctx) {
    using namespace std::chrono_literals;
    log::info(kPeriodicTarget, "Start running periodic jobs ...");
    send_run(ctx, kSchedule, job::Recycling{}, 0, std::nullopt, true);
    // The context is passed twice because each helper takes just the parts it needs, here the
    // stores and the cloud side, elsewhere the stores and the workers.
    if (auto r = periodic_hash_tree(ctx, ctx); !r.ok()) {
        log::error(kPeriodicTarget, "failed to schedule hashtree rebuilding task", {{"error", r.error().log_debug()}});
    }
    if (auto r = periodic_folder_counters(ctx, ctx); !r.ok()) {
        log::error(kPeriodicTarget, "failed to schedule folder counters updating", {{"error", r.error().log_debug()}});
    }
    if (auto r = indexing::index_check_unclean(ctx, ctx); !r.ok()) {
        log::error(kPeriodicTarget, "failed to check the index against main.db", {{"error", r.error().log_debug()}});
    }
    if (auto r = periodic_index(ctx, ctx); !r.ok()) {
        log::error(kPeriodicTarget, "failed to schedule index rebuilding task", {{"error", r.error().log_debug()}});
    }
    if (auto r = periodic_entry_state(ctx, ctx); !r.ok()) {
        log::error(kPeriodicTarget, "failed to schedule entry state checking task", {{"error", r.error().log_debug()}});
    }
    periodic_refresh_hosts(ctx, ctx);
    // The cutoff lies one day before the present. The outcome is ignored, as the run goes on
    // either way.
    if (ctx.scheduler) (void)ctx.scheduler->delete_suspended(ctx.clock->now() - std::chrono::seconds(kDay));
    // This keeps the chain of runs going, so a new step above must not return early, or the next
    // run would not be scheduled here. The hour is counted from this point, after the network
    // request, so successive runs start a little more than an hour apart.
    send_run(ctx, kSchedule, job::Periodic{}, 2, std::chrono::milliseconds(3600s));
    log::info(kPeriodicTarget, "Finish running periodic, reschedule");
    return JobOutcome{outcome::Done{}};
}

}  // namespace vellora::core::task::jobs::periodic
