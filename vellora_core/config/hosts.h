// The cloud endpoints of a library and the client version the system reports.
// The built-in endpoints are deployment configuration: one table in hosts.cpp,
// with VL_ENDPOINT / VL_WS_ENDPOINT overriding the service bases at run time.
#pragma once

#include <map>
#include <string>

#include "libs/codec/fwd.h"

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

// VL_CLIENT_VERSION when set (even empty), else "0.5.2"; read on every call.
std::string client_version();

}  // namespace vellora::core::config
