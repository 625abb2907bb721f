// libcurl, opened with the first request: a start that sends none loads
// neither it nor the TLS, name and authentication libraries it depends on.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vellora::curl_http::detail {

struct CurlLib {
    CURLcode (*global_init)(long flags) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_reset)(CURL* h) = nullptr;
    CURLcode (*easy_setopt)(CURL* h, CURLoption option, ...) = nullptr;
    CURLcode (*easy_perform)(CURL* h) = nullptr;
    CURLcode (*easy_getinfo)(CURL* h, CURLINFO info, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode code) = nullptr;
    curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
    void (*slist_free_all)(curl_slist* list) = nullptr;
    curl_mime* (*mime_init)(CURL* h) = nullptr;
    curl_mimepart* (*mime_addpart)(curl_mime* mime) = nullptr;
    CURLcode (*mime_name)(curl_mimepart* part, const char* name) = nullptr;
    CURLcode (*mime_data)(curl_mimepart* part, const char* data, size_t size) = nullptr;
    CURLcode (*mime_filename)(curl_mimepart* part, const char* filename) = nullptr;
    CURLcode (*mime_type)(curl_mimepart* part, const char* type) = nullptr;
    void (*mime_free)(curl_mime* mime) = nullptr;
    std::string failure;  // why the library cannot be used; empty when it can
};

// Opened once; the handle stays open for the life of the process.
const CurlLib& curl_lib();

}  // namespace vellora::curl_http::detail
