// The update check: the release list of this client's channel, the releases
// newer than the running version, and whether to report them.
#include <algorithm>

#include "base/semver.h"
#include "platform/environment.h"
#include "vellora_core/http/client.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/providers.h"

namespace vellora::core::http {

namespace client {

std::string platform() { return "linux"; }

// Fixed when the program is built: any target other than 64-bit ARM reports "x64".
std::string arch() {
#if defined(__aarch64__)
    return "arm64";
#else
    return "x64";
#endif
}

// A version that does not parse, on either side, counts as not newer, and so does an equal one.
bool is_newer_version(const std::string& candidate, const std::string& current) {
    auto a = semver::parse(candidate), b = semver::parse(current);
    return a && b && semver::compare(*a, *b) > 0;
}

Result<records::Updates, Error> check_updates(const ApiClient& c, bool manual,
                                              const std::optional<std::string>& ignore_version) {
    const std::string current = library::client_version();
    auto list = get_releases(c, update_channel(), current);
    if (!list.ok()) return err(list.error().to_core());
    std::vector<records::Release> newer;
    for (auto& r : *list)
        if (is_newer_version(r.version, current)) newer.push_back(std::move(r));
    // A manual check reports any newer release. An automatic one needs a release that has `alert`
    // set and is newer than the ignored version: with 1.4.0 ignored, 1.4.0 stays quiet and an
    // alerting 1.5.0 is reported.
    bool report = false;
    if (!newer.empty()) {
        if (manual) {
            report = true;
        } else {
            // An unparsable ignored version is treated as none; otherwise is_newer_version would
            // answer false for every release and silence all alerts.
            const bool ignore_parses = ignore_version && semver::parse(*ignore_version).has_value();
            for (const auto& r : newer) {
                if (r.alert && (!ignore_parses || is_newer_version(r.version, *ignore_version))) {
                    report = true;
                    break;
                }
            }
        }
    }
    records::Updates out;
    out.current_version = current;
    // With nothing to report, only current_version is filled in.
    if (!report) return out;
    // `newer` is not empty here, and its first entry follows the order of the fetched list.
    out.new_version = newer.front().version;
    // One forced release among the newer ones is enough. This has to run before `newer` is moved
    // away below.
    out.force = std::any_of(newer.begin(), newer.end(), [](const records::Release& r) { return r.force; });
    out.new_releases = std::move(newer);
    return out;
}

}  // namespace client

void install_cloud(library::Providers& providers, std::optional<std::string> client_id,
                   std::optional<std::string> app_key) {
    std::optional<ClientCredential> credential;
    // Both parts must be present and not empty; otherwise the client is made without a credential.
    if (client_id && app_key && !client_id->empty() && !app_key->empty())
        credential = ClientCredential{std::move(*client_id), std::move(*app_key)};
    providers.make_cloud_api = [credential](std::shared_ptr<Authenticator> auth, config::Config cfg) {
        return std::make_shared<ApiClient>(std::move(auth), std::move(cfg), credential);
    };
    providers.check_updates = [](const Context& ctx, bool manual, const std::optional<std::string>& ignore) {
        // The cast yields null when the context has no cloud object or one of another type.
        if (auto* api = dynamic_cast<const ApiClient*>(ctx.cloud.get())) return client::check_updates(*api, manual, ignore);
        // The release list needs no login: a library without a client still asks.
        ApiClient plain(ctx.authenticator, ctx.config, std::nullopt);
        return client::check_updates(plain, manual, ignore);
    };
}

}  // namespace vellora::core::http
