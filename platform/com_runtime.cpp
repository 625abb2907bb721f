/*
 * Two counters per thread, held in a thread_local, drive the default runtime, so its one shared
 * instance needs no lock. OLE start-up goes through the COM one and raises both counters; OLE
 * shutdown lowers both. The recording runtime keeps no such counts: it logs each call under a
 * mutex and answers initialisations with a preset result.
 */
#include "platform/com_runtime.h"

namespace vellora::platform {

namespace {

struct ThreadState {
    int com_depth = 0;
    ApartmentKind kind = ApartmentKind::single_threaded;
    int ole_depth = 0;
};

thread_local ThreadState t_state;

}  // namespace

HResult ThreadApartments::co_initialize(ApartmentKind kind) {
    auto& s = t_state;
    if (s.com_depth == 0) {
        s.kind = kind;
        s.com_depth = 1;
        return S_OK;
    }
    // A refusal leaves the depth as it was, so it must not be paired with co_uninitialize().
    if (s.kind != kind) return RPC_E_CHANGED_MODE;
    ++s.com_depth;
    return S_FALSE;
}

void ThreadApartments::co_uninitialize() {
    if (t_state.com_depth > 0) --t_state.com_depth;
}

HResult ThreadApartments::ole_initialize() {
    HResult h = co_initialize(ApartmentKind::single_threaded);
    if (!succeeded(h)) return h;
    auto& s = t_state;
    ++s.ole_depth;
    // Judged by the OLE count alone: on a thread with COM already up, h is S_FALSE but the first
    // OLE call returns S_OK.
    return s.ole_depth == 1 ? S_OK : S_FALSE;
}

void ThreadApartments::ole_uninitialize() {
    if (t_state.ole_depth > 0) {
        --t_state.ole_depth;
        co_uninitialize();
    }
}

int ThreadApartments::com_depth() { return t_state.com_depth; }
int ThreadApartments::ole_depth() { return t_state.ole_depth; }

ComRuntime& default_com_runtime() {
    static ThreadApartments* runtime = new ThreadApartments();  // used from thread-exit guards
    return *runtime;
}

void RecordingComRuntime::record(const char* op) {
    std::lock_guard lock(mu_);
    calls_.push_back({op, std::this_thread::get_id()});
}

HResult RecordingComRuntime::co_initialize(ApartmentKind) {
    // record() locks mu_ itself, so it has to finish before the lock below is taken.
    record("co_initialize");
    std::lock_guard lock(mu_);
    return init_result_;
}

void RecordingComRuntime::co_uninitialize() { record("co_uninitialize"); }

HResult RecordingComRuntime::ole_initialize() {
    record("ole_initialize");
    std::lock_guard lock(mu_);
    return init_result_;
}

void RecordingComRuntime::ole_uninitialize() { record("ole_uninitialize"); }

void RecordingComRuntime::set_init_result(HResult h) {
    std::lock_guard lock(mu_);
    init_result_ = h;
}

std::vector<RecordingComRuntime::Call> RecordingComRuntime::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

size_t RecordingComRuntime::count(const std::string& op) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.op == op;
    return n;
}

}  // namespace vellora::platform
