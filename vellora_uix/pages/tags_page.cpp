/*
 * Lists the tags with their file counts and publishes the list, the groups and the selection as
 * values in the shared state. Counts are queried on the pool and come back as a TagFacets outcome;
 * handle_data_event() stores them, recount_groups() recounts the tags per group and sync_state()
 * writes the page and the inspector. Entry changes only mark the counts stale, and the next
 * showing or reentry of the page asks the index again. What is displayed, what a selection can
 * cover and what a range runs over come from the same ranked list, so they agree.
 */
#include "vellora_uix/pages/tags_page.h"

#include <algorithm>

#include "base/dynamic_thread_pool.h"
#include "base/log.h"
#include "vellora_core/library/library.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/pages/files_page.h"
#include "vellora_uix/pages/page_values.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/records.h"

namespace vellora::uix::pages {

namespace {
constexpr std::string_view kTagsTarget = "vellora_uix::app::pages::tags_page";
namespace pe = protocol::page;
namespace de = core::records::db_event;

// No filters give an empty object rather than null.
codec::Value filters_json(const core::query::Filters& filters) {
    codec::Value v = codec::Value::object();
    for (const auto& [type, list] : filters.map()) v.push(std::string(filter_type_name(type)), state::filters_value(list));
    v.normalize();
    return v;
}
}  // namespace

void TagsPage::init(nav::RouteContext& ctx) {
    log::trace(kTagsTarget, "init tags page");
    load_counts(ctx);
}

void TagsPage::remove_state(nav::RouteContext& ctx) {
    post(ctx.app.senders.first, state::StateChange::remove(page_path(id_)));
}

// Ten minutes without an event release the page whatever its state. Before that, a filter or a
// scroll offset above 99 keeps it; the chosen group and the selection do not.
bool TagsPage::collectable() const {
    if (std::chrono::steady_clock::now() - last_active_ > std::chrono::seconds(600)) return true;
    return scroll_y_ <= 99 && filters_.is_empty();
}

void TagsPage::load_counts(nav::RouteContext& ctx) {
    // Leaving before the mark is cleared keeps the counts stale, so a later showing tries again.
    if (!ctx.app.library) return;
    // Cleared when the count is asked for, not when it arrives: a change that comes in while the
    // query runs sets the mark again and is not lost.
    counts_stale_ = false;
    // The job holds copies and the route's id, not the page or the context, because either may be
    // gone when it runs. The outcome finds its page through the generation and that id.
    ctx.app.pool.execute([lib = *ctx.app.library, tx = ctx.app.senders.first, gen = ctx.app.generation,
                          route_id = ctx.route.id] {
        post(tx, Outcome{gen, outcome::TagFacets{query_tag_counts(lib)}, target::Page{route_id}});
    });
}

// Uses no page state, so it can run on a pool thread. A failed query is logged and gives an empty
// map, which the page takes as a full count: each tag then shows 0 files.
std::map<std::int64_t, std::uint64_t> TagsPage::query_tag_counts(const core::library::Library& library) {
    auto q = core::query::Query::with_entry_type(core::query::Query::all(core::query::Query::make()),
                                                 core::query::EntryType::File);
    auto facets = library.query_facets(q, "/tag");
    if (!facets.ok()) {
        log::error(kTagsTarget, "error loading facets", {{"error", facets.error().log_text()}});
        return {};
    }
    auto counts = tag_counts_from_facets(*facets);
    return {counts.begin(), counts.end()};
}

// Counts tags, not files, and from the app state, not the index. A group without tags gets no
// entry and is shown with 0. The sync is not a full one, so an arriving count does not start the
// next.
void TagsPage::recount_groups(nav::RouteContext& ctx) {
    std::unordered_map<std::int64_t, std::uint64_t> counts;
    counts.reserve(ctx.app.app_state.tag_groups.size());
    for (const auto& [id, tag] : ctx.app.app_state.tags) {
        if (tag.group_id) ++counts[*tag.group_id];
    }
    group_counts_ = std::move(counts);
    sync_state(ctx, false);
}

// Group 1 takes all tags, 2 those without a group, 3 those without files, and a higher number is
// the id of a real group. The pointers lead into the app state's tags, so use them before those
// change.
std::vector<std::pair<std::uint64_t, const core::db::Tag*>> TagsPage::listed(const nav::RouteContext& ctx) const {
    const auto* names = filters_.filename();
    std::vector<RankedTag> ranked;
    for (const auto& [id, tag] : ctx.app.app_state.tags) {
        if (current_group_ == 2 && tag.group_id) continue;
        // An empty group_id is unequal to any number, so ungrouped tags drop out here too.
        if (current_group_ > 3 && tag.group_id != static_cast<std::int64_t>(current_group_)) continue;
        // Only name filters narrow the list, matched against the name and its pinyin; with a
        // colour filter alone no tag is dropped.
        if (!filters_.is_empty() && names && !names->empty() &&
            !state::name_match_filters(tag.name, std::string_view(tag.pinyin), names)) {
            continue;
        }
        // The facets hold no entry for a tag without files, so a missing count reads as 0.
        auto c = tag_counts_.find(id);
        ranked.push_back(RankedTag{c == tag_counts_.end() ? 0 : c->second, &tag});
    }
    sort_ranked_tags(ranked);
    std::vector<std::pair<std::uint64_t, const core::db::Tag*>> out;
    for (const auto& r : ranked) {
        if (current_group_ == 3 && r.count != 0) continue;
        out.emplace_back(r.count, r.tag);
    }
    return out;
}

// Keeps the displayed order, which range selection depends on.
std::vector<const core::db::Tag*> TagsPage::candidate_tags(const nav::RouteContext& ctx) const {
    std::vector<const core::db::Tag*> out;
    for (const auto& [count, tag] : listed(ctx)) out.push_back(tag);
    return out;
}

codec::Value TagsPage::page_value(const nav::RouteContext& ctx) const {
    codec::Value tags = codec::Value::array();
    for (const auto& [count, tag] : listed(ctx)) {
        codec::Value t = codec::Value::object();
        t.push("file_count", count);
        t.push("id", state::tagged_id_text(tag->id));
        tags.as_array().push_back(std::move(t));
    }
    std::vector<const core::db::TagGroup*> groups;
    for (const auto& [id, g] : ctx.app.app_state.tag_groups) groups.push_back(&g);
    // A stable sort leaves groups of equal ranking in the order the app state yields them.
    std::stable_sort(groups.begin(), groups.end(), [](auto* a, auto* b) { return a->ranking < b->ranking; });
    codec::Value group_items = codec::Value::array();
    for (const auto* g : groups) {
        auto c = group_counts_.find(g->id);
        codec::Value item = codec::Value::object();
        item.push("id", state::tagged_id_text(g->id));
        item.push("tags_count", c == group_counts_.end() ? std::uint64_t{0} : c->second);
        group_items.as_array().push_back(std::move(item));
    }
    // Stays null when the chosen id is neither built in nor a known group.
    codec::Value current;
    if (current_group_ >= 1 && current_group_ <= 3) {
        static constexpr const char* names[] = {"全部", "未分组", "未使用"};
        current = codec::Value::object();
        current.push("id", id_key(current_group_));
        current.push("name", names[current_group_ - 1]);
    } else if (auto g = ctx.app.app_state.tag_groups.find(static_cast<std::int64_t>(current_group_));
               g != ctx.app.app_state.tag_groups.end()) {
        current = state::tag_group_value(g->second);
    }
    codec::Value info = codec::Value::object();
    info.push("filters", filters_json(filters_));
    info.push("title", "全部标签");
    codec::Value v = codec::Value::object();
    v.push("current_group", std::move(current));
    v.push("groups", std::move(group_items));
    v.push("info", std::move(info));
    v.push("show_inspector", false);
    v.push("tags", std::move(tags));
    return v;
}

// A page that is not the route's current one must not write, since the inspector has a single
// place in the state that other pages may be using.
void TagsPage::sync_state(nav::RouteContext& ctx, bool full) {
    if (!route_bound_to(ctx, id_)) return;
    // The router's sync: the page is being shown, also when it comes back from the cache.
    if (full && counts_stale_) load_counts(ctx);
    // A count asked for just above has not come back yet, so this writes the counts at hand; its
    // result syncs again.
    post(ctx.app.senders.first, state::StateChange::set(page_path(id_), page_value(ctx)));
    sync_inspector(ctx);
}

// In OnlyListed mode the ids are the selection itself. Otherwise they are the exceptions to the
// listed tags: with 12 and 11 on display and 11 excepted, the result is 12. That second kind
// follows the group and filters as they change.
std::vector<std::string> TagsPage::selected_keys(const nav::RouteContext& ctx) const {
    std::vector<std::string> keys;
    if (selection_.mode() == state::SelectionMode::OnlyListed) {
        for (auto id : selection_.ids()) keys.push_back(id_key(id));
    } else {
        for (const auto* tag : candidate_tags(ctx)) {
            if (!selection_.ids().count(static_cast<std::uint64_t>(tag->id))) keys.push_back(state::tagged_id_text(tag->id));
        }
    }
    return keys;
}

void TagsPage::sync_inspector(nav::RouteContext& ctx) {
    if (!route_bound_to(ctx, id_)) return;
    const auto keys = selected_keys(ctx);
    codec::Value inclusion = codec::Value::array();
    for (const auto& k : keys) inclusion.as_array().push_back(k);
    codec::Value selection = codec::Value::object();
    selection.push("count", static_cast<std::uint64_t>(keys.size()));
    selection.push("inclusion", std::move(inclusion));
    codec::Value v = codec::Value::object();
    v.push("selection", std::move(selection));
    v.push("type", "all_tags");
    post(ctx.app.senders.first, state::StateChange::set("/inspector", std::move(v)));
}

bool TagsPage::handle_request(nav::RouteContext& ctx, std::uint64_t seq, protocol::Request request) {
    if (!std::holds_alternative<protocol::request::GetSelectedTags>(request)) return false;
    // The keys are worked out before the job is queued, so the pool thread never reads the page or
    // the app state.
    ctx.app.pool.execute([keys = selected_keys(ctx), out = ctx.app.outbound, seq] {
        codec::Value v = codec::Value::array();
        for (const auto& k : keys) v.as_array().push_back(k);
        reply_on(out, seq, ok(std::move(v)));
    });
    return true;
}

void TagsPage::handle_data_event(nav::RouteContext& ctx, PageResult result) {
    if (auto* t = std::get_if<outcome::TagFacets>(&result)) {
        // A full count replaces the map, so tags that lost their last file fall back to 0. A
        // partial one, such as the recount of a merged tag, overwrites just the ids it names.
        if (t->whole) tag_counts_ = std::move(t->counts);
        else
            for (const auto& [id, n] : t->counts) tag_counts_[id] = n;
        recount_groups(ctx);
    } else if (auto* e = std::get_if<outcome::Error>(&result)) {
        post(ctx.app.senders.first, notify_error_change(e->message));
    }
}

void TagsPage::view_event(nav::RouteContext&, protocol::ViewEvent event) {
    // Activity counts even when the event is for another view; only the scroll offsets depend on
    // the view id.
    last_active_ = std::chrono::steady_clock::now();
    if (auto* s = std::get_if<protocol::view::Scroll>(&event); s && s->view_id == view_id_) {
        scroll_x_ = s->x;
        scroll_y_ = s->y;
    }
}

void TagsPage::page_event(nav::RouteContext& ctx, protocol::PageEvent event) {
    last_active_ = std::chrono::steady_clock::now();
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, pe::AddFilters>) {
                if (filters_.add(e.filters)) sync_state(ctx, false);
            } else if constexpr (std::is_same_v<T, pe::SetFilters>) {
                if (filters_.set(e.filters)) sync_state(ctx, false);
            } else if constexpr (std::is_same_v<T, pe::DelFilters>) {
                if (filters_.remove(e.filters)) sync_state(ctx, false);
            } else if constexpr (std::is_same_v<T, pe::SetTagGroup>) {
                current_group_ = static_cast<std::uint64_t>(e.group_id);
                // Ids picked in the old group may not be listed in the new one, and
                // selected_keys() does not check listed ids against the display.
                selection_.update(protocol::SelectionOp::Clear, {});
                sync_state(ctx, false);
            } else if constexpr (std::is_same_v<T, pe::UpdateSelection>) {
                std::vector<std::uint64_t> ids(e.ids.begin(), e.ids.end());
                // A range is defined by what lies between two tags on screen, so the update also
                // needs the displayed order.
                if (e.op == protocol::SelectionOp::SelectRange) {
                    std::vector<std::uint64_t> shown;
                    for (const auto* tag : candidate_tags(ctx)) shown.push_back(static_cast<std::uint64_t>(tag->id));
                    selection_.update(e.op, std::move(ids), shown);
                } else {
                    selection_.update(e.op, std::move(ids));
                }
                // The selection is not part of the page's value, so writing the inspector is
                // enough.
                sync_inspector(ctx);
            }
        },
        event);
}

// No sync is needed here: the count's outcome writes the page when it arrives.
void TagsPage::reenter(nav::RouteContext& ctx, const protocol::RouteMatch&) {
    if (counts_stale_) load_counts(ctx);
}

void TagsPage::handle_db_event(nav::RouteContext& ctx, const core::records::DbEvent& event) {
    // The counts are the index's, which takes the change in after this event:
    // counting now could miss it, so the next showing counts.
    if (core::records::changes_entries(event)) {
        counts_stale_ = true;
        return;
    }
    if (auto* d = std::get_if<de::TagGroupDeleted>(&event)) {
        // Falls back to all tags when the shown group is the deleted one. This has to come before
        // recount_groups(), which publishes the page.
        if (d->old && static_cast<std::int64_t>(current_group_) == d->old->id) current_group_ = 1;
        selection_.update(protocol::SelectionOp::Clear, {});
        recount_groups(ctx);
        return;
    }
    if (std::holds_alternative<de::TagGroupCreated>(event) || std::holds_alternative<de::TagGroupUpdated>(event) ||
        std::holds_alternative<de::TagCreated>(event) || std::holds_alternative<de::TagDeleted>(event) ||
        std::holds_alternative<de::TagUpdated>(event)) {
        // These events change names, groups or the set of tags, but not the file counts, so no
        // query is needed.
        recount_groups(ctx);
    }
}

void TagsPage::action_event(nav::RouteContext& ctx, const refresh::PageResults& notice) {
    const auto* merged = std::get_if<refresh::TagsMerged>(&notice.notice);
    if (!merged) return;
    std::uint64_t sum = 0;
    // Each count is erased as it is added, so an id given twice is summed once and a target among
    // the ids is not left with its old count. Counts of 2 and 3 give 5 until the index answers.
    for (auto id : merged->tag_ids) {
        auto it = tag_counts_.find(id);
        if (it == tag_counts_.end()) continue;
        sum += it->second;
        tag_counts_.erase(it);
    }
    tag_counts_[merged->target] = sum;
    recount_groups(ctx);
    // The sum counts twice a file that carried two of the tags: the index
    // counts the files carrying any of them, which is right whether or not
    // it has taken the merge in yet.
    if (!ctx.app.library || merged->tag_ids.size() < 2) return;
    ctx.app.pool.execute([lib = *ctx.app.library, tx = ctx.app.senders.first, gen = ctx.app.generation,
                          route_id = ctx.route.id, ids = merged->tag_ids, target = merged->target] {
        auto q = core::query::Query::with_entry_type(core::query::Query::all(core::query::Query::make()),
                                                     core::query::EntryType::File);
        for (auto id : ids) q = core::query::Query::with_tag(std::move(q), id);
        auto n = lib.query_entries(core::query::Query::set_filtering(std::move(q), true));
        if (!n.ok()) return;  // the sum stands until the next count
        // The false marks a partial count: only the target's number is replaced and the other tags
        // keep theirs.
        post(tx, Outcome{gen, outcome::TagFacets{{{target, *n}}, false}, target::Page{route_id}});
    });
}

}  // namespace vellora::uix::pages
