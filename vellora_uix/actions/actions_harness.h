// A real library folder with its main.db, the action manager with its own
// timer on a manual clock, and the engine's side: the state changes the
// actions post are applied to a real state tree, as the engine loop does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/dynamic_thread_pool.h"
#include "base/timer.h"
#include "libs/codec/json_text.h"
#include "libs/system_api/services.h"
#include "platform/file_system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"
#include "vellora_core/img/make_thumbnail.h"
#include "vellora_core/jobs/runner.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/media/design_readers.h"
#include "vellora_core/thumbs/store.h"
#include "vellora_protocol/event.h"
#include "vellora_uix/actions/manager.h"
#include "vellora_uix/nav/event_handling.h"
#include "vellora_uix/state/action_state.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/sync.h"

namespace vellora::uix::actions::testing {

using namespace std::chrono_literals;

// Test fixture that plays the engine: commands go straight into the manager through send, what the
// actions post queues up in engine_, and nothing reaches sync_ or the recorded lists until
// wait_for receives it on the test's thread. Member order matters, since later members are built
// from earlier ones.
class ActionsHarness : public ::testing::Test {
protected:
    explicit ActionsHarness(std::shared_ptr<ActionRegistry> registry = default_registry())
        : engine_(Channel<Message>::unbounded()),
          relay_(Channel<Message>::unbounded()),
          out_(Channel<Message>::unbounded()),
          lib_events_(Channel<core::records::LibraryEvent>::unbounded()),
          pool_(core::task::dynamic_thread_pool::Builder().name("blocking-worker").max_threads(1).min_threads(1).build()),
          sync_([] {}, out_.first),
          senders_{engine_.first, relay_.first},
          clock_(std::make_shared<ManualClock>()),
          timer_(std::make_shared<core::task::Timer>(clock_)),
          manager_(std::make_unique<ActionManager>(std::move(registry),
                                                   [timer = timer_](const EngineSenders& s, std::uint64_t id) {
                                                       // The timer runs on clock_, which the fixture does
                                                       // not advance, so a finished action's record stays
                                                       // readable in the tree for the checks.
                                                       nav::remove_action_record_later(s, id, timer.get());
                                                       // Tells the test the removal is in place.
                                                       post(s.first, internal::FlushState{});
                                                   },
                                                   desktop_)) {
        sync_.set_connected(false);
        core::library::Providers providers;
        providers.file_system = platform::linux_file_system();
        providers.sources.temp_root = tmp / "temp";
        core::task::jobs::install(providers);
        core::thumbs::install(providers);
        providers.sources.system = desktop_;
        providers.design_readers = core::media::library_design_readers(providers.file_system);
        core::img::make_thumbnail::install(providers);
        std::filesystem::create_directories(tmp / "temp");
        std::filesystem::create_directories(tmp / "lib");
        // The library is opened last, once the providers are filled in and both folders exist.
        library_ = test_support::open_test_library(tmp / "lib", providers, lib_events_.first);
    }
    ~ActionsHarness() override {
        // The manager goes first, while the library its actions were given a pointer to is still
        // open; only then is the library shut down.
        manager_.reset();
        if (library_) library_->shutdown();
    }

    // Built anew for each command over the fixture's own members; the library pointer is null when
    // library_ is empty.
    PageContext ctx() {
        return PageContext{nullptr, library_ ? &*library_ : nullptr, senders_, out_.first, pool_, app_, sync_,
                           action_state_, 1, nullptr};
    }
    // Receives nothing itself: a test has to call wait_for before the action's messages show in
    // the state.
    void send(protocol::ActionCommand c) {
        auto x = ctx();
        manager_->handle_command(x, std::move(c));
    }
    void create(std::uint64_t id, protocol::Action a) { send(protocol::ActionCommand::create(id, std::move(a))); }

    // ---- library content
    std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
        return tmp.write("src/" + name, bytes);
    }
    // A file that cannot be opened reads as an empty string.
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Writes the bytes under src/, outside the library, and imports that file under `parent`,
    // returning the new entry's id, or 0 with a recorded failure when the entry could not be made.
    // A second call with the same name writes to the same source path.
    std::int64_t add_file(std::int64_t parent, const std::string& name, const std::string& bytes = "data") {
        std::filesystem::create_directories(tmp / "src");
        const auto path = write_file(name, bytes);
        auto args = library_->create_entry_from_path({core::api::EntrySource::make(parent, "file://" + path.string())});
        EXPECT_TRUE(args.ok() && args->size() == 1) << (args.ok() ? "" : args.error().message());
        auto made = library_->create_entry_from_source(std::move(args->front()));
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
        return made.ok() ? made->id : 0;
    }

    // ---- the engine's side
    void apply(Message m) {
        if (auto* in = std::get_if<protocol::message::Internal>(&m)) {
            auto* own = dynamic_cast<InternalMessage*>(in->message.get());
            if (!own) return;
            if (auto* change = std::get_if<state::StateChange>(&own->value)) {
                // The copy is recorded before the original is moved into the tree, so changes
                // keeps the single steps while sync_ holds their merged outcome.
                changes.push_back(*change);
                sync_.update(std::move(*change));
            } else if (std::holds_alternative<internal::FlushState>(own->value)) {
                // Counts the marker the manager's callback posts after it has scheduled a record's
                // removal; tests take it as the sign that an action has ended.
                ++removals_scheduled;
            } else if (auto* r = std::get_if<RecordRefresh>(&own->value)) {
                refreshes.push_back(*r);
            }
        } else if (auto* e = std::get_if<protocol::Event>(&m)) {
            events.push_back(protocol::copy_of(*e));
        }
    }
    // Applies what the actions post until `done` holds; 30 s at most.
    bool wait_for(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        // The condition is tested before each receive, so the wait ends at the first message that
        // makes it true and leaves later ones queued. The short receive timeout lets the deadline
        // be noticed when nothing arrives.
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            auto m = engine_.second.recv_timeout(50ms);
            if (m.ok()) apply(std::move(m).value());
        }
        return true;
    }
    codec::Value at(const std::string& pointer) const { return sync_.get(pointer).value_or(codec::Value()); }
    // Action 7 lives at /actions/~i7.
    static std::string record(std::uint64_t id) { return "/actions/~i" + std::to_string(id); }
    bool finished(std::uint64_t id) const {
        auto v = at(record(id));
        const auto* f = v.is_object() ? v.find("finished?") : nullptr;
        return f && f->is_bool() && f->as_bool();
    }
    // True too for a record that was never written, so waiting on it only tells something once the
    // record has been seen.
    bool gone(std::uint64_t id) const { return !sync_.get(record(id)).has_value() || at(record(id)).is_null(); }
    // A missing record, a missing key and a value that is not a string all give an empty string.
    std::string text_at(const std::string& pointer, const char* key) const {
        auto v = at(pointer);
        const auto* f = v.is_object() ? v.find(key) : nullptr;
        return f && f->is_string() ? f->as_string() : std::string();
    }
    // The merged records the action wrote, in order, as JSON texts.
    std::vector<codec::Value> records_of(std::uint64_t id) const {
        std::vector<codec::Value> out;
        for (const auto& c : changes) {
            // Changes below the record, such as those at its options path, have another path and
            // are left out.
            if (c.path == record(id) && c.kind == state::ChangeKind::Merge) out.push_back(c.value);
        }
        return out;
    }

    // Declared first and so destroyed last, after the library whose files lie in it.
    test_support::TempDir tmp;
    std::pair<Sender<Message>, Receiver<Message>> engine_;
    std::pair<Sender<Message>, Receiver<Message>> relay_;
    std::pair<Sender<Message>, Receiver<Message>> out_;
    std::pair<Sender<core::records::LibraryEvent>, Receiver<core::records::LibraryEvent>> lib_events_;
    core::task::DynamicThreadPool pool_;
    state::AppState app_;
    state::StateSync sync_;
    EngineSenders senders_;
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<core::task::Timer> timer_;
    std::shared_ptr<state::ActionState> action_state_ = std::make_shared<state::ActionState>();
    // The machine's desktop services (its clipboard is the program's in-process one).
    std::shared_ptr<const system_api::Services> desktop_ = system_api::linux_services(platform::linux_file_system());
    std::unique_ptr<ActionManager> manager_;
    std::optional<core::library::Library> library_;

    std::vector<state::StateChange> changes;
    std::vector<RecordRefresh> refreshes;
    std::vector<protocol::Event> events;
    // Only ever grows, so a test with several actions compares it with the count it expects or one
    // taken beforehand.
    int removals_scheduled = 0;
};

}  // namespace vellora::uix::actions::testing
