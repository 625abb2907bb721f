#include "libs/curl_http/curl_lib.h"

#include "platform/shared_library.h"

namespace vellora::curl_http::detail {
namespace {

// The soname has stayed at 4 across every libcurl release with this API.
constexpr const char* kSoname = "libcurl.so.4";

CurlLib load() {
    CurlLib out;
    platform::SharedLibrary lib("HTTP library", kSoname, out.failure);
    if (!lib.loaded()) return out;
    (void)(lib.bind("curl_global_init", out.global_init) && lib.bind("curl_easy_init", out.easy_init) &&
           lib.bind("curl_easy_reset", out.easy_reset) && lib.bind("curl_easy_setopt", out.easy_setopt) &&
           lib.bind("curl_easy_perform", out.easy_perform) && lib.bind("curl_easy_getinfo", out.easy_getinfo) &&
           lib.bind("curl_easy_strerror", out.easy_strerror) && lib.bind("curl_slist_append", out.slist_append) &&
           lib.bind("curl_slist_free_all", out.slist_free_all) && lib.bind("curl_mime_init", out.mime_init) &&
           lib.bind("curl_mime_addpart", out.mime_addpart) && lib.bind("curl_mime_name", out.mime_name) &&
           lib.bind("curl_mime_data", out.mime_data) && lib.bind("curl_mime_filename", out.mime_filename) &&
           lib.bind("curl_mime_type", out.mime_type) && lib.bind("curl_mime_free", out.mime_free));
    return out;
}

}  // namespace

const CurlLib& curl_lib() {
    static const CurlLib lib = load();
    return lib;
}

}  // namespace vellora::curl_http::detail
