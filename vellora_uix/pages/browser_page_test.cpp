#include "vellora_uix/pages/browser_page.h"

#include <gtest/gtest.h>

#include "tests/fakes/http_listener.h"
#include "tests/support/scoped_env.h"
#include "vellora_uix/pages/pages_harness.h"

namespace vellora::uix::pages {
namespace {

using namespace testing;
namespace pe = protocol::page;

const char* kManifest = R"({"sites":[
  {"id":"baidu","name":"B","home":"h","icon":"i","url":"https://b.example/s?word={query}","category":"general","need_ladder":false,"need_login":false},
  {"id":"google","name":"G","home":"h","icon":"i","url":"https://g.example/search?q={query}&x={query}","category":"general","need_ladder":false,"need_login":false}],
  "scripts":{"baidu":"baidu.js"}})";

class BrowserPageTest : public PagesHarness {
protected:
    BrowserPageTest() : sites_env_("VL_SITES_PATH", (tmp / "sites").string()) {
        app_.hosts.release = server.url("");
        server.reply("/sites/manifest.json", fakes::ScriptedReply{200, {}, kManifest});
    }
    void open_browser() { push(protocol::RouteMatch(rm::Browser{})); }
    BrowserPage* page() { return page_of<BrowserPage>(protocol::RouteMatch(rm::Browser{})); }
    std::string node(const std::string& member) { return codec::to_text(at(page_pointer(page()->id()) + "/" + member)); }
    void tab_new(const std::string& url, std::optional<bool> reuse = std::nullopt) {
        page_event(protocol::PageEvent(pe::BrowserTabNew{url, reuse}));
    }
    std::vector<std::uint64_t> tab_ids() {
        std::vector<std::uint64_t> ids;
        for (const auto& t : page()->tabs()) ids.push_back(t.id);
        return ids;
    }
    std::vector<std::uint64_t> closed_views() {
        std::vector<std::uint64_t> ids;
        for (const auto& c : commands) {
            if (auto* v = std::get_if<protocol::command::CloseBrowserView>(&c)) ids.push_back(v->id);
        }
        return ids;
    }

    // The error text of the reply to `seq`; empty for a success.
    std::string error_text(std::uint64_t seq) {
        pool_barrier();
        for (auto& m : outgoing()) {
            auto* r = std::get_if<protocol::message::Response>(&m);
            if (!r || r->seq != seq) continue;
            if (auto* e = std::get_if<protocol::response::Error>(&r->response)) return e->message;
            return "";
        }
        return "no reply";
    }

    fakes::HttpListener server;
    test_support::ScopedEnv sites_env_;
};

TEST_F(BrowserPageTest, ANewPageHasOneUntouchedTab) {
    open_browser();
    EXPECT_EQ(node("tabs"),
              R"([{"can_go_back":false,"can_go_forward":false,"favicon":null,"loaded":false,"loading":false,)"
              R"("offscreen_views":null,"scroll_x":0,"scroll_y":0,"start_page":true,"tab_id":1,"title":null,"url":"_blank"}])");
    EXPECT_EQ(node("is_focus"), "true");
    EXPECT_NE(node("current_tab").find("\"tab_id\":1"), std::string::npos);
    EXPECT_EQ(node("site_groups"),
              R"({"current":1,"groups":[{"id":1,"name":"搜索引擎","sites":["baidu","google"]},)"
              R"({"id":2,"name":"灵感","sites":["huaban","pinterest","dribbble"]}]})");
    EXPECT_NE(node("all_site").find("\"id\":\"google\""), std::string::npos);
    EXPECT_TRUE(page()->sites_loaded());
}

TEST_F(BrowserPageTest, WithoutAnyManifestTheSiteListIsEmpty) {
    server.reply("/sites/manifest.json", fakes::ScriptedReply{404, {}, "gone"});
    open_browser();
    EXPECT_EQ(node("all_site"), "[]");
    EXPECT_FALSE(page()->sites_loaded());
    EXPECT_TRUE(request(5, protocol::Request(protocol::request::GetBrowserSiteScript{"baidu"})));
    EXPECT_EQ(error_text(5), "Site not found: baidu");
}

TEST_F(BrowserPageTest, ASearchBeforeTheSitesWaitsAndOnlyTheLastRuns) {
    hold_results = true;
    open_browser();
    const auto written = changes.size();
    tab_new("search://first", true);
    tab_new("search://cat dog", true);
    EXPECT_EQ(changes.size(), written);
    hold_results = false;
    for (auto& o : held) deliver(std::move(o));
    held.clear();
    pump();
    EXPECT_EQ(tab_ids(), (std::vector<std::uint64_t>{1}));
    const auto& tab = page()->tabs()[0];
    EXPECT_EQ(tab.url, "search://cat dog");
    ASSERT_TRUE(tab.offscreen_views);
    ASSERT_EQ(tab.offscreen_views->size(), 2u);
    EXPECT_EQ((*tab.offscreen_views)[0].url, "https://b.example/s?word=cat+dog");
    EXPECT_EQ((*tab.offscreen_views)[1].url, "https://g.example/search?q=cat+dog&x=cat+dog");
    EXPECT_EQ((*tab.offscreen_views)[1].title, "G");
    EXPECT_NE(node("tabs").find("cat+dog"), std::string::npos);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(page()->pending()));
}

TEST(BrowserSearchText, EncodingAndTheExactScheme) {
    EXPECT_EQ(form_urlencode("cat dog"), "cat+dog");
    EXPECT_EQ(form_urlencode("猫"), "%E7%8C%AB");
    EXPECT_EQ(form_urlencode("a*b-c.d_e~f/g"), "a*b-c.d_e%7Ef%2Fg");
    EXPECT_EQ(search_text("search://x"), std::optional<std::string_view>("x"));
    EXPECT_EQ(search_text("search://"), std::optional<std::string_view>(""));
    for (const char* url : {"Search://x", "SEARCH://x", "search:/x", "search:x", "https://x"}) {
        EXPECT_FALSE(search_text(url)) << url;
    }
}

TEST_F(BrowserPageTest, ClosingTabsPicksTheNeighbourAndKeepsOneTab) {
    open_browser();
    tab_new("https://a.example/");
    tab_new("https://b.example/");
    EXPECT_EQ(tab_ids(), (std::vector<std::uint64_t>{1, 2, 3}));
    // The same address again activates its tab.
    tab_new("https://a.example/");
    EXPECT_EQ(page()->active_tab(), 2u);
    EXPECT_EQ(tab_ids().size(), 3u);
    page_event(protocol::PageEvent(pe::BrowserTabClose{2}));
    EXPECT_EQ(page()->active_tab(), 3u);
    page_event(protocol::PageEvent(pe::BrowserTabClose{3}));
    EXPECT_EQ(page()->active_tab(), 1u);
    page_event(protocol::PageEvent(pe::BrowserTabClose{1}));
    EXPECT_EQ(tab_ids(), (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(page()->active_tab(), 4u);
    EXPECT_TRUE(page()->is_focus());
    EXPECT_EQ(closed_views(), (std::vector<std::uint64_t>{2, 3, 1}));
    // A tab id that names no tab changes nothing.
    page_event(protocol::PageEvent(pe::BrowserTabClose{99}));
    EXPECT_EQ(closed_views().size(), 3u);
}

TEST_F(BrowserPageTest, ClosingTheWindowWithOneUntouchedTabClosesTheWindow) {
    open_browser();
    event(protocol::Event(protocol::WindowEvent(protocol::window::Close{})));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<protocol::command::CloseCurrentWindow>(commands[0]));
    EXPECT_EQ(tab_ids(), (std::vector<std::uint64_t>{1}));
    // With two tabs the active one is closed instead.
    tab_new("https://a.example/");
    event(protocol::Event(protocol::WindowEvent(protocol::window::Close{})));
    EXPECT_EQ(tab_ids(), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(closed_views(), (std::vector<std::uint64_t>{2}));
}

TEST_F(BrowserPageTest, ActivatingTabs) {
    open_browser();
    tab_new("https://a.example/");
    tab_new("https://b.example/");
    page_event(protocol::PageEvent(pe::BrowserTabActivateNext{}));
    EXPECT_EQ(page()->active_tab(), 1u);
    page_event(protocol::PageEvent(pe::BrowserTabActivatePrev{}));
    EXPECT_EQ(page()->active_tab(), 3u);
    page_event(protocol::PageEvent(pe::BrowserTabActivate{42}));
    EXPECT_EQ(node("current_tab"), "null");
    EXPECT_EQ(node("is_focus"), "false");
}

TEST_F(BrowserPageTest, SearchResultsFeedTheWaterfallAndTheScrollMovesItsBand) {
    app_.kv_state.layout_mut().window_height = 852;  // a content height of 800
    open_browser();
    tab_new("search://cats", true);
    std::vector<protocol::FeedItem> items;
    for (int i = 0; i < 60; ++i) items.push_back({"baidu", "t", "https://l/", "https://s/", std::nullopt, 100, 100});
    page_event(protocol::PageEvent(pe::BrowserTabLoadSearchResult{1, items}));
    const auto& tab = page()->tabs()[0];
    ASSERT_TRUE(tab.waterfall);
    ASSERT_GE(tab.waterfall->height(), 2000u);
    EXPECT_EQ(tab.entries.size(), 60u);
    EXPECT_NE(node("entries").find("\"61\":{"), std::string::npos);
    view_event(protocol::ViewEvent(protocol::view::Scroll{page()->id(), 0, 0, 100}));
    EXPECT_EQ(tab.waterfall->band(), (std::pair<std::uint64_t, std::uint64_t>{0, 2100}));
    EXPECT_EQ(node("scroll_y"), "100");
    // Another page's scroll is not this page's.
    view_event(protocol::ViewEvent(protocol::view::Scroll{page()->id() + 7, 0, 0, 900}));
    EXPECT_EQ(tab.scroll_y, 100u);
    // Results for a tab that is not there still use up numbers.
    const auto before = page()->last_entry_id();
    page_event(protocol::PageEvent(pe::BrowserTabLoadSearchResult{99, {items[0], items[1]}}));
    EXPECT_EQ(page()->last_entry_id(), before + 2);
}

TEST_F(BrowserPageTest, TheViewportStopsAtZeroForASmallWindow) {
    open_browser();
    protocol::window::Resize r;
    r.width = 100;
    r.height = 30;
    event(protocol::Event(protocol::WindowEvent(r)));
    EXPECT_EQ(node("viewport"), R"({"h":0,"w":0,"x":220,"y":52})");
}

TEST_F(BrowserPageTest, SiteScripts) {
    server.reply("/sites/scripts/baidu", fakes::ScriptedReply{200, {}, "run();"});
    open_browser();
    EXPECT_TRUE(request(1, protocol::Request(protocol::request::GetBrowserSiteScript{"google"})));
    EXPECT_EQ(error_text(1), "Site not found: google");
    for (std::uint64_t seq : {2, 3}) {
        EXPECT_TRUE(request(seq, protocol::Request(protocol::request::GetBrowserSiteScript{"baidu"})));
        auto v = reply(seq);
        ASSERT_TRUE(v);
        EXPECT_EQ(codec::to_text(*v), R"({"code":"run();"})");
    }
    std::size_t asked = 0;
    for (const auto& r : server.requests()) asked += r.path == "/sites/scripts/baidu";
    EXPECT_EQ(asked, 1u);
}

TEST_F(BrowserPageTest, SiteGroupEvents) {
    open_browser();
    auto groups = [&](const std::string& json) {
        result(outcome::Value{*codec::parse(json)});
        pool_barrier();
    };
    auto ids = [&] {
        std::vector<std::int32_t> out;
        for (const auto& g : page()->site_groups().groups) out.push_back(g.id);
        return out;
    };
    groups(R"({"current":1,"groups":[{"id":1,"name":"a","sites":[]},{"id":5,"name":"b","sites":[]},{"id":-3,"name":"c","sites":[]}]})");
    page_event(protocol::PageEvent(pe::BrowserTabCreateGroup{"new", {"x"}}));
    EXPECT_EQ(ids(), (std::vector<std::int32_t>{1, 5, -3, 6}));
    EXPECT_EQ(page()->site_groups().current, 6);
    groups(R"({"current":0,"groups":[]})");
    page_event(protocol::PageEvent(pe::BrowserTabCreateGroup{"first", {}}));
    EXPECT_EQ(ids(), (std::vector<std::int32_t>{1}));

    groups(R"({"current":1,"groups":[{"id":1,"name":"a","sites":[]},{"id":2,"name":"b","sites":[]},{"id":3,"name":"c","sites":[]}]})");
    page_event(protocol::PageEvent(pe::BrowserTabDeleteGroup{1}));
    EXPECT_EQ(page()->site_groups().current, 2);
    groups(R"({"current":4,"groups":[{"id":4,"name":"only","sites":[]}]})");
    page_event(protocol::PageEvent(pe::BrowserTabDeleteGroup{4}));
    EXPECT_EQ(page()->site_groups().current, 0);

    groups(R"({"current":2,"groups":[{"id":1,"name":"a","sites":[]},{"id":2,"name":"b","sites":[]}]})");
    page_event(protocol::PageEvent(pe::BrowserTabUpdateGroup{9, "n", {"s"}}));
    EXPECT_EQ(ids(), (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(page()->site_groups().current, 2);
    page_event(protocol::PageEvent(pe::BrowserTabSetCurrentGroup{77}));
    EXPECT_EQ(page()->site_groups().current, 2);

    groups(R"({"current":1,"groups":[{"id":1,"name":"a","sites":[]},{"id":2,"name":"b","sites":[]},{"id":3,"name":"c","sites":[]}]})");
    page_event(protocol::PageEvent(pe::BrowserTabSortGroups{{3, 1}}));
    auto sorted = ids();
    EXPECT_EQ(sorted.back(), 1);
    EXPECT_EQ((std::set<std::int32_t>{sorted[0], sorted[1]}), (std::set<std::int32_t>{2, 3}));
    // Stored as the value written.
    pool_barrier();
    library_->commit_writes();
    auto stored = library_->get_state_text("state.search.site_groups");
    ASSERT_TRUE(stored.ok() && *stored);
    EXPECT_EQ(**stored, codec::to_text(state::sites::site_groups_value(page()->site_groups())));
    EXPECT_EQ(node("site_groups"), **stored);
    // A value that is no SiteGroups leaves the groups.
    const auto kept = page()->site_groups();
    groups(R"({"current":"x","groups":[]})");
    EXPECT_EQ(page()->site_groups(), kept);
}

}  // namespace
}  // namespace vellora::uix::pages
