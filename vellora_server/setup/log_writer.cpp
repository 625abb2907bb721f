/*
 * Moves slow log writing off the calling threads: push queues a line under the mutex, and run, on
 * its own thread, joins queued lines into batches for the sink. The counters pushed_ and written_
 * let flush wait for the lines queued before it, and stop lets the queue drain before it joins the
 * thread.
 */
#include "vellora_server/setup/log_writer.h"

#include <vector>

#include "base/thread_name.h"

namespace vellora::server {

NonBlockingWriter::NonBlockingWriter(std::function<void(std::string_view)> write, std::function<void()> flush,
                                     size_t capacity, std::string thread_name)
    : write_(std::move(write)), flush_(std::move(flush)), capacity_(capacity) {
    thread_ = std::thread([this, name = std::move(thread_name)] {
        thread::set_current_name(name);
        run();
    });
}

NonBlockingWriter::~NonBlockingWriter() { stop(); }

bool NonBlockingWriter::push(std::string line) {
    {
        std::lock_guard lock(mu_);
        if (stopping_ || queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(line));
        ++pushed_;
    }
    wake_.notify_one();
    return true;
}

void NonBlockingWriter::flush() {
    std::unique_lock lock(mu_);
    // Takes the count at entry, so lines pushed during the wait do not prolong it.
    uint64_t target = pushed_;
    done_.wait(lock, [&] { return written_ >= target || finished_; });
}

void NonBlockingWriter::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void NonBlockingWriter::run() {
    std::string batch;
    for (;;) {
        size_t taken = 0;
        bool last = false;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            batch.clear();
            // The size is tested before a line is added, so a batch may pass 64 KiB by part of its
            // last line, and a single longer line still goes out whole.
            while (!queue_.empty() && batch.size() < (64u << 10)) {
                batch += queue_.front();
                queue_.pop_front();
                ++taken;
            }
            // Stopping alone does not end the loop: a backlog larger than one batch takes further
            // rounds.
            last = stopping_ && queue_.empty();
        }
        if (taken > 0) {
            // A throwing sink must not end the thread and strand the waiters.
            try {
                write_(batch);
                flush_();
            } catch (...) {
            }
        }
        {
            std::lock_guard lock(mu_);
            // Counted even when the sink threw; otherwise flush would go on waiting for those
            // lines.
            written_ += taken;
            finished_ = last;
        }
        done_.notify_all();
        if (last) return;
    }
}

}  // namespace vellora::server
