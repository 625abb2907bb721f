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
    codec::Object rest;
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
        } else {
            rest.push_back(m);
        }
    }
    return codec::Described<RouteMatch>::read(codec::Value(std::move(rest)), out.target);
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
