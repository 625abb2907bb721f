// The platform services the system API calls, gathered so that callers and
// tests choose them together: the Linux ones for the program, recording
// fakes in tests.
#pragma once

namespace vellora::platform {
class ComRuntime;
class ImageCodecs;
class ShellImageFactory;
class SystemIcons;
class Clipboard;
class ShellLauncher;
class RunKey;
class AssocHandlers;
class FileSystem;
}  // namespace vellora::platform

namespace vellora::system_api {

struct Services {
    platform::ComRuntime* com = nullptr;
    platform::ImageCodecs* codecs = nullptr;
    platform::ShellImageFactory* shell_images = nullptr;
    platform::SystemIcons* icons = nullptr;
    platform::Clipboard* clipboard = nullptr;
    platform::ShellLauncher* shell = nullptr;
    platform::RunKey* run_key = nullptr;
    platform::AssocHandlers* handlers = nullptr;
    // What tells whether a path to open, reveal or take an icon from is there.
    platform::FileSystem* files = nullptr;

    // The given one, else the machine's.
    platform::FileSystem& file_system() const;
};

// The process's Linux services.
const Services& linux_services();

}  // namespace vellora::system_api
