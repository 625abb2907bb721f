/*
 * Connects the curl_http client to the library: install() fills the provider slots for downloads
 * and proxy lookup, while configure_client() separately passes process settings to the client.
 */
#include "vellora_core/http/downloader.h"

#include "libs/curl_http/client.h"
#include "vellora_core/http/system_proxy.h"
#include "vellora_core/library/providers.h"

namespace vellora::core::http {

Result<void, Error> CurlDownloader::download_file(const std::string& url, const std::optional<std::string>& referer,
                                                  const std::filesystem::path& dest) {
    auto r = curl_http::download_image_file(url, referer, dest, *files_);
    if (!r) return err(Error::wrap(ErrorKind::HttpApi, r.error().message(), r.error().debug()));
    return {};
}

void configure_client(bool dev_mode, const std::optional<std::string>& ca_file) {
    curl_http::ClientSettings s;
    s.dev_mode = dev_mode;
    // An empty path counts as unset, leaving the client's default ca_file.
    if (ca_file && !ca_file->empty()) s.ca_file = std::filesystem::path(*ca_file);
    curl_http::configure(s);
}

void install(library::Providers& providers) {
    // The downloader keeps the pointer held now; replacing providers.file_system later does not
    // redirect its writes.
    providers.sources.downloader = std::make_shared<CurlDownloader>(providers.file_system);
    // Only stored here; the resolver is installed when this function is called, as on library
    // open.
    providers.set_proxy_resolver = install_proxy_resolver;
}

}  // namespace vellora::core::http
