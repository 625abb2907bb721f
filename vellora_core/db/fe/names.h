// Free-name rules of the store: the "-(n)" counter placed before the extension.
#pragma once

#include <string>
#include <string_view>

namespace vellora::core::db::fe::fe_impl {

// photo.png -> photo-(1).png, archive.tar.gz -> archive.tar-(1).gz,
// .gitignore -> .gitignore-(1), a. -> a-(1). The counter itself is
// util::name::dedupe_name; a name that would grow past 255 bytes loses the
// end of its stem instead.
std::string next_available_name(std::string_view name);

}  // namespace vellora::core::db::fe::fe_impl
