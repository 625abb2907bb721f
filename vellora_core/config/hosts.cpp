/*
 * Builds the endpoints of a library by joining service bases, taken from the environment or a
 * constant table, with fixed paths, and converts them to and from the JSON text kept in kvs. One
 * codec record drives both directions, with TextMap handling the nested bucket object. Nothing is
 * cached: each call reads the environment or the database again, so a changed variable shows in
 * the next result but not in a Hosts already built.
 */
#include "vellora_core/config/hosts.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "libs/codec/codec.h"
#include "platform/environment.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/kv.h"

namespace vellora::core::config {

namespace {

// Deployment configuration: the service bases and the two block-storage
// buckets (production, development). Only the appended paths are fixed.
struct Deployment {
    std::string_view api_base;       // + "/oauth", "/api/v1"
    std::string_view ws_base;        // + "/ws"
    std::string_view web_base;       // + "/release"
    std::string_view download_base;  // + "/plugins"
    std::string_view prod_bucket, prod_bucket_url;
    std::string_view dev_bucket, dev_bucket_url;
    std::string_view hosts_base;     // + "/hosts"; empty: no built-in hosts document
};
// Filled by position, so the values must keep the order of the members; two swapped texts would
// still compile.
constexpr Deployment kDeployment{
    "https://api.vellora.app",
    "wss://ws.vellora.app",
    "https://www.vellora.app",
    "https://download.vellora.app",
    "vellora",
    "https://blocks.vellora.app",
    "vellora-dev",
    "https://blocks-dev.vellora.app",
    "",
};

// Joins the two parts as they are, with no care for slashes: a base ending in "/" gives "//oauth".
// A variable that is not valid UTF-8 counts as unset and falls back to the base.
std::string endpoint(const char* var, std::string_view base, std::string_view path) {
    auto v = platform::env_text(var);
    return (v ? *v : std::string(base)) + std::string(path);
}

// A JSON object of text values; a repeated name keeps its last value.
struct TextMap {
    using type = std::map<std::string, std::string>;
    static codec::Status read(const codec::Value& v, type& out) {
        if (!v.is_object()) return err(codec::invalid_type(v, "a map"));
        // The target may already hold entries, which must not mix with those read.
        out.clear();
        for (const auto& m : v.as_object()) {
            std::string s;
            // Stops at the first value that is not text, leaving the entries read so far in out,
            // so a caller must not use out after an error.
            VL_TRY(codec::Text::read(m.value, s));
            // Assignment lets the later of two equal names win; emplace would keep the first.
            out[m.key] = std::move(s);
        }
        return {};
    }
    static void write(codec::Writer& w, const type& m) {
        w.begin_object();
        // The map iterates in key order, so equal maps give the same text whatever the order of
        // insertion.
        for (const auto& [k, u] : m) {
            w.key(k);
            w.string(u);
        }
        w.end_object();
    }
};

}  // namespace

// The order of these fields is the key order of the written object and also the meaning of each
// position in the array form. Moving one changes how stored arrays are read.
VL_CODEC_RECORD(Hosts, "struct Hosts",
                field<&Hosts::oauth>("oauth"),
                field<&Hosts::api>("api"),
                field<&Hosts::ws>("ws"),
                field<&Hosts::release>("release"),
                field<&Hosts::plugins>("plugins"),
                field<&Hosts::buckets, TextMap>("buckets"))

Hosts Hosts::defaults() {
    Hosts h;
    h.oauth = endpoint("VL_ENDPOINT", kDeployment.api_base, "/oauth");
    h.api = endpoint("VL_ENDPOINT", kDeployment.api_base, "/api/v1");
    h.ws = endpoint("VL_WS_ENDPOINT", kDeployment.ws_base, "/ws");
    // One variable feeds oauth, api and release, although release has a base of its own in the
    // table; setting it moves all three to the same base.
    h.release = endpoint("VL_ENDPOINT", kDeployment.web_base, "/release");
    // Plugins and the buckets take no override and come from the table alone.
    h.plugins = std::string(kDeployment.download_base) + "/plugins";
    h.buckets.emplace(kDeployment.prod_bucket, kDeployment.prod_bucket_url);
    h.buckets.emplace(kDeployment.dev_bucket, kDeployment.dev_bucket_url);
    return h;
}

std::optional<std::string> hosts_document_url() {
    if (auto v = platform::env_text("VL_ENDPOINT")) return *v + "/hosts";
    if (kDeployment.hosts_base.empty()) return std::nullopt;
    return std::string(kDeployment.hosts_base) + "/hosts";
}

std::string client_version() { return platform::env_text("VL_CLIENT_VERSION").value_or("0.5.2"); }

Result<void, Error> set_json_hosts(db::Database& database, const std::string& key, const Hosts& hosts) {
    return db::kv::set_json_record(database, key, codec::write(hosts));
}

Result<std::optional<Hosts>, Error> get_kv_hosts(db::Database& database, const std::string& key) {
    VL_TRY_ASSIGN(std::optional<std::string> text, db::kv::get_text(database, key));
    // A missing key is a success without a value, which callers can tell apart from a failed read
    // or a bad record.
    if (!text) return std::optional<Hosts>();
    auto hosts = codec::read_text<Hosts>(*text);
    if (!hosts.ok()) return err(Error::from_json(hosts.error().message()));
    return std::optional<Hosts>(std::move(hosts).value());
}

}  // namespace vellora::core::config
