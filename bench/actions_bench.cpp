// The user actions' figure: update-entry-rating over 10,000 explicit targets
// on a real library, run by the action manager with its progress records
// applied to the state tree, against a plain loop of the library's rating
// update over the same entries in the same run. Prints both times, the ratio
// beside its target and the bytes of patch frames per target.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "base/dynamic_thread_pool.h"
#include "platform/file_system.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/query/entry_writes.h"
#include "vellora_uix/actions/manager.h"
#include "vellora_uix/state/action_state.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/sync.h"

namespace db = vellora::core::db;
namespace fe = vellora::core::db::fe;
namespace query = vellora::core::query;
namespace uix = vellora::uix;
using vellora::Channel;
using vellora::Result;
using vellora::core::Error;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr int kTargets = 10000;

// Never returns, so callers can use a result's value right after the check. std::exit does not
// destroy main's locals.
[[noreturn]] void die(const char* what, const std::string& message) {
    std::fprintf(stderr, "%s failed: %s\n", what, message.c_str());
    std::exit(1);
}

double ms_since(BenchClock::time_point t0) {
    return std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
}

}  // namespace

// Works in three stages: a library is created and its database filled directly, a plain loop rates
// each entry, then the action rates the same entries while this thread plays the engine and drains
// its records. Both timed stages share one open library, and each ends with commit_writes inside
// its time.
int main() {
    // The process id keeps runs at the same time apart, and the removal clears a directory left
    // under a reused id.
    const auto dir = std::filesystem::temp_directory_path() / ("vl-actions-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "lib");
    std::filesystem::create_directories(dir / "temp");
    vellora::core::library::Providers providers;
    providers.file_system = vellora::platform::linux_file_system();
    providers.sources.temp_root = dir / "temp";
    auto [lib_tx, lib_rx] = Channel<vellora::core::records::LibraryEvent>::unbounded();
    // Called for each of the two opens, so both get the same path, mode and event sender.
    auto options = [&] {
        vellora::core::library::LibraryOptions o;
        o.event_sender = lib_tx;
        o.library_path = dir / "lib";
        o.local_mode = true;
        return o;
    };
    {
        // This library is shut down and goes out of scope before the rows are written straight
        // into its main.db.
        auto lib = vellora::core::library::Library::open(options(), providers);
        if (!lib.ok()) die("open", lib.error().message());
        lib->shutdown();
    }
    std::vector<std::int64_t> ids;
    {
        auto opened = db::Database::open(*vellora::platform::linux_file_system(), (dir / "lib" / ".vellora" / "database" / "main.db").string(),
                                         db::EventSender([](db::Event&&) { return true; }));
        if (!opened.ok()) die("open main.db", opened.error().message());
        db::Database database = std::move(opened).value();
        auto filled = database.execute<int>([&](db::sqlite::Connection& c, db::EventList*) -> Result<int, Error> {
            // One Entry is reused for the whole fill; only id, name and ranking change from row to
            // row.
            db::Entry e = db::Entry::make_new();
            e.kind = db::EntryKind::File;
            e.parent_id = 1;
            for (int i = 0; i < kTargets; ++i) {
                // Ids run from 20000 to 29999, and rankings go up in steps of 1000, so entry 20003
                // is file-3.txt with ranking 3000.
                e.id = 20000 + i;
                e.name = "file-" + std::to_string(i) + ".txt";
                e.ranking = static_cast<std::int64_t>(i) * 1000;
                VL_TRY(fe::execute(c, query::create_entry_with_conn(e)));
                // Reached only when the insert succeeded, so the list holds just the ids that were
                // written.
                ids.push_back(e.id);
            }
            return 0;
        });
        if (!filled.ok()) die("fill", filled.error().message());
        // The rows must be committed before the library is opened again, as both timed stages look
        // them up there.
        if (auto c = database.commit(); !c.ok()) die("commit", c.error().message());
    }
    auto lib = vellora::core::library::Library::open(options(), providers);
    if (!lib.ok()) die("reopen", lib.error().message());

    // The loop sets rating 2 and the action later sets 4, so the second stage still changes the
    // value in each row and does not repeat a write.
    const auto t_loop = BenchClock::now();
    for (auto id : ids) {
        if (auto r = lib->update_entry_rating(id, 2); !r.ok()) die("update_entry_rating", r.error().message());
    }
    lib->commit_writes();
    const double loop_ms = ms_since(t_loop);

    // In each pair, first is the sending end and second the receiving end. The manager's context
    // sends into the first channel, and the loop below reads it.
    auto in = Channel<uix::Message>::unbounded();
    auto relay = Channel<uix::Message>::unbounded();
    auto out = Channel<uix::Message>::unbounded();
    // Minimum and maximum are both one, which fixes the pool at a single worker.
    auto pool = vellora::core::task::dynamic_thread_pool::Builder().name("blocking-worker").max_threads(1).min_threads(1).build();
    uix::state::AppState app;
    uix::state::StateSync sync{[] {}, out.first};
    sync.set_connected(true);  // patches are kept and counted as for a client
    uix::EngineSenders senders{in.first, relay.first};
    uix::PageContext ctx{nullptr, &*lib, senders, out.first, pool, app, sync,
                         std::make_shared<uix::state::ActionState>(), 1, nullptr};
    // Atomic because the callback that sets it may run on another thread than the loop that reads
    // it. It is declared before the manager, which holds a reference to it through the callback,
    // and so outlives it.
    std::atomic<bool> ended{false};
    uix::actions::ActionManager manager(uix::actions::default_registry(),
                                        [&](const uix::EngineSenders&, std::uint64_t) { ended = true; });
    std::size_t patch_bytes = 0;
    // The clock starts before the command is handed over, so creating the action counts as part of
    // its time.
    const auto t_action = BenchClock::now();
    manager.handle_command(ctx, vellora::protocol::ActionCommand::create(
                                    7, vellora::protocol::Action(vellora::protocol::action::UpdateEntryRating{ids, 4})));
    // The engine's side: apply each record and count the patch bytes it makes.
    while (true) {
        // The flag is looked at only when a receive brings nothing: records may still be queued
        // when the action ends, and leaving at once would drop them from the state and from the
        // byte count.
        auto m = in.second.recv_timeout(std::chrono::milliseconds(100));
        if (m.ok()) {
            // Narrows the message step by step to a StateChange. Another kind of message leaves a
            // null pointer on the way and is passed over.
            auto* i = std::get_if<vellora::protocol::message::Internal>(&m.value());
            auto* own = i ? dynamic_cast<uix::InternalMessage*>(i->message.get()) : nullptr;
            auto* ch = own ? std::get_if<uix::state::StateChange>(&own->value) : nullptr;
            if (ch) {
                sync.update(std::move(*ch));
                // Counted after the update and before the discard. Without the discard, the bytes
                // of earlier records would be added again with each new one.
                patch_bytes += sync.queued_bytes();
                sync.discard_changes();
            }
        } else if (ended) {
            break;
        }
    }
    lib->commit_writes();
    const double action_ms = ms_since(t_action);
    // An action of 300 ms against a loop of 250 ms gives 1.20 and prints ok; 400 ms gives 1.60 and
    // prints OVER. The exit status is 0 in both cases.
    const double ratio = action_ms / loop_ms;
    std::printf("plain loop of update_entry_rating, %d entries      %9.1f ms\n", kTargets, loop_ms);
    std::printf("update-entry-rating action, %d targets             %9.1f ms\n", kTargets, action_ms);
    std::printf("ratio action / loop                                 %9.2f   target <= 1.50   %s\n", ratio,
                ratio <= 1.5 ? "ok" : "OVER");
    std::printf("patch bytes per target                              %9.1f\n",
                static_cast<double>(patch_bytes) / kTargets);
    // The library is shut down before its directory is removed from under it.
    lib->shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
