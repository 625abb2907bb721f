// TLS in front of a plain listener on 127.0.0.1, for tests of what the
// client sends over https: it makes a fresh test CA and a server certificate
// for 127.0.0.1 and localhost at start (nothing secret is kept in the tree),
// writes the CA to a PEM file the client is told to trust, and relays each
// decrypted connection to the plain port, so the plain listener's journal
// shows what travelled inside TLS.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

namespace vellora::fakes {

class TlsRelay {
public:
    // `target_port`: the plain listener on 127.0.0.1; `pem_dir`: where ca.pem goes.
    // `self_signed_only`: serve a certificate the CA did not sign.
    // `listen_port` 0: a port the system picks.
    TlsRelay(std::uint16_t target_port, const std::filesystem::path& pem_dir, bool foreign_cert = false,
             std::uint16_t listen_port = 0);
    // A second port with the same certificate (and so the same ca_file).
    TlsRelay(std::uint16_t target_port, const TlsRelay& same_certificate, std::uint16_t listen_port = 0);
    ~TlsRelay();
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    const std::filesystem::path& ca_file() const { return ca_file_; }

private:
    struct State;
    void listen();
    void serve();
    void relay(int client);
    std::unique_ptr<State> state_;
    std::uint16_t target_port_;
    std::filesystem::path ca_file_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex conns_mu_;
    std::vector<std::thread> conns_;  // one per relayed connection, so long-lived ones run side by side
};

}  // namespace vellora::fakes
