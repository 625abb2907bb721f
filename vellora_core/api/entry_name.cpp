/*
 * Makes a requested name portable, then finds a free form of it under the parent by holding one
 * candidate after another and asking the rows about each.
 */
#include "vellora_core/api/entry_name.h"

#include "base/utf8.h"
#include "libs/paths/paths.h"
#include "libs/paths/validate.h"
#include "vellora_core/api/entry_paths.h"
#include "vellora_core/db/fe/names.h"
#include "vellora_core/db/fe/sql_op.h"

namespace vellora::core::api {

ApiResult<std::string> normalize_entry_name(std::string_view name) {
    auto v = paths::validate::validate_name(name);
    if (v.ok()) return std::string(name);
    if (v.error().kind != paths::PathErrorKind::NotCrossPlatform) return err(path_error(v.error()));
    std::string out;
    // A full-width form takes three bytes of UTF-8 where ':' takes one, so the 8 spare bytes cover
    // four replacements.
    out.reserve(name.size() + 8);
    for (std::string_view rest = name; !rest.empty();) {
        char32_t c;
        std::size_t n = utf8::decode_strict(rest, c);
        paths::sanitize_char(c, out);
        rest.remove_prefix(n);
    }
    return out;
}

ApiResult<db::fe::NameHolds::Hold> hold_available_name(Stores& ctx, std::int64_t parent_id, std::string& name) {
    std::string candidate = name;
    while (true) {
        if (db::fe::NameHolds::Hold hold = ctx.name_holds->try_hold(parent_id, candidate)) {
            VL_TRY_ASSIGN(MaybeEntry hit,
                          db::fe::run_expect<db::fe::reply::MaybeEntry>(
                              ctx.database(), db::fe::op::FetchEntry{db::fe::op::ByName{parent_id, candidate, true}}));
            if (!hit) {
                name = std::move(candidate);
                return hold;
            }
        }
        // Reached when someone else holds the candidate or a row has it. In the second case the
        // hold just taken has gone out of scope.
        candidate = db::fe::fe_impl::next_available_name(candidate);
    }
}

}  // namespace vellora::core::api
