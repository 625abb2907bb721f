// What a library's open started and its shutdown stops, and the task
// scheduler handle over the task runner's channel. Internal to the library.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "vellora_core/context/services.h"
#include "vellora_core/event/event_loop.h"
#include "vellora_core/library/folder_listings.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/library/runtime.h"

namespace vellora::core::library {

struct Library::Services {
    std::mutex mu;
    // Initialize runs on a pool thread and may meet a stop: the two never
    // overlap, and an initialize after the stop does nothing (it would mark
    // the library as running again).
    std::mutex lifecycle_mu;
    bool stopped = false;
    std::optional<OneshotSender<RuntimeStop>> runtime_shutdown;
    std::optional<event::EventLoop> event_loop;
    std::shared_ptr<FsWatcher> fs_watcher;
    std::string file_server_url;
    // Beside the four above: what else shutdown has to stop.
    std::shared_ptr<FileServer> file_server;
    std::shared_ptr<TaskRunner> task_runner;
    RuntimeHandle runtime;
    decltype(Providers::check_updates) check_updates;
    // Sorted folder listings, dropped by the committed changes they see.
    std::shared_ptr<FolderListings> listings;
};

// The sending end of the task runner's request channel.
class ChannelTaskScheduler : public TaskScheduler {
public:
    explicit ChannelTaskScheduler(Sender<TaskRequest> tx) : tx_(std::move(tx)) {}
    Result<void, Error> schedule(JobRun run) override { return send_command(kScheduleUnique, std::move(run)); }
    Result<void, Error> send_command(std::uint8_t kind, JobRun run) override {
        std::lock_guard lock(mu_);
        // A change committed while the library shuts down still owes its job:
        // kept, so that the next start runs it.
        // A runner that never started would have them pile up: bounded.
        std::optional<TaskRequest> kept;
        if (kind <= kScheduleUnique && !run.transient && refused_.size() < kMaxRefused) {
            kept = TaskRequest{kind, run, std::nullopt};
        }
        if (!tx_.send(TaskRequest{kind, std::move(run), std::nullopt}).ok()) {
            if (kept) refused_.push_back(std::move(*kept));
            return err(Error::make(ErrorKind::ChannelSend));
        }
        return {};
    }
    std::vector<TaskRequest> take_refused() override {
        std::lock_guard lock(mu_);
        return std::exchange(refused_, {});
    }
    Result<void, Error> delete_suspended(std::chrono::system_clock::time_point cutoff) override {
        std::lock_guard lock(mu_);
        if (!tx_.send(TaskRequest{kDeleteSuspended, std::nullopt, cutoff}).ok()) {
            return err(Error::make(ErrorKind::ChannelSend));
        }
        return {};
    }

private:
    static constexpr std::size_t kMaxRefused = 100'000;
    std::mutex mu_;
    Sender<TaskRequest> tx_;
    std::vector<TaskRequest> refused_;
};

}  // namespace vellora::core::library
