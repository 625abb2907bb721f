// The platform services the system API calls, gathered so that callers and
// tests choose them together: the Linux ones for the program, recording
// fakes in tests.
#pragma once

#include <memory>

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
    // What tells whether a path to open, reveal or take an icon from is there; required.
    platform::FileSystem* files = nullptr;

    platform::FileSystem& file_system() const;
};

// The machine's services over `files`, composed where the program starts;
// the shell's images read the files they picture through it.
std::shared_ptr<const Services> linux_services(std::shared_ptr<platform::FileSystem> files);

}  // namespace vellora::system_api
