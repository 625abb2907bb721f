// ComRuntime: the per-thread apartment set-up the desktop services ask for
// before their calls (COM single-threaded apartment, OLE on top of it).
// Linux has no apartments, so the default runtime is an in-process model that
// keeps each thread's state the same way (first initialisation S_OK, nested
// ones S_FALSE, a thread already multithreaded refused), which lets the guards
// above it be tested. RecordingComRuntime records every call for tests.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.h"

namespace vellora::platform {

enum class ApartmentKind { single_threaded, multithreaded };

class ComRuntime {
public:
    virtual ~ComRuntime() = default;
    virtual HResult co_initialize(ApartmentKind kind) = 0;
    virtual void co_uninitialize() = 0;
    virtual HResult ole_initialize() = 0;
    virtual void ole_uninitialize() = 0;
};

// The per-thread model; one process-wide instance serves every thread.
class ThreadApartments : public ComRuntime {
public:
    HResult co_initialize(ApartmentKind kind) override;
    void co_uninitialize() override;
    HResult ole_initialize() override;
    void ole_uninitialize() override;

    // The calling thread's state, for checks.
    static int com_depth();
    static int ole_depth();
};

ComRuntime& default_com_runtime();

// Records calls with the calling thread; answers from a scripted result.
class RecordingComRuntime : public ComRuntime {
public:
    struct Call {
        std::string op;  // "co_initialize", "co_uninitialize", "ole_initialize", "ole_uninitialize"
        std::thread::id thread;
    };

    HResult co_initialize(ApartmentKind kind) override;
    void co_uninitialize() override;
    HResult ole_initialize() override;
    void ole_uninitialize() override;

    void set_init_result(HResult h);
    std::vector<Call> calls() const;
    size_t count(const std::string& op) const;

private:
    void record(const char* op);
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    HResult init_result_ = S_OK;
};

}  // namespace vellora::platform
