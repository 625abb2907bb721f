// A real library folder with its main.db, the router with the running
// program's page factory, the engine's channels and a one-thread pool; the
// messages the pages post are applied as the engine loop applies them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/dynamic_thread_pool.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "platform/file_system.h"
#include "tests/support/png_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/search/indexing.h"
#include "vellora_core/jobs/runner.h"
#include "vellora_protocol/event.h"
#include "vellora_uix/state/action_state.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/nav/event_handling.h"
#include "vellora_uix/nav/navigation.h"
#include "vellora_uix/pages/factory.h"
#include "vellora_uix/pages/file_page.h"
#include "vellora_uix/pages/files_page.h"
#include "vellora_uix/pages/tags_page.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/sync.h"

namespace vellora::uix::pages::testing {

using namespace std::chrono_literals;
namespace rm = protocol::route_match;

// Pages post to engine_ from the pool, and only the test's thread takes those messages out and
// applies them, so page state changes only inside calls such as pump, pool_barrier and settle.
// What the pages send is also recorded in the vectors at the end for the tests to check.
class PagesHarness : public ::testing::Test {
protected:
    PagesHarness() : PagesHarness(nullptr) {}
    // `more`: further services of the library (the search index, for one).
    explicit PagesHarness(const std::function<void(core::library::Providers&)>& more)
        : engine_(Channel<Message>::unbounded()),
          relay_(Channel<Message>::unbounded()),
          out_(Channel<Message>::unbounded()),
          lib_events_(Channel<core::records::LibraryEvent>::unbounded()),
          pool_(core::task::dynamic_thread_pool::Builder().name("blocking-worker").max_threads(1).min_threads(1).build()),
          sync_([] {}, out_.first),
          senders_{engine_.first, relay_.first},
          nav_(std::make_shared<nav::RouterNavigation>(std::make_unique<PagesFactory>(platform::linux_file_system()))),
          events_(nav_) {
        sync_.set_connected(false);
        core::library::Providers providers;
        providers.file_system = platform::linux_file_system();
        providers.sources.temp_root = tmp / "temp";
        // The task runner keeps the folders' file counts.
        core::task::jobs::install(providers);
        // Has to run before the library is opened, since the providers are handed over there.
        if (more) more(providers);
        // add_file writes its images to "temp" before the library takes them, so the folder has to
        // exist.
        std::filesystem::create_directories(tmp / "temp");
        std::filesystem::create_directories(tmp / "lib");
        library_ = test_support::open_test_library(tmp / "lib", providers, lib_events_.first);
        app_.sidebar.set_folders(library_->all_folders());
    }
    ~PagesHarness() override {
        // Queued tasks hold their own library handles; they are run to the end before the library
        // shuts down.
        pool_barrier();
        if (library_) library_->shutdown();
    }

    // Built anew for each call, so a change to generation_ or to library_ shows in the next one,
    // and an emptied library_ gives the null pointer that tasks check for. The ActionState is new
    // each time too, so nothing put there lasts from one call to the next.
    PageContext ctx() {
        return PageContext{nav_.get(), library_ ? &*library_ : nullptr, senders_, out_.first, pool_, app_, sync_,
                           std::make_shared<state::ActionState>(), generation_, nullptr};
    }

    // ---- library content
    std::int64_t add_file(std::int64_t parent, const std::string& name, std::uint32_t w = 40, std::uint32_t h = 30) {
        // The image is written outside the library and then imported in two steps: the path
        // becomes entry arguments, and those create the entry. A failed creation is recorded as a
        // test failure and gives id 0.
        const auto path = tmp / "temp" / name;
        test_support::write_png(path, w, h);
        auto args = library_->create_entry_from_path({core::api::EntrySource::make(parent, "file://" + path.string())});
        EXPECT_TRUE(args.ok() && args->size() == 1) << (args.ok() ? "" : args.error().message());
        auto made = library_->create_entry_from_source(std::move(args->front()));
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
        return made.ok() ? made->id : 0;
    }
    std::int64_t add_folder(std::int64_t parent, const std::string& name) {
        auto made = library_->create_folder(parent, name);
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
        // Refreshes the sidebar at once, so pages know the folder without a call to
        // take_db_events.
        app_.sidebar.set_folders(library_->all_folders());
        return made.ok() ? made->id : 0;
    }
    // Hands the library's committed changes to the event handling, as the engine does.
    void take_db_events() {
        // Commits first, so that changes still waiting to be written can produce their events
        // before the loop starts listening.
        library_->commit_writes();
        auto c = ctx();
        while (true) {
            // 200 ms without an event counts as the end, so each call takes at least that long.
            auto m = lib_events_.second.recv_timeout(200ms);
            if (!m.ok()) break;
            events_.library_event(c, std::move(m).value());
        }
        events_.tick(c);
        // Applies the messages that the event handling has just posted.
        pump();
    }

    // Polls until `done` holds (the library's own workers catch up), 30 s at most.
    bool wait_for(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            // Its 200 ms wait also paces the polling, so the loop needs no sleep of its own.
            take_db_events();
        }
        return true;
    }

    // ---- the engine loop
    void apply(Message m) {
        // Plays the engine's part for one message: state changes go to sync_, outcomes to the
        // pages, and events back to the navigation. Commands and GcBatch messages are only
        // recorded, not carried out.
        auto c = ctx();
        if (auto* in = std::get_if<protocol::message::Internal>(&m)) {
            auto* own = dynamic_cast<InternalMessage*>(in->message.get());
            if (!own) return;
            if (auto* change = std::get_if<state::StateChange>(&own->value)) {
                // Copied before the change is moved into sync_.
                changes.push_back(*change);
                sync_.update(std::move(*change));
            } else if (auto* o = std::get_if<Outcome>(&own->value)) {
                // Recorded even when the result is held back, so count_outcomes sees results that
                // no page has received yet.
                outcomes.push_back(o->value.index());
                if (!hold_results) deliver(std::move(*o));
                else held.push_back(std::move(*o));
            } else if (std::holds_alternative<internal::FlushState>(own->value)) {
                // FlushState serves here as the mark that pool_barrier waits for.
                ++barriers;
            } else if (auto* gc = std::get_if<internal::GcBatch>(&own->value)) {
                gc_batches.push_back(*gc);
            }
        } else if (auto* command = std::get_if<protocol::Command>(&m)) {
            commands.push_back(*command);
        } else if (auto* e = std::get_if<protocol::Event>(&m)) {
            // A copy is kept because the event itself is moved into the navigation. With
            // deliver_events off, a test sees what was posted without its effects.
            posted_events.push_back(protocol::copy_of(*e));
            if (deliver_events) nav_->handle_event(c, std::move(*e));
        }
    }
    // Rows go into app_.entries before the page sees the result, so the page finds them in the
    // cache, and before the value is moved away. Only outcomes aimed at a page are passed on.
    void deliver(Outcome o) {
        auto c = ctx();
        if (auto* e = std::get_if<outcome::Entries>(&o.value)) {
            for (const auto& entry : e->entries) app_.entries.insert_or_assign(entry.id, entry);
        }
        if (auto* p = std::get_if<target::Page>(&o.target)) nav_->page_result(c, p->route_id, std::move(o.value));
    }
    // Takes what is already there without waiting for the pool. Messages posted while applying are
    // taken too, as the loop asks again until the channel is empty.
    void pump() {
        while (true) {
            auto m = engine_.second.try_recv();
            if (!m.ok()) break;
            apply(std::move(m).value());
        }
    }
    // Every task queued so far has run and its messages are applied.
    void pool_barrier() {
        // The pool has one thread and runs tasks in the order queued, so the mark posted below
        // arrives after the messages of earlier tasks. With more threads it could overtake them.
        const auto want = barriers + 1;
        pool_.execute([tx = engine_.first] { post(tx, internal::FlushState{}); });
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (barriers < want && std::chrono::steady_clock::now() < until) {
            auto m = engine_.second.recv_timeout(100ms);
            if (m.ok()) apply(std::move(m).value());
        }
        // Takes what was posted while the messages before the mark were applied. Tasks started by
        // those messages are not waited for; settle does that.
        pump();
        ASSERT_GE(barriers, want) << "the pool did not drain";
    }
    // Lets the chain of tasks and results settle (each result may start another task).
    void settle() {
        // Repeats the barrier until a round brings no new outcome, 20 rounds at most. If a result
        // makes its page queue a task, that task's outcome arrives in the next round.
        for (int i = 0; i < 20; ++i) {
            const auto before = outcomes.size();
            pool_barrier();
            if (outcomes.size() == before) return;
        }
    }

    // ---- navigation
    void event(protocol::Event e) {
        auto c = ctx();
        nav_->handle_event(c, std::move(e));
        pump();
    }
    // Opens a route through the same router event the program uses and waits for the page's first
    // loads to settle.
    void push(protocol::RouteMatch target, bool modal = false) {
        protocol::Route r;
        r.target = std::move(target);
        r.modal = modal;
        event(protocol::Event(protocol::RouterEvent(protocol::router::Push{std::move(r)})));
        settle();
    }
    void page_event(protocol::PageEvent e) { event(protocol::Event(std::move(e))); }
    void view_event(protocol::ViewEvent e) { event(protocol::Event(std::move(e))); }
    std::uint64_t current_route_id() { return nav_->router().current_route()->id; }
    template <class P>
    P* page_of(const protocol::RouteMatch& target) {
        // Null when no page is open for the target or when it is of another type than P.
        auto cell = nav_->router().find_page(target);
        return cell ? dynamic_cast<P*>(cell->page.get()) : nullptr;
    }
    template <class P>
    P* current_page() {
        return page_of<P>(nav_->router().current_route()->target);
    }
    void result(PageResult r) {
        // Hands a made-up result straight to the current page. It skips deliver, so it is not
        // counted in `outcomes`, is not held back, and Entries given here do not reach
        // app_.entries.
        auto c = ctx();
        nav_->page_result(c, current_route_id(), std::move(r));
        pump();
    }
    // A path that does not exist reads as null.
    codec::Value at(const std::string& pointer) const { return sync_.get(pointer).value_or(codec::Value()); }
    std::string page_pointer(std::uint64_t page_id) const { return "/pages/~i" + std::to_string(page_id); }

    // The next reply on the outgoing channel for `seq`.
    std::optional<codec::Value> reply(std::uint64_t seq) {
        // Messages passed over on the way go to `outbound`, replies to other requests included, so
        // a later call will not find those: ask for replies in the order they are sent. None means
        // either a response that is not Ok or 30 s without one.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            auto m = out_.second.recv_timeout(100ms);
            if (!m.ok()) continue;
            if (auto* r = std::get_if<protocol::message::Response>(&*m); r && r->seq == seq) {
                if (auto* okv = std::get_if<protocol::response::Ok>(&r->response)) return okv->result;
                return std::nullopt;
            }
            outbound.push_back(std::move(m).value());
        }
        return std::nullopt;
    }
    bool request(std::uint64_t seq, protocol::Request r) {
        auto c = ctx();
        return nav_->page_request(c, seq, r);
    }
    // Outgoing messages so far (after a barrier, everything the tasks sent).
    std::vector<Message>& outgoing() {
        // Moves what is waiting into `outbound` without blocking, so earlier messages stay in the
        // list across calls.
        while (true) {
            auto m = out_.second.try_recv();
            if (!m.ok()) break;
            outbound.push_back(std::move(m).value());
        }
        return outbound;
    }
    // `index` is the position of an alternative in PageResult, so adding or reordering
    // alternatives there shifts the constants below.
    std::size_t count_outcomes(std::size_t index) const {
        return static_cast<std::size_t>(std::count(outcomes.begin(), outcomes.end(), index));
    }

    // Members are built in this order, whatever the initializer list says: the channels come
    // before sync_ and senders_, which copy their senders, and nav_ before events_. tmp is first,
    // so it is destroyed last, after the library opened inside it.
    test_support::TempDir tmp;
    std::pair<Sender<Message>, Receiver<Message>> engine_;
    std::pair<Sender<Message>, Receiver<Message>> relay_;
    std::pair<Sender<Message>, Receiver<Message>> out_;
    std::pair<Sender<core::records::LibraryEvent>, Receiver<core::records::LibraryEvent>> lib_events_;
    core::task::DynamicThreadPool pool_;
    state::AppState app_;
    state::StateSync sync_;
    EngineSenders senders_;
    std::shared_ptr<nav::RouterNavigation> nav_;
    nav::LibraryEventHandling events_;
    // Optional because it can only be opened in the constructor's body, once the providers and
    // folders are ready.
    std::optional<core::library::Library> library_;
    std::uint64_t generation_ = 1;

    std::vector<state::StateChange> changes;
    std::vector<std::size_t> outcomes;  // PageResult indexes, in arrival order
    // Outcomes parked while hold_results is set; a test passes them to deliver itself, late or in
    // another order.
    std::vector<Outcome> held;
    std::vector<protocol::Event> posted_events;
    std::vector<protocol::Command> commands;  // the commands pages post to the engine
    std::vector<internal::GcBatch> gc_batches;
    std::vector<Message> outbound;
    bool hold_results = false;
    bool deliver_events = true;
    // Counts the FlushState messages applied; pool_barrier waits for it to grow by one.
    std::size_t barriers = 0;
};

// With the library's search index, which answers filtered listings and
// facet counts.
class IndexedPagesHarness : public PagesHarness {
protected:
    IndexedPagesHarness() : PagesHarness([](core::library::Providers& p) { core::search::install(p); }) {}
};

// PageResult indexes of the results the tests count.
inline constexpr std::size_t kAppendCells = 4, kReplaceCells = 5, kEntriesResult = 6, kInspectorResult = 3,
                             kErrorResult = 13, kFacetsResult = 11;

}  // namespace vellora::uix::pages::testing
