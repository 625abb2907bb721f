// (a) One tick's 100 database events over a library of 10,000 folders (100
// top-level folders of 100 each): 50 folder-entry renames and 50 folder count
// changes, each rebuilding the sidebar and writing "/sidebar". Target: at
// most 20 ms, against the tick of 200 ms.
// (b) The palette's folder and tag offers for a three-letter input over
// 10,000 folders and 20,000 tags. Target: under one 16 ms frame.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/dynamic_thread_pool.h"
#include "vellora_uix/state/action_state.h"
#include "vellora_uix/nav/commander.h"
#include "vellora_uix/nav/event_handling.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/sync.h"

namespace uix = vellora::uix;
namespace de = vellora::core::records::db_event;
using Clock = std::chrono::steady_clock;

namespace {

// Also the modulus for picking folders below. The generated list holds 10,001 entries, since the
// root comes on top of 100 + 9,900.
constexpr int kFolders = 10000;
constexpr int kRuns = 20;

// Builds root, top-level folders and children in that order, so a parent always precedes its
// children. The id ranges do not meet: 1 for the root, 10001 to 10100 for the top level, 20000 to
// 29998 for the children.
std::vector<vellora::core::records::UiFolder> bench_folders() {
    std::vector<vellora::core::records::UiFolder> list;
    auto make = [](std::int64_t id, std::int64_t parent, std::string name, std::int64_t ranking) {
        vellora::core::records::UiFolder f;
        f.id = id;
        f.parent_id = parent;
        f.name = std::move(name);
        f.ranking = ranking;
        f.file_count = 3;
        return f;
    };
    list.push_back(make(1, -1, "root", 0));
    const char* words[] = {"photos", "design", "icons", "brand", "mockups", "fonts", "sketch", "export"};
    for (int top = 0; top < 100; ++top) {
        const std::int64_t tid = 10001 + top;
        list.push_back(make(tid, 1, std::string(words[top % 8]) + " " + std::to_string(top), top));
        for (int c = 0; c < 99; ++c) {
            // Each parent owns a block of 100 ids and uses 99 of them: for top 2 and c 5 the id is
            // 20205.
            const std::int64_t cid = 20000 + top * 100 + c;
            list.push_back(make(cid, tid, std::string(words[(top + c) % 8]) + " set " + std::to_string(c), c));
        }
    }
    return list;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
    // The receivers stay in scope for the whole run. `first_rx` and `out_rx` are drained between
    // ticks; `relay_rx` is not read here.
    auto [first_tx, first_rx] = vellora::Channel<uix::Message>::unbounded();
    auto [relay_tx, relay_rx] = vellora::Channel<uix::Message>::unbounded();
    auto [out_tx, out_rx] = vellora::Channel<uix::Message>::unbounded();
    auto pool = vellora::core::task::dynamic_thread_pool::Builder().name("blocking-worker").max_threads(1).build();
    uix::state::AppState app;
    uix::state::StateSync sync([] {}, out_tx);
    uix::EngineSenders senders{first_tx, relay_tx};
    uix::PageContext ctx{nullptr, nullptr, senders, out_tx, pool, app, sync, std::make_shared<uix::state::ActionState>(), 1};
    auto nav = std::make_shared<uix::nav::RouterNavigation>();
    uix::nav::LibraryEventHandling events(nav);
    const auto folders = bench_folders();
    std::printf("folders: %zu\n", folders.size());

    // (a)
    std::vector<double> ticks;
    for (int run = 0; run < kRuns; ++run) {
        // Starts each run from the same list, so the renames and counts of earlier runs do not
        // pile up.
        app.sidebar.set_folders(folders);
        for (int i = 0; i < 50; ++i) {
            // Index 0, the root, is left out: the result lies in 1 to 9999. Run 0 renames 1 to 50,
            // run 1 renames 51 to 100, and so on.
            const auto& f = folders[static_cast<std::size_t>(1 + (run * 50 + i) % (kFolders - 1))];
            vellora::core::records::UiEntry e;
            e.id = f.id;
            e.parent_id = f.parent_id;
            e.name = f.name + " renamed";
            e.is_folder = true;
            // The old entry differs in its name alone, which makes the event a pure rename.
            auto old = e;
            old.name = f.name;
            events.library_event(ctx, vellora::core::records::LibraryEvent(vellora::core::records::DbEvent(
                                          de::EntryUpdated{std::make_unique<vellora::core::records::UiEntry>(e),
                                                           std::make_unique<vellora::core::records::UiEntry>(old)})));
            vellora::core::db::Folder n;
            // The shift by 25 lets the two kinds of event overlap: run 0 changes the counts of 26
            // to 75, half of which it also renames.
            const auto& target = folders[static_cast<std::size_t>(1 + (run * 50 + i + 25) % (kFolders - 1))];
            n.entry_id = target.id;
            n.ranking = target.ranking;
            // Starts at 4, so the new count differs from the old value of 3 in every run.
            n.file_count = 4 + run;
            auto o = n;
            o.file_count = 3;
            events.library_event(ctx, vellora::core::records::LibraryEvent(vellora::core::records::DbEvent(
                                          de::FolderUpdated{std::make_unique<vellora::core::db::Folder>(n),
                                                            std::make_unique<vellora::core::db::Folder>(o)})));
        }
        // Empties the outgoing queue before the clock starts, so messages left from the previous
        // run do not build up.
        while (out_rx.try_recv().ok()) {
        }
        // Only `tick` is timed; building the events and handing them to `library_event` happens
        // before this point.
        const auto t0 = Clock::now();
        events.tick(ctx);
        ticks.push_back(ms_since(t0));
        while (first_rx.try_recv().ok()) {
        }
    }
    std::sort(ticks.begin(), ticks.end());
    std::printf("(a) one tick of 100 database events over %d folders: median %.2f ms, worst %.2f ms (target <= 20 ms)\n",
                kFolders, ticks[ticks.size() / 2], ticks.back());

    // (b)
    std::map<std::int64_t, vellora::core::db::Tag> tags;
    const char* syllables[] = {"red", "blue", "logo", "flat", "line", "dark", "soft", "bold", "neon", "pixel"};
    for (std::int64_t i = 0; i < 20000; ++i) {
        vellora::core::db::Tag t;
        t.id = 100000 + i;
        // Index 23 gives "flat" + "logo" + "23". The trailing number keeps all 20,000 names
        // distinct.
        t.name = std::string(syllables[i % 10]) + syllables[(i / 10) % 10] + std::to_string(i);
        t.pinyin = t.name;
        tags.emplace(t.id, t);
    }
    std::vector<double> offers;
    std::size_t found = 0;
    for (int run = 0; run < kRuns; ++run) {
        const auto t0 = Clock::now();
        // Searches the folders as part (a) left them, so (a) has to run first. "set" occurs in the
        // name of each of the 9,900 child folders, which makes this a query with very many
        // candidates.
        auto f = uix::nav::folder_offers(app.sidebar.folders, std::nullopt, "set");
        // No generated tag name contains "lgo" as a run of letters, so a plain substring search
        // would find nothing; a match has to skip letters, as in "logo".
        auto t = uix::nav::tag_offers(tags, std::nullopt, "lgo");
        offers.push_back(ms_since(t0));
        // Overwritten on each run, so the printed number of offers is that of the last one. The
        // input does not change between runs.
        found = f.size() + t.size();
    }
    std::sort(offers.begin(), offers.end());
    std::printf("(b) palette offers for a three-letter input, 10,000 folders and 20,000 tags: median %.2f ms, worst %.2f ms, %zu offers (target < 16 ms)\n",
                offers[offers.size() / 2], offers.back(), found);
    return 0;
}
