// The one error of the HTTP client, with the display texts its callers log.
#pragma once

#include <cstdint>
#include <string>

namespace vellora::curl_http {

enum class HttpErrorKind : std::uint8_t {
    Curl,                  // a libcurl error: code and the detail libcurl wrote
    Http,                  // building a request or a response failed
    Io,                    // an operating-system error
    Json,                  // reading or writing JSON
    InvalidImage,          // "It is not an image"
    ResourceNotFound,      // "Required resource is not found"
    UnexpectedStatusCode,  // "Unexpected response status code <n>"
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Http;
    int curl_code = 0;    // Curl only
    std::string detail;   // Curl: libcurl's detail (may be empty); Http, Io, Json: the error's text
    std::uint16_t status = 0;  // UnexpectedStatusCode only

    static HttpError curl(int code, std::string detail = {});
    static HttpError http(std::string text) { return {HttpErrorKind::Http, 0, std::move(text), 0}; }
    static HttpError io(std::string text) { return {HttpErrorKind::Io, 0, std::move(text), 0}; }
    static HttpError json(std::string text) { return {HttpErrorKind::Json, 0, std::move(text), 0}; }
    static HttpError invalid_image() { return {HttpErrorKind::InvalidImage, 0, {}, 0}; }
    static HttpError resource_not_found() { return {HttpErrorKind::ResourceNotFound, 0, {}, 0}; }
    static HttpError unexpected_status(std::uint16_t s) { return {HttpErrorKind::UnexpectedStatusCode, 0, {}, s}; }

    std::string message() const;  // the display text
    std::string debug() const;    // variant name and payload
    bool is_couldnt_connect() const { return kind == HttpErrorKind::Curl && curl_code == 7; }
};

}  // namespace vellora::curl_http
