// The cloud endpoints of a library and the client version the system reports.
// The built-in endpoints are deployment configuration: one table in hosts.cpp,
// with VL_ENDPOINT / VL_WS_ENDPOINT overriding the service bases at run time.
#pragma once

#include <map>
#include <string>

#include <optional>

#include "base/result.h"
#include "libs/codec/fwd.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db {
class Database;
}

namespace vellora::core::config {

struct Hosts {
    std::string oauth;
    std::string api;
    std::string ws;
    std::string release;
    std::string plugins;
    std::map<std::string, std::string> buckets;  // bucket name -> base URL

    // The built-in endpoints with the environment overrides, read now: a set
    // variable (even empty) is used exactly as held, followed by the path.
    static Hosts defaults();

    friend bool operator==(const Hosts&, const Hosts&) = default;
};
// {"oauth":..,"api":..,"ws":..,"release":..,"plugins":..,"buckets":{..}}; all six
// required, repeated keys refused, others skipped; the six-element array too.
VL_CODEC_DECLARE_RECORD(Hosts);

// The kvs value of a Hosts record, its keys in declared order; committed at once.
Result<void, Error> set_json_hosts(db::Database& database, const std::string& key, const Hosts& hosts);
// No value for a missing key; Error::Json for text that is not a Hosts record.
Result<std::optional<Hosts>, Error> get_kv_hosts(db::Database& database, const std::string& key);

// Where the periodic refresh reads the hosts document: VL_ENDPOINT + "/hosts"
// when set, else the built-in address; none when both are empty.
std::optional<std::string> hosts_document_url();

// VL_CLIENT_VERSION when set (even empty), else "0.5.2"; read on every call.
std::string client_version();

}  // namespace vellora::core::config
