// The error of every cloud call: the cloud's own error reply (`ApiError`), a
// failed transfer or unreadable reply (`Http`), and the rest. In the core
// error it travels as Error::HttpApi with exactly its display text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "libs/codec/value.h"
#include "libs/curl_http/error.h"
#include "vellora_core/util/error.h"

namespace vellora::core::http {

struct ApiError {
    std::int32_t code = 0;
    std::string kind = "unknown type";
    std::string message = "unknown message";
    std::optional<std::string> user_message;
    std::optional<codec::Value> data;
    // ApiError { code: .., kind: "..", message: "..", user_message: None|Some(".."), data: None|Some(..) }
    std::string debug() const;
    bool is(std::int32_t c, std::string_view k, std::string_view m) const { return code == c && kind == k && message == m; }
};

namespace api_error {
struct Io {
    std::string text;
};
struct UnexpectedResponse {
    std::string text;
};
struct Utf8 {};
}  // namespace api_error

class HttpApiError {
public:
    using Variant = std::variant<ApiError, curl_http::HttpError, api_error::Io, api_error::UnexpectedResponse, api_error::Utf8>;
    HttpApiError(ApiError e) : v_(std::move(e)) {}
    HttpApiError(curl_http::HttpError e) : v_(std::move(e)) {}
    HttpApiError(api_error::Io e) : v_(std::move(e)) {}
    HttpApiError(api_error::UnexpectedResponse e) : v_(std::move(e)) {}
    HttpApiError(api_error::Utf8 e) : v_(e) {}

    const ApiError* api() const { return std::get_if<ApiError>(&v_); }
    const curl_http::HttpError* http() const { return std::get_if<curl_http::HttpError>(&v_); }
    const Variant& variant() const { return v_; }

    std::string message() const;  // the display text
    std::string debug() const;    // variant name and payload
    // What the desktop application is told: for Api {"code","data","kind",
    // "message" (the user message)}, else {"kind":"unknown","message":"请求失败"}.
    static codec::Value to_json(const HttpApiError& e);
    // Error::HttpApi with this error's texts.
    Error to_core() const;

private:
    Variant v_;
};

// Shorthands of the replies the callers test.
bool is_invalid_access_token(const HttpApiError& e);
bool is_invalid_refresh_token(const HttpApiError& e);
// A 404 Api error or the client's ResourceNotFound.
bool is_not_found(const HttpApiError& e);

}  // namespace vellora::core::http
