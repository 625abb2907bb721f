// The client credential the end-to-end tests give the program and the
// Authorization value the fake cloud expects of it.
#pragma once

namespace vellora::e2e {

constexpr const char* kClientId = "0123456789abcdef0123456789abcdef";
constexpr const char* kAppKey = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// "Basic " + base64(client_id ":" md5hex(app_key)) of the two values above.
constexpr const char* kBasic =
    "Basic MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY6NjZiNGYyNGQxYTg4NTdhODdhYTI4YTEwMDNiOGYwNjg=";

}  // namespace vellora::e2e
