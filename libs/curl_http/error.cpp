#include "libs/curl_http/error.h"

#include <curl/curl.h>

#include "libs/curl_http/curl_lib.h"

namespace vellora::curl_http {

HttpError HttpError::curl(int code, std::string detail) {
    return {HttpErrorKind::Curl, code, std::move(detail), 0};
}

std::string HttpError::message() const {
    switch (kind) {
        case HttpErrorKind::Curl: {
            const detail::CurlLib& lib = detail::curl_lib();
            std::string s = "[" + std::to_string(curl_code) + "] " +
                            (lib.easy_strerror ? lib.easy_strerror(static_cast<CURLcode>(curl_code))
                                               : "the HTTP library is not available");
            if (!detail.empty()) s += " (" + detail + ")";
            return s;
        }
        case HttpErrorKind::Http:
        case HttpErrorKind::Io:
        case HttpErrorKind::Json: return detail;
        case HttpErrorKind::InvalidImage: return "It is not an image";
        case HttpErrorKind::ResourceNotFound: return "Required resource is not found";
        case HttpErrorKind::UnexpectedStatusCode: return "Unexpected response status code " + std::to_string(status);
    }
    return detail;
}

std::string HttpError::debug() const {
    switch (kind) {
        case HttpErrorKind::Curl: return "Curl(" + message() + ")";
        case HttpErrorKind::Http: return "Http(" + detail + ")";
        case HttpErrorKind::Io: return "Io(" + detail + ")";
        case HttpErrorKind::Json: return "Json(" + detail + ")";
        case HttpErrorKind::InvalidImage: return "InvalidImage";
        case HttpErrorKind::ResourceNotFound: return "ResourceNotFound";
        case HttpErrorKind::UnexpectedStatusCode: return "UnexpectedStatusCode(" + std::to_string(status) + ")";
    }
    return message();
}

}  // namespace vellora::curl_http
