// The pages' figures. (a) The waterfall: 100,000 cells of mixed heights
// placed into an empty layout, and one scroll event at the end of the list
// (band, boundary and the state the page writes). (b) A files page over a
// real library with 100,000 entries in one folder: init to the first synced
// page, and one next page near the start, the middle and the end, for the
// folder's listing and for all files. Each figure is printed beside its target.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "base/dynamic_thread_pool.h"
#include "platform/file_system.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/query/entry_writes.h"
#include "vellora_uix/state/action_state.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/nav/navigation.h"
#include "vellora_uix/pages/cell_layout.h"
#include "vellora_uix/pages/factory.h"
#include "vellora_uix/pages/files_page.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/sync.h"

namespace db = vellora::core::db;
namespace fe = vellora::core::db::fe;
namespace query = vellora::core::query;
namespace uix = vellora::uix;
namespace pages = vellora::uix::pages;
using vellora::Channel;
using vellora::Result;
using vellora::core::Error;
using BenchClock = std::chrono::steady_clock;

namespace {

// Sets both the number of waterfall cells in (a) and the number of files in the library in (b).
constexpr int kCells = 100000;

double ms_since(BenchClock::time_point t0) {
    return std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
}

// Calls `f` `runs` times, at least once, and returns the middle time: element 4 of 9. nth_element
// is enough because only that one position has to be right. Whatever `f` captures by reference
// carries over from call to call.
template <class F>
double median_ms(int runs, F f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = BenchClock::now();
        f();
        t.push_back(ms_since(t0));
    }
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    return t[t.size() / 2];
}

// The target is a strict bound, so a time equal to it prints "OVER". The verdict is only printed
// and does not affect the exit status.
void report(const char* what, double ms, double target) {
    std::printf("%-52s %9.3f ms   target < %5.1f ms   %s\n", what, ms, target, ms < target ? "ok" : "OVER");
}

void waterfall_figures() {
    pages::EntryCache entries;
    std::vector<std::uint64_t> ids;
    // The fixed seed gives the same sequence of sizes on each run, which keeps the figures
    // comparable.
    std::mt19937 rng(7);
    for (int i = 1; i <= kCells; ++i) {
        vellora::core::records::UiEntry e;
        e.id = i;
        // Widths span 100 to 999 and heights 100 to 1499, so the cells range from very flat to
        // very tall.
        e.thumb_width = 100 + rng() % 900;
        e.thumb_height = 100 + rng() % 1400;
        // Ids divisible by 997 become folders, 100 of the 100,000.
        e.is_folder = i % 997 == 0;
        entries.emplace(i, e);
        ids.push_back(static_cast<std::uint64_t>(i));
    }
    pages::WaterfallConfig config;
    config.viewport_width = 1600;
    config.viewport_height = 900;
    config.margin = pages::kSideMargin;
    config.cell_size = 290;
    config.cell_space = 20;
    config.max_cell_height = 800;
    const double append = median_ms(9, [&] {
        // Built inside the timed call, so each of the nine runs starts from an empty layout and
        // its construction counts too.
        pages::Waterfall w(config);
        w.append_waterfall(entries, ids);
    });
    report("(a) append_waterfall of 100,000 cells", append, 100.0);

    pages::WaterfallLayout layout;
    vellora::codec::Value options = vellora::codec::Value::object();
    options.push("cell_space", 20);
    options.push("viewport_height", 900);
    options.push("viewport_width", 1600);
    options.push("zoom_factor", 50.0);
    // The options go in before the cells, so the cells are placed for this width and zoom.
    layout.configure(options);
    layout.set_cells(entries, ids);
    // The last scroll position that still fills the 900 high viewport. The heights are unsigned,
    // so the comparison keeps a short list from wrapping round to a huge offset.
    const auto end = layout.content_height() > 900 ? layout.content_height() - 900 : 0;
    std::uint64_t y = end;
    const double scroll = median_ms(101, [&] {
        // Alternates between `end - 400` and `end`, beginning with the former. The subtraction
        // relies on the content being at least 1300 high.
        y = y == end ? end - 400 : end;  // each event moves the band
        (void)layout.scroll(0, y);
        // A fresh object each time, so every event pays for writing into an empty state.
        vellora::codec::Value state = vellora::codec::Value::object();
        layout.write_state(state);
    });
    report("(a) one scroll event at the end (band, boundary, state)", scroll, 16.0);
}

// The engine loop around the router, as the engine applies what pages post.
struct Engine {
    // The queues are declared before `sync` and `senders` because members are initialised in
    // declaration order and those two take the sending ends.
    std::pair<vellora::Sender<uix::Message>, vellora::Receiver<uix::Message>> in = Channel<uix::Message>::unbounded();
    std::pair<vellora::Sender<uix::Message>, vellora::Receiver<uix::Message>> relay = Channel<uix::Message>::unbounded();
    std::pair<vellora::Sender<uix::Message>, vellora::Receiver<uix::Message>> out = Channel<uix::Message>::unbounded();
    vellora::core::task::DynamicThreadPool pool =
        vellora::core::task::dynamic_thread_pool::Builder().name("blocking-worker").max_threads(2).min_threads(1).build();
    uix::state::AppState app;
    uix::state::StateSync sync{[] {}, out.first};
    uix::EngineSenders senders{in.first, relay.first};
    std::shared_ptr<uix::nav::RouterNavigation> nav = std::make_shared<uix::nav::RouterNavigation>(
        std::make_unique<pages::PagesFactory>(vellora::platform::linux_file_system()));
    // Not owned. The caller sets it before the first `ctx()` and keeps the library alive as long
    // as pages may use it.
    const vellora::core::library::Library* library = nullptr;

    // Builds a new context per call, with its own ActionState, around the same router, library,
    // pool, application state and sync.
    uix::PageContext ctx() {
        return uix::PageContext{nav.get(), library, senders, out.first, pool, app, sync,
                                std::make_shared<uix::state::ActionState>(), 1, nullptr};
    }
    void apply(uix::Message m) {
        auto c = ctx();
        if (auto* i = std::get_if<vellora::protocol::message::Internal>(&m)) {
            // Messages that are not internal, or whose payload is of another type, are dropped
            // without a word.
            auto* own = dynamic_cast<uix::InternalMessage*>(i->message.get());
            if (!own) return;
            if (auto* ch = std::get_if<uix::state::StateChange>(&own->value)) {
                sync.update(std::move(*ch));
            } else if (auto* o = std::get_if<uix::Outcome>(&own->value)) {
                if (auto* e = std::get_if<uix::outcome::Entries>(&o->value)) {
                    // Entries are copied into the shared cache before the outcome is moved on to
                    // the page, since `e` points into that outcome. An id already cached is
                    // overwritten with the newer entry.
                    for (auto& entry : e->entries) app.entries.insert_or_assign(entry.id, entry);
                }
                // Only outcomes addressed to a page are delivered; the route id tells the router
                // which one.
                if (auto* p = std::get_if<uix::target::Page>(&o->target)) nav->page_result(c, p->route_id, std::move(o->value));
            }
        }
    }
    // Applies messages until `done` holds.
    template <class P>
    void run_until(P done) {
        // The condition is tested before waiting, so a state already reached returns at once.
        // Messages are applied on the calling thread, one at a time, so `done` can read pages and
        // state between them.
        while (!done()) {
            // Waits up to 30 seconds per message, not in total. A page that posts nothing more
            // ends the program instead of hanging it.
            auto m = in.second.recv_timeout(std::chrono::seconds(30));
            if (!m.ok()) {
                std::fprintf(stderr, "the page stopped answering\n");
                std::exit(1);
            }
            apply(std::move(m).value());
        }
    }
};

// Marked noreturn so that callers can use the value straight after a failed check without another
// branch.
[[noreturn]] void die(const char* what, const std::string& message) {
    std::fprintf(stderr, "%s failed: %s\n", what, message.c_str());
    std::exit(1);
}

// Works in three stages: create a library with one folder, fill its database directly with the
// files, then open it again and time the pages. Each stage closes what it opened before the next
// one opens the same directory.
void files_page_figures(const std::filesystem::path& dir) {
    vellora::core::library::Providers providers;
    providers.file_system = vellora::platform::linux_file_system();
    providers.sources.temp_root = dir / "temp";
    std::filesystem::create_directories(dir / "temp");
    auto [lib_tx, lib_rx] = Channel<vellora::core::records::LibraryEvent>::unbounded();
    // Makes a new set of options for each of the two opens, both with the same path and event
    // sender.
    auto options = [&] {
        vellora::core::library::LibraryOptions o;
        o.event_sender = lib_tx;
        o.library_path = dir / "lib";
        o.local_mode = true;
        return o;
    };
    std::filesystem::create_directories(dir / "lib");
    std::int64_t folder = 0;
    {
        // The library is shut down and leaves scope before the database file is opened directly
        // below.
        auto lib = vellora::core::library::Library::open(options(), providers);
        if (!lib.ok()) die("open", lib.error().message());
        auto made = lib->create_folder(1, "big");
        if (!made.ok()) die("create_folder", made.error().message());
        folder = made->id;
        lib->shutdown();
    }
    {
        // The event sender accepts each event and discards it, since nobody needs to hear about
        // the bulk fill.
        auto opened = db::Database::open(*vellora::platform::linux_file_system(), (dir / "lib" / ".vellora" / "database" / "main.db").string(),
                                         db::EventSender([](db::Event&&) { return true; }));
        if (!opened.ok()) die("open main.db", opened.error().message());
        db::Database database = std::move(opened).value();
        auto filled = database.execute<int>([&](db::sqlite::Connection& c, db::EventList*) -> Result<int, Error> {
            db::Entry e = db::Entry::make_new();
            e.kind = db::EntryKind::File;
            e.parent_id = folder;
            for (int i = 0; i < kCells; ++i) {
                // Ids run on from the folder's own id, which relies on the new library having
                // nothing stored after it.
                e.id = folder + 1 + i;
                // Scatters the values so that names and sizes do not follow insertion order: i = 1
                // gives 427799. The cast comes first, so the product is computed in 64 bits. The
                // modulus is prime and larger than kCells, so no two files share a value or a
                // name.
                const std::uint64_t h = static_cast<std::uint64_t>(i) * 2654435761u % 1000003u;
                e.name = "file-" + std::to_string(h) + ".png";
                e.ranking = static_cast<std::int64_t>(i) * 1000;
                e.size = static_cast<std::int64_t>(h);
                // For 427799 the height is 186 and the width 113. Heights stay within 100 to 1096
                // and widths within 100 to 2098.
                e.metadata.json = R"({"image_height":)" + std::to_string(100 + h % 997) + R"(,"image_width":)" +
                                  std::to_string(100 + h % 1999) + "}";
                VL_TRY(fe::execute(c, query::create_entry_with_conn(e)));
            }
            return 0;
        });
        if (!filled.ok()) die("fill", filled.error().message());
        // Done while the database is still open and before the library below reads the same file.
        if (auto c = database.commit(); !c.ok()) die("commit", c.error().message());
    }
    auto lib = vellora::core::library::Library::open(options(), providers);
    if (!lib.ok()) die("reopen", lib.error().message());
    Engine engine;
    // `lib` is declared before `engine` and so is destroyed after it, which keeps this pointer
    // valid for the engine's whole life.
    engine.library = &*lib;
    engine.app.sidebar.set_folders(lib->all_folders());
    // The window size is set before any page is opened, so pages find it when they start.
    engine.app.kv_state.layout_mut().window_width = 1600;
    engine.app.kv_state.layout_mut().window_height = 1000;

    std::uint64_t next_route = 10;
    // Opens one listing and times it at its start, near its middle and near its end. The same page
    // object serves all four figures, so the later ones include the cost of the cells already
    // loaded.
    auto measure = [&](const char* name, vellora::protocol::RouteMatch target) {
        auto c = engine.ctx();
        vellora::protocol::Route route;
        route.target = target;
        // Each listing gets a route id of its own, so late results for the first cannot be taken
        // for the second's.
        route.id = next_route++;
        // The clock starts before the push, so creating the page counts along with its first
        // query.
        const auto t0 = BenchClock::now();
        engine.nav->handle_event(c, vellora::protocol::Event(vellora::protocol::RouterEvent(
                                        vellora::protocol::router::Push{route})));
        auto cell = engine.nav->router().find_page(engine.nav->router().current_route()->target);
        auto* page = dynamic_cast<pages::FilesPage*>(cell->page.get());
        const auto pointer = "/pages/~i" + std::to_string(page->id()) + "/waterfall/cells/0";
        // Waits for both halves: the page holds cells, and the first of them has arrived in the
        // synced state.
        engine.run_until([&] { return !page->cells().empty() && engine.sync.get(pointer).has_value(); });
        char label[96];
        std::snprintf(label, sizeof label, "(b) %s: init to the first synced page", name);
        report(label, ms_since(t0), 50.0);
        const auto route_now = *engine.nav->router().current_route();
        // Whole pages only. There must be at least two, since `pages_total - 2` is unsigned; with
        // 1000 pages the stops are 1, 500 and 998.
        const std::size_t pages_total = kCells / page->loader()->page_size();
        for (std::size_t at : {std::size_t{1}, pages_total / 2, pages_total - 2}) {
            // Loads up to the wanted page without timing. Each load is awaited before the next is
            // asked for, so only one is under way at a time.
            while (page->cells().size() / page->loader()->page_size() < at) {
                auto cc = engine.ctx();
                auto rc = engine.nav->router().context_for(cc, route_now, page->id());
                const auto before = page->cells().size();
                page->load_more(rc);
                engine.run_until([&] { return page->cells().size() > before; });
            }
            auto cc = engine.ctx();
            auto rc = engine.nav->router().context_for(cc, route_now, page->id());
            const auto before = page->cells().size();
            const auto t1 = BenchClock::now();
            page->load_more(rc);
            // The figure ends when the page's own cells grow; unlike the first page, it does not
            // check the synced state.
            engine.run_until([&] { return page->cells().size() > before; });
            std::snprintf(label, sizeof label, "(b) %s: next page at cell %zu", name, before);
            report(label, ms_since(t1), 50.0);
        }
    };
    measure("folder of 100,000", vellora::protocol::route_match::FilesFolder{folder, {}});
    measure("all files", vellora::protocol::route_match::FilesAll{});
    engine.pool.execute([] {});
    lib->shutdown();
}

}  // namespace

int main() {
    waterfall_figures();
    // The random suffix keeps runs side by side, or leftovers of an earlier run, from sharing a
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("vl_pages_bench_" + std::to_string(std::random_device{}()));
    files_page_figures(dir);
    std::error_code ec;
    // Runs after the library is shut down and the engine is gone. The error code overload reports
    // a failed removal without throwing, and the result is ignored.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
