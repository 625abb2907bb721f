// The browser page's site record: one searchable web site, read from the
// sites manifest (a parsed value) and written into the page's state, and the
// copy of the built-in sites' static table into owned records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "libs/codec/error.h"
#include "libs/codec/value.h"

namespace vellora::uix::state::sites {

enum class SiteCategory : std::uint8_t {
    General,
    Inspiration,
    FreePhoto,
    Illustrations,
    TransparentPng,
    Font,
    InteriorDesign,
    ArchitectureDesign,
    Emoji,
    Comic,
    ThreeD,
};
inline constexpr std::size_t kSiteCategoryCount = 11;

// "general", "free_photo", ..., "three_d".
std::string_view site_category_name(SiteCategory c);
// The JSON string of its name.
codec::Value site_category_value(SiteCategory c);
// The name, or {"name": null}; worded as a parsed value's reader words it.
Result<SiteCategory, codec::Error> site_category_from_value(const codec::Value& v);

struct Site {
    std::string id;
    std::string name;
    std::string home;
    std::string icon;
    std::string url;  // every "{query}" stands for the search text
    SiteCategory category = SiteCategory::General;
    bool need_ladder = false;
    bool need_login = false;
    friend bool operator==(const Site&, const Site&) = default;
};

// All eight keys are required.
Result<Site, codec::Error> read_site(const codec::Value& v);
// The eight keys, sorted.
codec::Value site_value(const Site& s);

// One row of a static table of sites: five texts and three one-byte fields.
struct StaticSite {
    std::string_view id;
    std::string_view name;
    std::string_view home;
    std::string_view icon;
    std::string_view url;
    SiteCategory category = SiteCategory::General;
    bool need_ladder = false;
    bool need_login = false;
};

// Owned copies of the table's rows, in table order.
std::vector<Site> builtin_sites(std::span<const StaticSite> table);

// A named, ordered list of site ids.
struct SiteGroup {
    std::int32_t id = 0;
    std::string name;
    std::vector<std::string> sites;
    friend bool operator==(const SiteGroup&, const SiteGroup&) = default;
};

// The user's groups and the current one (0: none).
struct SiteGroups {
    std::vector<SiteGroup> groups;
    std::int32_t current = 0;
    friend bool operator==(const SiteGroups&, const SiteGroups&) = default;
};

// The sites manifest: every known site and the scripts map, kept as read.
struct SitesRepository {
    std::vector<Site> sites;
    std::unordered_map<std::string, std::string> scripts;
};

Result<SiteGroup, codec::Error> read_site_group(const codec::Value& v);
Result<SiteGroups, codec::Error> read_site_groups(const codec::Value& v);
Result<SitesRepository, codec::Error> read_sites_repository(const codec::Value& v);
codec::Value site_group_value(const SiteGroup& g);    // {"id","name","sites"}
codec::Value site_groups_value(const SiteGroups& g);  // {"current","groups"}

}  // namespace vellora::uix::state::sites
