/*
 * Turns parsed values into sites, site groups and the manifest, and turns sites and groups back
 * into values. Reading is driven by strict::Field tables whose rows tie a key to a member and its
 * reader; the public readers and the list element readers share these tables. The public record
 * readers normalize their input when needed, fill a local record and return it only on success.
 * The writers push keys in sorted order, which is not the order of the tables.
 */
#include "vellora_uix/state/sites.h"

#include "vellora_uix/state/strict_record.h"

namespace vellora::uix::state::sites {

namespace {

using strict::member;
using strict::Where;

// An entry's position is its enumerator's value, since the index is cast to SiteCategory and back:
// "free_photo" is entry 2 and FreePhoto is 2. Reordering one list without the other would still
// compile but change the meanings.
constexpr std::string_view kSiteCategoryNames[kSiteCategoryCount] = {
    "general", "inspiration",         "free_photo", "illustrations", "transparent_png", "font",
    "interior_design", "architecture_design", "emoji", "comic", "three_d",
};

codec::Status sites_read_category(const codec::Value& v, const Where& w, SiteCategory& out) {
    std::size_t i = 0;
    VL_TRY(strict::read_names(v, w, kSiteCategoryNames, kSiteCategoryCount, i));
    out = static_cast<SiteCategory>(i);
    return {};
}

// Row order matters: the array form takes its elements by position, and the first missing key in
// this order is the one reported. With every row required and none defaulted, an array needs
// exactly eight elements.
constexpr strict::Field kSiteFields[] = {
    {"id", true, false, &member<&Site::id, strict::read_text>},
    {"name", true, false, &member<&Site::name, strict::read_text>},
    {"home", true, false, &member<&Site::home, strict::read_text>},
    {"icon", true, false, &member<&Site::icon, strict::read_text>},
    {"url", true, false, &member<&Site::url, strict::read_text>},
    {"category", true, false, &member<&Site::category, sites_read_category>},
    {"need_ladder", true, false, &member<&Site::need_ladder, strict::read_bool>},
    {"need_login", true, false, &member<&Site::need_login, strict::read_bool>},
};

// The record travels as a void pointer that member casts back to Site, so this table must be
// paired with a Site; the compiler cannot check that.
codec::Status sites_read_site(const codec::Value& v, const Where& w, Site& out) {
    return strict::read_record("Site", kSiteFields, std::size(kSiteFields), v, w, &out);
}

// Builds the list aside and moves it into out at the end, so a failing element leaves out as it
// was. Elements get the list's own Where, which has no span when reading starts from the public
// readers below.
template <class T, codec::Status (*Read)(const codec::Value&, const Where&, T&)>
codec::Status sites_read_list(const codec::Value& v, const Where& w, std::vector<T>& out) {
    if (!v.is_array()) return err(codec::invalid_type(v, "a sequence"));
    std::vector<T> list;
    const auto& a = v.as_array();
    list.reserve(a.size());
    for (const auto& e : a) {
        list.emplace_back();
        VL_TRY(Read(e, w, list.back()));
    }
    out = std::move(list);
    return {};
}

constexpr strict::Field kSiteGroupFields[] = {
    {"id", true, false, &member<&SiteGroup::id, strict::read_i32>},
    {"name", true, false, &member<&SiteGroup::name, strict::read_text>},
    {"sites", true, false, &member<&SiteGroup::sites, strict::read_text_list>},
};

codec::Status sites_read_group(const codec::Value& v, const Where& w, SiteGroup& out) {
    return strict::read_record("SiteGroup", kSiteGroupFields, std::size(kSiteGroupFields), v, w, &out);
}

constexpr strict::Field kSiteGroupsFields[] = {
    {"groups", true, false, &member<&SiteGroups::groups, sites_read_list<SiteGroup, sites_read_group>>},
    {"current", true, false, &member<&SiteGroups::current, strict::read_i32>},
};

constexpr strict::Field kSitesRepositoryFields[] = {
    {"sites", true, false, &member<&SitesRepository::sites, sites_read_list<Site, sites_read_site>>},
    {"scripts", true, false, &member<&SitesRepository::scripts, strict::read_text_map>},
};

// The empty Where declares a parsed value, which is expected to hold one member per key, so input
// that is not normal is normalized first; read_record refuses a repeated known key. The fields
// must be T's own table.
template <class T>
Result<T, codec::Error> sites_read_top(std::string_view name, const strict::Field* fields, std::size_t count,
                                       const codec::Value& v) {
    T out;
    if (v.is_normal()) {
        VL_TRY(strict::read_record(name, fields, count, v, Where{}, &out));
    } else {
        VL_TRY(strict::read_record(name, fields, count, v.normalized(), Where{}, &out));
    }
    return out;
}

}  // namespace

Result<SiteGroup, codec::Error> read_site_group(const codec::Value& v) {
    return sites_read_top<SiteGroup>("SiteGroup", kSiteGroupFields, std::size(kSiteGroupFields), v);
}

Result<SiteGroups, codec::Error> read_site_groups(const codec::Value& v) {
    return sites_read_top<SiteGroups>("SiteGroups", kSiteGroupsFields, std::size(kSiteGroupsFields), v);
}

Result<SitesRepository, codec::Error> read_sites_repository(const codec::Value& v) {
    // Error texts say "struct Repository", not the name of the C++ type.
    return sites_read_top<SitesRepository>("Repository", kSitesRepositoryFields, std::size(kSitesRepositoryFields), v);
}

codec::Value site_group_value(const SiteGroup& g) {
    codec::Array sites;
    for (const auto& s : g.sites) sites.emplace_back(s);
    codec::Value v = codec::Value::object();
    v.push("id", codec::Value(static_cast<std::int64_t>(g.id)));
    v.push("name", codec::Value(g.name));
    v.push("sites", codec::Value(std::move(sites)));
    return v;
}

codec::Value site_groups_value(const SiteGroups& g) {
    codec::Array groups;
    for (const auto& group : g.groups) groups.push_back(site_group_value(group));
    codec::Value v = codec::Value::object();
    v.push("current", codec::Value(static_cast<std::int64_t>(g.current)));
    v.push("groups", codec::Value(std::move(groups)));
    return v;
}

// There is no range check: c must be one of the enumerators, as a value of 11 or more would index
// past the table.
std::string_view site_category_name(SiteCategory c) { return kSiteCategoryNames[static_cast<std::size_t>(c)]; }

codec::Value site_category_value(SiteCategory c) { return codec::Value(site_category_name(c)); }

Result<SiteCategory, codec::Error> site_category_from_value(const codec::Value& v) {
    SiteCategory c = SiteCategory::General;
    VL_TRY(sites_read_category(v, Where{}, c));
    return c;
}

Result<Site, codec::Error> read_site(const codec::Value& v) {
    Site s;
    if (v.is_normal()) {
        VL_TRY(strict::read_record("Site", kSiteFields, std::size(kSiteFields), v, Where{}, &s));
    } else {
        VL_TRY(strict::read_record("Site", kSiteFields, std::size(kSiteFields), v.normalized(), Where{}, &s));
    }
    return s;
}

codec::Value site_value(const Site& s) {
    codec::Value v = codec::Value::object();
    v.push("category", site_category_value(s.category));
    v.push("home", codec::Value(s.home));
    v.push("icon", codec::Value(s.icon));
    v.push("id", codec::Value(s.id));
    v.push("name", codec::Value(s.name));
    v.push("need_ladder", codec::Value(s.need_ladder));
    v.push("need_login", codec::Value(s.need_login));
    v.push("url", codec::Value(s.url));
    return v;
}

std::vector<Site> builtin_sites(std::span<const StaticSite> table) {
    std::vector<Site> out;
    out.reserve(table.size());
    for (const auto& row : table) {
        // The initializer is positional and must follow Site's declaration order; swapping the two
        // trailing bools would still compile. The texts are copied, so the result does not depend
        // on the table's storage.
        out.push_back(Site{std::string(row.id), std::string(row.name), std::string(row.home), std::string(row.icon),
                           std::string(row.url), row.category, row.need_ladder, row.need_login});
    }
    return out;
}

}  // namespace vellora::uix::state::sites
