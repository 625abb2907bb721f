// The library's own async runtime: worker threads "library-event-loop" owned
// by the detached thread "event-loop-spawner", which stops the runtime when
// its one-shot signal fires or is dropped. A caller that brings its own
// runtime gets no threads and no signal.
#pragma once

#include <memory>
#include <optional>

#include "base/channel.h"

namespace boost::asio {
class io_context;
}

namespace vellora::core::library {

// A handle of an async runtime; copies share it.
class RuntimeHandle {
public:
    RuntimeHandle() = default;
    explicit RuntimeHandle(std::shared_ptr<boost::asio::io_context> io) : io_(std::move(io)) {}
    boost::asio::io_context* get() const { return io_.get(); }
    explicit operator bool() const { return io_ != nullptr; }

private:
    std::shared_ptr<boost::asio::io_context> io_;
};

struct RuntimeStop {};

struct LibraryRuntime {
    std::optional<OneshotSender<RuntimeStop>> shutdown;
    RuntimeHandle handle;
};

// The runtime's default number of workers: one per processor the calling
// thread may run on (workers past those would only take turns on them).
unsigned default_runtime_workers();

LibraryRuntime spawn_event_loop_runtime(std::optional<RuntimeHandle> runtime);

}  // namespace vellora::core::library
