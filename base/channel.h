// Channels between threads: a multi-producer multi-consumer FIFO queue with
// counted ends, one-shot replies, and a wait over several receivers.
//
// - Channel<T>::unbounded() / Channel<T>::bounded(n) give a (Sender, Receiver)
//   pair. Both ends are copyable; each copy counts as one end.
// - A send fails, handing the value back, once every receiver is gone.
// - A receive reports Disconnected once every sender is gone and the queue is
//   empty: messages sent before the close are still delivered.
// - When the last receiver goes, queued messages are dropped at once, so reply
//   senders inside them are released and their callers learn it.
// - Timed waits take a Clock, so tests drive them with a ManualClock.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace vellora {

enum class SendErrorKind { disconnected, full };
enum class RecvErrorKind { disconnected, empty, timeout };

// A failed send; the value comes back to the caller.
template <class T>
struct SendError {
    SendErrorKind kind;
    T value;
    const char* message() const {
        return kind == SendErrorKind::full ? "sending on a full channel" : "sending on a closed channel";
    }
};

struct RecvError {
    RecvErrorKind kind;
    const char* message() const {
        switch (kind) {
            case RecvErrorKind::empty: return "receiving on an empty channel";
            case RecvErrorKind::timeout: return "timed out waiting on channel";
            case RecvErrorKind::disconnected: break;
        }
        return "receiving on a closed channel";
    }
};

namespace chan_detail {

// Woken by the channels a wait_any is watching.
struct Signal : ClockWatcher {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;

    void fire();
    void on_clock_moved() override;
};

// The part of a channel that does not depend on T. Lock order: Core::mu, then Signal::mu.
struct Core : ClockWatcher {
    std::mutex mu;
    std::condition_variable readable;  // a message arrived or the senders are gone
    std::condition_variable writable;  // room was made or the receivers are gone
    std::size_t senders = 1;
    std::size_t receivers = 1;
    std::vector<std::shared_ptr<Signal>> watchers;

    virtual bool has_messages() const = 0;  // mu held
    bool ready() const { return has_messages() || senders == 0; }  // mu held

    // Out of line (channel.cpp), with the vtable: every channel type uses them.
    Core();
    ~Core() override;
    void wake_readers_locked(bool all);
    void on_clock_moved() override;
};

template <class T>
struct State : Core {
    std::deque<T> queue;
    std::size_t capacity = 0;  // 0: unbounded
    bool has_messages() const override { return !queue.empty(); }
};

}  // namespace chan_detail

// Anything wait_any can watch.
class Waitable {
public:
    virtual ~Waitable() = default;
    virtual chan_detail::Core* wait_core() const = 0;
};

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
struct Channel {
    static std::pair<Sender<T>, Receiver<T>> unbounded() { return make(0); }
    // At most `capacity` queued messages (a capacity of 0 is taken as 1).
    static std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
        return make(std::max<std::size_t>(capacity, 1));
    }

private:
    static std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
        auto st = std::make_shared<chan_detail::State<T>>();
        st->capacity = capacity;
        return {Sender<T>(st), Receiver<T>(st)};
    }
};

template <class T>
class Sender {
public:
    Sender() = default;  // an end of no channel; every send fails
    Sender(const Sender& o) : st_(o.st_) {
        if (st_) {
            std::lock_guard l(st_->mu);
            ++st_->senders;
        }
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues `value`, blocking while a bounded channel is full.
    // Const: a send changes the channel, not this end.
    Result<void, SendError<T>> send(T value) const {
        if (!st_) return err(SendError<T>{SendErrorKind::disconnected, std::move(value)});
        std::unique_lock l(st_->mu);
        while (st_->receivers > 0 && full()) st_->writable.wait(l);
        return push(std::move(value), l);
    }

    // Queues `value` unless the channel is full or closed.
    Result<void, SendError<T>> try_send(T value) const {
        if (!st_) return err(SendError<T>{SendErrorKind::disconnected, std::move(value)});
        std::unique_lock l(st_->mu);
        if (st_->receivers > 0 && full()) return err(SendError<T>{SendErrorKind::full, std::move(value)});
        return push(std::move(value), l);
    }

    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard l(st_->mu);
        return st_->receivers == 0;
    }

    void reset() {
        if (!st_) return;
        {
            std::lock_guard l(st_->mu);
            if (--st_->senders == 0) st_->wake_readers_locked(true);
        }
        st_.reset();
    }

private:
    friend struct Channel<T>;
    explicit Sender(std::shared_ptr<chan_detail::State<T>> st) : st_(std::move(st)) {}

    bool full() const { return st_->capacity != 0 && st_->queue.size() >= st_->capacity; }

    Result<void, SendError<T>> push(T&& value, std::unique_lock<std::mutex>& l) const {  // l holds mu
        if (st_->receivers == 0) return err(SendError<T>{SendErrorKind::disconnected, std::move(value)});
        st_->queue.push_back(std::move(value));
        // Readers and watchers are woken after the unlock, so that a woken
        // thread does not block on `mu` again as it wakes, nor another sender
        // behind the wake. This end keeps the channel alive meanwhile, the
        // copies the watchers' signals.
        constexpr std::size_t kWokenAfter = 4;
        std::array<std::shared_ptr<chan_detail::Signal>, kWokenAfter> signals;
        std::size_t n = 0;
        for (auto& w : st_->watchers) {
            if (n < kWokenAfter) {
                signals[n++] = w;
            } else {
                w->fire();
            }
        }
        l.unlock();
        st_->readable.notify_one();
        for (std::size_t i = 0; i < n; ++i) signals[i]->fire();
        return {};
    }

    std::shared_ptr<chan_detail::State<T>> st_;
};

template <class T>
class Receiver : public Waitable {
public:
    Receiver() = default;  // an end of no channel; it is always closed
    Receiver(const Receiver& o) : Waitable(o), st_(o.st_) {
        if (st_) {
            std::lock_guard l(st_->mu);
            ++st_->receivers;
        }
    }
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
    Receiver& operator=(Receiver o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Receiver() override { reset(); }

    Result<T, RecvError> recv() {
        if (!st_) return err(RecvError{RecvErrorKind::disconnected});
        std::unique_lock l(st_->mu);
        while (st_->queue.empty() && st_->senders > 0) st_->readable.wait(l);
        return pop();
    }

    Result<T, RecvError> try_recv() {
        if (!st_) return err(RecvError{RecvErrorKind::disconnected});
        std::unique_lock l(st_->mu);
        if (st_->queue.empty() && st_->senders > 0) return err(RecvError{RecvErrorKind::empty});
        return pop();
    }

    // Waits until `deadline` on `clock`'s steady time.
    Result<T, RecvError> recv_deadline(std::chrono::steady_clock::time_point deadline,
                                       Clock& clock = system_clock()) {
        if (!st_) return err(RecvError{RecvErrorKind::disconnected});
        std::unique_lock l(st_->mu);
        while (st_->queue.empty() && st_->senders > 0) {
            if (!clock.wait_until(l, st_->readable, deadline, st_)) {
                if (st_->queue.empty() && st_->senders > 0) return err(RecvError{RecvErrorKind::timeout});
            }
        }
        return pop();
    }

    Result<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout, Clock& clock = system_clock()) {
        return recv_deadline(clock.steady_now() + timeout, clock);
    }

    // True once every sender is gone and nothing is left to receive.
    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard l(st_->mu);
        return st_->queue.empty() && st_->senders == 0;
    }

    std::size_t len() const {
        if (!st_) return 0;
        std::lock_guard l(st_->mu);
        return st_->queue.size();
    }

    void reset() {
        if (!st_) return;
        std::deque<T> dropped;  // destroyed outside the lock: messages may own other channel ends
        {
            std::lock_guard l(st_->mu);
            if (--st_->receivers == 0) {
                dropped.swap(st_->queue);
                st_->writable.notify_all();
            }
        }
        st_.reset();
    }

    chan_detail::Core* wait_core() const override { return st_.get(); }

private:
    friend struct Channel<T>;
    explicit Receiver(std::shared_ptr<chan_detail::State<T>> st) : st_(std::move(st)) {}

    Result<T, RecvError> pop() {  // mu held
        if (st_->queue.empty()) return err(RecvError{RecvErrorKind::disconnected});
        T v = std::move(st_->queue.front());
        st_->queue.pop_front();
        if (st_->capacity != 0) st_->writable.notify_one();
        return v;
    }

    std::shared_ptr<chan_detail::State<T>> st_;
};

// One-shot replies: a single value from one sender to one receiver. The
// receiver learns (Disconnected) when the sender was dropped without sending.
template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto [tx, rx] = Channel<T>::bounded(1);
    return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;

    // Sends the reply and gives up the sender; fails when the receiver is gone.
    Result<void, SendError<T>> send(T value) {
        Sender<T> tx = std::move(tx_);
        return tx.try_send(std::move(value));
    }
    bool is_closed() const { return tx_.is_closed(); }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}
    Sender<T> tx_;
};

template <class T>
class OneshotReceiver : public Waitable {
public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;

    Result<T, RecvError> recv() { return rx_.recv(); }
    Result<T, RecvError> try_recv() { return rx_.try_recv(); }
    Result<T, RecvError> recv_deadline(std::chrono::steady_clock::time_point deadline,
                                       Clock& clock = system_clock()) {
        return rx_.recv_deadline(deadline, clock);
    }
    Result<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout, Clock& clock = system_clock()) {
        return rx_.recv_timeout(timeout, clock);
    }
    chan_detail::Core* wait_core() const override { return rx_.wait_core(); }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}
    Receiver<T> rx_;
};

struct WaitTimeout {
    const char* message() const { return "timed out waiting on channels"; }
};

// Blocks until one of `receivers` has a message or is closed and returns its
// index (the lowest when several are ready), or WaitTimeout at `deadline` on
// `clock`. Nothing is taken: the caller receives from the ready one, and with
// several consumers on one channel a try_recv may still find it empty.
Result<std::size_t, WaitTimeout> wait_any(std::span<const Waitable* const> receivers,
                                          std::chrono::steady_clock::time_point deadline,
                                          Clock& clock = system_clock());

inline Result<std::size_t, WaitTimeout> wait_any(std::initializer_list<const Waitable*> receivers,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 Clock& clock = system_clock()) {
    return wait_any(std::span<const Waitable* const>(receivers.begin(), receivers.size()), deadline, clock);
}

}  // namespace vellora
