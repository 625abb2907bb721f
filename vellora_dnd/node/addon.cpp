// The loadable module: the runtime's Node-API functions behind NodeApi, the
// one export recorded at load, and the drag composed over the platform's
// Linux models (the scripted DoDragDrop among them) for each call.
#include <iostream>
#include <new>

#include "platform/clipboard_formats.h"
#include "platform/com_runtime.h"
#include "platform/drag_drop.h"
#include "platform/environment.h"
#include "platform/image_codecs.h"
#include "platform/ole_memory.h"
#include "platform/shell_items.h"
#include "vellora_dnd/module.h"
#include "vellora_dnd/start_drag.h"

namespace vellora::dnd {
namespace {

// Holds no state: each override hands its arguments to one runtime function in the same order and
// returns the status unchanged. Nothing is checked or thrown here, so the code that calls through
// `NodeApi` has to look at the status itself.
class RuntimeNodeApi : public NodeApi {
  public:
    napi_status get_cb_info(napi_env env, napi_callback_info info, size_t* argc,
                            napi_value* argv) override {
        // The two null pointers tell the runtime that neither the receiver nor the function's data
        // pointer is wanted. `argc` goes both ways: the room in `argv` on entry, the number of
        // arguments the script passed on return.
        return napi_get_cb_info(env, info, argc, argv, nullptr, nullptr);
    }
    napi_status create_reference(napi_env env, napi_value value, uint32_t count,
                                 napi_ref* out) override {
        return napi_create_reference(env, value, count, out);
    }
    napi_status delete_reference(napi_env env, napi_ref ref) override {
        return napi_delete_reference(env, ref);
    }
    napi_status get_buffer_info(napi_env env, napi_value value, void** data,
                                size_t* length) override {
        return napi_get_buffer_info(env, value, data, length);
    }
    napi_status is_array(napi_env env, napi_value value, bool* out) override {
        return napi_is_array(env, value, out);
    }
    napi_status get_array_length(napi_env env, napi_value value, uint32_t* out) override {
        return napi_get_array_length(env, value, out);
    }
    napi_status get_element(napi_env env, napi_value array, uint32_t index,
                            napi_value* out) override {
        return napi_get_element(env, array, index, out);
    }
    napi_status get_named_property(napi_env env, napi_value object, const char* name,
                                   napi_value* out) override {
        return napi_get_named_property(env, object, name, out);
    }
    napi_status type_of(napi_env env, napi_value value, napi_valuetype* out) override {
        return napi_typeof(env, value, out);
    }
    napi_status get_value_string_utf8(napi_env env, napi_value value, char* buf, size_t size,
                                      size_t* length) override {
        return napi_get_value_string_utf8(env, value, buf, size, length);
    }
    napi_status get_value_double(napi_env env, napi_value value, double* out) override {
        return napi_get_value_double(env, value, out);
    }
    napi_status get_value_bool(napi_env env, napi_value value, bool* out) override {
        return napi_get_value_bool(env, value, out);
    }
    napi_status coerce_to_string(napi_env env, napi_value value, napi_value* out) override {
        return napi_coerce_to_string(env, value, out);
    }
    napi_status get_undefined(napi_env env, napi_value* out) override {
        return napi_get_undefined(env, out);
    }
    napi_status create_string_utf8(napi_env env, const char* text, size_t length,
                                   napi_value* out) override {
        return napi_create_string_utf8(env, text, length, out);
    }
    napi_status create_error(napi_env env, napi_value code, napi_value message,
                             napi_value* out) override {
        return napi_create_error(env, code, message, out);
    }
    napi_status throw_value(napi_env env, napi_value error) override {
        // Throwing only leaves the exception pending in `env`; this call returns normally, and the
        // script sees the error once the native callback has returned.
        return napi_throw(env, error);
    }
    napi_status is_exception_pending(napi_env env, bool* out) override {
        return napi_is_exception_pending(env, out);
    }
    napi_status get_and_clear_last_exception(napi_env env, napi_value* out) override {
        return napi_get_and_clear_last_exception(env, out);
    }
    napi_status create_function(napi_env env, const char* name, size_t length, napi_callback cb,
                                void* data, napi_value* out) override {
        return napi_create_function(env, name, length, cb, data, out);
    }
    napi_status set_named_property(napi_env env, napi_value object, const char* name,
                                   napi_value value) override {
        return napi_set_named_property(env, object, name, value);
    }
};

// Made on first use and never deleted, so the reference stays valid even while static objects are
// destroyed at exit. Registration and every `startDrag` call share this one object, which is
// possible because it has no state.
RuntimeNodeApi& addon_api() {
    static RuntimeNodeApi* api = new RuntimeNodeApi();
    return *api;
}

// COM and OLE are initialised per thread, so each thread that drags gets its own state, built on
// its first drag and destroyed when the thread ends. A plain static would let one thread rely on
// an initialisation made on another.
ThreadDragState& addon_thread_state() {
    thread_local ThreadDragState state(platform::default_com_runtime());
    return state;
}

// One drag over the Linux models, the script's failures applied to them.
void addon_run_drag(const DragRequest& request) {
    // Asked for anew on each drag. A script that could not be read is no reason to stop here: the
    // item and memory models then run without failures, and the failed result itself is passed on
    // to the drag model.
    auto script = platform::drag_script_from_environment();
    platform::PathShellItems shell_items(script.ok() ? script->failing_item_paths
                                                     : std::set<std::u16string>{});
    platform::HeapOleMemory memory;
    // `memory` is local to this call, so the allocation number counts from the start of each drag.
    // With `fail alloc 2` and an entry that has a path, the first block is made and the second,
    // the shell item list, is not.
    if (script.ok() && script->failing_allocation)
        memory.fail_allocation(*script->failing_allocation);
    // This has to come after the two uses of `script` above, because the move leaves nothing there
    // to rely on.
    platform::ScriptedDragDrop drag(std::move(script), platform::clipboard_formats(),
                                    platform::env_text(platform::kDragRecordVariable));
    // `p` only refers to the objects above, so it must not be kept beyond this call.
    DragPlatform p{platform::clipboard_formats(),  shell_items, memory,
                   platform::linux_image_codecs(), drag,        std::cerr};
    start_drag(p, addon_thread_state(), request);
}

napi_value addon_start_drag(napi_env env, napi_callback_info info) {
    try {
        // `call_start_drag` is given `addon_run_drag` as the function to run, which keeps the
        // Linux models out of the argument handling.
        return call_start_drag(addon_api(), env, info, addon_run_drag);
    } catch (const std::bad_alloc&) {
        // Nothing may unwind into the runtime; the drag is over.
        std::cerr << "do_drag_drop error: "
                  << render_error(platform::OsError::from_code(platform::E_OUTOFMEMORY)) << '\n'
                  << std::flush;
        // A null return from a Node-API callback reaches the script as `undefined`, so running out
        // of memory shows only on standard error.
        return nullptr;
    }
}

// The initialiser runs while the library is being loaded, before the runtime calls
// `napi_register_module_v1`, so the export is already recorded when the list is read. The lambda
// delays making the function until there is an `env` to make it in.
const bool addon_start_drag_recorded =
    add_module_export({"startDrag", [](NodeApi& api, napi_env env) {
                           return create_start_drag(api, env, addon_start_drag);
                       }});

}  // namespace
}  // namespace vellora::dnd

// Node finds the module by this exact symbol name, hence the C linkage, and the visibility
// attribute keeps it exported in a build that hides symbols by default.
extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
    using namespace vellora::dnd;
    (void)addon_start_drag_recorded;
    return register_exports(addon_api(), env, exports, module_exports());
}
