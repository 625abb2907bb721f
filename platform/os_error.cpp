/*
 * Maps errno values to HRESULT-shaped codes and codes back to text, from a fixed table, strerror
 * or a hexadecimal fallback.
 */
#include "platform/os_error.h"

#include <cstdio>
#include <cstring>

namespace vellora::platform {

HResult hresult_from_errno(int err) {
    // Zero and negative values carry no errno. ENOENT (2) becomes 0x80070002.
    if (err <= 0) return E_FAIL;
    return hr(0x80070000u | (static_cast<uint32_t>(err) & 0xFFFFu));
}

std::string system_message(HResult code) {
    struct Known {
        HResult code;
        const char* text;
    };
    static constexpr Known kKnown[] = {
        {S_OK, "The operation completed successfully."},
        {E_FAIL, "Unspecified error"},
        {E_NOTIMPL, "Not implemented"},
        {E_NOINTERFACE, "No such interface supported"},
        {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
        {E_INVALIDARG, "The parameter is incorrect."},
        {DV_E_FORMATETC, "Invalid FORMATETC structure"},
        {OLE_E_ADVISENOTSUPPORTED, "This implementation doesn't take advises"},
        {RPC_E_CHANGED_MODE, "Cannot change thread mode after it is set."},
        {CO_E_NOTINITIALIZED, "CoInitialize has not been called."},
        {WINCODEC_ERR_COMPONENTNOTFOUND, "The component cannot be found."},
        {WINCODEC_ERR_BADIMAGE, "The image is unrecognized."},
        {WTS_E_FAILEDEXTRACTION, "The extraction of the thumbnail failed."},
    };
    // The table goes first: E_OUTOFMEMORY and E_INVALIDARG also start with 0x8007 and would
    // otherwise get strerror's text for 14 and 87.
    for (const auto& k : kKnown)
        if (k.code == code) return k.text;
    auto u = static_cast<uint32_t>(code);
    if ((u & 0xFFFF0000u) == 0x80070000u) return std::strerror(static_cast<int>(u & 0xFFFFu));
    // The text takes 24 characters and the terminator, well within the buffer.
    char buf[48];
    std::snprintf(buf, sizeof buf, "Unknown error 0x%08X", u);
    return buf;
}

// A message that is present but empty is still returned as it is.
std::string OsError::display() const { return message ? *message : system_message(code); }

}  // namespace vellora::platform
