// Plays the UI-state engine's side of the engine channels in tests: records
// what reaches the engine, answers requests with a scripted reply, and sends
// output messages as the engine would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "vellora_protocol/engine_channel.h"

namespace vellora::fakes {

class EngineDouble {
public:
    using Answer = std::function<std::optional<protocol::Response>(std::uint64_t seq, const protocol::Request&)>;

    // Takes the engine's ends; `answer` replies to requests (none: no reply).
    EngineDouble(protocol::EngineEnds ends, Answer answer)
        : output_(std::move(ends.output)), answer_(std::move(answer)) {
        thread_ = std::thread([this, input = std::move(ends.input)]() mutable { run(std::move(input)); });
    }
    ~EngineDouble() { stop(); }

    // Ends the engine: its input and output channels close.
    void stop() {
        {
            std::lock_guard l(mu_);
            stopping_ = true;
        }
        if (thread_.joinable()) thread_.join();
        output_.reset();
    }

    void emit(protocol::Message m) { (void)output_.send(std::move(m)); }

    // Waits (at most `timeout`) until `pred` holds for the messages received so far.
    bool wait_for(const std::function<bool(const std::vector<protocol::Message>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, timeout, [&] { return pred(received_); });
    }

    template <class F>
    auto with_received(F f) {
        std::lock_guard l(mu_);
        return f(received_);
    }

private:
    void run(Receiver<protocol::Message> input) {
        for (;;) {
            {
                std::lock_guard l(mu_);
                if (stopping_) return;
            }
            auto m = input.recv_timeout(std::chrono::milliseconds(20));
            if (!m.ok()) {
                if (m.error().kind == RecvErrorKind::disconnected) return;
                continue;
            }
            // Recorded before it is answered: a test that got the reply finds the request.
            std::optional<protocol::Message> reply;
            if (auto* r = std::get_if<protocol::message::Request>(&*m)) {
                if (auto answer = answer_(r->seq, r->request))
                    reply.emplace(protocol::message::Response{r->seq, std::move(*answer)});
            }
            {
                std::lock_guard l(mu_);
                received_.push_back(std::move(*m));
                cv_.notify_all();
            }
            if (reply) (void)output_.send(std::move(*reply));
        }
    }

    Sender<protocol::Message> output_;
    Answer answer_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<protocol::Message> received_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vellora::fakes
