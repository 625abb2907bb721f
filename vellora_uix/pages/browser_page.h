// The browser page: the engine's model of the embedded web browser. It owns
// the tab strip, the active tab and the address bar's focus; for a search
// address ("search://" and the text) a tab holds one offscreen view per
// searched site and a feed of the results laid out in a waterfall. It also
// holds the sites of the search feature and the user's site groups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vellora_protocol/payload/values.h"
#include "vellora_uix/nav/page.h"
#include "vellora_uix/pages/waterfall.h"
#include "vellora_uix/state/sites.h"

namespace vellora::platform {
class FileSystem;
}

namespace vellora::uix::pages {

struct BrowserView {
    std::string id;  // the site id
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> favicon;
    bool loading = false;
    bool loaded = false;
    codec::Value to_json() const;
};

struct FeedEntry {
    std::uint64_t id = 0;
    protocol::FeedItem item;
    codec::Value to_json() const;
};

struct BrowserTab {
    std::optional<Waterfall> waterfall;
    std::vector<FeedEntry> entries;
    std::uint64_t id = 0;
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<std::string> favicon;
    std::optional<std::vector<BrowserView>> offscreen_views;
    std::uint64_t scroll_x = 0;
    std::uint64_t scroll_y = 0;
    bool loading = false;
    bool loaded = false;
    bool start_page = false;
    bool can_go_back = false;
    bool can_go_forward = false;
    codec::Value to_json() const;
};

// A search that came before the sites: open a tab, or load into one.
struct PendingNewTab {
    std::string url;
};
struct PendingLoad {
    std::uint64_t tab_id = 0;
    std::string url;
};
using PendingSearch = std::variant<std::monostate, PendingNewTab, PendingLoad>;

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a
// space is "+", every other byte "%XX" in upper case.
std::string form_urlencode(std::string_view text);
// The text after "search://" (exactly so); none for every other address.
std::optional<std::string_view> search_text(std::string_view url);

class BrowserPage final : public nav::Page {
public:
    // The sites folder is the program's when none is given.
    BrowserPage(std::uint64_t id, std::shared_ptr<platform::FileSystem> files,
                std::optional<std::filesystem::path> sites_dir = std::nullopt);

    std::uint64_t id() const override { return id_; }
    void init(nav::RouteContext& ctx) override;
    void remove_state(nav::RouteContext& ctx) override;
    bool keep_alive() const override { return true; }
    bool can_reuse(const protocol::Route&) const override { return true; }
    bool collectable() const override { return false; }
    void sync_state(nav::RouteContext& ctx, bool full) override;
    bool handle_request(nav::RouteContext& ctx, std::uint64_t seq, protocol::Request request) override;
    void handle_data_event(nav::RouteContext& ctx, PageResult result) override;
    void view_event(nav::RouteContext& ctx, protocol::ViewEvent event) override;
    void page_event(nav::RouteContext& ctx, protocol::PageEvent event) override;
    void window_event(nav::RouteContext& ctx, const protocol::WindowEvent& event) override;

    // Tab operations.
    void open_tab(const std::string& url);
    std::optional<BrowserTab> close_tab(nav::RouteContext& ctx, std::uint64_t tab_id);
    std::vector<BrowserView> search_views(const std::string& url) const;
    void add_search_results(nav::RouteContext& ctx, std::uint64_t tab_id, std::vector<protocol::FeedItem> items);

    // Writes into the page's node, only while the page is shown.
    void write_tabs(nav::RouteContext& ctx);
    void write_viewport(nav::RouteContext& ctx);
    void write_entries(nav::RouteContext& ctx);
    void write_feed(nav::RouteContext& ctx);
    void write_all_site(nav::RouteContext& ctx);
    void write_groups(nav::RouteContext& ctx);
    void refresh_tabs(nav::RouteContext& ctx);  // tabs, entries, feed

    const std::vector<BrowserTab>& tabs() const { return tabs_; }
    std::uint64_t active_tab() const { return active_tab_; }
    bool is_focus() const { return is_focus_; }
    bool sites_loaded() const { return sites_loaded_; }
    const state::sites::SiteGroups& site_groups() const { return site_groups_; }
    const PendingSearch& pending() const { return pending_; }
    std::uint64_t last_entry_id() const { return last_entry_id_; }

    // The group events; each stores the groups and writes them.
    void create_group(nav::RouteContext& ctx, std::string name, std::vector<std::string> sites);
    void delete_group(nav::RouteContext& ctx, std::int32_t id);
    void update_group(nav::RouteContext& ctx, std::int32_t id, std::string name, std::vector<std::string> sites);
    void set_current_group(nav::RouteContext& ctx, std::int32_t id);
    void sort_groups(nav::RouteContext& ctx, const std::vector<std::int32_t>& ids);

private:
    BrowserTab* find_tab(std::uint64_t tab_id);
    bool visible(const nav::RouteContext& ctx) const;
    void merge(nav::RouteContext& ctx, codec::Value value);
    void tab_new(nav::RouteContext& ctx, std::string url, bool reuse);
    void tab_load(nav::RouteContext& ctx, std::uint64_t tab_id, std::string url);
    void activate(std::uint64_t tab_id);
    void store_groups(nav::RouteContext& ctx);
    void groups_changed(nav::RouteContext& ctx);
    WaterfallConfig feed_config(const nav::RouteContext& ctx) const;
    std::int32_t new_group_id() const;

    std::uint64_t id_;
    std::shared_ptr<platform::FileSystem> files_;
    std::optional<std::filesystem::path> sites_dir_;
    PendingSearch pending_;
    std::vector<state::sites::Site> default_sites_;
    state::sites::SitesRepository repository_;
    std::unordered_map<std::string, std::size_t> site_index_;
    state::sites::SiteGroups site_groups_;
    bool sites_loaded_ = false;
    std::vector<BrowserTab> tabs_;
    std::uint64_t last_tab_id_ = 1;
    std::uint64_t last_entry_id_ = 1;
    std::uint64_t active_tab_ = 1;
    bool is_focus_ = true;
};

// The built-in sites, their icons on the release host.
std::vector<state::sites::Site> default_browser_sites(const std::string& release_endpoint);
state::sites::SiteGroups default_site_groups();

}  // namespace vellora::uix::pages
