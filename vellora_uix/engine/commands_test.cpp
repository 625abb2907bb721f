// Commands, the loop's cadence and stale results, through the engine's channels.
// g++ 12 sees the moved-from event variant as uninitialised when inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>

#include "base/log.h"
#include "libs/codec/json_text.h"
#include "libs/settings/app_dirs.h"
#include "libs/system_api/services.h"
#include "platform/run_key.h"
#include "tests/fakes/fake_known_folders.h"
#include "tests/support/temp_dir.h"
#include "platform/file_system.h"
#include "vellora_uix/engine/application.h"
#include "vellora_uix/engine/engine.h"
#include "vellora_uix/state/app_state.h"
#include "libs/keystore/keystore.h"
#include "vellora_core/library/library.h"
#include "vellora_core/metadata/metadata.h"

namespace vellora::uix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Message;
namespace cmd = protocol::command;

struct CountingEvents : EventHandling {
    std::atomic<int> ticks{0};
    std::atomic<int> gcs{0};
    void library_event(PageContext&, core::records::LibraryEvent) override {}
    void tick(PageContext&) override { ++ticks; }
    void collect_garbage(PageContext&, std::vector<internal::GcBatch>&) override { ++gcs; }
};

// Records what reaches the pages; the current page takes GetSelectedTags.
struct RecordingNavigation : Navigation {
    std::atomic<int> requests{0}, resets{0}, events{0}, preferences{0}, router_connects{0};
    bool page_request(PageContext& ctx, std::uint64_t seq, protocol::Request& r) override {
        ++requests;
        if (!std::holds_alternative<protocol::request::GetSelectedTags>(r)) return false;
        reply_on(ctx.outbound, seq, ok(codec::Value("from the page")));
        return true;
    }
    void preferences_changed(PageContext&, const settings::Preferences&) override { ++preferences; }
    void broadcast_refresh(PageContext&, const refresh::PageResults&) override {}
    void reset_routes(PageContext&) override { ++resets; }
    bool current_is_browser() const override { return false; }
    std::optional<PageSelection> current_selection() const override { return std::nullopt; }
    std::optional<std::int64_t> current_folder() const override { return std::nullopt; }
    void handle_event(PageContext&, protocol::Event e) override {
        auto* r = std::get_if<protocol::RouterEvent>(&e);
        if (r && std::holds_alternative<protocol::router::Connect>(*r)) {
            ++router_connects;
        } else {
            ++events;
        }
    }
    void page_parts(PageContext&, state::PageParts&) override {}
    void page_result(PageContext& ctx, std::uint64_t route_id, PageResult) override {
        std::lock_guard lock(mu);
        page_results.push_back(route_id);
        cached_when_delivered.push_back(ctx.app_state.entries.size());
    }
    void commander_result(PageContext&, CommanderResult) override { ++commander_results; }
    std::mutex mu;
    std::vector<std::uint64_t> page_results;
    std::vector<std::size_t> cached_when_delivered;
    std::atomic<int> commander_results{0};
};

class EngineCommands : public ::testing::Test {
protected:
    void SetUp() override {
        folders = std::make_unique<fakes::FakeKnownFolders>(tmp.root());
        fs::create_directories(tmp / "lib");
        fs::create_directories(settings::settings_file().parent_path());
    }
    void TearDown() override {
        if (handle) {
            handle->input.send_command(protocol::Command(cmd::Shutdown{}));
            for (int i = 0; i < 600; ++i) {
                auto m = handle->output.recv_timeout(100ms);
                if (!m.ok() && m.error() == protocol::EngineRecvError::Disconnected) break;
            }
        }
    }
    // An engine on the manual clock whose ticks and collections are counted.
    std::shared_ptr<CountingEvents> start_counting_engine() {
        auto events = std::make_shared<CountingEvents>();
        Services services;
        services.events = events;
        services.clock = &manual_clock;
        start_engine(services);
        (void)until_reply(1);
        return events;
    }

    void start_engine(Services services = {}) {
        settings::Settings s;
        s.library_path = tmp / "lib";
        auto h = start(std::move(s), std::nullopt, std::move(services));
        ASSERT_TRUE(h.ok());
        handle.emplace(std::move(h).value());
        connect();
    }
    void connect() { handle->input.send_event(protocol::Event(protocol::ClientEvent(protocol::client::Connect{}))); }

    // Everything that comes out until `seq`'s reply: the patches (as JSON
    // texts, full-state merges left out) and the commands.
    struct Out {
        std::vector<std::string> patches;
        std::vector<std::string> commands;
    };
    // A flush the engine posts to itself is taken after a ping already queued,
    // so a second ping follows the first one's reply. The loop picks its inbound
    // channels in random order, so a flush still pending when the second ping
    // arrives may come after its reply: a pause lets the engine take it, and a
    // third ping collects it.
    Out until_reply(std::uint64_t seq) {
        Out out;
        collect(seq, out);
        collect(seq + 1000, out);
        std::this_thread::sleep_for(200ms);
        collect(seq + 2000, out);
        return out;
    }
    void collect(std::uint64_t seq, Out& out) {
        handle->input.send_request(seq, protocol::Request(protocol::request::Ping{}));
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            auto m = handle->output.recv_timeout(100ms);
            if (!m.ok()) continue;
            if (auto* r = std::get_if<protocol::message::Response>(&*m); r && r->seq == seq) return;
            if (auto* p = std::get_if<protocol::message::Patch>(&*m)) {
                for (auto& patch : p->patches) {
                    if (patch.path != "/") out.patches.push_back(protocol::to_json(patch));
                }
            }
            if (auto* c = std::get_if<protocol::Command>(&*m)) out.commands.push_back(codec::write(*c));
        }
        ADD_FAILURE() << "no reply";
    }
    void command(protocol::Command c) { handle->input.send_command(std::move(c)); }

    test_support::TempDir tmp;
    std::unique_ptr<fakes::FakeKnownFolders> folders;
    ManualClock manual_clock;  // outlives the engine, which TearDown stops
    std::optional<EngineHandle> handle;
};

codec::Value json(std::string_view text) { return codec::parse(text).value(); }

TEST_F(EngineCommands, PreferencesMergeMinimalPatchesAndReloadTheTray) {
    start_engine();
    (void)until_reply(1);
    command(protocol::Command(cmd::SetPreferences{json(R"({"cell_space":30})")}));
    auto out = until_reply(2);
    ASSERT_EQ(out.patches.size(), 2u);  // the shortcuts are written the first time
    EXPECT_EQ(out.patches[0], R"({"type":"assoc","path":"/settings/preferences/cell_space","value":30})");
    EXPECT_EQ(out.patches[1].rfind(R"({"type":"assoc","path":"/sidebar/shortcuts","value":[{"count":0,"id":"All")", 0), 0u);
    EXPECT_EQ(out.commands, std::vector<std::string>{R"({"type":"reload_settings"})"});

    command(protocol::Command(cmd::SetPreferences{json(R"({"cell_space":30})")}));
    out = until_reply(3);
    EXPECT_TRUE(out.patches.empty());
    EXPECT_EQ(out.commands.size(), 1u);

    // A cache folder inside the library is refused whole.
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    const std::string inside = (tmp / "lib" / "cache").string();
    command(protocol::Command(cmd::SetPreferences{json(R"({"cell_space":10,"cache_path":")" + inside + "\"}")}));
    out = until_reply(4);
    EXPECT_TRUE(out.patches.empty());
    EXPECT_TRUE(out.commands.empty());
    EXPECT_TRUE(sink->contains("Can not set cache_path to folder in library"));
}

// A cache folder may not reach into the library, not through a link either,
// and may not be a file: recycling the cache would remove the library's files.
TEST(CachePath, OnlyTheDefaultOrAFolderOutsideTheLibrary) {
    test_support::TempDir tmp;
    const fs::path lib = tmp / "lib";
    fs::create_directories(lib / "sub");
    fs::create_directories(tmp / "outside");
    std::ofstream(tmp / "a-file") << "x";
    fs::create_directory_symlink(lib / "sub", tmp / "into-lib");
    fs::create_directory_symlink(lib, tmp / "lib-link");
    const std::string default_cache = (lib / ".vellora.cache").string();
    struct Case {
        fs::path wanted;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {lib / ".vellora.cache", true},
        {tmp / "outside", true},
        {tmp / "outside" / "not-yet" / "made", true},
        {lib, false},
        {lib / "sub", false},
        {tmp / "lib2", false},  // the library's root as text, as the rule has it
        {tmp / "into-lib", false},
        {tmp / "into-lib" / "deeper", false},
        {tmp / "lib-link" / "x", false},
        {tmp / "a-file", false},
        {tmp / "into-lib" / ".." / "x", false},  // the link's "..": inside the library
        {tmp.root(), false},                     // holds the library
        {fs::path("/"), false},
    };
    auto& files = *platform::linux_file_system();
    for (const auto& c : cases)
        EXPECT_EQ(cache_path_allowed(files, c.wanted.string(), default_cache, lib.string()), c.allowed) << c.wanted;
}

// A cache folder given relative is kept as the folder it named when set;
// a text that is no path is refused.
TEST_F(EngineCommands, ACacheFolderIsKeptAsTheWholePathItNamed) {
    start_engine();
    (void)until_reply(1);
    const fs::path outside = tmp / "outside" / "cache";
    const fs::path relative = fs::relative(outside, fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    command(protocol::Command(cmd::SetPreferences{json(R"({"cache_path":")" + relative.string() + "\"}")}));
    auto out = until_reply(2);
    const std::string want =
        R"({"type":"assoc","path":"/settings/preferences/cache_path","value":")" + outside.string() + "\"}";
    EXPECT_NE(std::find(out.patches.begin(), out.patches.end(), want), out.patches.end())
        << (out.patches.empty() ? "" : out.patches[0]);

    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    command(protocol::Command(cmd::SetPreferences{json(R"({"cache_path":")" + outside.string() + "\\u0000x\"}")}));
    out = until_reply(3);
    EXPECT_TRUE(out.patches.empty());
    EXPECT_TRUE(sink->contains("Can not set cache_path to folder in library"));
}

// A cache folder that the cache cannot be moved to is not taken: the
// preference and the library keep the folder that holds the cache, and the
// rest of the change stands. A folder it can move to is taken, made with its
// parents where missing.
TEST_F(EngineCommands, ACacheFolderTheCacheCannotMoveToIsNotTaken) {
    start_engine();
    (void)until_reply(1);
    const fs::path cache = tmp / "lib" / ".vellora.cache";
    ASSERT_TRUE(fs::is_directory(cache));
    std::ofstream(cache / "kept.bin") << "cached bytes";
    std::ofstream(tmp / "a-file") << "x";
    const fs::path unreachable = tmp / "a-file" / "cache";  // below a file: no folder can be made there
    command(protocol::Command(cmd::SetPreferences{json(R"({"cell_space":30,"cache_path":")" + unreachable.string() + "\"}")}));
    auto out = until_reply(2);
    for (const auto& p : out.patches) EXPECT_EQ(p.find(unreachable.string()), std::string::npos) << p;
    EXPECT_NE(std::find(out.patches.begin(), out.patches.end(),
                        R"({"type":"assoc","path":"/settings/preferences/cell_space","value":30})"),
              out.patches.end());
    EXPECT_TRUE(fs::exists(cache / "kept.bin"));

    const fs::path outside = tmp / "outside" / "not-yet-made" / "cache";
    command(protocol::Command(cmd::SetPreferences{json(R"({"cache_path":")" + outside.string() + "\"}")}));
    out = until_reply(3);
    const std::string want =
        R"({"type":"assoc","path":"/settings/preferences/cache_path","value":")" + outside.string() + "\"}";
    EXPECT_NE(std::find(out.patches.begin(), out.patches.end(), want), out.patches.end());
    // From the folder the library kept using: the cache had not gone anywhere else.
    std::ifstream moved(outside / "kept.bin");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(moved)), {}), "cached bytes");
}

// The library's own settings file travels with its folder: it cannot place
// the cache inside the library either.
TEST_F(EngineCommands, ALibrarysSettingsFileCannotPutTheCacheInsideIt) {
    const fs::path other = tmp / "other";
    fs::create_directories(settings::library_settings_file(other).parent_path());
    std::ofstream(settings::library_settings_file(other))
        << R"({"preferences":{"cache_path":")" << other.string() << R"(","max_cache_size":0}})";
    start_engine();
    (void)until_reply(1);
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    handle->input.send_request(2, protocol::Request(protocol::request::SwitchLibrary{other.string(), false}));
    (void)until_reply(3);
    EXPECT_TRUE(sink->contains("Can not set cache_path to folder in library"));
}

TEST_F(EngineCommands, KeymapWindowCommandsAndModal) {
    start_engine();
    (void)until_reply(1);
    command(protocol::Command(cmd::SetKeymap{"nope", "x"}));
    auto out = until_reply(2);
    EXPECT_TRUE(out.patches.empty());
    EXPECT_EQ(out.commands, std::vector<std::string>{R"({"type":"reload_settings"})"});

    command(protocol::Command(cmd::SetKeymap{"delete", "ctrl+x"}));
    out = until_reply(3);
    EXPECT_EQ(out.patches,
              std::vector<std::string>{R"({"type":"assoc","path":"/settings/preferences/keymap/delete","value":"ctrl+x"})"});
    command(protocol::Command(cmd::ResetKeymap{"delete"}));
    out = until_reply(4);
    EXPECT_TRUE(out.commands.empty());
    EXPECT_EQ(out.patches.size(), 1u);

    command(protocol::Command(cmd::OpenMainWindow{}));
    command(protocol::Command(cmd::CloseBrowserView{9}));
    command(protocol::Command(cmd::SpawnAutoUpdater{}));
    command(protocol::Command(cmd::OpenModal{json(R"({"name":"m"})")}));
    command(protocol::Command(cmd::CloseModal{}));
    out = until_reply(5);
    EXPECT_EQ(out.commands, (std::vector<std::string>{R"({"type":"open_main_window"})",
                                                      R"({"type":"close_browser_view","id":9})"}));
    EXPECT_EQ(out.patches, (std::vector<std::string>{R"({"type":"assoc","path":"/modal","value":{"name":"m"}})",
                                                     R"({"type":"dissoc","path":"/modal"})"}));
}

TEST_F(EngineCommands, ResultsOfAnOldLibraryAreDropped) {
    start_engine();
    (void)until_reply(1);
    auto sync_outcome = [&](std::uint64_t generation) {
        handle->input.send(internal_message(Outcome{generation, outcome::RemoteSyncState{core::records::sync_state::Paused{}}}));
    };
    sync_outcome(0);  // no library of generation 0 ever ran
    auto out = until_reply(2);
    EXPECT_TRUE(out.patches.empty());
    sync_outcome(1);  // the library opened at start
    out = until_reply(3);
    EXPECT_EQ(out.patches, std::vector<std::string>{R"({"type":"assoc","path":"/status/sync-state/type","value":"paused"})"});
}

TEST_F(EngineCommands, TaskResultsReachTheirTargets) {
    auto nav = std::make_shared<RecordingNavigation>();
    Services services;
    services.navigation = nav;
    start_engine(services);
    (void)until_reply(1);
    auto entries = [](std::int64_t id) {
        core::records::UiEntry e;
        e.id = id;
        return outcome::Entries{{e}};
    };
    auto send = [&](Outcome o) { handle->input.send(internal_message(std::move(o))); };
    // Entries fill the cache before the page (gone or not) is looked for.
    send(Outcome{1, entries(5), target::Page{77}});
    // From a library switched away from: neither cached nor delivered.
    send(Outcome{0, entries(6), target::Page{78}});
    // The palette's results never reach a page.
    send(Outcome{1, outcome::Commander{commander_result::FileNameCount{1, "a"}}, target::Page{79}});
    send(Outcome{0, outcome::Commander{commander_result::FileNameCount{1, "a"}}});
    // The engine drops what is not its own.
    send(Outcome{1, outcome::Error{"boom"}});
    auto out = until_reply(2);
    {
        std::lock_guard lock(nav->mu);
        EXPECT_EQ(nav->page_results, std::vector<std::uint64_t>{77});
        EXPECT_EQ(nav->cached_when_delivered, std::vector<std::size_t>{1});
    }
    EXPECT_EQ(nav->commander_results, 1);
    EXPECT_TRUE(out.patches.empty());
    EXPECT_TRUE(out.commands.empty());

    // Plugin state is no library's: applied, and the tray reloads, whatever the generation.
    state::plugins::Plugin p;
    p.name = "P";
    send(Outcome{0, outcome::PluginsUpdate{std::nullopt, {{"p", p}}}, target::Page{80}});
    out = until_reply(3);
    EXPECT_EQ(out.commands, std::vector<std::string>{R"({"type":"reload_settings"})"});
    std::lock_guard lock(nav->mu);
    EXPECT_EQ(nav->page_results, std::vector<std::uint64_t>{77});
}

// The entry records of a library switched away from would stay in the tree
// for good: the new library's cache never holds them, so nothing collects them.
TEST_F(EngineCommands, ALibrarySwitchLeavesNoEntryOfTheOldLibraryInTheTree) {
    start_engine();
    (void)until_reply(1);
    core::records::UiEntry e;
    e.id = 12345;
    e.name = "old.png";
    handle->input.send(internal_message(RecordRefresh{refresh::EntryRecord{e}}));
    auto entries_of_tree = [&](std::uint64_t seq) {
        handle->input.send_request(seq, protocol::Request(protocol::request::DumpState{}));
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            auto m = handle->output.recv_timeout(100ms);
            if (!m.ok()) continue;
            auto* r = std::get_if<protocol::message::Response>(&*m);
            if (!r || r->seq != seq) continue;
            const auto* ok = std::get_if<protocol::response::Ok>(&r->response);
            if (!ok) return std::string("error");
            const auto* all = ok->result.find("~:entries|all");
            return all ? codec::to_text(all->normalized()) : std::string("absent");
        }
        return std::string("no reply");
    };
    EXPECT_NE(entries_of_tree(2).find("~n12345"), std::string::npos);
    fs::create_directories(tmp / "other");
    handle->input.send_request(3, protocol::Request(protocol::request::SwitchLibrary{(tmp / "other").string(), false}));
    (void)until_reply(4);
    const auto after = entries_of_tree(5);
    EXPECT_EQ(after.find("~n12345"), std::string::npos) << after;
}

TEST_F(EngineCommands, FileCountsOfTheCurrentLibraryReachTheShortcuts) {
    start_engine();
    (void)until_reply(1);
    handle->input.send(internal_message(Outcome{1, outcome::SidebarCounters{3, 1, 2}}));
    auto out = until_reply(2);
    ASSERT_EQ(out.patches.size(), 1u);
    EXPECT_NE(out.patches[0].find(R"({"count":3,"id":"All")"), std::string::npos) << out.patches[0];
    EXPECT_NE(out.patches[0].find(R"({"count":2,"id":"Trash")"), std::string::npos);
    EXPECT_NE(out.patches[0].find(R"({"count":1,"id":"Uncategorized")"), std::string::npos);

    // Without the uncategorized count only "All" and "Trash" change; "Tags" never does.
    handle->input.send(internal_message(Outcome{1, outcome::SidebarCounters{7, std::nullopt, 5}}));
    out = until_reply(3);
    ASSERT_EQ(out.patches.size(), 1u);
    EXPECT_NE(out.patches[0].find(R"({"count":7,"id":"All")"), std::string::npos) << out.patches[0];
    EXPECT_NE(out.patches[0].find(R"({"count":1,"id":"Uncategorized")"), std::string::npos);
    EXPECT_NE(out.patches[0].find(R"({"count":5,"id":"Trash")"), std::string::npos);
    EXPECT_NE(out.patches[0].find(R"({"count":0,"id":"Tags")"), std::string::npos);
}

TEST_F(EngineCommands, LaterSubsystemsAreReachedOrReportedMissing) {
    auto nav = std::make_shared<RecordingNavigation>();
    Services services;
    services.navigation = nav;
    start_engine(services);
    (void)until_reply(1);
    auto ask = [&](std::uint64_t seq, protocol::Request r) {
        handle->input.send_request(seq, std::move(r));
        for (int i = 0; i < 200; ++i) {
            auto m = handle->output.recv_timeout(100ms);
            if (!m.ok()) continue;
            if (auto* resp = std::get_if<protocol::message::Response>(&*m); resp && resp->seq == seq) {
                return std::holds_alternative<protocol::response::Ok>(resp->response)
                           ? codec::to_text(std::get<protocol::response::Ok>(resp->response).result)
                           : "error: " + std::get<protocol::response::Error>(resp->response).message;
            }
        }
        return std::string("no reply");
    };
    EXPECT_EQ(ask(2, protocol::Request(protocol::request::GetSelectedTags{})), "\"from the page\"");
    EXPECT_EQ(ask(3, protocol::Request(protocol::request::GetSelectedEntries{})), "null");
    EXPECT_EQ(nav->requests, 2);
    EXPECT_EQ(ask(4, protocol::Request(protocol::request::GetPlugins{})), "error: plugins are not available");
    EXPECT_EQ(ask(5, protocol::Request(protocol::request::Tokenize{"abc"})), "error: tokenizer is not available");
    handle->input.send_event(protocol::Event(protocol::WindowEvent(protocol::window::Focus{})));
    command(protocol::Command(cmd::SetPreferences{json(R"({"cell_space":12})")}));
    fs::create_directories(tmp / "other");
    EXPECT_EQ(ask(6, protocol::Request(protocol::request::SwitchLibrary{(tmp / "other").string(), false})), "null");
    (void)until_reply(7);
    EXPECT_EQ(nav->events, 1);
    EXPECT_EQ(nav->router_connects, 1);  // the client's connect reaches the router
    EXPECT_EQ(nav->preferences, 1);
    EXPECT_EQ(nav->resets, 1);  // one blank route after the switch
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Moves the engine's manual clock by one idle wait once the loop is waiting.
bool idle_turn(ManualClock& clock) {
    clock.await_waiter(clock.steady_now() + 100ms);
    clock.advance(100ms);
    return true;
}

TEST_F(EngineCommands, IdleEngineTicksAndCollectsGarbage) {
    auto events = start_counting_engine();
    ManualClock& clock = manual_clock;
    const int ticks = events->ticks, gcs = events->gcs;
    // Each 100 ms without a message is one tick and one collection.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(idle_turn(clock)) << i;
    clock.await_waiter(clock.steady_now() + 100ms);  // the last turn is done
    EXPECT_EQ(events->ticks - ticks, 10);
    EXPECT_EQ(events->gcs - gcs, 10);
}

// The Shutdown command ends the loop: the library it stopped is not ticked
// again, which would ask the closed index for what the pages list.
TEST_F(EngineCommands, NoTickFollowsTheLibrarysStop) {
    auto events = start_counting_engine();
    ManualClock& clock = manual_clock;
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    command(protocol::Command(cmd::Shutdown{}));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!sink->contains("Shutting down ...") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(sink->contains("Shutting down ..."));
    // The loop is in the stop, which takes longer than a tick's period of its clock.
    const int ticks = events->ticks;
    clock.advance(1s);
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
        auto m = handle->output.recv_timeout(100ms);
        ended = !m.ok() && m.error() == protocol::EngineRecvError::Disconnected;
    }
    ASSERT_TRUE(ended);
    handle.reset();
    EXPECT_EQ(events->ticks, ticks);
}

// Changes the open library's key store without saving it, as a logout's
// status change does, and answers the login.
struct DirtyingAccount : Account {
    void login(PageContext& ctx, std::uint64_t seq, protocol::GrantType) override {
        if (ctx.library) (void)ctx.library->metadata().keystore().set_json("probe", "1");
        reply_on(ctx.outbound, seq, ok(codec::Value(true)));
    }
    void logout(const core::library::Library&) override {}
};

TEST_F(EngineCommands, IdleWorkSavesTheLibraryMetadata) {
    ManualClock& clock = manual_clock;
    Services services;
    services.clock = &clock;
    services.account = std::make_shared<DirtyingAccount>();
    start_engine(services);
    (void)until_reply(1);
    handle->input.send_request(2, protocol::Request(protocol::request::Login{protocol::GrantType{}}));
    (void)until_reply(3);
    const fs::path file = core::metadata::LibraryMetadata::keystore_path(tmp / "lib");
    auto stored = [&] {
        auto ks = keystore::Keystore::open(platform::linux_file_system(), file);
        return ks.ok() ? ks->get_json("probe").value_or("") : std::string();
    };
    for (int i = 0; i < 5 && stored().empty(); ++i) ASSERT_TRUE(idle_turn(clock));
    EXPECT_EQ(stored(), "1");
}

TEST_F(EngineCommands, AFailingMetadataFlushIsLoggedOnceAndRetriedUntilItLands) {
    ManualClock& clock = manual_clock;
    Services services;
    services.clock = &clock;
    services.account = std::make_shared<DirtyingAccount>();
    start_engine(services);
    (void)until_reply(1);
    // The key store's new file cannot be made while a folder holds its name.
    const fs::path file = core::metadata::LibraryMetadata::keystore_path(tmp / "lib");
    const fs::path blocker = file.string() + ".tmp";
    fs::create_directories(blocker / "x");
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    auto count = [&](std::string_view message) {
        int n = 0;
        for (const auto& r : sink->records()) n += r.message == message;
        return n;
    };
    auto stored = [&] {
        auto ks = keystore::Keystore::open(platform::linux_file_system(), file);
        return ks.ok() ? ks->get_json("probe").value_or("") : std::string();
    };
    handle->input.send_request(2, protocol::Request(protocol::request::Login{protocol::GrantType{}}));
    (void)until_reply(3);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(idle_turn(clock)) << i;
    clock.await_waiter(clock.steady_now() + 100ms);  // the last turn is done
    EXPECT_EQ(count("failed to flush metadata"), 1);
    EXPECT_EQ(stored(), "");

    // Once the file can be made the change lands; nothing was lost.
    fs::remove_all(blocker);
    for (int i = 0; i < 400 && stored().empty(); ++i) ASSERT_TRUE(idle_turn(clock)) << i;
    EXPECT_EQ(stored(), "1");
    EXPECT_EQ(count("failed to flush metadata"), 1);
}

TEST_F(EngineCommands, PreferencesReachBothSettingsFilesOnAFreshHome) {
    // Nothing of the per-user folders exists yet.
    fs::remove_all(settings::settings_file().parent_path());
    ManualClock& clock = manual_clock;
    Services services;
    services.clock = &clock;
    start_engine(services);
    (void)until_reply(1);
    command(protocol::Command(cmd::SetPreferences{json(R"({"cell_space":30})")}));
    (void)until_reply(2);
    const fs::path lib_file = tmp / "lib" / ".vellora" / "config.json";
    for (int i = 0; i < 5 && !fs::exists(lib_file); ++i) ASSERT_TRUE(idle_turn(clock));
    clock.await_waiter(clock.steady_now() + 100ms);  // the last turn is done
    EXPECT_EQ(slurp(lib_file), "{\n  \"preferences\": {\n    \"cache_path\": null\n  }\n}");
    const std::string global = slurp(settings::settings_file());
    EXPECT_EQ(global.rfind("{\n  \"libraries\": [", 0), 0u) << global;
    EXPECT_NE(global.find("\n  \"library_path\": "), std::string::npos) << global;
    EXPECT_NE(global.find("\n    \"cell_space\": 30,\n"), std::string::npos) << global;
    EXPECT_NE(global.back(), '\n');
}

TEST_F(EngineCommands, AFailingSettingsSaveIsLoggedOnceAndRetriedLessOften) {
    ManualClock& clock = manual_clock;
    Services services;
    services.clock = &clock;
    start_engine(services);
    (void)until_reply(1);
    // The library's settings file cannot be written while a folder holds its name.
    const fs::path lib_file = tmp / "lib" / ".vellora" / "config.json";
    fs::remove(lib_file);
    fs::create_directories(lib_file / "blocker");
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    auto count = [&](std::string_view message) {
        int n = 0;
        for (const auto& r : sink->records()) n += r.message == message;
        return n;
    };
    command(protocol::Command(cmd::SetPreferences{json(R"({"cell_space":31})")}));
    (void)until_reply(2);
    // 4 s of idle turns: tried at once, after 1 s and after 2 s more.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(idle_turn(clock)) << i;
    clock.await_waiter(clock.steady_now() + 100ms);  // the last turn is done
    EXPECT_EQ(count("saving settings"), 3);
    EXPECT_EQ(count("Failed to save settings"), 1);

    // Once the file can be written the change lands; nothing was lost.
    fs::remove_all(lib_file);
    for (int i = 0; i < 50 && !fs::exists(lib_file); ++i) ASSERT_TRUE(idle_turn(clock)) << i;
    clock.await_waiter(clock.steady_now() + 100ms);  // the last turn is done
    EXPECT_TRUE(fs::is_regular_file(lib_file));
    EXPECT_NE(slurp(settings::settings_file()).find("\"cell_space\": 31"), std::string::npos);
    EXPECT_EQ(count("Failed to save settings"), 1);
}

// Start at login shows what is on disk: an entry that cannot be written
// leaves the preference off, with the reason in the log.
TEST_F(EngineCommands, StartAtLoginFollowsTheEntryOnDisk) {
    folders->executable = fs::path("/opt/vellora/vellora-tray");
    const fs::path config = tmp / "config";
    const fs::path autostart = config / "autostart";
    const fs::path entry = autostart / "Vellora.desktop";
    fs::create_directories(config);
    platform::XdgAutostartRunKey key(config.string());
    auto base = system_api::linux_services(platform::linux_file_system());
    auto system = std::make_shared<system_api::Services>(*base);
    system->run_key = &key;
    Services services;
    services.system = system;
    start_engine(services);
    (void)until_reply(1);
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    const std::string on = R"({"type":"assoc","path":"/settings/preferences/auto_start","value":true})";
    const std::string off = R"({"type":"assoc","path":"/settings/preferences/auto_start","value":false})";
    auto has = [](const std::vector<std::string>& patches, const std::string& p) {
        return std::find(patches.begin(), patches.end(), p) != patches.end();
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;  // none: the entry is written
    } cases[] = {
        {"no folder", [&] { fs::remove_all(autostart); }, nullptr},
        {"a file in its place",
         [&] {
             fs::remove_all(autostart);
             std::ofstream(autostart) << "x";
         },
         "Not a directory"},
        {"a link to nowhere",
         [&] {
             fs::remove_all(autostart);
             fs::create_directory_symlink(tmp / "nowhere" / "deeper", autostart);
         },
         "No such file or directory"},
    };
    std::uint64_t seq = 10;
    for (const auto& c : cases) {
        c.make();
        sink->clear();
        command(protocol::Command(cmd::SetPreferences{json(R"({"auto_start":true})")}));
        auto out = until_reply(seq += 10);
        if (!c.reason) {
            EXPECT_TRUE(has(out.patches, on)) << c.what;
            ASSERT_TRUE(fs::is_regular_file(entry)) << c.what;
            EXPECT_NE(slurp(entry).find("Exec=/opt/vellora/vellora-tray --agent-mode\n"), std::string::npos) << c.what;
            // Turning it off removes the entry.
            command(protocol::Command(cmd::SetPreferences{json(R"({"auto_start":false})")}));
            out = until_reply(seq += 10);
            EXPECT_TRUE(has(out.patches, off)) << c.what;
            EXPECT_FALSE(fs::exists(fs::symlink_status(entry))) << c.what;
            continue;
        }
        EXPECT_FALSE(has(out.patches, on)) << c.what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry))) << c.what;
        bool logged = false;
        for (const auto& r : sink->records()) {
            for (const auto& f : r.fields) logged |= r.level == log::Level::error && f.value.find(c.reason) != std::string::npos;
        }
        EXPECT_TRUE(logged) << c.what;
        // Still off: the next command's patch carries no change of it.
        command(protocol::Command(cmd::SetPreferences{json(R"({"auto_start":false})")}));
        out = until_reply(seq += 10);
        EXPECT_FALSE(has(out.patches, off)) << c.what;
    }
}

TEST(EngineStart, FailsWhenTheLibraryCannotBeOpened) {
    test_support::TempDir tmp;
    fakes::FakeKnownFolders folders(tmp.root());
    fs::create_directories(settings::settings_file().parent_path());
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    std::ofstream(tmp / "a-file") << "x";
    settings::Settings s;
    s.library_path = tmp / "a-file";
    s.local_mode = true;  // opened as configured
    auto h = start(std::move(s));
    EXPECT_FALSE(h.ok());
    EXPECT_TRUE(sink->contains("Failed to start app"));
}

}  // namespace
}  // namespace vellora::uix
