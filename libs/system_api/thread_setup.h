// Per-thread set-up the system services share: the COM and OLE apartment
// guards and the image codecs' class object. Each slot is made on first use
// on a thread and dropped when the thread ends; nothing is shared between
// threads. A failed initialisation is not reported: the service goes on.
#pragma once

#include <memory>

#include "base/result.h"
#include "libs/system_api/services.h"
#include "libs/system_api/system_error.h"
#include "platform/image_codecs.h"

namespace vellora::system_api {

void ensure_com(const Services& s);
void ensure_ole(const Services& s);

namespace image {

// The thread's class object, or the error of its one attempt, kept for the thread's life.
Result<std::shared_ptr<platform::ImageCodecClass>, OsError> wic_class_factory(const Services& s);
// A new decoder factory for one decode.
Result<std::unique_ptr<platform::ImageDecoder>, OsError> create_wic_factory(platform::ImageCodecClass& cls);

}  // namespace image

}  // namespace vellora::system_api
