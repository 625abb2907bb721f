/*
 * Builds the object shown for a selection, with an entry, a selection and a type member.
 * for_selection works from the chosen entries and lists their ids as included;
 * for_all_but_excluded works from an aggregate its caller supplies and lists the ids left out.
 * Both pass through selection_of and inspector_of, so the outer shape is the same; only an empty
 * selection gives a bare empty object.
 */
#include "vellora_uix/pages/inspector.h"

#include <string>

#include "libs/codec/codec.h"
#include "vellora_uix/state/records.h"

namespace vellora::uix::pages {

codec::Value ui_entry_value(const core::records::UiEntry& entry) {
    return state::sorted_value_of_text(codec::write(entry));
}

namespace inspector {

namespace {

// The count is passed apart from the ids because the two differ for exclusions: 41 selected
// entries may come with a single excluded id.
codec::Value selection_of(std::uint64_t count, const char* key, codec::Value ids) {
    codec::Value s = codec::Value::object();
    s.push("count", count);
    s.push(key, std::move(ids));
    s.normalize();
    return s;
}

// Members are pushed in name order already; a new one should keep its place in it.
codec::Value inspector_of(const char* type, codec::Value selection, codec::Value entry) {
    codec::Value v = codec::Value::object();
    v.push("entry", std::move(entry));
    v.push("selection", std::move(selection));
    v.push("type", type);
    return v;
}

}  // namespace

// The parent is an argument of its own because files merged from different folders have none to
// show.
codec::Value entry_value(const core::records::UiEntry& entry, std::optional<std::int64_t> parent) {
    codec::Value v = ui_entry_value(entry);
    v.push("parent_id", parent ? codec::Value(std::to_string(*parent)) : codec::Value());
    v.normalize();
    return v;
}

codec::Value for_selection(const std::vector<const core::records::UiEntry*>& entries) {
    if (entries.empty()) return codec::Value::object();
    codec::Value ids = codec::Value::array();
    for (const auto* e : entries) ids.as_array().push_back(std::to_string(e->id));
    const auto count = static_cast<std::uint64_t>(entries.size());
    if (entries.size() == 1) {
        const auto& one = *entries.front();
        // A folder shows just these four members, and one absent from its form becomes null.
        if (one.is_folder) {
            const codec::Value form = ui_entry_value(one);
            codec::Value entry = codec::Value::object();
            for (const char* key : {"created_at", "id", "name", "parent_id"}) {
                const auto* member = form.find(key);
                entry.push(key, member ? *member : codec::Value());
            }
            return inspector_of("folder", selection_of(1, "inclusion", std::move(ids)), std::move(entry));
        }
        return inspector_of("entry", selection_of(1, "inclusion", std::move(ids)), entry_value(one, one.parent_id));
    }
    // The last entry is the base for the merge, so fields not compared below, such as id and name,
    // are its own.
    core::records::UiEntry merged = *entries.back();
    bool same_description = true, same_link = true, same_tags = true, same_rating = true, same_parent = true;
    std::int64_t size = 0;
    for (const auto* e : entries) {
        same_description = same_description && e->description == merged.description;
        same_link = same_link && e->link == merged.link;
        // Tag lists are compared in order: {1, 2} and {2, 1} count as different and leave the
        // merged list empty.
        same_tags = same_tags && e->tag_ids == merged.tag_ids;
        same_rating = same_rating && e->rating == merged.rating;
        same_parent = same_parent && e->parent_id == merged.parent_id;
        size += e->size;
    }
    // Differing fields are cleared only after the loop, since every entry is compared with merged
    // while it runs.
    if (!same_description) merged.description.reset();
    if (!same_link) merged.link.reset();
    if (!same_tags) merged.tag_ids.clear();
    if (!same_rating) merged.rating.reset();
    merged.size = size;
    std::optional<std::int64_t> parent;
    if (same_parent) parent = merged.parent_id;
    return inspector_of("entries", selection_of(count, "inclusion", std::move(ids)), entry_value(merged, parent));
}

// Tags, description and link are dropped because the aggregate can't speak for each entry; its
// other fields, size included, pass through as given. The excluded ids come from an unordered set,
// so their order isn't fixed.
codec::Value for_all_but_excluded(core::records::UiEntry aggregate, std::optional<std::int64_t> parent,
                                  const std::unordered_set<std::uint64_t>& excluded, std::uint64_t count) {
    aggregate.tag_ids.clear();
    aggregate.description.reset();
    aggregate.link.reset();
    codec::Value ids = codec::Value::array();
    for (auto id : excluded) ids.as_array().push_back(std::to_string(id));
    return inspector_of("entries", selection_of(count, "exclusion", std::move(ids)), entry_value(aggregate, parent));
}

}  // namespace inspector
}  // namespace vellora::uix::pages
