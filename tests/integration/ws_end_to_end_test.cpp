// The engine behind the real local server, spoken to as the desktop
// application does: WebSocket frames and HTTP posts on 127.0.0.1.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/log.h"
#include "libs/settings/app_dirs.h"
#include "platform/file_system.h"
#include "tests/fakes/desktop_client.h"
#include "tests/fakes/fake_known_folders.h"
#include "tests/support/temp_dir.h"
#include "vellora_server/server.h"
#include "vellora_uix/engine/engine.h"
#include "vellora_uix/nav/event_handling.h"
#include "vellora_uix/nav/navigation.h"
#include "vellora_uix/pages/factory.h"
#include "tests/support/png_file.h"
#include "tests/support/held_connections.h"
#include "tests/support/sqlite_rows.h"
#include "libs/codec/json_text.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <sstream>

#include "vellora_core/search/segment_words.h"

namespace vellora::uix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Running {
    test_support::TempDir tmp;
    std::unique_ptr<fakes::FakeKnownFolders> folders;
    std::unique_ptr<server::Runtime> runtime;
    Sender<server::RoutedCommand> routed;
    std::optional<server::StartedServer> started;
    std::uint16_t port = 0;
    protocol::EngineInput probe;  // closed once the engine thread has let go of its input

    explicit Running(bool with_navigation = false, Tokenizer tokenizer = {}, bool local_mode = false) {
        folders = std::make_unique<fakes::FakeKnownFolders>(tmp.root());
        fs::create_directories(tmp / "lib");
        fs::create_directories(settings::settings_file().parent_path());
        settings::Settings s;
        s.library_path = tmp / "lib";
        s.local_mode = local_mode;
        Services services;
        services.tokenizer = std::move(tokenizer);
        if (with_navigation) {
            auto nav = std::make_shared<nav::RouterNavigation>(std::make_unique<pages::PagesFactory>(platform::linux_file_system()));
            services.navigation = nav;
            services.events = std::make_shared<nav::LibraryEventHandling>(nav);
        }
        auto engine = start(std::move(s), std::nullopt, std::move(services));
        if (!engine.ok()) throw std::runtime_error("engine did not start");
        probe = engine->input;
        runtime = server::Runtime::create(2);
        auto [tx, rx] = Channel<server::RoutedCommand>::unbounded();
        routed = std::move(tx);
        server::ServerArgs args;
        args.port = "0";
        auto srv = server::start_server(*runtime, args, engine->input, std::move(engine->output), std::move(rx));
        if (!srv.ok()) throw std::runtime_error(srv.error().message());
        port = srv->port();
        started.emplace(std::move(srv).value());
    }
    ~Running() {
        started.reset();  // tells the engine to shut down
        runtime.reset();
        // Let the engine finish closing the library before the process may end.
        for (int i = 0; i < 300 && !probe.is_closed(); ++i) std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(200ms);
        folders.reset();
    }
};

bool is_sync(const std::string& frame) { return frame.rfind("[36,", 0) == 0; }
bool is_full(const std::string& frame) { return frame.rfind(R"([36,{"ns":"sync","changes":[{"type":"merge","path":"/",)", 0) == 0; }

// The next sync frame, skipping events and other frames.
std::optional<std::string> next_sync(fakes::WsClient& c) {
    for (int i = 0; i < 50; ++i) {
        auto f = c.next(10s);
        if (!f) return std::nullopt;
        if (getenv("VL_DEBUG_FRAMES")) fprintf(stderr, "frame: %.200s\n", f->c_str());
        if (is_sync(*f)) return f;
    }
    return std::nullopt;
}

// The reply to the ping request `seq`, skipping other frames.
std::optional<std::string> pong(fakes::WsClient& c, int seq, int limit) {
    c.send("[63," + std::to_string(seq) + R"(,{"type":"ping"}])");
    const std::string prefix = "[126," + std::to_string(seq) + ",";
    for (int i = 0; i < limit; ++i) {
        auto f = c.next(10s);
        if (f && f->rfind(prefix, 0) == 0) return f;
    }
    return std::nullopt;
}

// A folder made in the library root over HTTP: its id, or empty.
std::string made_root_folder(std::uint16_t port) {
    auto made = fakes::http_post(port, "/request", R"({"type":"create_folder","parent_id":null})");
    EXPECT_TRUE(made.ok);
    auto at = made.body.find(R"("id":")");
    EXPECT_NE(at, std::string::npos) << made.body;
    if (!made.ok || at == std::string::npos) return {};
    return made.body.substr(at + 6, made.body.find('"', at + 6) - at - 6);
}

TEST(WsEndToEnd, SyncSubscribersGetTheFullStateThenPatches) {
    Running r;
    fakes::WsClient a(r.port);
    auto reply = pong(a, 7, 20);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "[126,7,{\"type\":\"ok\",\"result\":\"pong\"}]\r\n");

    a.send(R"([64,"sync"])");
    auto full = next_sync(a);
    ASSERT_TRUE(full);
    EXPECT_TRUE(is_full(*full)) << full->substr(0, 120);
    EXPECT_NE(full->find(R"("main":{"h":548,"w":600,"x":220,"y":52})"), std::string::npos);
    EXPECT_EQ(full->substr(full->size() - 5), std::string("]}]\r\n"));

    a.send(R"([58,{"type":"open_modal","value":{"name":"about"}}])");
    // The library's lists may rewrite the whole tree first, as often as the
    // machine's pace makes it: wait for the first change that is not one. A
    // whole tree rewritten after the command carries the modal itself, in the
    // tree or as the change sent behind it in the same frame.
    const std::string patch_text =
        "[36,{\"ns\":\"sync\",\"changes\":[{\"type\":\"assoc\",\"path\":\"/modal\",\"value\":{\"name\":\"about\"}}]}]\r\n";
    std::optional<std::string> patch;
    bool in_whole_tree = false;
    while (!patch && !in_whole_tree) {
        auto f = next_sync(a);
        ASSERT_TRUE(f) << "no change after open_modal";
        if (!is_full(*f)) {
            patch = f;
            continue;
        }
        const std::string in_tree = R"("path":"/","value":{"modal":{"name":"about"},)";
        const std::string behind = R"(}},{"type":"assoc","path":"/modal","value":{"name":"about"}}]}])" "\r\n";
        in_whole_tree = f->find(in_tree) != std::string::npos || f->ends_with(behind);
    }
    if (patch) {
        EXPECT_EQ(*patch, patch_text);
    }

    fakes::WsClient b(r.port);
    b.send(R"([64,"sync"])");
    auto for_b = next_sync(b);
    ASSERT_TRUE(for_b);
    EXPECT_TRUE(is_full(*for_b));
    EXPECT_NE(for_b->find(R"("modal":{"name":"about"})"), std::string::npos);
    std::optional<std::string> for_a;
    while (!for_a) {
        auto f = next_sync(a);
        ASSERT_TRUE(f) << "the first subscriber got no whole tree";
        if (is_full(*f)) for_a = f;
    }
}

TEST(WsEndToEnd, HttpRequestsReachTheLibrary) {
    Running r;
    auto folder = [&](const std::string& body) { return fakes::http_post(r.port, "/request", body); };
    auto first = folder(R"({"type":"create_folder","parent_id":null})");
    auto second = folder(R"({"type":"create_folder","parent_id":null})");
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_NE(first.body.find("\"name\":\"未命名文件夹\""), std::string::npos) << first.body;
    EXPECT_NE(second.body.find("\"name\":\"未命名文件夹-(1)\""), std::string::npos) << second.body;
    auto ping = fakes::http_post(r.port, "/request", R"({"type":"ping"})");
    EXPECT_NE(ping.body.find("pong"), std::string::npos) << ping.body;
}

// The first sync frame whose text holds `needle`.
std::optional<std::string> sync_with(fakes::WsClient& c, const std::string& needle) {
    for (int i = 0; i < 50; ++i) {
        auto f = next_sync(c);
        if (!f) return std::nullopt;
        if (f->find(needle) != std::string::npos) return f;
    }
    return std::nullopt;
}

TEST(WsEndToEnd, RouterSidebarAndFoldersOverTheWire) {
    Running r(true);
    fakes::WsClient a(r.port);
    a.send(R"([64,"sync"])");
    // A client may connect before the library's data has loaded: the whole
    // tree comes again once it has, and the router's value may come in
    // either tree or in a patch of its own.
    const std::string router_value = R"({"current":0,"next":null,"prev":null,"routes":[{"active":true,"blurred":false,)"
                                     R"("closing":false,"id":0,"modal":false,"page":"files_all","page_id":0,)"
                                     R"("params":{"filters":null},"scroll_x":0,"scroll_y":0}]})";
    bool full_with_folders = false, router_seen = false;
    for (int i = 0; i < 50 && !(full_with_folders && router_seen); ++i) {
        auto f = next_sync(a);
        ASSERT_TRUE(f) << "no whole tree with the folders and the router";
        if (is_full(*f) && f->find(R"("~:folders|all":{"~n1":{)") != std::string::npos) {
            full_with_folders = true;
            EXPECT_NE(f->find(R"("commander":{"active":false)"), std::string::npos);
        }
        if (f->find(router_value) != std::string::npos) router_seen = true;
    }
    EXPECT_TRUE(full_with_folders);
    EXPECT_TRUE(router_seen);

    // A folder made over HTTP reaches the folder list and the sidebar.
    const auto id = made_root_folder(r.port);
    ASSERT_FALSE(id.empty());
    auto listed = sync_with(a, "/~:folders|all/~n" + id);
    ASSERT_TRUE(listed) << "folder " << id << " never reached the client";
    auto dump = fakes::http_post(r.port, "/request", R"({"type":"dump_state"})");
    EXPECT_NE(dump.body.find(R"("folder_tree":["1",")" + id + "\"]"), std::string::npos) << dump.body.substr(0, 400);

    // A client's own "core" event changes nothing.
    a.send(R"([94,{"ns":"core","type":"db","data":{"EntryCreated":{"entry":{"id":"99999","parent_id":"1","name":"x"}}}}])");
    a.send(R"([63,9,{"type":"ping"}])");
    std::this_thread::sleep_for(300ms);
    auto again = fakes::http_post(r.port, "/request", R"({"type":"dump_state"})");
    EXPECT_EQ(again.body.find("99999"), std::string::npos);
}

// A desktop application that goes away in the middle of a large import never
// finishes it; the next one still sees the library change.
TEST(WsEndToEnd, AnImportLeftUnfinishedByAClientThatWentAwayHoldsNoChangesBack) {
    Running r(true);
    {
        fakes::WsClient a(r.port);
        a.send(R"([64,"sync"])");
        ASSERT_TRUE(sync_with(a, R"("~:folders|all":{"~n1":{)"));
        a.send(R"([58,{"type":"begin_import","count":200}])");
        ASSERT_TRUE(pong(a, 3, 50));  // the command was taken before the close
        a.close();
    }
    const auto id = made_root_folder(r.port);
    ASSERT_FALSE(id.empty());
    // The server tells the engine of the closed connection in its own time:
    // each new connection gets the whole tree, which holds the folder once
    // the engine takes the library's changes again.
    bool seen = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!seen && std::chrono::steady_clock::now() < until) {
        fakes::WsClient b(r.port);
        b.send(R"([64,"sync"])");
        for (int i = 0; i < 10 && !seen; ++i) {
            auto f = b.next(1s);
            if (!f) break;
            seen = is_sync(*f) && f->find("~n" + id) != std::string::npos;
        }
    }
    EXPECT_TRUE(seen) << "folder " << id << " never reached a client";
}

// Folders that arrive in a library on disk just before a switch are that
// library's: the one opened next never lists them, not even for a while.
TEST(WsEndToEnd, ChangesOfTheLibraryJustClosedStayOutOfTheNextOne) {
    Running r(true, {}, true);  // no update check goes out
    const fs::path a = r.tmp / "lib";
    const fs::path b = r.tmp / "other";
    fs::create_directories(b);
    const auto ask = [&](const std::string& body) { return fakes::http_post(r.port, "/request", body); };
    ASSERT_TRUE(ask(R"({"type":"finish_setup"})").ok);
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 40; ++i) fs::create_directory(a / ("fromA" + std::to_string(i)));
    std::this_thread::sleep_for(1s);
    auto switched = ask(R"({"type":"switch_library","path":")" + b.string() + R"(","move_data":false})");
    ASSERT_TRUE(switched.ok);
    EXPECT_EQ(switched.body, "null");
    for (int look = 0; look < 4; ++look) {
        std::this_thread::sleep_for(1s);
        auto folders = ask(R"({"type":"get_all_folders"})");
        EXPECT_EQ(folders.body.find("fromA"), std::string::npos) << folders.body.substr(0, 300);
        auto state = ask(R"({"type":"dump_state"})");
        EXPECT_EQ(state.body.find("fromA"), std::string::npos);
    }
}

}  // namespace
}  // namespace vellora::uix

namespace vellora::uix {
namespace {

// The next frame that starts with `prefix` and holds `part`, skipping others.
std::optional<std::string> next_frame(fakes::WsClient& c, const std::string& prefix, const std::string& part,
                                      int limit = 400) {
    for (int i = 0; i < limit; ++i) {
        auto f = c.next(10s);
        if (!f) return std::nullopt;
        if (f->rfind(prefix, 0) == 0 && f->find(part) != std::string::npos) return f;
    }
    return std::nullopt;
}

// The client-state tree as the desktop application keeps it from the patches.
struct Tree {
    codec::Value root = codec::Value::object();

    static codec::Value* member(codec::Value& v, const std::string& key, bool make) {
        if (!v.is_object()) {
            if (!make) return nullptr;
            v = codec::Value::object();
        }
        for (auto& m : v.as_object())
            if (m.key == key) return &m.value;
        if (!make) return nullptr;
        v.push(key, codec::Value());
        return &v.as_object().back().value;
    }
    static void merge_into(codec::Value& into, const codec::Value& from) {
        if (!into.is_object() || !from.is_object()) {
            into = from;
            return;
        }
        for (const auto& m : from.as_object()) merge_into(*member(into, m.key, true), m.value);
    }
    void apply(const codec::Value& change) {
        const std::string type = change.find("type")->as_string();
        std::vector<std::string> segs;
        std::stringstream path(change.find("path")->as_string());
        for (std::string seg; std::getline(path, seg, '/');)
            if (!seg.empty()) segs.push_back(seg);
        codec::Value* node = &root;
        for (std::size_t i = 0; i + 1 < segs.size(); ++i) node = member(*node, segs[i], true);
        const auto* value = change.find("value");
        if (segs.empty()) {
            if (value) merge_into(root, *value);
            return;
        }
        if (type == "dissoc") {
            if (node->is_object()) std::erase_if(node->as_object(), [&](auto& m) { return m.key == segs.back(); });
        } else if (type == "merge") {
            merge_into(*member(*node, segs.back(), true), *value);
        } else if (value) {
            *member(*node, segs.back(), true) = *value;
        }
    }
    // Applies every sync frame until `done` holds; other frames are kept.
    bool until(fakes::WsClient& c, const std::function<bool()>& done, std::vector<std::string>& others, int limit = 600) {
        for (int i = 0; i < limit && !done(); ++i) {
            auto f = c.next(10s);
            if (!f) return done();
            if (f->rfind("[36,", 0) != 0) {
                others.push_back(*f);
                continue;
            }
            auto v = codec::parse_frame(std::string_view(*f).substr(0, f->size() - 2));
            if (!v.ok()) continue;
            for (const auto& ch : v->as_array()[1].find("changes")->as_array()) apply(ch);
        }
        return done();
    }
    const codec::Value* at(std::initializer_list<std::string> keys) {
        codec::Value* v = &root;
        for (const auto& k : keys) {
            v = member(*v, k, false);
            if (!v) return nullptr;
        }
        return v;
    }
};

TEST(WsEndToEnd, TheFilesListingOverTheWire) {
    Running r(true);
    fs::create_directories(r.tmp / "imgs");
    std::string sources;
    for (int i = 0; i < 3; ++i) {
        const auto p = r.tmp / "imgs" / ("w" + std::to_string(i) + ".png");
        test_support::write_png(p, 20 + i, 10);
        if (!sources.empty()) sources += ",";
        sources += R"({"parent_id":null,"url":"file://)" + p.string() +
                   R"(","link":null,"name":null,"description":null,"tags":null,"rating":null,"creation":null,)"
                   R"("conflict_action":"rename","is_move":false})";
    }
    auto made = fakes::http_post(r.port, "/request", R"({"type":"create_entry","sources":[)" + sources + "]}");
    ASSERT_TRUE(made.ok);
    ASSERT_EQ(made.body.find("error"), std::string::npos) << made.body;

    fakes::WsClient a(r.port);
    a.send(R"([64,"sync"])");
    a.send(R"([64,"event"])");
    Tree tree;
    std::vector<std::string> others;
    ASSERT_TRUE(tree.until(a, [&] { return tree.at({"~:folders|all"}) != nullptr; }, others));
    a.send(R"([94,{"ns":"router","type":"push","data":{"route":{"id":1,"page":"files_uncategorized","modal":false}}}])");
    a.send(R"([94,{"ns":"router","type":"push","data":{"route":{"id":2,"page":"files_all","params":{"filters":null},"modal":false}}}])");
    // The folder counters come from the library's own workers: the listing
    // is asked for again until its header has all three files.
    auto info = [&]() -> const codec::Value* {
        const auto* routes = tree.at({"router", "routes"});
        if (!routes || !routes->is_array() || routes->as_array().empty()) return nullptr;
        const auto& current = routes->as_array().front();
        if (current.find("page")->as_string() != "files_all" || current.find("id")->as_uint() != 2) return nullptr;
        return tree.at({"pages", "~i" + std::to_string(current.find("page_id")->as_uint()), "info"});
    };
    auto loaded_with = [&](std::uint64_t files) {
        const auto* i = info();
        return i && i->find("loaded") && i->find("loaded")->as_bool() && i->find("file_count") &&
               i->find("file_count")->as_uint() == files;
    };
    bool loaded = false;
    for (int round = 0; round < 20 && !loaded; ++round) {
        loaded = tree.until(a, [&] { return loaded_with(3); }, others, 40);
        if (!loaded) a.send(R"([94,{"ns":"router","type":"refresh"}])");
    }
    ASSERT_TRUE(loaded) << "no loaded header with the three files: " << codec::to_text(tree.root).substr(0, 2000);
    const auto* entries = tree.at({"~:entries|all"});
    ASSERT_TRUE(entries && entries->is_object());
    EXPECT_EQ(entries->as_object().size(), 3u) << "the visible entries";

    a.send(R"([94,{"ns":"page","type":"update_selection","data":{"op":"select_all","ids":[]}}])");
    a.send(R"([63,11,{"type":"get_selected_entries"}])");
    auto selected = next_frame(a, "[126,11,", "");
    ASSERT_TRUE(selected);
    std::size_t records = 0;
    for (auto at = selected->find(R"("content_type")"); at != std::string::npos; at = selected->find(R"("content_type")", at + 1)) {
        ++records;
    }
    EXPECT_EQ(records, 3u) << *selected;

    a.send(R"([94,{"ns":"page","type":"drag_entries","data":{"ids":[],"image":"pic"}}])");
    auto drag = next_frame(a, "[94,", R"("ns":"start_drag")");
    ASSERT_TRUE(drag);
    EXPECT_EQ(drag->rfind(R"([94,{"ns":"app","ns":"start_drag","items":[)", 0), 0u) << *drag;
    EXPECT_NE(drag->find(R"("image":"pic")"), std::string::npos);
    EXPECT_NE(drag->find("w2.png"), std::string::npos);
}

}  // namespace
}  // namespace vellora::uix

namespace vellora::uix {
namespace {

// The header of each listing reports how many entries its query matches:
// unfiltered listings as well as filtered ones.
TEST(WsEndToEnd, EveryListingReportsHowManyEntriesItsQueryMatches) {
    Running r(true);
    fs::create_directories(r.tmp / "imgs");
    auto made = fakes::http_post(r.port, "/request", R"({"type":"create_folder","parent_id":null})");
    ASSERT_TRUE(made.ok);
    auto at = made.body.find(R"("id":")");
    ASSERT_NE(at, std::string::npos) << made.body;
    const std::string folder = made.body.substr(at + 6, made.body.find('"', at + 6) - at - 6);
    // 25 files in the folder ("in-…") and 5 at the root ("top-…"): 30 in all.
    auto add = [&](const std::string& parent, const std::string& stem, int n) {
        std::string sources;
        for (int i = 0; i < n; ++i) {
            const auto p = r.tmp / "imgs" / (stem + std::to_string(i) + ".png");
            test_support::write_png(p, 10 + i, 10);
            if (!sources.empty()) sources += ",";
            sources += R"({"parent_id":)" + parent + R"(,"url":"file://)" + p.string() +
                       R"(","link":null,"name":null,"description":null,"tags":null,"rating":null,"creation":null,)"
                       R"("conflict_action":"rename","is_move":false})";
        }
        auto res = fakes::http_post(r.port, "/request", R"({"type":"create_entry","sources":[)" + sources + "]}");
        ASSERT_TRUE(res.ok);
        ASSERT_EQ(res.body.find("error"), std::string::npos) << res.body;
    };
    add("\"" + folder + "\"", "inside", 25);
    add("null", "top", 5);

    fakes::WsClient a(r.port);
    a.send(R"([64,"sync"])");
    Tree tree;
    std::vector<std::string> others;
    ASSERT_TRUE(tree.until(a, [&] { return tree.at({"~:folders|all"}) != nullptr; }, others));
    // The header of the current route when it shows `page`; the router numbers routes itself.
    auto info = [&](const std::string& page) -> const codec::Value* {
        const auto* routes = tree.at({"router", "routes"});
        const auto* current = tree.at({"router", "current"});
        if (!routes || !routes->is_array() || !current || !current->is_integer()) return nullptr;
        for (const auto& rt : routes->as_array()) {
            if (rt.find("id")->as_uint() != current->as_uint() || rt.find("page")->as_string() != page) continue;
            return tree.at({"pages", "~i" + std::to_string(rt.find("page_id")->as_uint()), "info"});
        }
        return nullptr;
    };
    struct Case {
        std::string page;
        std::string route;
        std::uint64_t file_count;  // the header's count of the listing's files
        std::uint64_t matched;  // 0: filtered, as many as the listing lists
    };
    const std::vector<Case> cases{
        {"files_all", R"("page":"files_all","params":{"filters":null})", 30, 30},
        {"files_uncategorized", R"("page":"files_uncategorized")", 5, 5},
        {"files_folder", R"("page":"files_folder","params":{"folder_id":")" + folder + "\"}", 25, 25},
        {"files_all", R"("page":"files_all","params":{"filters":{"filename":[{"should":"top"}]}})", 30, 0},
    };
    std::uint64_t id = 10;
    for (const auto& c : cases) {
        ++id;  // the router numbers its routes itself
        a.send(R"([94,{"ns":"router","type":"push","data":{"route":{"id":)" + std::to_string(id) + "," + c.route +
               R"(,"modal":false}}}])");
        // Counters and the index follow the library's own workers: the
        // listing is asked for again until its header has settled.
        auto settled = [&] {
            const auto* i = info(c.page);
            return i && i->find("loaded") && i->find("loaded")->as_bool() &&
                   i->find("file_count")->as_uint() == c.file_count;
        };
        bool done = false;
        for (int round = 0; round < 20 && !done; ++round) {
            done = tree.until(a, settled, others, 40);
            if (!done) a.send(R"([94,{"ns":"router","type":"refresh"}])");
        }
        const auto* i = info(c.page);
        ASSERT_TRUE(done) << c.route << ": " << (i ? codec::to_text(*i) : codec::to_text(*tree.at({"router"})));
        if (c.matched) {
            EXPECT_EQ(i->find("filter_matched")->as_uint(), c.matched) << c.route << ": " << codec::to_text(*i);
            continue;
        }
        // A filtered listing: its hits come from the search index, which may
        // still be taking the new entries in; the header counts what the
        // listing lists, read again until both come from one state of it.
        std::uint64_t listed = 0, matched = 1;
        for (int round = 0; round < 20 && listed != matched; ++round) {
            const auto seq = std::to_string(100 + round);
            a.send(R"([94,{"ns":"page","type":"update_selection","data":{"op":"select_all","ids":[]}}])");
            a.send("[63," + seq + R"(,{"type":"get_selected_entries"}])");
            std::optional<std::string> selected;
            ASSERT_TRUE(tree.until(a, [&] {
                for (const auto& f : others)
                    if (f.rfind("[126," + seq + ",", 0) == 0) selected = f;
                return selected.has_value();
            }, others));
            listed = 0;
            for (auto at = selected->find(R"("content_type")"); at != std::string::npos;
                 at = selected->find(R"("content_type")", at + 1)) {
                ++listed;
            }
            a.send(R"([94,{"ns":"router","type":"refresh"}])");
            tree.until(a, [] { return false; }, others, 3);
            matched = info(c.page)->find("filter_matched")->as_uint();
        }
        EXPECT_EQ(matched, listed) << c.route;
        EXPECT_LE(listed, 5u) << "only the files named top…";
    }
}

}  // namespace
}  // namespace vellora::uix

namespace vellora::uix {
namespace {

// Cutting a text into words may take long: the engine answers other
// requests meanwhile. The tokenizer here waits for the test's word before
// it cuts, so that the ping is sure to come while it works.
TEST(WsEndToEnd, OtherRequestsAreAnsweredWhileATextIsCutIntoWords) {
    auto gate = std::make_shared<std::promise<void>>();
    auto started = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    auto begun = started->get_future();
    Running r(false, [open, started](const std::string& text) {
        started->set_value();
        open.wait();
        std::vector<Token> out;
        for (auto& w : core::search::segment_words(text)) out.push_back(Token{std::move(w.word), w.freq});
        return out;
    });
    fakes::WsClient a(r.port);
    a.send(R"([63,1,{"type":"tokenize","text":"设计 logo"}])");
    begun.wait();
    // Another client asks, as a connection's own requests are taken in turn.
    fakes::WsClient b(r.port);
    b.send(R"([63,2,{"type":"ping"}])");
    auto pong = next_frame(b, "[126,2,", "", 50);
    gate->set_value();
    ASSERT_TRUE(pong) << "no answer to the ping while the text was being cut";
    EXPECT_EQ(*pong, "[126,2,{\"type\":\"ok\",\"result\":\"pong\"}]\r\n");
    auto words = next_frame(a, "[126,1,", "", 50);
    ASSERT_TRUE(words);
    EXPECT_NE(words->find(R"("word":"logo")"), std::string::npos) << *words;
}

}  // namespace
}  // namespace vellora::uix

namespace vellora::uix {
namespace {

// The all-files page follows a sort key chosen for it: its listing (which a
// select-all walks) comes in that key's order, either way round.
TEST(WsEndToEnd, TheAllFilesPageListsInTheChosenOrder) {
    Running r(true);
    fs::create_directories(r.tmp / "imgs");
    // Made in this order, so that neither the id order nor its mirror is
    // the order of the names or of the sizes.
    const std::vector<std::pair<std::string, int>> files{{"bravo", 60}, {"charlie", 2}, {"alpha", 20}, {"delta", 40}};
    std::map<std::string, std::uintmax_t> sizes;
    for (const auto& [name, side] : files) {
        const auto p = r.tmp / "imgs" / (name + ".png");
        test_support::write_png(p, side, side);
        sizes[name + ".png"] = fs::file_size(p);
        const std::string source = R"({"parent_id":null,"url":"file://)" + p.string() +
                                   R"(","link":null,"name":null,"description":null,"tags":null,"rating":null,"creation":null,)"
                                   R"("conflict_action":"rename","is_move":false})";
        auto made = fakes::http_post(r.port, "/request", R"({"type":"create_entry","sources":[)" + source + "]}");
        ASSERT_TRUE(made.ok);
        ASSERT_EQ(made.body.find("error"), std::string::npos) << made.body;
    }
    std::vector<std::string> by_name, by_size;
    for (const auto& [name, side] : sizes) by_name.push_back(name), by_size.push_back(name);
    std::sort(by_name.begin(), by_name.end());
    std::sort(by_size.begin(), by_size.end(), [&](auto& a, auto& b) { return sizes[a] < sizes[b]; });
    ASSERT_TRUE(std::adjacent_find(by_size.begin(), by_size.end(), [&](auto& a, auto& b) { return sizes[a] == sizes[b]; }) ==
                by_size.end());
    auto reversed = [](std::vector<std::string> v) {
        std::reverse(v.begin(), v.end());
        return v;
    };

    fakes::WsClient a(r.port);
    a.send(R"([64,"sync"])");
    Tree tree;
    std::vector<std::string> others;
    ASSERT_TRUE(tree.until(a, [&] { return tree.at({"~:folders|all"}) != nullptr; }, others));
    a.send(R"([94,{"ns":"router","type":"push","data":{"route":{"id":1,"page":"files_all","params":{"filters":null},"modal":false}}}])");
    std::uint64_t seq = 20;
    auto listed = [&] {
        const auto s = std::to_string(++seq);
        a.send(R"([94,{"ns":"page","type":"update_selection","data":{"op":"select_all","ids":[]}}])");
        a.send("[63," + s + R"(,{"type":"get_selected_entries"}])");
        auto f = next_frame(a, "[126," + s + ",", "");
        std::vector<std::string> names;
        if (!f) return names;
        for (auto at = f->find(R"("name":")"); at != std::string::npos; at = f->find(R"("name":")", at + 1)) {
            const auto from = at + 8;
            names.push_back(f->substr(from, f->find('"', from) - from));
        }
        return names;
    };
    struct Case {
        std::string event;
        std::vector<std::string> order;
    };
    const std::vector<Case> cases{
        {R"({"type":"update_sort_by","data":{"sort_by":"name"}})", reversed(by_name)},  // the page's own order is desc
        {R"({"type":"update_sort_order","data":{"sort_order":"asc"}})", by_name},
        {R"({"type":"update_sort_by","data":{"sort_by":"size"}})", by_size},
        {R"({"type":"update_sort_order","data":{"sort_order":"desc"}})", reversed(by_size)},
    };
    for (const auto& c : cases) {
        a.send(R"([94,{"ns":"page",)" + c.event.substr(1) + "]");
        EXPECT_EQ(listed(), c.order) << c.event;
    }

    // A new entry after the name order is kept takes its place in it.
    const auto p = r.tmp / "imgs" / "aardvark.png";
    test_support::write_png(p, 8, 8);
    const std::string source = R"({"parent_id":null,"url":"file://)" + p.string() +
                               R"(","link":null,"name":null,"description":null,"tags":null,"rating":null,"creation":null,)"
                               R"("conflict_action":"rename","is_move":false})";
    auto made = fakes::http_post(r.port, "/request", R"({"type":"create_entry","sources":[)" + source + "]}");
    ASSERT_TRUE(made.ok);
    ASSERT_EQ(made.body.find("error"), std::string::npos) << made.body;
    by_name.insert(by_name.begin(), "aardvark.png");
    a.send(R"([94,{"ns":"page","type":"update_sort_by","data":{"sort_by":"name"}}])");
    a.send(R"([94,{"ns":"page","type":"update_sort_order","data":{"sort_order":"asc"}}])");
    EXPECT_EQ(listed(), by_name) << "after a new entry";
}

}  // namespace
}  // namespace vellora::uix

namespace vellora::uix {
namespace {


std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An upload whose thumbnail cannot be made is refused before anything is
// written: a client that sees the failure and sends it again finds no
// earlier copy in the library. Good uploads are stored as sent.
TEST(WsEndToEnd, AnUploadIsStoredWholeOrNotAtAll) {
    Running r;
    const fs::path lib = r.tmp / "lib";
    const fs::path main_db = lib / ".vellora" / "database" / "main.db";
    const fs::path thumbs_db = lib / ".vellora" / "database" / "thumbs.db";
    fs::create_directories(r.tmp / "in");
    const fs::path good_thumb = r.tmp / "in" / "thumb.png";
    test_support::write_png(good_thumb, 20, 10);
    const std::string thumb_png = file_bytes(good_thumb);
    const std::string plain_file = R"(form-data; name="file"; filename="x.png")";

    struct Case {
        std::string label;
        std::string file_disposition;
        std::optional<std::string> thumb;
        bool stored;
        std::string thumb_size;  // width x height of the stored thumbnail; empty for none
    };
    const std::vector<Case> cases = {
        {"thumbnail part not a picture", plain_file, std::string("this is no picture"), false, ""},
        {"empty thumbnail part", plain_file, std::string(), false, ""},
        {"truncated PNG thumbnail", plain_file, thumb_png.substr(0, thumb_png.size() / 2), false, ""},
        {"good thumbnail", plain_file, thumb_png, true, "20x10"},
        {"no thumbnail", plain_file, std::nullopt, true, ""},
        {"quoted ';' in the file name before the part's name",
         R"(form-data; filename="x; name=thumb"; name="file")", std::nullopt, true, ""},
        {"quoted ';' in the file name after the part's name",
         R"(form-data; name="file"; filename="a;b.png")", std::nullopt, true, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        const std::string stem = "up" + std::to_string(i);
        const fs::path src = r.tmp / "in" / (stem + ".png");
        test_support::write_png(src, 30 + static_cast<std::uint32_t>(i), 12);  // content of its own
        const std::string data = file_bytes(src);

        const std::string b = "vlUploadBoundary";
        std::string body;
        auto field = [&](const std::string& disposition, const std::string& value) {
            body += "--" + b + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + value + "\r\n";
        };
        field(R"(form-data; name="file_name")", stem + ".png");
        field(R"(form-data; name="file_size")", std::to_string(data.size()));
        field(c.file_disposition, data);
        if (c.thumb) field(R"(form-data; name="thumb"; filename="t.png")", *c.thumb);
        body += "--" + b + "--\r\n";
        auto answer = fakes::http_post(r.port, "/api/upload", body,
                                       "Content-Type: multipart/form-data; boundary=" + b + "\r\n");
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body.find(R"("ok":false)") == std::string::npos, c.stored) << answer.body;

        const auto rows = test_support::column_rows(main_db, "SELECT name FROM entries WHERE name LIKE '" + stem + "%'");
        std::vector<std::string> on_disk;
        for (const auto& f : fs::directory_iterator(lib))
            if (f.path().filename().string().rfind(stem, 0) == 0) on_disk.push_back(f.path().filename().string());
        const std::vector<std::string> expected =
            c.stored ? std::vector<std::string>{stem + ".png"} : std::vector<std::string>{};
        EXPECT_EQ(rows, expected);
        EXPECT_EQ(on_disk, expected);
        if (c.stored) {
            EXPECT_EQ(file_bytes(lib / (stem + ".png")), data);
        }
        std::vector<std::string> cached;
        for (const auto& f : fs::recursive_directory_iterator(lib / ".vellora.cache"))
            if (f.is_regular_file()) cached.push_back(f.path().filename().string());
        EXPECT_EQ(cached, std::vector<std::string>{});
        if (!c.thumb_size.empty()) {
            const auto hash = test_support::column_rows(main_db, "SELECT content_hash FROM entries WHERE name = '" + stem + ".png'");
            ASSERT_EQ(hash.size(), 1u);
            EXPECT_EQ(test_support::column_rows(thumbs_db, "SELECT width || 'x' || height FROM thumbnails WHERE key = 'thumb/" +
                                             hash[0] + "'"),
                      std::vector<std::string>{c.thumb_size});
        }
    }
}

// Idle connections to the local server and to the file server at once, more
// than the descriptor limit allows, still leave the library what it needs:
// a file dropped into it gets its row, and a client already connected is
// answered.
TEST(WsEndToEnd, IdleConnectionsToBothServersLeaveTheLibraryItsDescriptors) {
    auto logs = std::make_shared<log::CaptureSink>();
    log::set_sinks({logs, log::stderr_sink()});
    auto logged = [&](std::initializer_list<std::string_view> parts) {
        for (int i = 0; i < 2000; ++i) {
            for (auto part : parts)
                if (logs->contains(part)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    {
        test_support::SoftLimit limit;
        ASSERT_TRUE(limit.lower_to(256));
        Running r;
        const fs::path main_db = r.tmp / "lib" / ".vellora" / "database" / "main.db";
        // The file server starts with the library.
        const std::string key = R"("file_server":"http://127.0.0.1:)";
        fakes::HttpAnswer dump;
        auto at = std::string::npos;
        for (int i = 0; i < 200 && at == std::string::npos; ++i) {
            if (i > 0) std::this_thread::sleep_for(100ms);
            dump = fakes::http_post(r.port, "/request", R"({"type":"dump_state"})");
            at = dump.body.find(key);
        }
        ASSERT_NE(at, std::string::npos) << dump.body.substr(0, 400);
        const auto file_port = static_cast<std::uint16_t>(std::stoi(dump.body.substr(at + key.size())));
        fakes::WsClient client(r.port);
        ASSERT_TRUE(pong(client, 1, 20));

        const std::string host = "Host: 127.0.0.1:";
        test_support::HeldElsewhere to_local(r.port, 300, "POST /request HTTP/1.1\r\n" + host);
        test_support::HeldElsewhere to_files(file_port, 300, "GET /masters/1 HTTP/1.1\r\n" + host);
        ASSERT_EQ(to_local.made(), 300);
        ASSERT_EQ(to_files.made(), 300);
        // Each server has taken what it will take once it refuses one or finds no descriptor.
        ASSERT_TRUE(logged({"new connections are closed at once", "Out of file descriptors: accepting"}));
        ASSERT_TRUE(logged({"file-server: Too many open connections", "Out of file descriptors: accept error"}));

        {
            std::ofstream out(r.tmp / "lib" / "dropped.txt");
            ASSERT_TRUE(out) << "no descriptor left to write the file";
            out << "dropped while the servers were full\n";
        }
        // Well within the time the file server waits for a head.
        std::vector<std::string> rows;
        for (int i = 0; i < 60 && rows.empty(); ++i) {
            std::this_thread::sleep_for(100ms);
            rows = test_support::column_rows(main_db, "SELECT name FROM entries WHERE name = 'dropped.txt'");
        }
        EXPECT_EQ(rows, std::vector<std::string>{"dropped.txt"});
        client.send(R"([63,2,{"type":"create_folder","parent_id":null}])");
        bool answered = false;
        for (int i = 0; i < 20 && !answered; ++i) {
            auto f = client.next(1s);
            answered = f && f->rfind("[126,2,{\"type\":\"ok\"", 0) == 0;
        }
        EXPECT_TRUE(answered);
        EXPECT_FALSE(logs->contains("Too many open files"));
    }
    log::set_sinks({log::stderr_sink()});
}

}  // namespace
}  // namespace vellora::uix
