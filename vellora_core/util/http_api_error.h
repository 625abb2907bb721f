// The cloud client's error: an error reply of the cloud service (ApiError) or
// a failure on the way there. In the core's Error it travels as HttpApi,
// whose display text is this error's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vellora::core {

struct ApiError {
    std::int32_t code = 0;                  // HTTP status of the error reply
    std::string kind = "unknown type";      // the reply's "type"
    std::string message = "unknown message";  // for developers and logs
    std::optional<std::string> user_message;
    std::optional<std::string> data_json;   // the reply's "data", as JSON text

    // ApiError { code: 409, kind: "…", message: "…", user_message: Some("…"), data: None }
    std::string debug() const;
};

namespace http_api_error {
struct Api {
    ApiError error;
};
// A failed transfer, a reply that is not JSON, a record that does not decode.
struct Http {
    std::string display;
    std::string debug;
    bool resource_not_found = false;  // the HTTP client's 404 of an object download
};
struct Io {
    std::string display;
};
struct UnexpectedResponse {
    std::string text;
};
struct Utf8 {};
}  // namespace http_api_error

struct HttpApiError {
    std::variant<http_api_error::Api, http_api_error::Http, http_api_error::Io, http_api_error::UnexpectedResponse,
                 http_api_error::Utf8>
        value;

    std::string message() const;  // the display text
    std::string debug() const;
    // What the desktop application is told: {"code","data","kind","message"}
    // for an error reply, {"kind":"unknown","message":"请求失败"} otherwise.
    std::string to_json() const;
    const ApiError* api() const { return std::get_if<http_api_error::Api>(&value) ? &std::get<http_api_error::Api>(value).error : nullptr; }
};

}  // namespace vellora::core
