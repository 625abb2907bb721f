// The library search in the running program: a library folder imported at
// start, indexed, and filtered from a page as the desktop application does;
// the Chinese word list of the Tokenize request; and an index damaged while
// the program was killed, rebuilt at the next start.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "tests/e2e/tray_fixture.h"
#include "tests/e2e/upload_client.h"
#include "tests/fakes/desktop_client.h"
#include "tests/support/png_file.h"

namespace vellora::e2e {
namespace {

using namespace std::chrono_literals;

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
        // A port the system picks: a port searched for among other programs can be taken by one of them.
        return start({"--agent-mode", "--local-mode", "true", "--port", "0", "--path", lib.string()}, root / err);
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
    // Starts the program for a kill round, its log named after the round; the
    // first round imports the folder and waits for its index.
    void start_kill_round(int round, pid_t& tray, std::uint16_t& port) {
        fs::remove(data() / "server.port");
        tray = run("tray" + std::to_string(round) + ".err");
        auto running = running_port();
        ASSERT_TRUE(running) << "round " << round;
        port = *running;
        if (round == 0) {
            fakes::WsClient c(port);
            c.send(R"([58,{"type":"import"}])");
            wait_indexed();
        }
    }

    // The entry ids the page lists once it has loaded after the filter.
    // An empty kind stands for filters of several kinds, which come as one merge.
    std::set<std::string> filtered(fakes::WsClient& c, const std::string& kind, const std::string& filters) {
        c.send(R"([94,{"ns":"page","type":"set_filters","data":{"filters":)" + filters + "}}]");
        std::string seen;
        last_frames.clear();
        const std::string set_path = kind.empty() ? "/filter_bar/filters\"" : "/filter_bar/filters/" + kind;
        if (!frame_with(c, set_path, seen, 10s)) {
            last_frames = seen;
            return {};
        }
        std::string after = seen.substr(seen.find(set_path));
        // The page's info says when the first page of ids has come, as one field or in a merge of all.
        if (after.find(R"("loaded":true)") == std::string::npos &&
            !frame_with(c, R"(/info/loaded","value":true)", after, 10s)) {
            last_frames = after;
            return {};
        }
        // The cells follow once their entries are in the engine's cache: in
        // the same frame or a later one (the refresh before them empties the list).
        const bool cells_came = frame_with(c, R"("cells":[{)", after, 10s);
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

    // The import the desktop application asks for; the initialize job then rebuilds the index.
    void import_and_index(std::uint16_t port) {
        fakes::WsClient c(port);
        c.send(R"([58,{"type":"import"}])");
        wait_indexed();
    }
    // Opens the all-files page as the desktop application does and waits until it has loaded.
    void open_all_files(fakes::WsClient& c) {
        c.send(R"([64,"sync"])");
        c.send(R"([94,{"ns":"router","type":"push","data":{"route":{"id":3,"page":"files_all","params":{"filters":null}},"modal":false}}])");
        std::string opened;
        // The first page of ids has come: the info's field alone, or in a merge of the info.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (opened.find(R"(/info/loaded","value":true)") == std::string::npos &&
               opened.find(R"("loaded":true)") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << opened.substr(0, 2000);
            if (auto f = c.next(2s)) opened += *f;
        }
    }

    // Lists the filter's entries until they hold every one of `want` (the
    // index commits a moment after the row), or the deadline passes.
    bool lists_all(fakes::WsClient& c, const std::string& kind, const std::string& filters,
                   const std::set<std::string>& want, std::set<std::string>& got) {
        return lists_until(c, kind, filters, got, [&] { return std::includes(got.begin(), got.end(), want.begin(), want.end()); });
    }
    // Lists the filter's entries until they are exactly `want`: a file whose
    // creation reaches the page after the filter is set shows under it until
    // the page lists again.
    bool lists_exactly(fakes::WsClient& c, const std::string& kind, const std::string& filters,
                       const std::set<std::string>& want, std::set<std::string>& got) {
        return lists_until(c, kind, filters, got, [&] { return got == want; });
    }
    // Clears the filters and sets them again until `done` holds of what is listed, or 30 s pass.
    bool lists_until(fakes::WsClient& c, const std::string& kind, const std::string& filters,
                     std::set<std::string>& got, const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (true) {
            c.send(R"([94,{"ns":"page","type":"clear_filters"}])");
            std::string cleared;
            frame_with(c, R"(/info/loaded","value":true)", cleared, 10s);
            got = filtered(c, kind, filters);
            if (done()) return true;
            if (std::chrono::steady_clock::now() > until) return false;
        }
    }
};

// Solid colours and the filter text each is found by.
struct Colour {
    const char* name;
    std::uint8_t r, g, b;
    const char* query;
};
const Colour kColours[] = {{"red", 255, 0, 0, "#ff0000"}, {"green", 0, 255, 0, "#00ff00"},
                           {"grey", 40, 40, 40, "#282828"}, {"black", 0, 0, 0, "#000000"}};

std::string e2e_source(const fs::path& p) {
    return R"({"parent_id":null,"url":"file://)" + p.string() + R"(","conflict_action":"abort"})";
}

std::string e2e_action(int id, const std::string& type, const std::string& data) {
    return R"([58,{"type":"action","action":{"type":"create","data":[)" + std::to_string(id) + R"(,{"type":")" + type +
           R"(","data":)" + data + "}]}}]";
}

// Rows carrying the tag id as one "|"-separated piece of their tags text.
std::string e2e_holding(const std::string& tag) {
    return "SELECT id FROM entries WHERE '|' || tags || '|' LIKE '%|" + tag + "|%' ORDER BY id";
}

// Entries that come by create_entry and by the watcher are found by their
// palette's colours and their new description once those rows are stored,
// round after round; a delete-tags right after an add-entry-tags leaves no
// entry holding the deleted tag.
TEST_F(SearchTray, EveryCommittedChangeReachesTheIndexAndTagActionsReadMainDb) {
    lib = root / "LIB";
    fs::create_directories(lib);
    const fs::path src = root / "src";
    fs::create_directories(src);
    run("tray.err");
    auto port = running_port();
    ASSERT_TRUE(port);
    import_and_index(*port);
    fakes::WsClient c(*port);
    ASSERT_NO_FATAL_FAILURE(open_all_files(c));

    constexpr int kRounds = 20;
    int action = 100;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string tag = "r" + std::to_string(round);
        std::string sources;
        for (const Colour& k : kColours) {
            const std::string made = tag + "_made_" + k.name + ".png";
            test_support::write_solid_png(src / made, 64, 64, k.r, k.g, k.b);
            sources += (sources.empty() ? "" : ",") + e2e_source(src / made);
            test_support::write_solid_png(lib / (tag + "_seen_" + k.name + ".png"), 64, 64, k.r, k.g, k.b);
        }
        c.send(e2e_action(++action, "create_entry", R"({"sources":[)" + sources + "]}"));
        // Every row of the round, with its palette stored.
        std::map<std::string, std::string> row;
        ASSERT_TRUE(eventually([&] {
            auto rows = column_rows(main_db(), "SELECT name || '=' || id FROM entries WHERE name LIKE '" + tag +
                                                   "\\_%' ESCAPE '\\' AND status & 16 = 16");
            if (rows.size() != 8) return false;
            for (const auto& n : rows) row[n.substr(0, n.find('='))] = n.substr(n.find('=') + 1);
            return true;
        }, 120s));
        for (const Colour& k : kColours) {
            const std::set<std::string> want = {row[tag + "_made_" + k.name + ".png"], row[tag + "_seen_" + k.name + ".png"]};
            std::set<std::string> got;
            // With the round's name, so that the hits fit the first page.
            EXPECT_TRUE(lists_all(c, "",
                                  R"({"filename":[{"must":")" + tag + R"("}],"color":[{"should":")" + k.query + R"("}]})",
                                  want, got))
                << k.query << " listed " << got.size() << "\n" << last_frames.substr(0, 2000);
        }

        // A new description on every entry of the round, then filtered by it.
        std::set<std::string> all;
        std::string ids;
        for (const auto& [n, id] : row) {
            all.insert(id);
            ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
        }
        const std::string word = "roundword" + std::to_string(round);
        c.send(e2e_action(++action, "update_entry_description", "{\"ids\":[" + ids + "],\"description\":\"" + word + "\"}"));
        ASSERT_TRUE(eventually([&] {
            return column_rows(main_db(), "SELECT id FROM entries WHERE description = '" + word + "'").size() == 8;
        }));
        std::set<std::string> got;
        EXPECT_TRUE(lists_all(c, "keyword", R"({"keyword":[{"must":")" + word + R"("}]})", all, got))
            << word << " listed " << got.size();

        // A tag on three entries, deleted at once.
        const std::string three = "[\"" + row[tag + "_made_red.png"] + "\",\"" + row[tag + "_seen_green.png"] + "\",\"" +
                                  row[tag + "_made_black.png"] + "\"]";
        c.send(e2e_action(++action, "add_entry_tags",
                          "{\"entry_ids\":" + three + R"(,"tags":[{"type":"name","value":{"temp_id":"t)" +
                              std::to_string(round) + R"(","name":")" + tag + R"("}}]})"));
        std::string tag_id;
        ASSERT_TRUE(eventually([&] {
            auto t = column_rows(main_db(), "SELECT id FROM tags WHERE name = '" + tag + "'");
            if (t.empty()) return false;
            tag_id = t[0];
            return column_rows(main_db(), e2e_holding(tag_id)).size() == 3;
        }));
        std::string seen;
        c.send(e2e_action(++action, "delete_tags", "{\"tag_ids\":[\"" + tag_id + "\"]}"));
        ASSERT_TRUE(frame_with(c, "成功删除 1 个标签", seen)) << seen.substr(0, 2000);
        EXPECT_TRUE(column_rows(main_db(), "SELECT id FROM tags WHERE id = " + tag_id).empty());
        EXPECT_EQ(column_rows(main_db(), e2e_holding(tag_id)), std::vector<std::string>{});

    }
}

// Files in the folder before the first start, brought in by the import, are
// found by their colours; then, round after round, a new tag filters the
// entries just given it and a renamed entry is found by its new name and no
// longer by its old one.
TEST_F(SearchTray, ImportedFilesNewTagsAndNewNamesAreFoundRoundAfterRound) {
    lib = root / "LIB";
    fs::create_directories(lib);
    // Files in the folder before the first start come in by the import.
    for (const Colour& k : kColours) test_support::write_solid_png(lib / (std::string("imp_") + k.name + ".png"), 64, 64, k.r, k.g, k.b);
    run("tray.err");
    auto port = running_port();
    ASSERT_TRUE(port);
    import_and_index(*port);
    fakes::WsClient c(*port);
    ASSERT_NO_FATAL_FAILURE(open_all_files(c));
    {
        std::map<std::string, std::string> row;
        ASSERT_TRUE(eventually([&] {
            auto rows = column_rows(main_db(), "SELECT name || '=' || id FROM entries WHERE name LIKE 'imp\\_%' ESCAPE '\\' AND status & 16 = 16");
            if (rows.size() != 4) return false;
            for (const auto& n : rows) row[n.substr(0, n.find('='))] = n.substr(n.find('=') + 1);
            return true;
        }, 60s));
        for (const Colour& k : kColours) {
            std::set<std::string> got;
            EXPECT_TRUE(lists_exactly(c, "", R"({"filename":[{"must":"imp"}],"color":[{"should":")" + std::string(k.query) + R"("}]})",
                                      {row[std::string("imp_") + k.name + ".png"]}, got))
                << "imported " << k.query << " listed " << got.size() << "\n" << last_frames.substr(0, 2000);
        }
    }

    constexpr int kRounds = 20;
    int action = 100;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Words far apart, so that the fuzzy name search for one lists no other round's.
        const std::string tag = "tag" + std::string(4, static_cast<char>('a' + round));
        for (const char* n : {"_one.txt", "_two.txt", "_three.txt"}) std::ofstream(lib / (tag + n)) << tag << n;
        std::map<std::string, std::string> row;
        ASSERT_TRUE(eventually([&] {
            auto rows = column_rows(main_db(), "SELECT name || '=' || id FROM entries WHERE name LIKE '" + tag +
                                                   "\\_%' ESCAPE '\\'");
            if (rows.size() != 3) return false;
            for (const auto& n : rows) row[n.substr(0, n.find('='))] = n.substr(n.find('=') + 1);
            return true;
        }, 60s));
        const std::string one = row[tag + "_one.txt"], two = row[tag + "_two.txt"], three = row[tag + "_three.txt"];
        c.send(e2e_action(++action, "add_entry_tags",
                          "{\"entry_ids\":[\"" + one + "\",\"" + two + R"("],"tags":[{"type":"name","value":{"temp_id":"t)" +
                              std::to_string(round) + R"(","name":")" + tag + R"("}}]})"));
        std::string tag_id;
        ASSERT_TRUE(eventually([&] {
            auto t = column_rows(main_db(), "SELECT id FROM tags WHERE name = '" + tag + "'");
            if (t.empty()) return false;
            tag_id = t[0];
            return column_rows(main_db(), e2e_holding(tag_id)).size() == 2;
        }));
        std::set<std::string> got;
        EXPECT_TRUE(lists_exactly(c, "tag", R"({"tag":[{"must":")" + tag_id + R"("}]})", {one, two}, got))
            << "tag " << tag_id << " listed " << got.size() << "\n" << last_frames.substr(0, 2000);

        const std::string word = "renamed" + std::string(6, static_cast<char>('a' + round));
        c.send(e2e_action(++action, "update_entry_name", "{\"id\":\"" + three + "\",\"name\":\"" + word + ".txt\"}"));
        ASSERT_TRUE(eventually([&] {
            return column_rows(main_db(), "SELECT id FROM entries WHERE name = '" + word + ".txt'") == std::vector<std::string>{three};
        }));
        got.clear();
        EXPECT_TRUE(lists_exactly(c, "filename", R"({"filename":[{"must":")" + word + R"("}]})", {three}, got))
            << word << " listed " << got.size() << "\n" << last_frames.substr(0, 2000);
        got.clear();
        // The round's word lists the two entries still named by it, not the renamed one.
        EXPECT_TRUE(lists_until(c, "filename", R"({"filename":[{"must":")" + tag + R"("}]})", got,
                                [&] { return got == std::set<std::string>{one, two}; }))
            << "the old name lists " << got.size();
    }
}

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
        ASSERT_NO_FATAL_FAILURE(open_all_files(c));
        {
        std::set<std::string> got;
        EXPECT_TRUE(lists_exactly(c, "filename", R"({"filename":[{"must":"lgo"}]})", logos, got)) << got.size() << " listed: " << last_frames.substr(0, 3000);
        }
        // Filters of another kind stay set with a new one: the page is cleared first.
        c.send(R"([94,{"ns":"page","type":"clear_filters"}])");
        std::string cleared;
        ASSERT_TRUE(frame_with(c, R"(/info/loaded","value":true)", cleared)) << cleared.substr(0, 2000);
        {
        std::set<std::string> got;
        EXPECT_TRUE(lists_exactly(c, "keyword", R"({"keyword":[{"must":"设计"}]})", cjk, got)) << got.size() << " listed: " << last_frames.substr(0, 3000);
        }

        c.send(R"([63,7,{"type":"tokenize","text":"我们今天设计海报，我们今天设计"}])");
        std::string reply;
        ASSERT_TRUE(frame_with(c, "[126,7,", reply)) << reply.substr(0, 2000);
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
    ASSERT_NO_FATAL_FAILURE(open_all_files(c));
    {
        std::set<std::string> got;
        EXPECT_TRUE(lists_exactly(c, "filename", R"({"filename":[{"must":"lgo"}]})", logos, got)) << got.size() << " listed: " << last_frames.substr(0, 3000);
        }
    std::string logs;
    for (const auto& e : fs::directory_iterator(data() / "logs")) logs += read_file(e.path());
    EXPECT_NE(logs.find("Error open index reader: "), std::string::npos);
}

// A huge text to cut into words gets a bounded answer, and the program
// answers on after it.
TEST_F(Tray, AHugeTextToCutIntoWordsHoldsNothingUp) {
    auto lib = root / "library";
    fs::create_directories(lib);
    start({"--agent-mode", "--port", "0", "--local-mode", "true", "--path", lib.string()}, root / "tray.err");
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

// Files the watcher brings in while the program is killed at random moments,
// five times over: after a start that settles, every entry main.db holds is
// found by a search, whether or not the killed run had committed its index,
// and a stray empty generation folder does not hide them.
TEST_F(SearchTray, EntriesStoredBeforeAKill9AreFoundAfterTheNextStart) {
    lib = root / "LIB";
    fs::create_directories(lib);
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    constexpr int kRounds = 5, kFiles = 12;
    auto round_rows = [&](int round) {
        return column_rows(main_db(), "SELECT id FROM entries WHERE name LIKE 'killround" + std::to_string(round) +
                                          " %' ORDER BY id");
    };
    for (int round = 0; round < kRounds; ++round) {
        pid_t tray = 0;
        std::uint16_t port = 0;
        ASSERT_NO_FATAL_FAILURE(start_kill_round(round, tray, port));
        for (int i = 0; i < kFiles; ++i) {
            std::ofstream(lib / ("killround" + std::to_string(round) + " n" + std::to_string(i) + ".txt")) << "file " << i;
        }
        // Killed once some of the burst is stored, a moment after that.
        const std::size_t some = std::uniform_int_distribution<std::size_t>(1, kFiles)(rng);
        ASSERT_TRUE(eventually([&] { return round_rows(round).size() >= some; }, 60s)) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
        ASSERT_EQ(::kill(tray, SIGKILL), 0);
        ASSERT_TRUE(wait_exit(tray));
    }
    // A stray empty folder with the largest generation number is no index to take.
    fs::create_directories(lib / ".vellora" / "index" / "2147483647");
    fs::remove(data() / "server.port");
    run("settled.err");
    auto port = running_port();
    ASSERT_TRUE(port);
    fakes::WsClient c(*port);
    ASSERT_NO_FATAL_FAILURE(open_all_files(c));
    for (int round = 0; round < kRounds; ++round) {
        const auto rows = round_rows(round);
        const std::set<std::string> want(rows.begin(), rows.end());
        ASSERT_FALSE(want.empty());
        std::set<std::string> got;
        EXPECT_TRUE(lists_all(c, "keyword", R"({"keyword":[{"must":"killround)" + std::to_string(round) + R"("}]})",
                              want, got))
            << "round " << round << ": " << want.size() << " in main.db, " << got.size() << " found";
    }
}

// Killed at random moments while uploads arrive, while a watcher burst
// commits segment after segment (and the index merges them), and while a
// rebuild of the index runs, twenty rounds: after a start that settles,
// every entry main.db holds is found by a search.
TEST_F(SearchTray, KilledDuringUploadsBurstsMergesAndRebuildsLosesNoEntryFromTheIndex) {
    lib = root / "LIB";
    fs::create_directories(lib);
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // At most a first page of entries per round (twenty cells), so that one listing shows them all.
    constexpr int kRounds = 20, kBurst = 18, kUploadsPerClient = 9;
    // Words far apart, so that a search for one round's word lists no other round.
    auto word = [](int round) { return "killround" + std::string(4, static_cast<char>('a' + round)); };
    auto round_rows = [&](int round) {
        return column_rows(main_db(), "SELECT id FROM entries WHERE name LIKE '" + word(round) + " %' ORDER BY id");
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t tray = 0;
        std::uint16_t port = 0;
        ASSERT_NO_FATAL_FAILURE(start_kill_round(round, tray, port));
        std::atomic<bool> killed{false};
        const int kind = round % 3;
        if (kind == 0) {
            // Uploads from two clients until the kill (or a first page of them).
            std::vector<std::thread> clients;
            std::atomic<int> confirmed_uploads{0};
            for (int k = 0; k < 2; ++k)
                clients.emplace_back([&, k] {
                    for (int i = 0; !killed && i < kUploadsPerClient; ++i) {
                        const std::string name = word(round) + " c" + std::to_string(k) + "-" + std::to_string(i) + ".bin";
                        if (confirmed(upload(port, name, "bytes of " + name, &killed))) ++confirmed_uploads;
                    }
                });
            const bool some = eventually([&] { return confirmed_uploads.load() > 0; }, 60s);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
            killed = true;
            ASSERT_EQ(::kill(tray, SIGKILL), 0);
            ASSERT_TRUE(wait_exit(tray));
            for (auto& t : clients) t.join();
            ASSERT_TRUE(some);
        } else {
            if (kind == 2) {
                // Something to rebuild, then the rebuild, killed while it runs.
                for (int i = 0; i < 8; ++i) std::ofstream(lib / (word(round) + " r" + std::to_string(i) + ".txt")) << "file " << i;
                ASSERT_TRUE(eventually([&] { return round_rows(round).size() == 8; }, 60s));
                fakes::WsClient c(port);
                c.send(R"([58,{"type":"rebuild_index"}])");
                // Its marker shows it began (a quick rebuild may be over before the first look).
                (void)eventually([&] { return fs::exists(lib / ".vellora" / "index" / "rebuild"); }, 5s);
            } else {
                // A burst the watcher stores and indexes commit by commit.
                for (int i = 0; i < kBurst; ++i)
                    std::ofstream(lib / (word(round) + " n" + std::to_string(i) + ".txt")) << "file " << i;
                const std::size_t some = std::uniform_int_distribution<std::size_t>(1, kBurst)(rng);
                ASSERT_TRUE(eventually([&] { return round_rows(round).size() >= some; }, 60s));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
            ASSERT_EQ(::kill(tray, SIGKILL), 0);
            ASSERT_TRUE(wait_exit(tray));
        }
    }
    fs::remove(data() / "server.port");
    run("settled.err");
    auto port = running_port();
    ASSERT_TRUE(port);
    fakes::WsClient c(*port);
    ASSERT_NO_FATAL_FAILURE(open_all_files(c));
    for (int round = 0; round < kRounds; ++round) {
        const auto rows = round_rows(round);
        const std::set<std::string> want(rows.begin(), rows.end());
        ASSERT_FALSE(want.empty()) << "round " << round;
        std::set<std::string> got;
        EXPECT_TRUE(lists_all(c, "keyword", R"({"keyword":[{"must":")" + word(round) + R"("}]})", want, got))
            << "round " << round << ": " << want.size() << " in main.db, " << got.size() << " found";
    }
}

// What a generation folder shows of a merge: the segments its commit point
// names, and the segment files on disk it does not name.
struct MergeView {
    std::string meta;
    std::size_t named = 0;
    std::set<std::string> named_ids;
    std::size_t unnamed_files = 0;
    std::set<std::string> unnamed;
};

// The segment ids of the files in a generation folder.
std::set<std::string> segment_files(const fs::path& generation) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(generation, ec)) {
        const std::string n = f.path().filename().string();
        if (n.find('.') == 32 && n.find_first_not_of("0123456789abcdef") == 32) out.insert(n.substr(0, 32));
    }
    return out;
}

// Files of segments outside `before` (what an earlier run left) count as unnamed.
std::optional<MergeView> merge_view(const fs::path& generation, const std::set<std::string>& before = {}) {
    const std::string meta = read_file(generation / "meta.json");
    static const std::regex id_re(R"re("segment_id"\s*:\s*"([0-9a-f-]+)")re");
    std::set<std::string> named;
    for (std::sregex_iterator it(meta.begin(), meta.end(), id_re), end; it != end; ++it) {
        std::string id = (*it)[1];
        id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
        named.insert(id);
    }
    if (meta.find("\"opstamp\"") == std::string::npos) return std::nullopt;
    MergeView v;
    v.meta = meta;
    v.named = named.size();
    v.named_ids = named;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(generation, ec)) {
        const std::string n = f.path().filename().string();
        if (n.find('.') != 32 || n.find_first_not_of("0123456789abcdef") != 32) continue;
        const std::string id = n.substr(0, 32);
        if (named.count(id) || before.count(id)) continue;
        ++v.unnamed_files;
        v.unnamed.insert(id);
    }
    return v;
}

// The generation folders of the index, by number.
std::vector<fs::path> generations(const fs::path& index_root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(index_root, ec)) {
        const std::string n = d.path().filename().string();
        if (!n.empty() && n.size() < 10 && n.find_first_not_of("0123456789") == std::string::npos) out.push_back(d.path());
    }
    return out;
}

// Killed while the index merges its segments, twenty rounds: a watcher burst
// commits its entries in one commit or a few, the merge policy merges once
// eight segments are committed, and the kill comes once the merged segment's
// files appear beside a commit point of this run still naming the eight.
// After a start that settles, every entry main.db holds is found by a search.
TEST_F(SearchTray, KilledWhileTheIndexMergesLosesNoEntryFromTheIndex) {
    lib = root / "LIB";
    fs::create_directories(lib);
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The merge policy's level count: eight committed segments start a merge.
    constexpr std::size_t kMergeAt = 8;
    constexpr int kRounds = 20, kBurst = 18;
    const fs::path index_root = lib / ".vellora" / "index";
    // A word per burst, each far from the others, at most a first page of entries each.
    std::vector<std::string> words;
    auto next_word = [&] {
        const int n = static_cast<int>(words.size());
        words.push_back("mergeround" + std::string(4, static_cast<char>('a' + n % 26)) +
                        std::string(4, static_cast<char>('a' + n / 26)));
        return words.back();
    };
    auto word_rows = [&](const std::string& w) {
        return column_rows(main_db(), "SELECT id FROM entries WHERE name LIKE '" + w + " %' ORDER BY id");
    };
    auto tasks_db = [&] { return lib / ".vellora" / "database" / "tasks.db"; };
    // When the periodic jobs run next: a start of a library that has them runs them, then sets it anew.
    auto periodic_run_at = [&] {
        const auto at = column_rows(tasks_db(), "SELECT run_at FROM tasks WHERE name = 'periodic'");
        return at.empty() ? std::string() : at[0];
    };
    // A kill that came a moment after the merge ended (its commit point
    // replaced) is no kill during a merge: that round is run again.
    int landed = 0;
    for (int round = 0; landed < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_LT(round, 2 * kRounds) << landed << " kills during a merge";
        const std::string periodic_before = periodic_run_at();
        pid_t tray = 0;
        std::uint16_t port = 0;
        ASSERT_NO_FATAL_FAILURE(start_kill_round(round, tray, port));
        // Settled first: the start's own checks have run and no indexing work
        // waits in tasks.db, so that the merges to come are the burst's.
        ASSERT_TRUE(eventually([&] {
            return (periodic_before.empty() || periodic_run_at() != periodic_before) &&
                   column_rows(tasks_db(), "SELECT id FROM tasks WHERE name <> 'periodic'").empty();
        }, 120s));
        // What the last run left of a merge it never ended is no merge of this run.
        std::map<fs::path, std::set<std::string>> left;
        std::map<fs::path, std::string> left_meta;
        for (const fs::path& g : generations(index_root)) {
            left[g] = segment_files(g);
            left_meta[g] = read_file(g / "meta.json");
        }
        // At the burst's first or second merge, at the merged segment's first or second file.
        const std::size_t kill_at = std::uniform_int_distribution<std::size_t>(1, 2)(rng);
        const std::size_t at_merge = std::uniform_int_distribution<std::size_t>(1, 2)(rng);
        std::set<std::string> merges_seen;
        bool in_merge = false;
        fs::path merging;
        std::string meta_at_kill;
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (!in_merge && std::chrono::steady_clock::now() < until) {
            const std::string w = next_word();
            // Pictures, whose processing ends at their first start: no later start indexes them again on its own.
            for (int i = 0; i < kBurst; ++i)
                test_support::write_solid_png(lib / (w + " n" + std::to_string(i) + ".png"), 16, 16, 40, 80, static_cast<std::uint8_t>(i));
            // Watched until the merge shows, or the burst is stored and committed without one.
            std::size_t quiet_looks = 0;
            std::string last_look;
            while (!in_merge && std::chrono::steady_clock::now() < until) {
                std::string look;
                for (const fs::path& g : generations(index_root)) {
                    const auto v = merge_view(g, left[g]);
                    if (!v) continue;
                    // A segment once named and merged away leaves its files until
                    // the next commit removes them: no file being written.
                    left[g].insert(v->named_ids.begin(), v->named_ids.end());
                    const bool merge_runs = v->named >= kMergeAt && v->meta != left_meta[g] && !v->unnamed.empty();
                    if (merge_runs) merges_seen.insert(v->unnamed.begin(), v->unnamed.end());
                    // The commit point read again after the folder: the merge had not ended meanwhile.
                    if (merge_runs && merges_seen.size() >= at_merge && v->unnamed_files >= kill_at &&
                        read_file(g / "meta.json") == v->meta) {
                        ASSERT_EQ(::kill(tray, SIGKILL), 0);
                        in_merge = true;
                        merging = g;
                        meta_at_kill = v->meta;
                        break;
                    }
                    look += g.string() + ':' + std::to_string(v->unnamed_files) + ':' + v->meta;
                }
                // Between merges: once the burst is all stored and the index folder stays as it
                // is (a due merge has begun, or nothing is written), the next burst.
                const bool busy = look != last_look;
                last_look = std::move(look);
                if (busy) {
                    quiet_looks = 0;
                } else if (!in_merge && ++quiet_looks % 500 == 0 && word_rows(w).size() == static_cast<std::size_t>(kBurst)) {
                    break;
                }
                std::this_thread::yield();
            }
        }
        ASSERT_TRUE(in_merge) << "no merge seen";
        ASSERT_TRUE(wait_exit(tray));
        // The kill came before the merge's end replaced the commit point.
        const auto after = merge_view(merging, left[merging]);
        ASSERT_TRUE(after) << merging;
        if (after->meta == meta_at_kill && after->unnamed_files >= 1) ++landed;
    }
    fs::remove(data() / "server.port");
    run("settled.err");
    auto port = running_port();
    ASSERT_TRUE(port);
    fakes::WsClient c(*port);
    ASSERT_NO_FATAL_FAILURE(open_all_files(c));
    std::set<std::string> found;
    for (const std::string& w : words) {
        const auto rows = word_rows(w);
        const std::set<std::string> want(rows.begin(), rows.end());
        std::set<std::string> got;
        EXPECT_TRUE(lists_all(c, "keyword", R"({"keyword":[{"must":")" + w + R"("}]})", want, got))
            << w << ": " << want.size() << " in main.db, " << got.size() << " found";
        found.insert(got.begin(), got.end());
    }
    // Every file entry main.db holds came from a burst, and is found.
    const auto all = column_rows(main_db(), "SELECT id FROM entries WHERE kind = 1 ORDER BY id");
    std::size_t missing = 0;
    for (const auto& id : all) missing += !found.count(id);
    EXPECT_EQ(missing, 0u) << "of " << all.size() << " entries";
}

}  // namespace
}  // namespace vellora::e2e
