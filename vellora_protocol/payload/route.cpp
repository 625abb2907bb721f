#include "vellora_protocol/payload/route.h"

#include "libs/codec/codec.h"
#include "vellora_protocol/payload/kinds.h"

namespace vellora::protocol {

namespace file_context {
VL_CODEC_RECORD(All, "struct variant FileContext::All",
                field<&All::filters, codec::Optional<kinds::Filters>>("filters", optional))
VL_CODEC_RECORD(Trash, "struct variant FileContext::Trash",
                field<&Trash::folder_id, codec::OptId>("folder_id", optional))
VL_CODEC_RECORD(Folder, "struct variant FileContext::Folder",
                field<&Folder::folder_id, codec::Id>("folder_id"),
                field<&Folder::ancestor_ids, codec::IdList>("ancestor_ids", defaulted))
}  // namespace file_context

VL_CODEC_UNION(FileContext, "FileContext", adjacently("page", "params"),
               record("all", "All"), unit("uncategorized", "Uncategorized"), record("trash", "Trash"),
               record("folder", "Folder"))

namespace route_match {
VL_CODEC_RECORD(FilesAll, "struct variant RouteMatch::FilesAll",
                field<&FilesAll::filters, codec::Optional<kinds::Filters>>("filters", optional))
VL_CODEC_RECORD(FilesTrash, "struct variant RouteMatch::FilesTrash",
                field<&FilesTrash::folder_id, codec::OptId>("folder_id"))
VL_CODEC_RECORD(FilesFolder, "struct variant RouteMatch::FilesFolder",
                field<&FilesFolder::folder_id, codec::Id>("folder_id"),
                field<&FilesFolder::ancestor_ids, codec::IdList>("ancestor_ids", defaulted))
VL_CODEC_RECORD(FilesFile, "struct variant RouteMatch::FilesFile",
                field<&FilesFile::entry_id, codec::Id>("entry_id"),
                field<&FilesFile::animate>("animate", optional),
                field<&FilesFile::context>("context"))
}  // namespace route_match

// Only ever read from the members of a route object, so no [page, params] form.
VL_CODEC_UNION(RouteMatch, "RouteMatch", adjacently("page", "params").no_array_form(),
               unit("blank", "Blank"), unit("index", "Index"), record("files_all", "FilesAll"),
               unit("files_uncategorized", "FilesUncategorized"), record("files_trash", "FilesTrash"),
               record("files_folder", "FilesFolder"), record("files_file", "FilesFile"),
               unit("tags_all", "TagsAll"), unit("browser", "Browser"))

namespace kinds {

codec::Status Route::read(const codec::Value& v, type& out) {
    if (!v.is_object()) return err(codec::invalid_type(v, "struct Route"));
    bool seen_id = false, seen_modal = false;
    out = type{};
    for (const auto& m : v.as_object()) {
        if (m.key == "id") {
            if (seen_id) return err(codec::duplicate_field("id"));
            seen_id = true;
            VL_TRY(codec::Usize::read(m.value, out.id));
        } else if (m.key == "modal") {
            if (seen_modal) return err(codec::duplicate_field("modal"));
            seen_modal = true;
            VL_TRY(codec::Bool::read(m.value, out.modal));
        }
    }
    // The target's tagging reads only its "page" and "params" members: the
    // route's own two are no bother, and the rest is not copied out for it.
    return codec::Described<RouteMatch>::read(v, out.target);
}

void Route::write(codec::Writer& w, const type& r) {
    w.begin_object();
    w.key("id");
    w.uinteger(r.id);
    // The target's own object, without its braces, among the route's keys.
    const std::string target = codec::write(r.target);
    if (target.size() > 2) w.raw(std::string_view(target).substr(1, target.size() - 2));
    w.key("modal");
    w.boolean(r.modal);
    w.end_object();
}

}  // namespace kinds

}  // namespace vellora::protocol

namespace vellora::protocol {

namespace {

void route_mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

void route_mix_filters(std::size_t& h, const std::optional<core::query::Filters>& f) {
    route_mix(h, f.has_value());
    if (!f) return;
    route_mix(h, f->map().size());
    for (const auto& [kind, list] : f->map()) {
        route_mix(h, static_cast<std::size_t>(kind));
        route_mix(h, list.size());
        for (const auto& one : list) {
            route_mix(h, static_cast<std::size_t>(one.occur));
            route_mix(h, std::hash<std::string>{}(one.text));
        }
    }
}

void route_mix_opt_id(std::size_t& h, const std::optional<std::int64_t>& id) {
    route_mix(h, id.has_value());
    if (id) route_mix(h, std::hash<std::int64_t>{}(*id));
}

void route_mix_ids(std::size_t& h, const std::vector<std::int64_t>& ids) {
    route_mix(h, ids.size());
    for (auto id : ids) route_mix(h, std::hash<std::int64_t>{}(id));
}

std::string route_opt_id_text(const std::optional<std::int64_t>& id) {
    return id ? std::to_string(*id) : std::string("None");
}

std::string route_ids_text(const std::vector<std::int64_t>& ids) {
    std::string s = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + std::to_string(ids[i]);
    return s + "]";
}

std::string route_filters_text(const std::optional<core::query::Filters>& f) {
    if (!f) return "None";
    return codec::write<core::query::Filters, kinds::Filters>(*f);
}

}  // namespace

std::size_t hash_value(const RouteMatch& m) {
    std::size_t h = 0;
    route_mix(h, m.index());
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, route_match::FilesAll>) {
                route_mix_filters(h, v.filters);
            } else if constexpr (std::is_same_v<T, route_match::FilesTrash>) {
                route_mix_opt_id(h, v.folder_id);
            } else if constexpr (std::is_same_v<T, route_match::FilesFolder>) {
                route_mix(h, std::hash<std::int64_t>{}(v.folder_id));
                route_mix_ids(h, v.ancestor_ids);
            } else if constexpr (std::is_same_v<T, route_match::FilesFile>) {
                route_mix(h, std::hash<std::int64_t>{}(v.entry_id));
                route_mix(h, v.animate.has_value());
                if (v.animate) route_mix(h, *v.animate);
                route_mix(h, v.context.index());
                std::visit(
                    [&](const auto& c) {
                        using C = std::decay_t<decltype(c)>;
                        if constexpr (std::is_same_v<C, file_context::All>) {
                            route_mix_filters(h, c.filters);
                        } else if constexpr (std::is_same_v<C, file_context::Trash>) {
                            route_mix_opt_id(h, c.folder_id);
                        } else if constexpr (std::is_same_v<C, file_context::Folder>) {
                            route_mix(h, std::hash<std::int64_t>{}(c.folder_id));
                            route_mix_ids(h, c.ancestor_ids);
                        }
                    },
                    v.context);
            }
        },
        m);
    return h;
}

std::string debug_text(const FileContext& c) {
    return std::visit(
        [](const auto& v) -> std::string {
            using C = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<C, file_context::All>) {
                return "All { filters: " + route_filters_text(v.filters) + " }";
            } else if constexpr (std::is_same_v<C, file_context::Uncategorized>) {
                return "Uncategorized";
            } else if constexpr (std::is_same_v<C, file_context::Trash>) {
                return "Trash { folder_id: " + route_opt_id_text(v.folder_id) + " }";
            } else {
                return "Folder { folder_id: " + std::to_string(v.folder_id) +
                       ", ancestor_ids: " + route_ids_text(v.ancestor_ids) + " }";
            }
        },
        c);
}

std::string debug_text(const RouteMatch& m) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, route_match::Blank>) {
                return "Blank";
            } else if constexpr (std::is_same_v<T, route_match::Index>) {
                return "Index";
            } else if constexpr (std::is_same_v<T, route_match::FilesAll>) {
                return "FilesAll { filters: " + route_filters_text(v.filters) + " }";
            } else if constexpr (std::is_same_v<T, route_match::FilesUncategorized>) {
                return "FilesUncategorized";
            } else if constexpr (std::is_same_v<T, route_match::FilesTrash>) {
                return "FilesTrash { folder_id: " + route_opt_id_text(v.folder_id) + " }";
            } else if constexpr (std::is_same_v<T, route_match::FilesFolder>) {
                return "FilesFolder { folder_id: " + std::to_string(v.folder_id) +
                       ", ancestor_ids: " + route_ids_text(v.ancestor_ids) + " }";
            } else if constexpr (std::is_same_v<T, route_match::FilesFile>) {
                const std::string animate = v.animate ? (*v.animate ? "Some(true)" : "Some(false)") : "None";
                return "FilesFile { entry_id: " + std::to_string(v.entry_id) + ", animate: " + animate +
                       ", context: " + debug_text(v.context) + " }";
            } else if constexpr (std::is_same_v<T, route_match::TagsAll>) {
                return "TagsAll";
            } else {
                return "Browser";
            }
        },
        m);
}

std::string debug_text(const Route& r) {
    return "Route { id: " + std::to_string(r.id) + ", page: " + debug_text(r.target) +
           ", modal: " + (r.modal ? "true" : "false") + " }";
}

}  // namespace vellora::protocol
