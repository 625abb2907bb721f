#include "libs/system_api/services.h"

#include <memory>

#include "platform/app_handlers.h"
#include "platform/clipboard.h"
#include "platform/com_runtime.h"
#include "platform/file_system.h"
#include "platform/image_codecs.h"
#include "platform/run_key.h"
#include "platform/shell_images.h"
#include "platform/shell_launcher.h"

namespace vellora::system_api {

namespace {

// The services with what they own: the shell's images over the file system.
struct LinuxServices {
    std::shared_ptr<platform::FileSystem> files;
    std::unique_ptr<platform::ShellImageFactory> shell_images;
    Services services;
};

}  // namespace

std::shared_ptr<const Services> linux_services(std::shared_ptr<platform::FileSystem> files) {
    auto held = std::make_shared<LinuxServices>();
    held->files = std::move(files);
    held->shell_images = platform::make_linux_shell_images(held->files);
    held->services = Services{&platform::default_com_runtime(), &platform::linux_image_codecs(),
                              held->shell_images.get(),          &platform::linux_system_icons(),
                              &platform::linux_clipboard(),      &platform::linux_shell_launcher(),
                              &platform::linux_run_key(),        &platform::linux_assoc_handlers(),
                              held->files.get()};
    return std::shared_ptr<const Services>(held, &held->services);
}

platform::FileSystem& Services::file_system() const { return *files; }

}  // namespace vellora::system_api
