// Result<T, E>: a value or an error, the return type of every fallible call.
//
// Error pattern used across components: each component declares
//   enum class FooErrorKind { ... };
//   struct FooError { FooErrorKind kind; std::string detail; std::string message() const; };
// where message() gives the display text fixed for that error. Errors are
// converted at component boundaries; exceptions from libraries are caught there.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vellora {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> err(E&& e) {
    return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result> &&
                                                !std::is_same_v<std::decay_t<U>, T>>>
    Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
    template <class G>
    Result(Unexpected<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}
    // The value made in place from `args`, never moved.
    template <class... A>
    explicit Result(std::in_place_t, A&&... args) : v_(std::in_place_index<0>, std::forward<A>(args)...) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    template <class U>
    T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
    Result(Unexpected<G> e) : e_(E(std::move(e.error))) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }
    E& error() & { assert(!ok()); return *e_; }
    const E& error() const& { assert(!ok()); return *e_; }
    E&& error() && { assert(!ok()); return std::move(*e_); }

private:
    std::optional<E> e_;
};

}  // namespace vellora

// Propagates the error of a Result-returning expression; yields nothing.
#define VL_TRY(expr)                                              \
    do {                                                          \
        auto&& vl_try_r_ = (expr);                                \
        if (!vl_try_r_.ok()) return ::vellora::err(std::move(vl_try_r_).error()); \
    } while (0)

// Binds the value of a Result-returning expression to `decl`, or propagates its error.
#define VL_TRY_ASSIGN(decl, expr) VL_TRY_ASSIGN_IMPL_(VL_CONCAT_(vl_try_v_, __LINE__), decl, expr)
#define VL_CONCAT_INNER_(a, b) a##b
#define VL_CONCAT_(a, b) VL_CONCAT_INNER_(a, b)
#define VL_TRY_ASSIGN_IMPL_(tmp, decl, expr)                          \
    auto tmp = (expr);                                                \
    if (!tmp.ok()) return ::vellora::err(std::move(tmp).error());     \
    decl = std::move(tmp).value()
