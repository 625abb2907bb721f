// A non-blocking line writer: callers queue whole lines, one background thread
// writes them in order. A full queue drops lines; the caller never waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vellora::server {

inline constexpr size_t kLogQueueLines = 128000;

class NonBlockingWriter {
public:
    // `write` receives batches of whole lines on the writer thread, `flush`
    // runs after each batch.
    NonBlockingWriter(std::function<void(std::string_view)> write, std::function<void()> flush,
                      size_t capacity = kLogQueueLines, std::string thread_name = "log-writer");
    ~NonBlockingWriter();  // same as stop()
    NonBlockingWriter(const NonBlockingWriter&) = delete;
    NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

    // False when the line was dropped (queue full, or the writer stopped).
    bool push(std::string line);
    // Waits until every line queued so far has been written.
    void flush();
    // Writes what is queued, then ends the thread; later pushes are dropped.
    void stop();

private:
    void run();

    std::function<void(std::string_view)> write_;
    std::function<void()> flush_;
    size_t capacity_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::string> queue_;
    uint64_t pushed_ = 0;
    uint64_t written_ = 0;
    bool stopping_ = false;
    bool finished_ = false;
    std::thread thread_;
};

// Dropping it writes out the queue and ends the writer thread.
class WriterGuard {
public:
    explicit WriterGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
    ~WriterGuard() {
        if (writer_) writer_->stop();
    }
    WriterGuard(WriterGuard&&) noexcept = default;
    WriterGuard& operator=(WriterGuard&&) = delete;
    WriterGuard(const WriterGuard&) = delete;

private:
    std::shared_ptr<NonBlockingWriter> writer_;
};

}  // namespace vellora::server
