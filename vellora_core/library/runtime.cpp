#include "vellora_core/library/runtime.h"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread_guard.h"

namespace vellora::core::library {

namespace {

constexpr std::string_view kRuntimeTarget = "vellora_core::library::runtime";

}  // namespace

unsigned default_runtime_workers() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
        return static_cast<unsigned>(CPU_COUNT(&cpus));
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

LibraryRuntime spawn_event_loop_runtime(std::optional<RuntimeHandle> runtime) {
    if (runtime && *runtime) return LibraryRuntime{std::nullopt, *runtime};

    auto io = std::make_shared<boost::asio::io_context>();
    auto [stop_tx, stop_rx] = oneshot<RuntimeStop>();
    // One is started here, before the owner thread, so that work posted right
    // after open finds a running worker; the owner starts the others, off the
    // opening thread.
    auto work = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io->get_executor());
    auto workers = std::make_shared<std::vector<std::thread>>();
    const unsigned count = default_runtime_workers();
    workers->reserve(count);
    workers->emplace_back(thread::spawn("library-event-loop", [io] { io->run(); }));
    // The owner thread is detached: it waits for the stop signal (or for the
    // sender to go), stops the runtime and joins its workers.
    std::thread owner = thread::spawn("event-loop-spawner", [io, work, workers, count,
                                                             rx = std::move(stop_rx)]() mutable {
        try {
            for (unsigned i = 1; i < count; ++i) {
                workers->emplace_back(thread::spawn("library-event-loop", [io] { io->run(); }));
            }
        } catch (const std::system_error& e) {
            // The runtime goes on with the workers it has.
            log::warn(kRuntimeTarget, std::string("Failed to start an event-loop worker: ") + e.what());
        }
        (void)rx.recv();
        work->reset();
        io->stop();
        for (auto& w : *workers) w.join();
        log::info(kRuntimeTarget, "event-loop-spawner stopped.");
    });
    owner.detach();
    return LibraryRuntime{std::move(stop_tx), RuntimeHandle(io)};
}

}  // namespace vellora::core::library
