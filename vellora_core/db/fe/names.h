// Free-name rules of the store: the "-(n)" counter placed before the extension.
#pragma once

#include <string>
#include <string_view>

namespace vellora::core::db::fe {

// The next candidate for a stem: a trailing "-(n)" counts up, otherwise "-(1)"
// is appended. A counter too large for 32 bits gets "-(1)" appended instead,
// so every call yields a different, longer-or-larger name and loops end.
std::string dedupe_name(std::string_view stem);

namespace fe_impl {
// photo.png -> photo-(1).png, archive.tar.gz -> archive.tar-(1).gz,
// .gitignore -> .gitignore-(1), a. -> a-(1).
std::string next_available_name(std::string_view name);
}  // namespace fe_impl

}  // namespace vellora::core::db::fe
