#include "tests/fakes/tls_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace vellora::fakes {

namespace {

EVP_PKEY* relay_new_key() { return EVP_RSA_gen(2048); }

// The context names the issuer and subject because some values are computed from them: "hash" from
// the subject's public key, "keyid" from the issuer's key identifier. The key must therefore be
// set on the certificate first. An extension OpenSSL cannot build is left out without an error.
void relay_add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
        // Adds a copy, so ext is still ours to free.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// Without an issuer the certificate is self-signed: it carries its own name as issuer and is
// signed with its own key. The caller frees the result.
X509* relay_make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca, long serial) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting an hour back tolerates a client clock that runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* ext_issuer = issuer ? issuer : cert;
    if (is_ca) {
        relay_add_ext(cert, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
        relay_add_ext(cert, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        relay_add_ext(cert, ext_issuer, NID_subject_key_identifier, "hash");
    } else {
        relay_add_ext(cert, ext_issuer, NID_basic_constraints, "critical,CA:FALSE");
        // Clients match the host they dialled against these names, so a connection by any other
        // name fails verification.
        relay_add_ext(cert, ext_issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        relay_add_ext(cert, ext_issuer, NID_ext_key_usage, "serverAuth");
        relay_add_ext(cert, ext_issuer, NID_authority_key_identifier, "keyid");
    }
    // Signed last, because the signature covers everything set above.
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

}  // namespace

struct TlsRelay::State {
    SSL_CTX* ctx = nullptr;
    ~State() {
        if (ctx) SSL_CTX_free(ctx);
    }
};

TlsRelay::TlsRelay(std::uint16_t target_port, const std::filesystem::path& pem_dir, bool foreign_cert,
                   std::uint16_t listen_port)
    : state_(std::make_unique<State>()), target_port_(target_port), ca_file_(pem_dir / "ca.pem"), port_(listen_port) {
    EVP_PKEY* ca_key = relay_new_key();
    X509* ca = relay_make_cert(ca_key, "Vellora test CA", nullptr, nullptr, true, 1);
    EVP_PKEY* srv_key = relay_new_key();
    // A foreign certificate is signed by a second CA the client is not told about.
    EVP_PKEY* other_key = foreign_cert ? relay_new_key() : nullptr;
    X509* other = foreign_cert ? relay_make_cert(other_key, "Other CA", nullptr, nullptr, true, 3) : nullptr;
    // ca.pem receives `ca` in either case, so with a foreign certificate a client that trusts only
    // that file refuses the handshake.
    X509* srv = relay_make_cert(srv_key, "127.0.0.1", other ? other : ca, other ? other_key : ca_key, false, 2);
    if (FILE* f = std::fopen(ca_file_.c_str(), "w")) {
        PEM_write_X509(f, ca);
        std::fclose(f);
    }
    state_->ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(state_->ctx, srv);
    SSL_CTX_use_PrivateKey(state_->ctx, srv_key);
    // The context holds its own references to the certificate and key, so ours can go.
    X509_free(srv);
    X509_free(ca);
    if (other) X509_free(other);
    EVP_PKEY_free(srv_key);
    EVP_PKEY_free(ca_key);
    if (other_key) EVP_PKEY_free(other_key);
    listen();
}

TlsRelay::TlsRelay(std::uint16_t target_port, const TlsRelay& same_certificate, std::uint16_t listen_port)
    : state_(std::make_unique<State>()), target_port_(target_port), ca_file_(same_certificate.ca_file_), port_(listen_port) {
    // Each State frees the context once. The extra reference lets the two relays be destroyed in
    // either order.
    SSL_CTX_up_ref(same_certificate.state_->ctx);
    state_->ctx = same_certificate.state_->ctx;
    listen();
}

// Takes port_ as the wish, where 0 lets the system pick, and on success replaces it with the bound
// port. On failure fd_ is -1 and no thread runs.
void TlsRelay::listen() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;  // a restarted fake takes its old port back
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

TlsRelay::~TlsRelay() {
    stop_ = true;
    // The accept thread goes first, since it is the one that adds to conns_. The connection
    // threads use state_, so they must be joined before the members are destroyed.
    if (thread_.joinable()) thread_.join();
    std::lock_guard l(conns_mu_);
    for (auto& t : conns_) t.join();
    if (fd_ >= 0) ::close(fd_);
}

void TlsRelay::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard l(conns_mu_);
        // A finished thread stays in the list until the destructor joins it.
        conns_.emplace_back([this, c] { relay(c); });
    }
}

void TlsRelay::relay(int c) {
    // SSL_write to a client that went away must fail, not end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask covers this thread only. It is needed because SSL_write, unlike the send below, has
    // no MSG_NOSIGNAL.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    timeval tv{5, 0};  // a client that stalls the handshake cannot hold the relay
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(state_->ctx);
    SSL_set_fd(ssl, c);
    // The target is dialled only after a good handshake, so a client that fails it never shows up
    // there.
    if (SSL_accept(ssl) == 1) {
        int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(target_port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            char buf[16384];
            bool open = true;
            // Idle connections end after five minutes (the notification socket pings far more often).
            for (int idle = 0; open && !stop_ && idle < 6000;) {
                // revents start at zero, so when the poll is skipped the target's branch is
                // skipped too.
                pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
                // Bytes OpenSSL has already decrypted no longer show on the socket, so polling
                // would wait although data is ready.
                if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 50) <= 0) {
                    // Each empty poll lasts 50 ms: 6000 in a row make 300 seconds, and traffic
                    // from either side starts the count again.
                    ++idle;
                    continue;
                }
                idle = 0;
                if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP))) {
                    int n = SSL_read(ssl, buf, sizeof buf);
                    // Closes only the sending side towards the target, so an answer still on its
                    // way can reach the client.
                    if (n <= 0) {
                        ::shutdown(up, SHUT_WR);
                    } else if (::send(up, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) {
                        open = false;
                    }
                }
                if (fds[1].revents & (POLLIN | POLLHUP)) {
                    ssize_t n = ::recv(up, buf, sizeof buf, 0);
                    // recv returns 0 only after the target's last bytes were read, so they have
                    // been passed on before the connection ends.
                    if (n <= 0) {
                        open = false;
                    } else if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) {
                        open = false;
                    }
                }
            }
            // Sends the TLS close notice, so the client sees an orderly end and not a truncated
            // stream.
            SSL_shutdown(ssl);
        }
        ::close(up);
    }
    // SSL_set_fd leaves the socket in our hands, so freeing ssl does not close c.
    SSL_free(ssl);
    ::close(c);
}

}  // namespace vellora::fakes
