/*
 * Reads the arguments of a drag call through Node-API and turns a failed step into a JavaScript
 * error. read_drag_arguments() converts the two Buffers and then the entry array, and the first
 * failure travels back as a JsFailure. throw_failure() later decides whether that failure becomes
 * a new Error or an exception already pending goes on. Buffer references gather in the caller's
 * BufferRefs, on failure as well as on success. Reading the entries can run script code, so the
 * order of the steps matters.
 */
#include "vellora_dnd/args.h"

#include <algorithm>
#include <array>

namespace vellora::dnd {

namespace {

// Gives the type name for an error message, with the value's text added for numbers and objects,
// such as "Number 42". A failure in here only shortens the description.
std::string args_value_description(NodeApi& api, napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    if (api.type_of(env, value, &type) != napi_ok) return "Unknown";
    // The text of a value comes from the runtime's own string conversion; a
    // conversion that throws leaves the type alone in the message.
    auto text = [&](const char* name) {
        std::string out = name;
        napi_value str = nullptr;
        size_t len = 0;
        // The first read passes no buffer and only reports the length in bytes; the second fills a
        // buffer of that size.
        if (api.coerce_to_string(env, value, &str) == napi_ok &&
            api.get_value_string_utf8(env, str, nullptr, 0, &len) == napi_ok) {
            // One extra byte for the terminating NUL that Node-API writes; resize() then cuts it
            // off.
            std::string buf(len + 1, '\0');
            if (api.get_value_string_utf8(env, str, buf.data(), buf.size(), &len) == napi_ok) {
                buf.resize(len);
                out += " " + buf;
            }
        } else {
            // Converting an object can run its toString and throw. That exception is cleared
            // because the failure being described is the one to report, and Node-API refuses many
            // calls while one is pending.
            bool pending = false;
            if (api.is_exception_pending(env, &pending) == napi_ok && pending) {
                napi_value ignored = nullptr;
                (void)api.get_and_clear_last_exception(env, &ignored);
            }
        }
        return out;
    };
    switch (type) {
        case napi_undefined:
            return "Undefined";
        case napi_null:
            return "Null";
        case napi_boolean: {
            bool b = false;
            if (api.get_value_bool(env, value, &b) != napi_ok) return "Boolean";
            return b ? "Boolean true" : "Boolean false";
        }
        case napi_number:
            return text("Number");
        case napi_string:
            return "String";
        case napi_symbol:
            return "Symbol";
        case napi_object:
            return text("Object");
        case napi_function:
            return "Function";
        case napi_external:
            return "External";
        case napi_bigint:
            return "BigInt";
    }
    return "Unknown";
}

// The span points into the Buffer's own memory and copies nothing, so it depends on the reference
// kept in refs and on the script not detaching that memory.
Result<std::span<const uint8_t>, JsFailure> args_buffer(NodeApi& api, napi_env env,
                                                        napi_value value, BufferRefs& refs) {
    napi_ref ref = nullptr;
    napi_status s = api.create_reference(env, value, 1, &ref);
    if (s != napi_ok) return err(JsFailure{s, "Failed to create reference from Buffer"});
    // Handed over before the next call can fail, so the reference is deleted on that path as well.
    refs.hold(ref);
    void* data = nullptr;
    size_t length = 0;
    s = api.get_buffer_info(env, value, &data, &length);
    if (s != napi_ok) return err(JsFailure{s, "Failed to get Buffer pointer and length"});
    // An empty Buffer gives an empty span without relying on the pointer reported for it.
    if (length == 0) return std::span<const uint8_t>();
    return std::span<const uint8_t>(static_cast<const uint8_t*>(data), length);
}

// Accepts only a real JavaScript string: a number is refused with its type and text in the
// message, not converted.
Result<std::string, JsFailure> args_string(NodeApi& api, napi_env env, napi_value value,
                                           const char* field, uint32_t index) {
    size_t len = 0;
    napi_status s = api.get_value_string_utf8(env, value, nullptr, 0, &len);
    if (s == napi_ok) {
        std::string out(len + 1, '\0');
        s = api.get_value_string_utf8(env, value, out.data(), out.size(), &len);
        if (s == napi_ok) {
            // Must come before the search for NUL, which would otherwise find the terminator.
            // After it, a string of three characters with NUL in the middle has length 3 and is
            // refused.
            out.resize(len);
            if (out.find('\0') != std::string::npos)
                return err(JsFailure{napi_invalid_arg, "Field `" + std::string(field) +
                                                           "` of the element with index `" +
                                                           std::to_string(index) +
                                                           "` holds a NUL character"});
            return out;
        }
    }
    // Returns without a description, since building one would call the runtime while the script's
    // exception is pending. throw_failure() throws nothing for this status, so no message is
    // needed.
    if (s == napi_pending_exception) return err(JsFailure{s, {}});
    return err(JsFailure{s, "Failed to convert JavaScript value `" +
                                args_value_description(api, env, value) + "` into String"});
}

// The property, or none when it is absent or undefined.
Result<std::optional<std::string>, JsFailure> args_field(NodeApi& api, napi_env env,
                                                         napi_value element, const char* field,
                                                         uint32_t index) {
    napi_value value = nullptr;
    napi_status s = api.get_named_property(env, element, field, &value);
    if (s != napi_ok)
        return err(JsFailure{s, "Failed to get property with field `" + std::string(field) + "`"});
    napi_valuetype type = napi_undefined;
    s = api.type_of(env, value, &type);
    if (s != napi_ok)
        return err(JsFailure{s, "Failed to get property with field `" + std::string(field) + "`"});
    // Only undefined counts as absent. A null goes on to args_string() and fails there, described
    // as "Null".
    if (type == napi_undefined) return std::optional<std::string>();
    VL_TRY_ASSIGN(std::string text, args_string(api, env, value, field, index));
    return std::optional<std::string>(std::move(text));
}

// Statuses that say a value had the wrong type or was not a valid argument. throw_failure() uses
// this to tell a refusal by the runtime from an exception of the script.
bool args_type_status(napi_status s) {
    switch (s) {
        case napi_invalid_arg:
        case napi_object_expected:
        case napi_string_expected:
        case napi_name_expected:
        case napi_function_expected:
        case napi_number_expected:
        case napi_boolean_expected:
        case napi_array_expected:
        case napi_bigint_expected:
        case napi_date_expected:
        case napi_arraybuffer_expected:
        case napi_detachable_arraybuffer_expected:
            return true;
        default:
            return false;
    }
}

}  // namespace

const char* status_name(napi_status status) {
    // Indexed by status number less one, so the order has to follow the napi_status enumeration.
    static constexpr std::array<const char*, 22> kNames = {
        "InvalidArg",          "ObjectExpected",
        "StringExpected",      "NameExpected",
        "FunctionExpected",    "NumberExpected",
        "BooleanExpected",     "ArrayExpected",
        "GenericFailure",      "PendingException",
        "Cancelled",           "EscapeCalledTwice",
        "HandleScopeMismatch", "CallbackScopeMismatch",
        "QueueFull",           "Closing",
        "BigintExpected",      "DateExpected",
        "ArrayBufferExpected", "DetachableArraybufferExpected",
        "WouldDeadlock",       "NoExternalBuffersAllowed"};
    auto n = static_cast<int>(status);
    // napi_ok is 0 and has no name here, so it gives "Unknown", as do statuses past the table's
    // end.
    if (n < 1 || n > static_cast<int>(kNames.size())) return "Unknown";
    return kNames[static_cast<size_t>(n - 1)];
}

// After a call that failed with napi_string_expected, a pending exception is cleared and replaced;
// after napi_generic_failure it is left to reach the script.
void throw_failure(NodeApi& api, napi_env env, const JsFailure& failure) {
    if (failure.status == napi_pending_exception) return;
    bool pending = false;
    if (api.is_exception_pending(env, &pending) == napi_ok && pending) {
        // A getter or trap of the script threw: its exception goes on. A call
        // refused for the value's type leaves the runtime's own TypeError,
        // which gives way to the error of the table.
        if (!args_type_status(failure.status)) return;
        napi_value ignored = nullptr;
        (void)api.get_and_clear_last_exception(env, &ignored);
    }
    const std::string code = status_name(failure.status);
    napi_value code_value = nullptr;
    napi_value message_value = nullptr;
    napi_value error = nullptr;
    // Each step needs the value made by the one before, so a failure ends the function with no new
    // Error thrown.
    if (api.create_string_utf8(env, code.data(), code.size(), &code_value) != napi_ok) return;
    if (api.create_string_utf8(env, failure.message.data(), failure.message.size(),
                               &message_value) != napi_ok)
        return;
    if (api.create_error(env, code_value, message_value, &error) != napi_ok) return;
    (void)api.throw_value(env, error);
}

void BufferRefs::release() {
    // Deletion is best effort: a failed status is ignored and the rest are still deleted. Clearing
    // the list makes a second release, such as the destructor's, do nothing.
    for (napi_ref r : refs_) (void)api_.delete_reference(env_, r);
    refs_.clear();
}

Result<DragRequest, JsFailure> read_drag_arguments(NodeApi& api, napi_env env,
                                                   napi_callback_info info, BufferRefs& refs) {
    // In: the room in argv. Node-API fills missing arguments with undefined and drops extra ones,
    // so a short call fails in the conversions below, not here.
    size_t argc = 3;
    napi_value argv[3] = {nullptr, nullptr, nullptr};
    napi_status s = api.get_cb_info(env, info, &argc, argv);
    if (s != napi_ok) return err(JsFailure{s, "Failed to initialize napi function call."});

    DragRequest req;
    VL_TRY_ASSIGN(req.source, args_buffer(api, env, argv[0], refs));
    VL_TRY_ASSIGN(std::span<const uint8_t> image, args_buffer(api, env, argv[1], refs));
    // Copied before the loop below, where args_field() can run getters.
    req.image.assign(image.begin(), image.end());

    napi_value list = argv[2];
    bool is_array = false;
    s = api.is_array(env, list, &is_array);
    if (s != napi_ok) return err(JsFailure{s, "Failed to check given napi value is array"});
    if (!is_array) return err(JsFailure{napi_invalid_arg, "Given napi value is not an array"});
    uint32_t count = 0;
    s = api.get_array_length(env, list, &count);
    if (s != napi_ok) return err(JsFailure{s, "Failed to get Array length"});
    // The length is the script's claim (a sparse array may say 2^32 - 1):
    // the entries are read one by one, and the first missing one fails.
    req.entries.reserve(std::min<uint32_t>(count, 4096));
    // The bound is the length read above, so a getter that appends to the array during the loop
    // adds no entries.
    for (uint32_t i = 0; i < count; ++i) {
        napi_value element = nullptr;
        s = api.get_element(env, list, i, &element);
        if (s != napi_ok)
            return err(
                JsFailure{s, "Failed to get element with index `" + std::to_string(i) + "`"});
        VL_TRY_ASSIGN(std::optional<std::string> id, args_field(api, env, element, "id", i));
        // An entry must have an id, and an empty string will do. A missing path is accepted and
        // stays an empty optional.
        if (!id) return err(JsFailure{napi_invalid_arg, "Missing field `id`"});
        VL_TRY_ASSIGN(std::optional<std::string> path, args_field(api, env, element, "path", i));
        req.entries.push_back({std::move(*id), std::move(path)});
    }
    return req;
}

}  // namespace vellora::dnd
