// The command palette: the route it was opened for, what the user typed, the
// folder and tag offers for that text and the counts of the two searches.
// Choosing an offer posts the matching filter event to the engine. Its value
// is written at "/commander". Engine thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <memory>
#include <vector>

#include "libs/codec/value.h"
#include "vellora_core/library/library.h"
#include "vellora_protocol/payload/requests.h"
#include "vellora_protocol/payload/route.h"
#include "vellora_uix/engine/page_result.h"
#include "vellora_uix/state/sidebar.h"

namespace vellora::uix {
struct PageContext;
}

namespace vellora::uix::nav {

inline constexpr std::size_t kOfferLimit = 20;

// Folder ids by ascending id, at most 20.
std::vector<std::int64_t> folder_offers(const std::vector<core::records::UiFolder>& folders,
                                        const std::optional<std::set<std::int64_t>>& subfolders,
                                        const std::string& text);
std::vector<std::int64_t> tag_offers(const std::map<std::int64_t, core::db::Tag>& tags,
                                     const std::optional<std::map<std::int64_t, std::uint64_t>>& tag_facets,
                                     const std::string& text);
std::optional<std::int64_t> tag_match_filters(const core::db::Tag& tag,
                                              const std::vector<core::query::Filter>* filters);

// Facet paths "/tag/10042" -> 10042; paths without a numeric third piece
// ("/tag/__untagged__") are left out.
std::map<std::int64_t, std::uint64_t> facet_ids(const std::map<std::string, std::uint64_t>& counts);

class Commander : public std::enable_shared_from_this<Commander> {
public:
    bool active = false;
    protocol::Route context;
    std::string query;
    core::query::Filters filters;
    std::optional<std::set<std::int64_t>> subfolders;
    std::optional<std::map<std::int64_t, std::uint64_t>> folder_facets;
    std::optional<std::map<std::int64_t, std::uint64_t>> tag_facets;
    std::optional<std::vector<std::int64_t>> folders;
    std::optional<std::vector<std::int64_t>> tags;
    std::optional<std::uint64_t> filename_count;
    std::optional<std::uint64_t> keyword_count;

    Commander();
    void open(PageContext& ctx, const protocol::Route& route, std::optional<core::query::Filters> page_filters);
    void close();  // closes and resets when open
    // `route` is the current route.
    void input(PageContext& ctx, const protocol::Route& route, const std::string& text);
    void execute(PageContext& ctx, const protocol::Route& route, const protocol::CommanderCommand& command);
    void reset();
    void handle_result(CommanderResult result);
    // A count for an older text is dropped.
    void file_name_count(std::uint64_t count, const std::string& text);
    void keyword_count_for(std::uint64_t count, const std::string& text);
    codec::Value to_state_value() const;

private:
    // The four searches run on the pool over the search index and post back.
    void start_folder_and_tag_searches(PageContext& ctx);
    void start_counts(PageContext& ctx);
};

}  // namespace vellora::uix::nav
