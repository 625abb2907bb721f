#include "vellora_uix/nav/commander.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/dynamic_thread_pool.h"
#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "libs/system_api/services.h"
#include "libs/system_api/workspace.h"
#include "vellora_protocol/event.h"
#include "vellora_protocol/payload/kinds.h"
#include "vellora_uix/engine/services.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/records.h"
#include "vellora_uix/state/sync.h"
#include "vellora_core/library/library.h"

namespace vellora::uix::nav {

namespace {

constexpr std::string_view kCommanderTarget = "vellora_uix::app::commander";
namespace rm = protocol::route_match;
using core::query::Filter;
using core::query::FilterType;

std::optional<std::int64_t> commander_context_folder(const protocol::Route& r) {
    if (auto* f = std::get_if<rm::FilesFolder>(&r.target)) return f->folder_id;
    if (auto* t = std::get_if<rm::FilesTrash>(&r.target)) return t->folder_id.value_or(2);
    return std::nullopt;
}

protocol::Route commander_all_files() {
    protocol::Route r;
    r.id = 0;
    r.target = rm::FilesAll{};
    return r;
}

void commander_post(PageContext& ctx, protocol::Event event) {
    auto tx = ctx.senders.first;
    (void)tx.send(Message(std::move(event)));
}

core::query::Filters commander_one_filter(FilterType kind, std::string text) {
    core::query::Filters f;
    f.insert(kind, {Filter::should(std::move(text))});
    return f;
}

codec::Value commander_offers(const std::optional<std::vector<std::int64_t>>& ids,
                              const std::optional<std::map<std::int64_t, std::uint64_t>>& counts) {
    if (!ids || !counts) return codec::Value();
    codec::Value a = codec::Value::array();
    for (auto id : *ids) {
        auto it = counts->find(id);
        codec::Value o = codec::Value::object();
        o.push("count", it == counts->end() ? std::uint64_t{0} : it->second);
        o.push("id", state::tagged_id_text(id));
        a.as_array().push_back(std::move(o));
    }
    return a;
}

}  // namespace

std::vector<std::int64_t> folder_offers(const std::vector<core::records::UiFolder>& folders,
                                        const std::optional<std::set<std::int64_t>>& subfolders,
                                        const std::string& text) {
    const std::vector<Filter> pattern{Filter::should(text)};
    std::vector<std::int64_t> ids;
    for (const auto& f : folders) {
        if (subfolders && !subfolders->count(f.id)) continue;
        if (state::folder_match_filters(f, &pattern)) ids.push_back(f.id);
    }
    std::sort(ids.begin(), ids.end());
    if (ids.size() > kOfferLimit) ids.resize(kOfferLimit);
    return ids;
}

std::optional<std::int64_t> tag_match_filters(const core::db::Tag& tag, const std::vector<Filter>* filters) {
    return state::name_match_filters(tag.name, std::string_view(tag.pinyin), filters);
}

std::vector<std::int64_t> tag_offers(const std::map<std::int64_t, core::db::Tag>& tags,
                                     const std::optional<std::map<std::int64_t, std::uint64_t>>& tag_facets,
                                     const std::string& text) {
    const std::vector<Filter> pattern{Filter::should(text)};
    std::vector<std::int64_t> ids;
    for (const auto& [id, tag] : tags) {
        if (ids.size() >= kOfferLimit) break;
        if (tag_facets && !tag_facets->count(id)) continue;
        if (tag_match_filters(tag, &pattern)) ids.push_back(id);
    }
    return ids;
}

Commander::Commander() { context.target = rm::Blank{}; }

void Commander::reset() {
    query.clear();
    filters = {};
    subfolders.reset();
    folder_facets.reset();
    tag_facets.reset();
    folders.reset();
    tags.reset();
    filename_count.reset();
    keyword_count.reset();
}

std::map<std::int64_t, std::uint64_t> facet_ids(const std::map<std::string, std::uint64_t>& counts) {
    std::map<std::int64_t, std::uint64_t> out;
    for (const auto& [path, count] : counts) {
        // "", root, id: the third piece is the id.
        std::vector<std::string_view> pieces;
        std::string_view rest(path);
        while (true) {
            auto slash = rest.find('/');
            pieces.push_back(rest.substr(0, slash));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        if (pieces.size() <= 2) continue;
        const auto& text = pieces[2];
        std::uint64_t id = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (ec != std::errc{} || end != text.data() + text.size() ||
            id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            continue;
        }
        out[static_cast<std::int64_t>(id)] = count;
    }
    return out;
}

namespace {

// The palette's query: files of its context (or all), its filters with the
// extra map's lists in place of theirs, counted, five at most.
core::query::Query commander_query(const protocol::Route& context, const core::query::Filters& filters,
                                   const core::query::Filters* extra) {
    core::query::Query q;
    q.filtering = true;
    q.entry_type = core::query::EntryType::File;
    q.count = true;
    q.limit = 5;
    if (auto folder = commander_context_folder(context)) q.collection = core::query::Collection::folder(*folder);
    q.filters = filters;
    if (extra) q.filters.set(*extra);
    return q;
}

// Where a search posts its results: the engine's own channel and the library
// it ran against. Copies only: the task may outlive the call that started it.
struct CommanderReturn {
    Sender<Message> tx;
    std::uint64_t generation = 0;
};

// The engine hands the result to the palette on its own thread, if the
// library is still the one the search ran against.
void commander_post_result(const CommanderReturn& back, CommanderResult result) {
    post(back.tx, Outcome{back.generation, outcome::Commander{std::move(result)}});
}

}  // namespace

void Commander::start_folder_and_tag_searches(PageContext& ctx) {
    if (!ctx.library) return;
    auto q = commander_query(context, filters, nullptr);
    const auto folder = commander_context_folder(context);
    CommanderReturn back{ctx.senders.first, ctx.generation};
    ctx.pool.execute([back, lib = *ctx.library, q, folder] {
        if (folder) {
            auto ids = lib.folder_ancestor_ids(*folder);
            commander_post_result(back, commander_result::SubFolders{{ids.begin(), ids.end()}});
        }
        auto folders = lib.query_facets(q, "/folder");
        if (folders.ok()) {
            commander_post_result(back, commander_result::FolderFacets{facet_ids(*folders)});
        } else {
            log::error(kCommanderTarget, "Error loading facets", {{"error", folders.error().log_text()}});
        }
        auto tags = lib.query_facets(q, "/tag");
        if (tags.ok()) {
            commander_post_result(back, commander_result::TagFacets{facet_ids(*tags)});
        } else {
            log::error(kCommanderTarget, "Error loading facets", {{"error", tags.error().log_text()}});
        }
    });
}

void Commander::start_counts(PageContext& ctx) {
    if (!ctx.library) return;
    const auto by_name = commander_one_filter(FilterType::Filename, query);
    const auto by_keyword = commander_one_filter(FilterType::Keyword, query);
    auto names = commander_query(context, filters, &by_name);
    auto keywords = commander_query(context, filters, &by_keyword);
    CommanderReturn back{ctx.senders.first, ctx.generation};
    ctx.pool.execute([back, lib = *ctx.library, names, keywords, text = query] {
        auto n = lib.run_query(names);
        if (n.ok()) {
            commander_post_result(back, commander_result::FileNameCount{n->count.value_or(0), text});
        } else {
            log::error(kCommanderTarget, "failed to count entries", {{"error", n.error().log_text()}});
        }
        auto k = lib.run_query(keywords);
        if (k.ok()) {
            commander_post_result(back, commander_result::KeywordCount{k->count.value_or(0), text});
        } else {
            log::error(kCommanderTarget, "failed to count entries", {{"error", k.error().log_text()}});
        }
    });
}

void Commander::handle_result(CommanderResult result) {
    namespace cr = commander_result;
    std::visit(
        [&](auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, cr::SubFolders>) {
                subfolders = std::move(r.ids);
            } else if constexpr (std::is_same_v<T, cr::TagFacets>) {
                tag_facets = std::move(r.counts);
            } else if constexpr (std::is_same_v<T, cr::FolderFacets>) {
                folder_facets = std::move(r.counts);
            } else if constexpr (std::is_same_v<T, cr::FileNameCount>) {
                file_name_count(r.count, r.text);
            } else {
                keyword_count_for(r.count, r.text);
            }
        },
        result);
}

void Commander::open(PageContext& ctx, const protocol::Route& route, std::optional<core::query::Filters> page_filters) {
    if (!(route == context)) reset();
    active = true;
    context = route;
    filters = page_filters ? std::move(*page_filters) : core::query::Filters{};
    start_folder_and_tag_searches(ctx);
}

void Commander::close() {
    if (!active) return;
    active = false;
    reset();
}

void Commander::input(PageContext& ctx, const protocol::Route&, const std::string& text) {
    if (text == query) return;
    query = text;
    if (!query.empty()) {
        folders = folder_offers(ctx.app_state.sidebar.folders, subfolders, query);
        tags = tag_offers(ctx.app_state.tags, tag_facets, query);
        start_counts(ctx);
    } else {
        folders.reset();
        tags.reset();
        filename_count.reset();
        keyword_count.reset();
    }
}

void Commander::execute(PageContext& ctx, const protocol::Route& route, const protocol::CommanderCommand& command) {
    namespace c = protocol::commander;
    auto apply_page_event = [&](protocol::PageEvent event) {
        if (route.modal) commander_post(ctx, protocol::RouterEvent(protocol::router::DoCloseModal{}));
        if (std::holds_alternative<rm::TagsAll>(route.target) || std::holds_alternative<rm::Browser>(route.target)) {
            context = commander_all_files();
            commander_post(ctx, protocol::RouterEvent(protocol::router::Push{context}));
        }
        commander_post(ctx, std::move(event));
        active = false;
    };
    std::visit(
        [&](const auto& cmd) {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, c::FilterByFilename>) {
                apply_page_event(protocol::page::SetFilters{commander_one_filter(FilterType::Filename, query)});
            } else if constexpr (std::is_same_v<T, c::FilterByKeyword>) {
                apply_page_event(protocol::page::SetFilters{commander_one_filter(FilterType::Keyword, query)});
            } else if constexpr (std::is_same_v<T, c::FilterByFolder>) {
                apply_page_event(protocol::page::AddFilters{commander_one_filter(FilterType::Folder, std::to_string(cmd.id))});
            } else if constexpr (std::is_same_v<T, c::FilterByTag>) {
                apply_page_event(protocol::page::AddFilters{commander_one_filter(FilterType::Tag, std::to_string(cmd.id))});
            } else if constexpr (std::is_same_v<T, c::Escape>) {
                close();
            } else if constexpr (std::is_same_v<T, c::Backspace>) {
                const bool narrowed = std::holds_alternative<rm::FilesTrash>(context.target) ||
                                      std::holds_alternative<rm::FilesFolder>(context.target);
                if (!query.empty() || !narrowed) return;
                reset();
                context = commander_all_files();
                commander_post(ctx, protocol::RouterEvent(protocol::router::Push{context}));
                start_folder_and_tag_searches(ctx);
            } else if constexpr (std::is_same_v<T, c::OpenUrl>) {
                if (ctx.app_state.settings.preferences.enable_embed_browser()) {
                    if (!std::holds_alternative<rm::Browser>(route.target)) {
                        protocol::Route browser;
                        browser.target = rm::Browser{};
                        commander_post(ctx, protocol::RouterEvent(protocol::router::Push{browser}));
                    }
                    commander_post(ctx, protocol::PageEvent(protocol::page::BrowserTabNew{cmd.url, true}));
                } else if (system_api::workspace::is_web_address(cmd.url)) {
                    // The system handler opens only web addresses, never a local file or program.
                    if (ctx.engine) (void)system_api::workspace::open(ctx.engine->system(), cmd.url);
                } else {
                    log::warn(kCommanderTarget, "not opening an address that is not a web address");
                }
                active = false;
            }
        },
        command);
}

void Commander::file_name_count(std::uint64_t count, const std::string& text) {
    if (text == query) filename_count = count;
}

void Commander::keyword_count_for(std::uint64_t count, const std::string& text) {
    if (text == query) keyword_count = count;
}

codec::Value Commander::to_state_value() const {
    codec::Value v = codec::Value::object();
    v.push("active", active);
    if (auto folder = commander_context_folder(context)) {
        codec::Value c = codec::Value::object();
        c.push("id", state::tagged_id_text(*folder));
        c.push("type", "folder");
        v.push("context", std::move(c));
    } else {
        v.push("context", codec::Value());
    }
    codec::Value files = codec::Value::array();
    auto push_count = [&](const std::optional<std::uint64_t>& n, const char* id, const char* name) {
        if (!n || *n == 0) return;
        codec::Value o = codec::Value::object();
        o.push("count", *n);
        o.push("id", id);
        o.push("name", name);
        files.as_array().push_back(std::move(o));
    };
    push_count(keyword_count, "keyword", "关键字搜索");
    push_count(filename_count, "filename", "文件名搜索");
    v.push("files", std::move(files));
    auto parsed = codec::parse(codec::write<core::query::Filters, protocol::kinds::Filters>(filters));
    v.push("filters", parsed.ok() ? std::move(parsed).value() : codec::Value::object());
    v.push("folders", commander_offers(folders, folder_facets));
    v.push("query", query);
    v.push("tags", commander_offers(tags, tag_facets));
    v.normalize();
    return v;
}

}  // namespace vellora::uix::nav
