// A small HTTP/1.1 listener on 127.0.0.1 for tests of outgoing requests: it
// records each request (method, path, headers, body) and answers with the
// scripted reply of its route, closing the connection after each answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vellora::fakes {

struct RecordedRequest {
    std::string method;
    std::string path;  // with the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::vector<std::pair<std::string, std::string>> header_list;  // as sent, in order
    std::string body;
};

struct ScriptedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set: the reply announces the whole body but the connection closes after
    // this many bytes of it.
    std::optional<std::size_t> cut_after;
    // Set: the connection closes after this many bytes of the head, before the body.
    std::optional<std::size_t> drop_head_after;
    // Set: the reply waits this long first (the listener stops waiting when it
    // stops or when any scripted reply is cleared).
    std::optional<std::chrono::milliseconds> hold_for;
    // Set: the reply waits while the flag is true (the test releases it).
    std::shared_ptr<std::atomic<bool>> held;
};

class HttpListener {
public:
    // port 0: any free port.
    explicit HttpListener(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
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
    ~HttpListener() {
        stop();
        if (fd_ >= 0) ::close(fd_);
    }
    // Ends the serving thread; an owner whose routes read its own state calls
    // this before that state goes. Nothing is answered afterwards.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // The reply for requests whose path (without the query) is `path`; others get 404.
    void reply(const std::string& path, ScriptedReply r) {
        std::lock_guard l(mu_);
        replies_[path] = std::move(r);
    }
    // A reply made per request; a scripted reply of the same path wins.
    using Handler = std::function<ScriptedReply(const RecordedRequest&)>;
    void route(const std::string& path, Handler h) {
        std::lock_guard l(mu_);
        handlers_[path] = std::move(h);
    }
    void clear_reply(const std::string& path) {
        std::lock_guard l(mu_);
        replies_.erase(path);
        ++cleared_;
    }
    std::vector<RecordedRequest> requests() const {
        std::lock_guard l(mu_);
        return requests_;
    }
    // Waits until `n` requests have arrived, or `timeout` passed.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }

    static std::string lower(std::string s) {
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }

    void handle(int c) {
        std::string data;
        char buf[4096];
        std::size_t head_end = std::string::npos;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!read_some(c, data, buf, sizeof buf, deadline)) return;
        }
        RecordedRequest req;
        std::string head = data.substr(0, head_end);
        std::size_t pos = head.find("\r\n");
        std::string first = head.substr(0, pos);
        auto sp1 = first.find(' ');
        auto sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        while (pos != std::string::npos && pos < head.size()) {
            std::size_t next = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                req.headers[lower(line.substr(0, colon))] = v;
                req.header_list.emplace_back(line.substr(0, colon), v);
            }
            pos = next;
        }
        std::size_t want = 0;
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
        if (auto it = req.headers.find("transfer-encoding"); it != req.headers.end() && lower(it->second) == "chunked") {
            // Chunks up to the zero-size one; no trailers are expected.
            std::size_t at = head_end + 4;
            while (true) {
                std::size_t eol;
                while ((eol = data.find("\r\n", at)) == std::string::npos) {
                    if (!read_some(c, data, buf, sizeof buf, deadline)) return;
                }
                std::size_t size = std::stoul(data.substr(at, eol - at), nullptr, 16);
                while (data.size() < eol + 2 + size + 2) {
                    if (!read_some(c, data, buf, sizeof buf, deadline)) return;
                }
                if (size == 0) break;
                req.body += data.substr(eol + 2, size);
                at = eol + 2 + size + 2;
            }
        } else {
            while (data.size() - (head_end + 4) < want) {
                if (!read_some(c, data, buf, sizeof buf, deadline)) return;
            }
            req.body = data.substr(head_end + 4, want);
        }
        ScriptedReply r{404, {}, "not found"};
        Handler handler;
        {
            std::lock_guard l(mu_);
            std::string route = req.path.substr(0, req.path.find('?'));
            if (auto it = replies_.find(route); it != replies_.end()) {
                r = it->second;
            } else if (auto h = handlers_.find(route); h != handlers_.end()) {
                handler = h->second;
            }
        }
        if (handler) r = handler(req);
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
        for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
        // Recorded before the answer goes out, so a caller that has its answer sees its request.
        {
            std::lock_guard l(mu_);
            requests_.push_back(std::move(req));
        }
        cv_.notify_all();
        if (r.hold_for) {
            auto until = std::chrono::steady_clock::now() + *r.hold_for;
            const std::uint64_t cleared = cleared_.load();
            while (!stop_ && cleared_.load() == cleared && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (r.held) {
            while (!stop_ && r.held->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (r.cut_after) out.resize(out.size() - r.body.size() + std::min(*r.cut_after, r.body.size()));
        if (r.drop_head_after) out.resize(std::min(*r.drop_head_after, out.size()));
        std::size_t sent = 0;
        while (sent < out.size()) {
            ssize_t w = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += static_cast<std::size_t>(w);
        }
    }

    bool read_some(int c, std::string& data, char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline) {
        while (std::chrono::steady_clock::now() < deadline && !stop_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t r = ::recv(c, buf, n, 0);
            if (r <= 0) return false;
            data.append(buf, static_cast<std::size_t>(r));
            return true;
        }
        return false;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> cleared_{0};
    std::thread thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::string, ScriptedReply> replies_;
    std::map<std::string, Handler> handlers_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace vellora::fakes
