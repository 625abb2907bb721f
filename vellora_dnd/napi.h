// The Node-API calls the addon makes, behind one interface: the addon calls
// the runtime's functions through it, and the tests put a double in its place
// to fail the calls a script cannot make fail. Only the types of the
// Node-API headers are used here; the functions themselves are linked into
// the addon alone.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>

namespace vellora::dnd {

class NodeApi {
  public:
    virtual ~NodeApi() = default;
    virtual napi_status get_cb_info(napi_env env, napi_callback_info info, size_t* argc,
                                    napi_value* argv) = 0;
    virtual napi_status create_reference(napi_env env, napi_value value, uint32_t count,
                                         napi_ref* out) = 0;
    virtual napi_status delete_reference(napi_env env, napi_ref ref) = 0;
    virtual napi_status get_buffer_info(napi_env env, napi_value value, void** data,
                                        size_t* length) = 0;
    virtual napi_status is_array(napi_env env, napi_value value, bool* out) = 0;
    virtual napi_status get_array_length(napi_env env, napi_value value, uint32_t* out) = 0;
    virtual napi_status get_element(napi_env env, napi_value array, uint32_t index,
                                    napi_value* out) = 0;
    virtual napi_status get_named_property(napi_env env, napi_value object, const char* name,
                                           napi_value* out) = 0;
    virtual napi_status type_of(napi_env env, napi_value value, napi_valuetype* out) = 0;
    virtual napi_status get_value_string_utf8(napi_env env, napi_value value, char* buf,
                                              size_t size, size_t* length) = 0;
    virtual napi_status get_value_double(napi_env env, napi_value value, double* out) = 0;
    virtual napi_status get_value_bool(napi_env env, napi_value value, bool* out) = 0;
    virtual napi_status coerce_to_string(napi_env env, napi_value value, napi_value* out) = 0;
    virtual napi_status get_undefined(napi_env env, napi_value* out) = 0;
    virtual napi_status create_string_utf8(napi_env env, const char* text, size_t length,
                                           napi_value* out) = 0;
    virtual napi_status create_error(napi_env env, napi_value code, napi_value message,
                                     napi_value* out) = 0;
    virtual napi_status throw_value(napi_env env, napi_value error) = 0;
    virtual napi_status is_exception_pending(napi_env env, bool* out) = 0;
    virtual napi_status get_and_clear_last_exception(napi_env env, napi_value* out) = 0;
    virtual napi_status create_function(napi_env env, const char* name, size_t length,
                                        napi_callback cb, void* data, napi_value* out) = 0;
    virtual napi_status set_named_property(napi_env env, napi_value object, const char* name,
                                           napi_value value) = 0;
};

}  // namespace vellora::dnd
