// SystemError: the error of the desktop system services (clipboard, images,
// icons, open-with, shell), with the display texts the rest of the program
// shows. OsError is the platform's error value it carries.
#pragma once

#include <string>

#include "platform/os_error.h"

namespace vellora::system_api {

using platform::OsError;

enum class SystemErrorKind { Pasteboard, Icon, Image, InvalidAppName, InvalidPath, OS };

struct SystemError {
    SystemErrorKind kind = SystemErrorKind::Pasteboard;
    std::string text;  // Icon, Image, InvalidAppName, InvalidPath
    OsError os;        // OS

    static SystemError pasteboard() { return {SystemErrorKind::Pasteboard, {}, {}}; }
    static SystemError icon(std::string t) { return {SystemErrorKind::Icon, std::move(t), {}}; }
    static SystemError image(std::string t) { return {SystemErrorKind::Image, std::move(t), {}}; }
    static SystemError invalid_app_name(std::string t) { return {SystemErrorKind::InvalidAppName, std::move(t), {}}; }
    static SystemError invalid_path(std::string p) { return {SystemErrorKind::InvalidPath, std::move(p), {}}; }
    static SystemError from_os(OsError e) { return {SystemErrorKind::OS, {}, std::move(e)}; }

    std::string message() const;
    // Variant name with its payload in parentheses.
    std::string debug() const;
    // The carried OsError for OS, null otherwise.
    const OsError* source() const { return kind == SystemErrorKind::OS ? &os : nullptr; }
};

}  // namespace vellora::system_api
