// Services for tests on the test's own thread: the apartment model that lives
// for the whole process (the thread's guards outlive any one test), with the
// other services left for each test to fill.
#pragma once

#include "libs/system_api/services.h"
#include "platform/com_runtime.h"
#include "platform/file_system.h"

namespace vellora::system_api::testing {

inline Services base_services() {
    Services s;
    s.com = &platform::default_com_runtime();
    s.files = platform::linux_file_system().get();
    return s;
}

}  // namespace vellora::system_api::testing
