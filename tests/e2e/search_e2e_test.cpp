// The library search in the running program: a library folder imported at
// start, indexed, and filtered from a page as the desktop application does;
// the Chinese word list of the Tokenize request; and an index damaged while
// the program was killed, rebuilt at the next start.
#include <signal.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "tests/e2e/tray_fixture.h"
#include "tests/fakes/desktop_client.h"

namespace vellora::e2e {
namespace {

using namespace std::chrono_literals;

// Frames until one holds `needle`, all of them appended to `seen`.
bool search_frame_with(fakes::WsClient& c, const std::string& needle, std::string& seen,
                       std::chrono::seconds limit = 60s) {
    if (seen.find(needle) != std::string::npos) return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto f = c.next(2s);
        if (!f) continue;
        seen += *f;
        if (f->find(needle) != std::string::npos) return true;
    }
    return false;
}

class SearchTray : public Tray {
protected:
    fs::path lib;
    fs::path main_db() const { return lib / ".vellora" / "database" / "main.db"; }
    std::map<std::string, std::string> ids;

    void make_library() {
        lib = root / "LIB";
        fs::create_directories(lib);
        for (const char* n : {"logo_final.png", "logo设计.ai", "设计图.png", "sunset_beach.jpg", "Photo poster.psd"}) {
            std::ofstream(lib / n) << "bytes of " << n;
        }
    }

    pid_t run(const std::string& err) {
        return start({"--agent-mode", "--local-mode", "true", "--path", lib.string()}, root / err);
    }

    // Waits until the five files are in main.db.
    void wait_imported() {
        ASSERT_TRUE(eventually([&] {
            auto names = column_rows(main_db(), "SELECT name || '=' || id FROM entries WHERE kind = 1");
            if (names.size() != 5) return false;
            for (const auto& n : names) ids[n.substr(0, n.find('='))] = n.substr(n.find('=') + 1);
            return true;
        }, 120s));
    }
    // Waits until the rebuild from main.db has run (its marker gone).
    void wait_indexed() {
        ASSERT_TRUE(eventually([&] { return !fs::exists(lib / ".vellora" / "index" / "rebuild"); }, 120s));
    }

    // The entry ids the page lists once it has loaded after the filter.
    std::set<std::string> filtered(fakes::WsClient& c, const std::string& kind, const std::string& filters) {
        c.send(R"([94,{"ns":"page","type":"set_filters","data":{"filters":)" + filters + "}}]");
        std::string seen;
        last_frames.clear();
        if (!search_frame_with(c, "/filter_bar/filters/" + kind, seen, 10s)) {
            last_frames = seen;
            return {};
        }
        std::string after = seen.substr(seen.find("/filter_bar/filters/" + kind));
        // The page's info says when the first page of ids has come, as one field or in a merge of all.
        if (after.find(R"("loaded":true)") == std::string::npos &&
            !search_frame_with(c, R"(/info/loaded","value":true)", after, 10s)) {
            last_frames = after;
            return {};
        }
        // The cells follow once their entries are in the engine's cache: in
        // the same frame or a later one (the refresh before them empties the list).
        const bool cells_came = search_frame_with(c, R"("cells":[{)", after, 10s);
        last_frames = after;
        if (!cells_came) return {};
        const std::size_t cells = after.rfind(R"("cells":[)");
        const std::string list = after.substr(cells, after.find(']', cells) - cells);
        std::set<std::string> out;
        static const std::regex id_re(R"re("id":"(\d+)")re");
        for (std::sregex_iterator it(list.begin(), list.end(), id_re), end; it != end; ++it) out.insert((*it)[1]);
        return out;
    }
    std::string last_frames;
};

TEST_F(SearchTray, FiltersListTheMatchingEntriesAndSurviveADamagedIndex) {
    make_library();
    const pid_t tray = run("tray.err");
    auto port = running_port();
    ASSERT_TRUE(port);
    {
        // The import the desktop application starts; the initialize job then rebuilds the index.
        wait_imported();
        fakes::WsClient c(*port);
        c.send(R"([58,{"type":"import"}])");
        wait_indexed();
    }
    const std::set<std::string> logos = {ids["logo_final.png"], ids["logo设计.ai"]};
    const std::set<std::string> cjk = {ids["设计图.png"], ids["logo设计.ai"]};
    {
        fakes::WsClient c(*port);
        c.send(R"([64,"sync"])");
        c.send(R"([94,{"ns":"router","type":"push","data":{"route":{"id":3,"page":"files_all","params":{"filters":null}},"modal":false}}])");
        std::string opened;
        ASSERT_TRUE(search_frame_with(c, R"(/info/loaded","value":true)", opened)) << opened.substr(0, 2000);
        EXPECT_EQ(filtered(c, "filename", R"({"filename":[{"must":"lgo"}]})"), logos) << last_frames.substr(0, 3000);
        // Filters of another kind stay set with a new one: the page is cleared first.
        c.send(R"([94,{"ns":"page","type":"clear_filters"}])");
        std::string cleared;
        ASSERT_TRUE(search_frame_with(c, R"(/info/loaded","value":true)", cleared)) << cleared.substr(0, 2000);
        EXPECT_EQ(filtered(c, "keyword", R"({"keyword":[{"must":"设计"}]})"), cjk) << last_frames.substr(0, 3000);

        c.send(R"([63,7,{"type":"tokenize","text":"我们今天设计海报，我们今天设计"}])");
        std::string reply;
        ASSERT_TRUE(search_frame_with(c, "[126,7,", reply)) << reply.substr(0, 2000);
        const std::string r = reply.substr(reply.find("[126,7,"));
        EXPECT_NE(r.find(R"("word":"我们")"), std::string::npos) << r.substr(0, 500);
        EXPECT_NE(r.find(R"("word":"设计")"), std::string::npos) << r.substr(0, 500);
        EXPECT_EQ(r.find(R"("word":"我们")"), r.rfind(R"("word":"我们")")) << r.substr(0, 500);
        EXPECT_NE(r.find(R"("freq":)"), std::string::npos);
    }

    // Killed, then a segment file of the live generation cut short.
    ASSERT_EQ(::kill(tray, SIGKILL), 0);
    ASSERT_TRUE(wait_exit(tray));
    const fs::path index = lib / ".vellora" / "index";
    fs::path live;
    int best = 0;
    for (const auto& e : fs::directory_iterator(index)) {
        const std::string n = e.path().filename().string();
        if (e.is_directory() && std::all_of(n.begin(), n.end(), ::isdigit) && std::stoi(n) > best) {
            best = std::stoi(n);
            live = e.path();
        }
    }
    bool cut = false;
    for (const auto& e : fs::directory_iterator(live)) {
        if (e.path().extension() == ".idx" && fs::file_size(e.path()) > 8) {
            fs::resize_file(e.path(), fs::file_size(e.path()) / 2);
            cut = true;
        }
    }
    ASSERT_TRUE(cut);

    fs::remove(data() / "server.port");
    run("tray2.err");
    port = running_port();
    ASSERT_TRUE(port);
    wait_imported();
    wait_indexed();
    fakes::WsClient c(*port);
    c.send(R"([64,"sync"])");
    c.send(R"([94,{"ns":"router","type":"push","data":{"route":{"id":3,"page":"files_all","params":{"filters":null}},"modal":false}}])");
    std::string opened;
    ASSERT_TRUE(search_frame_with(c, R"(/info/loaded","value":true)", opened)) << opened.substr(0, 2000);
    EXPECT_EQ(filtered(c, "filename", R"({"filename":[{"must":"lgo"}]})"), logos) << last_frames.substr(0, 3000);
    std::string logs;
    for (const auto& e : fs::directory_iterator(data() / "logs")) logs += read_file(e.path());
    EXPECT_NE(logs.find("Error open index reader: "), std::string::npos);
}

// A huge text to cut into words gets a bounded answer, and the program
// answers on after it.
TEST_F(Tray, AHugeTextToCutIntoWordsHoldsNothingUp) {
    auto lib = root / "library";
    fs::create_directories(lib);
    start({"--agent-mode", "--local-mode", "true", "--path", lib.string()}, root / "tray.err");
    auto port = running_port();
    ASSERT_TRUE(port);
    fakes::WsClient c(*port);
    std::uint64_t seq = 10;
    for (std::size_t mib : {4, 60}) {
        const std::string tok = std::to_string(++seq), ping = std::to_string(++seq);
        c.send("[63," + tok + R"(,{"type":"tokenize","text":")" + std::string(mib << 20, 'a') + "\"}]");
        c.send("[63," + ping + R"(,{"type":"ping"}])");
        std::vector<std::string> order;
        std::string answer;
        while (order.size() < 2) {
            auto f = c.next(120s);
            ASSERT_TRUE(f) << mib << " MiB: no answer";
            if (f->rfind("[126," + tok + ",", 0) == 0) {
                order.push_back("tokenize");
                answer = *f;
            } else if (f->rfind("[126," + ping + ",", 0) == 0) {
                order.push_back("ping");
            }
        }
        // One word, of no more than what a search box could hold.
        EXPECT_EQ(answer.rfind("[126," + tok + R"(,{"type":"ok","result":[{"freq":)", 0), 0u) << answer.substr(0, 200);
        EXPECT_LE(answer.size(), std::size_t{64 << 10}) << mib << " MiB";
    }
}

}  // namespace
}  // namespace vellora::e2e
