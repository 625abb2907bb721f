// OsError: the error value the platform services hand back, shaped like the
// HRESULT the desktop code was written against (a 32-bit signed code and an
// optional message). Failures of POSIX calls carry their errno in the code's
// low 16 bits under the Win32 facility, so the system text is strerror's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vellora::platform {

using HResult = int32_t;

constexpr HResult hr(uint32_t v) { return static_cast<HResult>(v); }

inline constexpr HResult S_OK = 0;
inline constexpr HResult S_FALSE = 1;
inline constexpr HResult E_FAIL = hr(0x80004005u);
inline constexpr HResult E_NOTIMPL = hr(0x80004001u);
inline constexpr HResult E_NOINTERFACE = hr(0x80004002u);
inline constexpr HResult E_OUTOFMEMORY = hr(0x8007000Eu);
inline constexpr HResult E_INVALIDARG = hr(0x80070057u);
inline constexpr HResult DV_E_FORMATETC = hr(0x80040064u);
inline constexpr HResult OLE_E_ADVISENOTSUPPORTED = hr(0x80040003u);
inline constexpr HResult RPC_E_CHANGED_MODE = hr(0x80010106u);
inline constexpr HResult CO_E_NOTINITIALIZED = hr(0x800401F0u);
inline constexpr HResult WINCODEC_ERR_COMPONENTNOTFOUND = hr(0x88982F50u);
inline constexpr HResult WINCODEC_ERR_BADIMAGE = hr(0x88982F60u);
inline constexpr HResult WTS_E_FAILEDEXTRACTION = hr(0x8004B200u);

constexpr bool succeeded(HResult h) { return h >= 0; }

// The code a failed POSIX call maps to (facility 7, the errno as the code).
HResult hresult_from_errno(int err);

struct OsError {
    HResult code = 0;
    std::optional<std::string> message;

    static OsError from_code(HResult code) { return OsError{code, std::nullopt}; }
    static OsError fail(std::string message) { return OsError{E_FAIL, std::move(message)}; }
    static OsError from_errno(int err) { return OsError{hresult_from_errno(err), std::nullopt}; }
    // A call that reported success but handed back nothing.
    static OsError no_object() { return OsError{0, std::nullopt}; }

    // The message when there is one, otherwise the system's text for the code.
    std::string display() const;

    bool operator==(const OsError&) const = default;
};

// The system's text for a code ("Unspecified error", strerror for errno codes, ...).
std::string system_message(HResult code);

}  // namespace vellora::platform
