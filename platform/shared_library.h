// A system library opened by its versioned name when first needed, so that a
// start maps neither it nor what it brings, with its functions bound by name.
// A failure is kept as text ("<what> <soname> could not be loaded: ..." or
// "... has no function <name>") for the caller to report at first use.
#pragma once

#include <dlfcn.h>

#include <string>

namespace vellora::platform {

class SharedLibrary {
public:
    // `what` names the library in failures ("HTTP library").
    SharedLibrary(const char* what, const char* soname, std::string& failure)
        : what_(what), soname_(soname), failure_(failure), handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_) return;
        const char* why = ::dlerror();
        failure_ = std::string(what_) + " " + soname_ + " could not be loaded" +
                   (why ? std::string(": ") + why : std::string());
    }
    // Kept loaded for the process: the bound functions outlive this object.
    bool loaded() const { return handle_ != nullptr; }
    // Binds `fn` to the function `name`; false, with the failure set, when
    // the library lacks it.
    template <class F>
    bool bind(const char* name, F& fn) {
        fn = reinterpret_cast<F>(::dlsym(handle_, name));
        if (!fn) failure_ = std::string(what_) + " " + soname_ + " has no function " + name;
        return fn != nullptr;
    }

private:
    const char* what_;
    const char* soname_;
    std::string& failure_;
    void* handle_;
};

}  // namespace vellora::platform
