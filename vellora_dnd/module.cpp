/*
 * Collects the module's exports, sets them on the script's object and carries out one `startDrag`
 * call. Failures become exceptions through throw_failure.
 */
#include "vellora_dnd/module.h"

namespace vellora::dnd {

std::vector<ModuleExport>& module_exports() {
    // Built on the first call, so static constructors in other source files can add to it whatever
    // order they run in.
    static std::vector<ModuleExport> exports;
    return exports;
}

bool add_module_export(ModuleExport e) {
    module_exports().push_back(std::move(e));
    // The constant answer lets a static variable be initialised with this call, which records the
    // export at load time.
    return true;
}

napi_value register_exports(NodeApi& api, napi_env env, napi_value exports,
                            const std::vector<ModuleExport>& list) {
    for (const auto& e : list) {
        auto value = e.create(api, env);
        if (!value.ok()) {
            throw_failure(api, env, value.error());
            return exports;
        }
        napi_status s = api.set_named_property(env, exports, e.name.c_str(), *value);
        if (s != napi_ok) {
            throw_failure(api, env, JsFailure{s, "Failed to register function `start_drag`"});
            return exports;
        }
    }
    return exports;
}

Result<napi_value, JsFailure> create_start_drag(NodeApi& api, napi_env env,
                                                napi_callback callback) {
    napi_value fn = nullptr;
    napi_status s = api.create_function(env, "startDrag", NAPI_AUTO_LENGTH, callback, nullptr, &fn);
    if (s != napi_ok) return err(JsFailure{s, "Failed to register function `start_drag`"});
    return fn;
}

napi_value call_start_drag(NodeApi& api, napi_env env, napi_callback_info info,
                           const DragRunner& run) {
    BufferRefs refs(api, env);
    auto request = read_drag_arguments(api, env, info, refs);
    if (!request.ok()) {
        // Both ways out after the conversion give the references back, here before the exception
        // is thrown.
        refs.release();
        throw_failure(api, env, request.error());
        return nullptr;
    }
    // The references are held until this returns, so the Buffers are not collected while the drag
    // uses them.
    run(*request);
    refs.release();
    napi_value undefined = nullptr;
    napi_status s = api.get_undefined(env, &undefined);
    if (s != napi_ok) {
        throw_failure(api, env, JsFailure{s, "Failed to create napi undefined value"});
        return nullptr;
    }
    return undefined;
}

}  // namespace vellora::dnd
