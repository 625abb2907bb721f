#include "libs/curl_http/curl_lib.h"

#include <dlfcn.h>

namespace vellora::curl_http::detail {
namespace {

// The soname has stayed at 4 across every libcurl release with this API.
constexpr const char* kSoname = "libcurl.so.4";

template <class F>
bool bind(void* lib, const char* name, F& fn, std::string& failure) {
    fn = reinterpret_cast<F>(::dlsym(lib, name));
    if (!fn) failure = std::string("HTTP library ") + kSoname + " has no function " + name;
    return fn != nullptr;
}

CurlLib load() {
    CurlLib out;
    void* lib = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        out.failure = std::string("HTTP library ") + kSoname + " could not be loaded" +
                      (why ? std::string(": ") + why : std::string());
        return out;
    }
    std::string& f = out.failure;
    (void)(bind(lib, "curl_global_init", out.global_init, f) && bind(lib, "curl_easy_init", out.easy_init, f) &&
           bind(lib, "curl_easy_reset", out.easy_reset, f) && bind(lib, "curl_easy_setopt", out.easy_setopt, f) &&
           bind(lib, "curl_easy_perform", out.easy_perform, f) &&
           bind(lib, "curl_easy_getinfo", out.easy_getinfo, f) &&
           bind(lib, "curl_easy_strerror", out.easy_strerror, f) &&
           bind(lib, "curl_slist_append", out.slist_append, f) &&
           bind(lib, "curl_slist_free_all", out.slist_free_all, f) && bind(lib, "curl_mime_init", out.mime_init, f) &&
           bind(lib, "curl_mime_addpart", out.mime_addpart, f) && bind(lib, "curl_mime_name", out.mime_name, f) &&
           bind(lib, "curl_mime_data", out.mime_data, f) && bind(lib, "curl_mime_filename", out.mime_filename, f) &&
           bind(lib, "curl_mime_type", out.mime_type, f) && bind(lib, "curl_mime_free", out.mime_free, f));
    return out;
}

}  // namespace

const CurlLib& curl_lib() {
    static const CurlLib lib = load();
    return lib;
}

}  // namespace vellora::curl_http::detail
