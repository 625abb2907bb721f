/*
 * Derives a name's stored pinyin and category through the pinyin utility; a name that yields no
 * pinyin is kept unchanged.
 */
#include "vellora_core/db/tag_forms.h"

#include "vellora_core/util/pinyin.h"

namespace vellora::core::db::tags {

std::string pinyin_form(const std::string& name) {
    return util::pinyin::maybe_to_pinyin(name).value_or(name);
}

std::string category_of(const std::string& name) { return std::string(1, util::pinyin::tag_category(name)); }

}  // namespace vellora::core::db::tags
