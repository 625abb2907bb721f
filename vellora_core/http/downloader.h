// The downloads of web entry sources over the HTTP client. The body goes to a
// temporary file beside the destination and reaches the destination only when
// the whole reply arrived and names an image content type; anything else
// leaves nothing behind.
#pragma once

#include <memory>

#include "platform/file_system.h"
#include "vellora_core/api/content_source.h"

namespace vellora::core::library {
struct Providers;
}

namespace vellora::core::http {

class CurlDownloader final : public api::create_entry::HttpDownloader {
public:
    explicit CurlDownloader(std::shared_ptr<platform::FileSystem> files) : files_(std::move(files)) {}
    // Error::HttpApi with the client's error.
    Result<void, Error> download_file(const std::string& url, const std::optional<std::string>& referer,
                                      const std::filesystem::path& dest) override;

private:
    std::shared_ptr<platform::FileSystem> files_;
};

// The downloader of the content sources (writing through the providers' file
// system, so set that first) and the proxy resolver of the HTTP client.
void install(library::Providers& providers);

// Hands the HTTP client its process settings once at start-up: development
// mode (only then may VL_CURL_SSL_VERIFY_* switch verification off) and the
// `ca_file` setting.
void configure_client(bool dev_mode, const std::optional<std::string>& ca_file);

}  // namespace vellora::core::http
