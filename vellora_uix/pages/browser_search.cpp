// The browser page's search side: the views of a search address, the feed of
// results, the sites and site groups, and the site scripts.
#include <algorithm>

#include "base/dynamic_thread_pool.h"
#include "base/log.h"
#include "libs/settings/app_dirs.h"
#include "vellora_core/library/library.h"
#include "vellora_uix/engine/application.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/nav/router.h"
#include "vellora_uix/pages/browser_page.h"
#include "vellora_uix/pages/page_tasks.h"
#include "vellora_uix/pages/page_values.h"
#include "vellora_uix/plugins/browser_sites.h"
#include "vellora_uix/state/app_state.h"

namespace vellora::uix::pages {

namespace {

constexpr std::string_view kBrowserPageTarget = "vellora_uix::app::pages::browser_page";
constexpr std::string_view kBrowserSitesPageTarget = "vellora_uix::app::pages::browser_sites";

using state::sites::Site;
using state::sites::SiteCategory;

codec::Value feed_opt_text(const std::optional<std::string>& s) { return s ? codec::Value(*s) : codec::Value(nullptr); }
codec::Value feed_opt_u64(const std::optional<std::uint64_t>& n) { return n ? codec::Value(*n) : codec::Value(nullptr); }

std::string search_replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

}  // namespace

// ---- built-in sites and groups

std::vector<Site> default_browser_sites(const std::string& release) {
    // The hosts of the two built-in sites are deployment data, kept here.
    const state::sites::StaticSite table[] = {
        {"baidu", "百度", "https://www.baidu.com/", "", "https://www.baidu.com/s?word={query}", SiteCategory::General, false,
         false},
        {"huaban", "花瓣网", "https://huaban.com/", "", "https://huaban.com/search?q={query}", SiteCategory::Inspiration,
         false, true},
    };
    auto sites = state::sites::builtin_sites(table);
    for (auto& s : sites) s.icon = release + "/sites/favicons/" + s.id + ".png";
    return sites;
}

state::sites::SiteGroups default_site_groups() {
    state::sites::SiteGroups g;
    g.groups.push_back({1, "搜索引擎", {"baidu", "google"}});
    g.groups.push_back({2, "灵感", {"huaban", "pinterest", "dribbble"}});
    g.current = 1;
    return g;
}

// ---- search addresses

std::optional<std::string_view> search_text(std::string_view url) {
    if (url.size() < 9 || url.substr(0, 9) != "search://") return std::nullopt;
    return url.substr(9);
}

std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::vector<BrowserView> BrowserPage::search_views(const std::string& url) const {
    std::vector<BrowserView> views;
    auto text = search_text(url);
    if (!text) return views;
    const std::string query = form_urlencode(*text);
    std::vector<const Site*> sites;
    const state::sites::SiteGroup* group = nullptr;
    for (const auto& g : site_groups_.groups) {
        if (g.id == site_groups_.current) {
            group = &g;
            break;
        }
    }
    if (group && !group->sites.empty()) {
        for (const auto& id : group->sites) {
            if (auto it = site_index_.find(id); it != site_index_.end()) sites.push_back(&repository_.sites[it->second]);
        }
    } else {
        for (const auto& s : default_sites_) sites.push_back(&s);
    }
    for (const Site* s : sites) views.push_back(BrowserView{s->id, search_replace_all(s->url, "{query}", query), s->name, std::nullopt, false, false});
    return views;
}

// ---- the feed

codec::Value FeedEntry::to_json() const {
    codec::Value v = codec::Value::object();
    v.push("alt", feed_opt_text(item.alt));
    v.push("height", feed_opt_u64(item.height));
    v.push("id", id);
    v.push("link", item.link);
    v.push("site_id", item.site_id);
    v.push("src", item.src);
    v.push("title", item.title);
    v.push("width", feed_opt_u64(item.width));
    return v;
}

void BrowserPage::add_search_results(nav::RouteContext& ctx, std::uint64_t tab_id, std::vector<protocol::FeedItem> items) {
    std::vector<FeedEntry> entries;
    entries.reserve(items.size());
    for (auto& item : items) entries.push_back(FeedEntry{++last_entry_id_, std::move(item)});
    if (BrowserTab* t = find_tab(tab_id)) {
        if (!t->waterfall) t->waterfall.emplace(feed_config(ctx));
        std::vector<FeedCell> cells;
        cells.reserve(entries.size());
        for (const auto& e : entries) cells.push_back(FeedCell{e.id, e.item.width, e.item.height});
        t->waterfall->append_feed(cells);
        t->entries.insert(t->entries.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
    write_entries(ctx);
    write_feed(ctx);
}

void BrowserPage::write_entries(nav::RouteContext& ctx) {
    if (!visible(ctx)) return;
    BrowserTab* t = find_tab(active_tab_);
    if (!t) return;
    const std::string path = page_path(id_) + "/entries";
    if (t->offscreen_views) {
        codec::Value v = codec::Value::object();
        for (const auto& e : t->entries) v.push(std::to_string(e.id), e.to_json());
        post(ctx.app.senders.first, state::StateChange::merge(path, v.normalized()));
    } else if (std::none_of(tabs_.begin(), tabs_.end(), [](const BrowserTab& x) { return x.offscreen_views.has_value(); })) {
        post(ctx.app.senders.first, state::StateChange::remove(path));
    }
}

void BrowserPage::write_feed(nav::RouteContext& ctx) {
    if (!visible(ctx)) return;
    BrowserTab* t = find_tab(active_tab_);
    if (!t) return;
    codec::Value v = codec::Value::object();
    if (t->offscreen_views) {
        v.push("scroll_x", t->scroll_x);
        v.push("scroll_y", t->scroll_y);
        v.push("waterfall", t->waterfall ? t->waterfall->to_json() : codec::Value(nullptr));
    } else if (std::none_of(tabs_.begin(), tabs_.end(), [](const BrowserTab& x) { return x.offscreen_views.has_value(); })) {
        v.push("scroll_x", std::uint64_t{0});
        v.push("scroll_y", std::uint64_t{0});
        v.push("waterfall", codec::Value(nullptr));
    } else {
        return;
    }
    merge(ctx, std::move(v));
}

// ---- sites and groups

void BrowserPage::write_all_site(nav::RouteContext& ctx) {
    if (!visible(ctx)) return;
    codec::Value sites = codec::Value::array();
    for (const auto& s : repository_.sites) sites.as_array().push_back(state::sites::site_value(s));
    codec::Value v = codec::Value::object();
    v.push("all_site", std::move(sites));
    merge(ctx, std::move(v));
}

void BrowserPage::write_groups(nav::RouteContext& ctx) {
    if (!visible(ctx)) return;
    codec::Value v = codec::Value::object();
    v.push("site_groups", state::sites::site_groups_value(site_groups_));
    merge(ctx, std::move(v));
}

void BrowserPage::store_groups(nav::RouteContext& ctx) {
    if (!ctx.app.library) return;
    submit_site_groups(ctx.app.pool, *ctx.app.library, codec::to_text(state::sites::site_groups_value(site_groups_)));
}

void BrowserPage::groups_changed(nav::RouteContext& ctx) {
    store_groups(ctx);
    write_groups(ctx);
}

std::int32_t BrowserPage::new_group_id() const {
    if (site_groups_.groups.empty()) return 1;
    std::int32_t top = site_groups_.groups.front().id;
    for (const auto& g : site_groups_.groups) top = std::max(top, g.id);
    // The largest number has no successor: the new group takes the next free one below.
    if (top == INT32_MAX) {
        std::int32_t id = 1;
        while (std::any_of(site_groups_.groups.begin(), site_groups_.groups.end(), [&](auto& g) { return g.id == id; })) ++id;
        return id;
    }
    return top + 1;
}

void BrowserPage::create_group(nav::RouteContext& ctx, std::string name, std::vector<std::string> sites) {
    const auto id = new_group_id();
    site_groups_.groups.push_back({id, std::move(name), std::move(sites)});
    site_groups_.current = id;
    groups_changed(ctx);
}

void BrowserPage::delete_group(nav::RouteContext& ctx, std::int32_t id) {
    auto& groups = site_groups_.groups;
    auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.id == id; });
    if (it != groups.end()) {
        const auto k = static_cast<std::size_t>(it - groups.begin());
        groups.erase(it);
        if (site_groups_.current == id) {
            if (groups.empty()) {
                site_groups_.current = 0;
            } else {
                site_groups_.current = groups[k > 0 ? k - 1 : 0].id;
            }
        }
    }
    groups_changed(ctx);
}

void BrowserPage::update_group(nav::RouteContext& ctx, std::int32_t id, std::string name, std::vector<std::string> sites) {
    auto& groups = site_groups_.groups;
    auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.id == id; });
    if (it != groups.end()) {
        it->name = std::move(name);
        it->sites = std::move(sites);
    } else {
        const auto fresh = new_group_id();
        const bool none_current =
            std::none_of(groups.begin(), groups.end(), [&](auto& g) { return g.id == site_groups_.current; });
        groups.push_back({fresh, std::move(name), std::move(sites)});
        if (none_current) site_groups_.current = fresh;
    }
    groups_changed(ctx);
}

void BrowserPage::set_current_group(nav::RouteContext& ctx, std::int32_t id) {
    const auto& groups = site_groups_.groups;
    if (std::any_of(groups.begin(), groups.end(), [&](auto& g) { return g.id == id; })) site_groups_.current = id;
    groups_changed(ctx);
}

void BrowserPage::sort_groups(nav::RouteContext& ctx, const std::vector<std::int32_t>& ids) {
    auto position = [&](std::int32_t id) -> std::size_t {
        auto it = std::find(ids.begin(), ids.end(), id);
        return it == ids.end() ? 0 : static_cast<std::size_t>(it - ids.begin());
    };
    std::stable_sort(site_groups_.groups.begin(), site_groups_.groups.end(),
                     [&](auto& a, auto& b) { return position(a.id) < position(b.id); });
    groups_changed(ctx);
}

// ---- loads and requests

void BrowserPage::init(nav::RouteContext& ctx) {
    const std::string release = ctx.app.app_state.hosts.release;
    default_sites_ = default_browser_sites(release);
    if (!sites_dir_) sites_dir_ = settings::sites_dir();
    spawn_site_groups_read(ctx.app, ctx.route.id);
    ctx.app.pool.execute([files = files_, dir = *sites_dir_, base = plugins::sites_base(release),
                          tx = ctx.app.senders.first, gen = ctx.app.generation, route_id = ctx.route.id] {
        post(tx, Outcome{gen, outcome::Value{plugins::load_manifest(*files, dir, base)}, target::Page{route_id}});
    });
}

void BrowserPage::handle_data_event(nav::RouteContext& ctx, PageResult result) {
    auto* value = std::get_if<outcome::Value>(&result);
    if (!value) return;
    const codec::Value& v = value->value;
    if (!v.is_null()) {
        if (v.is_object() && v.find("current")) {
            auto groups = state::sites::read_site_groups(v);
            if (groups) {
                site_groups_ = std::move(groups).value();
            } else {
                log::error(kBrowserSitesPageTarget, "Failed to decode site groups", {{"error", groups.error().message()}});
            }
        } else {
            auto repo = state::sites::read_sites_repository(v);
            if (repo) {
                repository_ = std::move(repo).value();
                site_index_.clear();
                for (std::size_t i = 0; i < repository_.sites.size(); ++i) site_index_[repository_.sites[i].id] = i;
                sites_loaded_ = true;
            } else {
                log::error(kBrowserSitesPageTarget, "Failed to decode site repository", {{"error", repo.error().message()}});
            }
        }
    }
    if (sites_loaded_ && !std::holds_alternative<std::monostate>(pending_)) {
        PendingSearch parked = std::exchange(pending_, std::monostate{});
        if (auto* n = std::get_if<PendingNewTab>(&parked)) {
            page_event(ctx, protocol::PageEvent(protocol::page::BrowserTabNew{std::move(n->url), true}));
        } else if (auto* l = std::get_if<PendingLoad>(&parked)) {
            page_event(ctx, protocol::PageEvent(protocol::page::BrowserTabLoad{l->tab_id, std::move(l->url)}));
        }
    }
    write_all_site(ctx);
    write_groups(ctx);
}

bool BrowserPage::handle_request(nav::RouteContext& ctx, std::uint64_t seq, protocol::Request request) {
    auto* r = std::get_if<protocol::request::GetBrowserSiteScript>(&request);
    if (!r) return false;
    // Only a site the loaded manifest gives a script is looked up.
    if (!sites_loaded_ || !repository_.scripts.count(r->site_id)) {
        reply_on(ctx.app.outbound, seq, error_reply("Site not found: " + r->site_id));
        return true;
    }
    ctx.app.pool.execute([files = files_, dir = sites_dir_.value_or(settings::sites_dir()),
                          base = plugins::sites_base(ctx.app.app_state.hosts.release), id = r->site_id,
                          out = ctx.app.outbound, seq] {
        auto script = plugins::load_script(*files, dir, base, id);
        if (!script) {
            log::error(kBrowserPageTarget, "Failed to load site script", {{"error", script.error().log_debug()}});
            return reply_on(out, seq, error_reply(script.error().debug()));
        }
        codec::Value v = codec::Value::object();
        v.push("code", std::move(script).value());
        reply_on(out, seq, ok(std::move(v)));
    });
    return true;
}

}  // namespace vellora::uix::pages
