#include "vellora_uix/state/sites.h"

#include "vellora_uix/state/strict_record.h"

namespace vellora::uix::state::sites {

namespace {

using strict::member;
using strict::Where;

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

}  // namespace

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
        out.push_back(Site{std::string(row.id), std::string(row.name), std::string(row.home), std::string(row.icon),
                           std::string(row.url), row.category, row.need_ladder, row.need_login});
    }
    return out;
}

}  // namespace vellora::uix::state::sites
