// The lenient reads of the settings sources (values written by hand, by older
// versions or by environment variables). Only the forward declarations of the
// JSON library come in here.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace vellora::settings {

// Configuration reads, after the lenient rules of the settings sources.
std::optional<std::string> config_text(const nlohmann::json& v);
std::optional<bool> config_bool(const nlohmann::json& v);
std::optional<int64_t> config_int(const nlohmann::json& v);
// `over` merged onto `base`: objects member by member, recursively; anything else replaced.
void config_merge(nlohmann::json& base, const nlohmann::json& over);

}  // namespace vellora::settings
