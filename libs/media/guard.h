// The failure guard: runs a decode so that an exception escaping any library
// below it becomes a value. While any guarded call runs, the process-wide
// terminate handler (which would write a crash report) is replaced by a silent
// one; the handler in place before the first of overlapping calls is put back
// when the last one ends. A guarded call's decode buffers are reserved from the
// memory the process's decodes share (platform/decode_budget.h).
#pragma once

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/decode_budget.h"

namespace vellora::media {

template <class T>
struct Guarded {
    std::optional<T> value;
    std::optional<std::string> fault;  // the caught failure's text, when it had one
    bool failed = false;
};

namespace guard_detail {
void enter();
void leave();
struct Scope {
    Scope() { enter(); }
    ~Scope() { leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};
}  // namespace guard_detail

template <class F>
auto run_guarded(F&& work) -> Guarded<std::invoke_result_t<F>> {
    Guarded<std::invoke_result_t<F>> g;
    guard_detail::Scope scope;
    platform::DecodeScope memory;
    try {
        g.value.emplace(std::forward<F>(work)());
    } catch (const std::exception& e) {
        g.failed = true;
        g.fault = e.what();
    } catch (...) {
        g.failed = true;
    }
    return g;
}

}  // namespace vellora::media
