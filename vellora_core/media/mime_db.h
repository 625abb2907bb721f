// The general registry of file extensions and media types (generated from
// Debian's mime.types and committed, so lookups do not depend on the host).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vellora::core::media::mime_db {

// The first media type listed for an extension; ASCII case is ignored.
std::optional<std::string_view> type_of_extension(std::string_view extension);
// The extensions listed for a media type, in the registry's order; ASCII case is ignored.
std::vector<std::string_view> extensions_of_type(std::string_view type);

}  // namespace vellora::core::media::mime_db
