// Collects log records of one test.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace vellora::media::testing {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) { log::set_sinks({sink_}); }
    ~LogCapture() { log::set_sinks({}); }
    std::vector<log::Record> records() const {
        std::lock_guard lock(sink_->mu);
        return sink_->records;
    }
    std::size_t count(std::string_view message) const {
        std::size_t n = 0;
        for (const auto& r : records()) n += r.message == message;
        return n;
    }

private:
    struct Sink : log::Sink {
        void write(const log::Record& r) override {
            std::lock_guard lock(mu);
            records.push_back(r);
        }
        mutable std::mutex mu;
        std::vector<log::Record> records;
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace vellora::media::testing
