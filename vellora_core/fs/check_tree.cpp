/*
 * Builds the entry's full path as text, tests it, and calls itself for each child of a folder,
 * handing the first failure up unchanged. It only reads the store, and each level builds its path
 * anew from there.
 */
#include "vellora_core/fs/check_tree.h"

#include "libs/paths/validate.h"
#include "vellora_core/fs/children.h"

namespace vellora::core::fs::validate {

namespace {
Error path_error(const paths::PathError& e) { return Error::wrap(ErrorKind::Path, e.message(), e.debug()); }
}  // namespace

Result<void, Error> check_entry_tree(db::fe::FeStore& store, const db::Entry& entry) {
    std::string text;
    if (entry.id == db::ROOT_ID || entry.id == db::TRASH_ID) {
        auto own = db::fe::fe_impl::entry_path(store, entry);
        if (!own.ok()) return {};
        text = std::string(own->as_str());
    } else {
        // An unknown folder on the way means the path cannot be built: that passes.
        auto parent = db::fe::fe_impl::folder_path(store, entry.parent_id);
        if (!parent.ok()) return {};
        // A name that is no single component must not slip through the split below.
        if (!paths::validate::is_one_name(entry.name)) {
            // validate_name gives the precise reason. A name it accepts although it is no single
            // component still has to fail, so EmptyName stands in.
            auto v = paths::validate::validate_name(entry.name);
            if (!v.ok()) return err(path_error(v.error()));
            return err(path_error(paths::PathError{paths::PathErrorKind::EmptyName, {}}));
        }
        // An absolute name would replace the parent in this join, one more reason why the name is
        // tested first.
        text = (parent->to_path_buf() / entry.name).string();
    }
    auto comps = paths::validate::check_components(text);
    if (!comps.ok()) return err(path_error(comps.error()));
    if (paths::validate::too_long(text, *store.files))
        return err(path_error(paths::PathError{paths::PathErrorKind::TooLong, text}));
    // Only folders go further, so the recursion ends at files and empty folders.
    if (entry.kind == db::EntryKind::File) return {};
    VL_TRY_ASSIGN(auto kids, children_by_ranking(store, entry.id));
    for (const auto& child : kids) VL_TRY(check_entry_tree(store, child));
    return {};
}

}  // namespace vellora::core::fs::validate
