// The derived columns stored beside a tag or group name: its pinyin form and
// its one-letter category. Plain text functions, so the schema upgrade can
// fill them without the tag SQL.
#pragma once

#include <string>

namespace vellora::core::db::tags {

// The stored pinyin form of a name (kept also when it equals the name) and the
// one-letter category of a tag name.
std::string pinyin_form(const std::string& name);
std::string category_of(const std::string& name);

}  // namespace vellora::core::db::tags
