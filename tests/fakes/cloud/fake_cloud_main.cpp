// fake-cloud: the fake cloud as a program, for runs of the real vellora-tray.
// Usage: fake-cloud PEM_DIR BASIC_VALUE USER PASSWORD [STATE_FILE [API_PORT WS_PORT]].
// Prints the base URL, the CA file, the notification WebSocket's address,
// the two ports and the hosts document (its buckets among them), then serves
// until its standard input closes. With STATE_FILE it keeps the users,
// tokens and devices it knows in that file, written within 50 ms of a change,
// and starts from it when it exists, so that a cloud killed and started again
// on the same ports still knows the logins it handed out.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/fakes/cloud/fake_cloud.h"

namespace {

using vellora::fakes::CloudUser;
using vellora::fakes::FakeCloudAccounts;

// One record a line, fields split by tabs; the fake's own values hold none.
std::string accounts_text(const FakeCloudAccounts& a) {
    std::ostringstream out;
    for (const CloudUser& u : a.users)
        out << "user\t" << u.username << '\t' << u.password << '\t' << u.user_id << '\t' << u.phone << '\t' << u.name << '\n';
    for (const auto& [token, user] : a.access) out << "access\t" << token << '\t' << user << '\n';
    for (const auto& [token, user] : a.refresh) out << "refresh\t" << token << '\t' << user << '\n';
    for (const auto& [user, seq] : a.next_seq) out << "seq\t" << user << '\t' << seq << '\n';
    for (const auto& [device, user] : a.devices) out << "device\t" << device << '\t' << user << '\n';
    out << "counter\t" << a.counter << '\n';
    return out.str();
}

FakeCloudAccounts read_accounts(std::istream& in) {
    FakeCloudAccounts a;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string s; std::getline(fields, s, '\t');) f.push_back(s);
        if (f.empty()) continue;
        if (f[0] == "user" && f.size() == 6) {
            a.users.push_back({f[1], f[2], std::stoll(f[3]), f[4], f[5]});
        } else if (f[0] == "access" && f.size() == 3) {
            a.access[f[1]] = std::stoll(f[2]);
        } else if (f[0] == "refresh" && f.size() == 3) {
            a.refresh[f[1]] = std::stoll(f[2]);
        } else if (f[0] == "seq" && f.size() == 3) {
            a.next_seq[std::stoll(f[1])] = static_cast<std::uint16_t>(std::stoul(f[2]));
        } else if (f[0] == "device" && f.size() == 3) {
            a.devices[std::stoll(f[1])] = std::stoll(f[2]);
        } else if (f[0] == "counter" && f.size() == 2) {
            a.counter = std::stoull(f[1]);
        }
    }
    return a;
}

// A kill may come at any moment: the file is replaced whole, never torn.
void save(const std::filesystem::path& file, const std::string& text) {
    const std::filesystem::path tmp = file.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) return;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6 && argc != 8) {
        std::fprintf(stderr, "usage: fake-cloud PEM_DIR BASIC_VALUE USER PASSWORD [STATE_FILE [API_PORT WS_PORT]]\n");
        return 2;
    }
    vellora::fakes::FakeCloudPorts ports;
    if (argc == 8) {
        ports.api = static_cast<std::uint16_t>(std::stoul(argv[6]));
        ports.ws = static_cast<std::uint16_t>(std::stoul(argv[7]));
    }
    const std::filesystem::path state = argc >= 6 ? std::filesystem::path(argv[5]) : std::filesystem::path();
    // A port given again may be held for a moment by another program's
    // connection or listener on this machine (tests run side by side): the
    // cloud tries again for a while before it gives up.
    std::optional<vellora::fakes::FakeCloud> cloud;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(argc == 8 ? 30 : 0);
    for (;;) {
        cloud.emplace(argv[1], argv[2], ports);
        if (cloud->ok() || std::chrono::steady_clock::now() >= until) break;
        cloud.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!cloud->ok()) return 1;
    std::ifstream known(state);
    if (!state.empty() && known) {
        cloud->restore(read_accounts(known));
    } else {
        cloud->add_user({argv[3], argv[4], 42, "555-0100", argv[3]});
    }
    const auto p = cloud->ports();
    std::cout << cloud->base() << "\n"
              << cloud->ca_file().string() << "\n"
              << cloud->ws_base() << "\n"
              << p.api << " " << p.ws << "\n"
              << cloud->hosts_json() << std::endl;
    std::string saved;
    for (;;) {
        if (!state.empty()) {
            std::string now = accounts_text(cloud->accounts());
            if (now != saved) {
                save(state, now);
                saved = std::move(now);
            }
        }
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, 50);
        if (ready > 0) {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
        } else if (ready < 0 && errno != EINTR) {
            break;
        }
    }
    return 0;
}
