// Special members declared in a header and defined (`= default`) in the type's
// own .cpp file. A variant's move, copy and destructor visit every alternative,
// and inline they are compiled again, through the whole nested tree, in every
// file that moves or destroys the value; out of line they are compiled once.
#pragma once

// In the class body of a copyable type T.
#define VL_SPECIAL_MEMBERS(T)          \
    T();                               \
    T(const T&);                       \
    T(T&&) noexcept;                   \
    T& operator=(const T&);            \
    T& operator=(T&&) noexcept;        \
    ~T()

// In the class body of a move-only type T.
#define VL_SPECIAL_MEMBERS_MOVE_ONLY(T) \
    T();                                \
    T(const T&) = delete;               \
    T(T&&) noexcept;                    \
    T& operator=(const T&) = delete;    \
    T& operator=(T&&) noexcept;         \
    ~T()

// In the .cpp file, in T's namespace.
#define VL_SPECIAL_MEMBERS_DEFAULT(T)                  \
    T::T() = default;                                  \
    T::T(const T&) = default;                          \
    T::T(T&&) noexcept = default;                      \
    T& T::operator=(const T&) = default;               \
    T& T::operator=(T&&) noexcept = default;           \
    T::~T() = default

#define VL_SPECIAL_MEMBERS_MOVE_ONLY_DEFAULT(T)        \
    T::T() = default;                                  \
    T::T(T&&) noexcept = default;                      \
    T& T::operator=(T&&) noexcept = default;           \
    T::~T() = default
