/*
 * Turns a cloud client error into three texts: a display text, a debug form naming the variant,
 * and JSON for the desktop application. The first two visit the variant and lean on
 * ApiError::debug for an error reply. The JSON carries details of an error reply alone; for other
 * failures the caller gets a fixed object, and the specifics remain in the other two texts.
 */
#include "vellora_core/util/http_api_error.h"

#include <nlohmann/json.hpp>


namespace vellora::core {
namespace {

// JSON escaping keeps a quoted value on one line: a line break inside it comes out as \n.
std::string http_api_quote(const std::string& s) { return nlohmann::json(s).dump(); }

// With as_text false the value is printed bare, since it is already JSON: {"a":1} gives
// Some({"a":1}).
std::string http_api_opt(const std::optional<std::string>& v, bool as_text) {
    if (!v) return "None";
    return "Some(" + (as_text ? http_api_quote(*v) : *v) + ")";
}

}  // namespace

std::string ApiError::debug() const {
    return "ApiError { code: " + std::to_string(code) + ", kind: " + http_api_quote(kind) +
           ", message: " + http_api_quote(message) + ", user_message: " + http_api_opt(user_message, true) +
           ", data: " + http_api_opt(data_json, false) + " }";
}

std::string HttpApiError::message() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            // The last branch stands for Utf8, but a newly added alternative would also land there
            // without a compile error.
            if constexpr (std::is_same_v<V, http_api_error::Api>) return "Remote api error " + v.error.debug();
            else if constexpr (std::is_same_v<V, http_api_error::Http>) return v.display;
            else if constexpr (std::is_same_v<V, http_api_error::Io>) return v.display;
            else if constexpr (std::is_same_v<V, http_api_error::UnexpectedResponse>) return "Unexpected response: " + v.text;
            else return "Invalid UTF-8 data";
        },
        value);
}

std::string HttpApiError::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, http_api_error::Api>) return "Api(" + v.error.debug() + ")";
            else if constexpr (std::is_same_v<V, http_api_error::Http>) return "Http(" + v.debug + ")";
            else if constexpr (std::is_same_v<V, http_api_error::Io>) return "Io(" + v.display + ")";
            else if constexpr (std::is_same_v<V, http_api_error::UnexpectedResponse>) return "UnexpectedResponse(" + http_api_quote(v.text) + ")";
            else return "Utf8";
        },
        value);
}

std::string HttpApiError::to_json() const {
    nlohmann::ordered_json j;
    if (const ApiError* a = api()) {
        j["code"] = a->code;
        nlohmann::ordered_json data = nullptr;
        if (a->data_json) {
            // The false argument makes malformed text yield a discarded value instead of an
            // exception, so data then stays null.
            auto parsed = nlohmann::ordered_json::parse(*a->data_json, nullptr, false);
            if (!parsed.is_discarded()) data = std::move(parsed);
        }
        j["data"] = std::move(data);
        j["kind"] = a->kind;
        // Only user_message goes out here; without one the field is null, and the developer
        // message is not used instead.
        j["message"] = a->user_message ? nlohmann::ordered_json(*a->user_message) : nlohmann::ordered_json(nullptr);
    } else {
        j["kind"] = "unknown";
        j["message"] = "请求失败";
    }
    return j.dump();
}

}  // namespace vellora::core
