#include "libs/system_api/system_error.h"

#include <cstdio>

namespace vellora::system_api {

std::string SystemError::message() const {
    switch (kind) {
        case SystemErrorKind::Pasteboard: return "Pasteboard read/write failed";
        case SystemErrorKind::Icon: return "Failed to get icon: " + text;
        case SystemErrorKind::Image: return "Invalid image: " + text;
        case SystemErrorKind::InvalidAppName: return "Invalid app name: " + text;
        case SystemErrorKind::InvalidPath: return "Invalid path: " + text;
        case SystemErrorKind::OS: return "Win32 API error: " + os.display();
    }
    return {};
}

std::string SystemError::debug() const {
    auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
    switch (kind) {
        case SystemErrorKind::Pasteboard: return "Pasteboard";
        case SystemErrorKind::Icon: return "Icon(" + quoted(text) + ")";
        case SystemErrorKind::Image: return "Image(" + quoted(text) + ")";
        case SystemErrorKind::InvalidAppName: return "InvalidAppName(" + quoted(text) + ")";
        case SystemErrorKind::InvalidPath: return "InvalidPath(" + quoted(text) + ")";
        case SystemErrorKind::OS: {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(os.code));
            return std::string("OS(OsError { code: ") + code +
                   ", message: " + (os.message ? quoted(*os.message) : std::string("None")) + " })";
        }
    }
    return {};
}

}  // namespace vellora::system_api
