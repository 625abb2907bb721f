#include "libs/system_api/thread_setup.h"

#include <optional>

#include "platform/com_runtime.h"

namespace vellora::system_api {

namespace {

struct ComGuard {
    platform::ComRuntime* runtime = nullptr;
    bool initialised = false;
    ~ComGuard() {
        if (initialised) runtime->co_uninitialize();
    }
};

struct OleGuard {
    platform::ComRuntime* runtime = nullptr;
    bool initialised = false;
    ~OleGuard() {
        if (initialised) runtime->ole_uninitialize();
    }
};

thread_local ComGuard t_com;
thread_local OleGuard t_ole;
thread_local std::optional<Result<std::shared_ptr<platform::ImageCodecClass>, OsError>> t_codec_class;

}  // namespace

void ensure_com(const Services& s) {
    if (t_com.runtime) return;
    t_com.runtime = s.com;
    t_com.initialised = platform::succeeded(s.com->co_initialize(platform::ApartmentKind::single_threaded));
}

void ensure_ole(const Services& s) {
    if (t_ole.runtime) return;
    t_ole.runtime = s.com;
    t_ole.initialised = platform::succeeded(s.com->ole_initialize());
}

namespace image {

Result<std::shared_ptr<platform::ImageCodecClass>, OsError> wic_class_factory(const Services& s) {
    if (!t_codec_class) {
        auto r = s.codecs->get_class_object();
        if (r.ok() && !*r) r = err(OsError::no_object());
        t_codec_class.emplace(std::move(r));
    }
    return *t_codec_class;
}

Result<std::unique_ptr<platform::ImageDecoder>, OsError> create_wic_factory(platform::ImageCodecClass& cls) {
    auto r = cls.create_instance();
    if (!r.ok()) return err(r.error());
    if (!*r) return err(OsError::no_object());
    return r;
}

}  // namespace image

}  // namespace vellora::system_api
