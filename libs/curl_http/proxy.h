// Which proxy a request goes through. The choice itself (the resolver, its
// per-host cache and the list of proxies that failed to connect) belongs to the
// proxy component; the client only asks before a transfer and reports a proxy
// whose connect failed. Until a finder is installed every request goes direct.
#pragma once

#include <string>
#include <string_view>

namespace vellora::curl_http {

struct Proxy {
    enum class Kind { Direct, Http, Socks5, Socks4 };
    Kind kind = Kind::Direct;
    std::string address;  // host and port as the resolver wrote them; empty for Direct

    // "DIRECT", "HTTP <address>", "SOCKS5 <address>", "SOCKS4 <address>", for logs:
    // a password in the address shows as "***".
    std::string display() const;
    long curl_type() const;       // CURLPROXY_HTTP, _SOCKS5 or _SOCKS4
    bool is_direct() const { return kind == Kind::Direct; }
    friend bool operator==(const Proxy&, const Proxy&) = default;
};

// The password in the user info of a proxy address or a URL ("user:secret@host",
// with or without a scheme), as written; empty when there is none.
std::string_view password_in(std::string_view address);

class ProxyFinder {
public:
    virtual ~ProxyFinder() = default;
    virtual Proxy find_proxy(const std::string& url) = 0;
    virtual void mark_proxy_dead(const Proxy& proxy) = 0;
};

// Installs the process-wide finder (not owned; nullptr goes back to direct).
void set_proxy_finder(ProxyFinder* finder);
Proxy find_proxy(const std::string& url);
void mark_proxy_dead(const Proxy& proxy);

}  // namespace vellora::curl_http
