// The update check: the release list of this client's channel, the releases
// newer than the running version, and whether to report them.
#include <algorithm>
#include <cctype>

#include "platform/environment.h"
#include "vellora_core/http/client.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/providers.h"

namespace vellora::core::http {

namespace {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre, build;
};

bool semver_numeric(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool semver_ident_ok(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    });
}

std::optional<std::vector<std::string>> semver_idents(std::string_view s) {
    std::vector<std::string> out;
    while (true) {
        auto dot = s.find('.');
        std::string_view id = s.substr(0, dot);
        if (!semver_ident_ok(id)) return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return out;
}

std::optional<SemVer> semver_parse(std::string_view s) {
    SemVer v;
    if (auto plus = s.find('+'); plus != std::string_view::npos) {
        auto b = semver_idents(s.substr(plus + 1));
        if (!b) return std::nullopt;
        v.build = std::move(*b);
        s = s.substr(0, plus);
    }
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        auto p = semver_idents(s.substr(dash + 1));
        if (!p) return std::nullopt;
        for (const auto& id : *p)
            if (semver_numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        v.pre = std::move(*p);
        s = s.substr(0, dash);
    }
    std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = s.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        std::string_view n = s.substr(0, dot);
        if (!semver_numeric(n) || (n.size() > 1 && n[0] == '0') || n.size() > 19) return std::nullopt;
        *parts[i] = std::stoull(std::string(n));
        s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    }
    return v;
}

// Identifiers one by one: numeric ones by value and below alphanumeric ones;
// a shorter list of equal prefix ranks lower.
int semver_cmp_idents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool na = semver_numeric(a[i]), nb = semver_numeric(b[i]);
        if (na && nb) {
            if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        } else if (na != nb) {
            return na ? -1 : 1;
        } else if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

int semver_cmp(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // No pre-release ranks above one.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = semver_cmp_idents(a.pre, b.pre)) return c;
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return semver_cmp_idents(a.build, b.build);
}

}  // namespace

namespace client {

std::string platform() { return "linux"; }

std::string arch() {
#if defined(__aarch64__)
    return "arm64";
#else
    return "x64";
#endif
}

bool is_newer_version(const std::string& candidate, const std::string& current) {
    auto a = semver_parse(candidate), b = semver_parse(current);
    return a && b && semver_cmp(*a, *b) > 0;
}

Result<records::Updates, Error> check_updates(const ApiClient& c, bool manual,
                                              const std::optional<std::string>& ignore_version) {
    const std::string current = library::client_version();
    auto list = get_releases(c, update_channel(), current);
    if (!list.ok()) return err(list.error().to_core());
    std::vector<records::Release> newer;
    for (auto& r : *list)
        if (is_newer_version(r.version, current)) newer.push_back(std::move(r));
    bool report = false;
    if (!newer.empty()) {
        if (manual) {
            report = true;
        } else {
            const bool ignore_parses = ignore_version && semver_parse(*ignore_version).has_value();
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
    if (!report) return out;
    out.new_version = newer.front().version;
    out.force = std::any_of(newer.begin(), newer.end(), [](const records::Release& r) { return r.force; });
    out.new_releases = std::move(newer);
    return out;
}

}  // namespace client

void install_cloud(library::Providers& providers, std::optional<std::string> client_id,
                   std::optional<std::string> app_key) {
    std::optional<ClientCredential> credential;
    if (client_id && app_key && !client_id->empty() && !app_key->empty())
        credential = ClientCredential{std::move(*client_id), std::move(*app_key)};
    providers.make_cloud_api = [credential](std::shared_ptr<Authenticator> auth, config::Config cfg) {
        return std::make_shared<ApiClient>(std::move(auth), std::move(cfg), credential);
    };
    providers.check_updates = [](const Context& ctx, bool manual, const std::optional<std::string>& ignore) {
        if (auto* api = dynamic_cast<const ApiClient*>(ctx.cloud.get())) return client::check_updates(*api, manual, ignore);
        // The release list needs no login: a library without a client still asks.
        ApiClient plain(ctx.authenticator, ctx.config, std::nullopt);
        return client::check_updates(plain, manual, ignore);
    };
}

}  // namespace vellora::core::http
