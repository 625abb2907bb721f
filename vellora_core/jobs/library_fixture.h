// Test fixture of the runner and job tests: a real library opened on a
// temporary folder with the task store installed, its runner left to the
// test, and a context whose scheduler channel the test reads.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"
#include "vellora_core/context/recording_services.h"
#include "vellora_core/db/test_support.h"
#include "vellora_core/jobs/runner.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/services.h"

namespace vellora::core::task::jobs::testing {

struct LibraryFixture : ::testing::Test {
    test_support::TempDir tmp;
    ManualClock clock{std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now())};
    library::Providers providers;
    std::shared_ptr<TaskStore> opened_store;
    std::shared_ptr<SqliteTaskStore> store;
    std::optional<library::Library> lib;
    Sender<TaskRequest> tx;
    Receiver<TaskRequest> rx;
    Sender<records::LibraryEvent> events_tx;
    Receiver<records::LibraryEvent> events;
    std::optional<Context> ctx;
    bool local_mode = true;  // false: the library may talk to the cloud

    // `start_runner`: the library starts its own runner (its requests then go there).
    void open_library(bool start_runner = false, std::shared_ptr<EntryStateProcessor> processor = nullptr) {
        install(providers, RunnerOptions{4, &clock});
        if (!start_runner) {
            providers.start_task_runner = [this](const Context&, std::shared_ptr<TaskStore> s, Receiver<TaskRequest>) {
                opened_store = std::move(s);
                return std::shared_ptr<library::TaskRunner>();
            };
        }
        if (processor) providers.make_entry_state_processor = [processor] { return processor; };
        auto [etx, erx] = Channel<records::LibraryEvent>::unbounded();
        events_tx = std::move(etx);
        events = std::move(erx);
        lib = test_support::open_test_library(tmp / "lib", providers, events_tx, local_mode);
        ASSERT_TRUE(lib);
        store = std::dynamic_pointer_cast<SqliteTaskStore>(opened_store);
        auto [t, r] = Channel<TaskRequest>::unbounded();
        tx = t;
        rx = std::move(r);
        ctx.emplace(context_of(*lib));
        ctx->clock = &clock;
        if (!start_runner) ctx->scheduler = std::make_shared<library::ChannelTaskScheduler>(tx);
    }

    std::filesystem::path tasks_db() const { return tmp / "lib" / ".vellora" / "database" / "tasks.db"; }
    std::vector<std::string> tasks_sql(const std::string& q) const {
        return db::testing::column(tasks_db().string(), q);
    }
    std::vector<TaskRequest> sent() {
        std::vector<TaskRequest> out;
        while (true) {
            auto m = rx.try_recv();
            if (!m.ok()) break;
            out.push_back(std::move(*m));
        }
        return out;
    }
};

}  // namespace vellora::core::task::jobs::testing
