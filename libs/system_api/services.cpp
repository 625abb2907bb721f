#include "libs/system_api/services.h"

#include "platform/app_handlers.h"
#include "platform/clipboard.h"
#include "platform/com_runtime.h"
#include "platform/file_system.h"
#include "platform/image_codecs.h"
#include "platform/run_key.h"
#include "platform/shell_images.h"
#include "platform/shell_launcher.h"

namespace vellora::system_api {

const Services& linux_services() {
    static const Services s{&platform::default_com_runtime(), &platform::linux_image_codecs(),
                            &platform::linux_shell_images(),  &platform::linux_system_icons(),
                            &platform::linux_clipboard(),     &platform::linux_shell_launcher(),
                            &platform::linux_run_key(),       &platform::linux_assoc_handlers(),
                            platform::linux_file_system().get()};
    return s;
}

platform::FileSystem& Services::file_system() const { return files ? *files : *platform::linux_file_system(); }

}  // namespace vellora::system_api
