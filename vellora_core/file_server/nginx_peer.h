// nginx on another loopback port as the file server's peer in the
// differential test and the benchmark: configuration, pid, logs and
// temporary files all inside a folder of the caller's; `daemon off`, so the
// process is ours to stop.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/fakes/held_port.h"
#include "vellora_core/file_server/test_socket.h"

namespace vellora::core::file_server::testing {

struct NginxOptions {
    int workers = 1;
    bool keepalive = false;
    bool sendfile = false;
};

inline bool have_nginx() { return std::system("command -v nginx >/dev/null 2>&1") == 0; }

class NginxPeer {
public:
    // Serves `root` as its document root.
    NginxPeer(const std::filesystem::path& folder, const std::filesystem::path& root, NginxOptions o = {}) {
        for (int attempt = 0; attempt < 5 && !running(); ++attempt) start(folder, root, o);
    }
    ~NginxPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    bool running() const { return pid_ > 0 && port_ != 0; }
    std::uint16_t port() const { return port_; }

private:
    void start(const std::filesystem::path& folder, const std::filesystem::path& root, const NginxOptions& o) {
        std::uint16_t port = 0;
        {
            fakes::HeldPort probe;  // a free port, handed to nginx right after
            port = probe.port;
        }
        std::filesystem::create_directories(folder / "logs");
        std::filesystem::create_directories(folder / "tmp");
        const std::string conf = (folder / "nginx.conf").string();
        // Started as root, the workers would drop to a user that cannot read the test's folders.
        std::ofstream(conf) << (::geteuid() == 0 ? "user root;\n" : "")
                            << "daemon off;\nmaster_process on;\nworker_processes " << o.workers
                            << ";\npid " << (folder / "nginx.pid").string() << ";\nerror_log "
                            << (folder / "logs" / "error.log").string() << " warn;\n"
                            << "events { worker_connections 1024; }\n"
                            << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
                            << "  client_body_temp_path " << (folder / "tmp").string() << ";\n"
                            << "  proxy_temp_path " << (folder / "tmp").string() << ";\n"
                            << "  fastcgi_temp_path " << (folder / "tmp").string() << ";\n"
                            << "  uwsgi_temp_path " << (folder / "tmp").string() << ";\n"
                            << "  scgi_temp_path " << (folder / "tmp").string() << ";\n"
                            << "  sendfile " << (o.sendfile ? "on" : "off") << ";\n"
                            << (o.sendfile ? "" : "  output_buffers 1 8k;\n")
                            << "  keepalive_timeout " << (o.keepalive ? "65" : "0") << ";\n"
                            << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string()
                            << ";\n  }\n}\n";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("nginx", "nginx", "-p", folder.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) return;
        // Ready once it accepts; gone when it could not bind.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return;
            if (!refuses_connections(port)) {
                pid_ = pid;
                port_ = port;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace vellora::core::file_server::testing
