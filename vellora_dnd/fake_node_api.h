// A Node-API double for the tests: a small heap of script values (strings,
// numbers, objects, arrays, Buffers, properties whose getter throws) with the
// runtime's answers for them, and any call made to fail with a chosen status.
// What is thrown stays pending here, as it would in the runtime.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vellora_dnd/napi.h"

namespace vellora::dnd::testing {

// One struct stands for every kind of value. The type field says which members count: arrays and
// Buffers are both napi_object and are told apart by their own flags, as the kinds without a type
// of their own must be.
struct FakeValue {
    napi_valuetype type = napi_undefined;
    std::string text;
    double number = 0;
    bool boolean = false;
    bool array = false;
    bool buffer = false;
    std::vector<uint8_t> bytes;
    std::vector<FakeValue*> elements;
    std::map<std::string, FakeValue*> props;
    std::set<std::string> throwing;  // properties whose getter throws
};

// A napi_value handed out here is simply the address of a FakeValue, so at() and handle() convert
// by a cast. Calls that can be made to fail ask failing() before they touch any state or output.
class FakeNodeApi : public NodeApi {
  public:
    // Makes a new value at each call, so two undefined values differ as pointers; compare their
    // type instead.
    FakeValue* undefined() { return make({}); }
    FakeValue* null() { return make({napi_null}); }
    FakeValue* string(std::string s) {
        FakeValue v{napi_string};
        v.text = std::move(s);
        return make(std::move(v));
    }
    FakeValue* number(double d) {
        FakeValue v{napi_number};
        v.number = d;
        return make(std::move(v));
    }
    FakeValue* object() { return make({napi_object}); }
    FakeValue* buffer(std::vector<uint8_t> bytes = {}) {
        FakeValue v{napi_object};
        v.buffer = true;
        v.bytes = std::move(bytes);
        return make(std::move(v));
    }
    FakeValue* array(std::vector<FakeValue*> elements) {
        FakeValue v{napi_object};
        v.array = true;
        v.elements = std::move(elements);
        return make(std::move(v));
    }
    // Without a path the property is absent and reads as undefined, while an empty path is present
    // as an empty string.
    FakeValue* entry(std::string id, std::optional<std::string> path = std::nullopt) {
        FakeValue* e = object();
        e->props["id"] = string(std::move(id));
        if (path) e->props["path"] = string(std::move(*path));
        return e;
    }

    void set_args(std::vector<FakeValue*> args) { args_ = std::move(args); }
    // The status stays in force for every later call of that name. Calls that do not ask
    // failing(), such as create_error and throw_value, are not affected, so an error can still be
    // built and thrown after a forced failure.
    void fail(const std::string& call, napi_status status) { failures_[call] = status; }

    // The pending exception's `code` and message, when it is one of ours.
    std::optional<std::pair<std::string, std::string>> thrown() const {
        // Exceptions raised by the fake itself are plain strings without properties, so they give
        // nullopt here and are seen through pending() only.
        if (!pending_) return std::nullopt;
        auto c = (*pending_)->props.find("code");
        auto m = (*pending_)->props.find("message");
        if (c == (*pending_)->props.end() || m == (*pending_)->props.end()) return std::nullopt;
        return std::make_pair(c->second->text, m->second->text);
    }
    FakeValue* pending() const { return pending_.value_or(nullptr); }
    int live_references() const { return live_refs_; }
    FakeValue* at(napi_value v) { return reinterpret_cast<FakeValue*>(v); }
    napi_value handle(FakeValue* v) { return reinterpret_cast<napi_value>(v); }

    napi_status get_cb_info(napi_env, napi_callback_info, size_t* argc, napi_value* argv) override {
        if (auto s = failing("get_cb_info")) return *s;
        // On entry argc is the room in argv, on return the number of arguments passed. With room
        // for three and one argument, the other two slots become undefined and argc becomes 1.
        for (size_t i = 0; i < *argc; ++i)
            argv[i] = handle(i < args_.size() ? args_[i] : undefined());
        *argc = args_.size();
        return napi_ok;
    }
    napi_status create_reference(napi_env, napi_value value, uint32_t, napi_ref* out) override {
        if (auto s = failing("create_reference")) return *s;
        // Strings, numbers and the other plain values cannot be referenced, and a refused call
        // leaves the count alone.
        if (at(value)->type != napi_object && at(value)->type != napi_function)
            return napi_invalid_arg;
        ++live_refs_;
        *out = reinterpret_cast<napi_ref>(value);
        return napi_ok;
    }
    // Only the count is kept, not which reference was deleted; a surplus delete would take it
    // below zero.
    napi_status delete_reference(napi_env, napi_ref) override {
        --live_refs_;
        return napi_ok;
    }
    // The pointer leads into the value's own bytes, with no copy made, so it holds as long as this
    // object lives and those bytes are not changed.
    napi_status get_buffer_info(napi_env, napi_value value, void** data, size_t* length) override {
        if (auto s = failing("get_buffer_info")) return *s;
        if (!at(value)->buffer) return napi_invalid_arg;
        *data = at(value)->bytes.data();
        *length = at(value)->bytes.size();
        return napi_ok;
    }
    napi_status is_array(napi_env, napi_value value, bool* out) override {
        if (auto s = failing("is_array")) return *s;
        *out = at(value)->array;
        return napi_ok;
    }
    napi_status get_array_length(napi_env, napi_value value, uint32_t* out) override {
        if (auto s = failing("get_array_length")) return *s;
        if (!at(value)->array) return napi_array_expected;
        *out = static_cast<uint32_t>(at(value)->elements.size());
        return napi_ok;
    }
    napi_status get_element(napi_env, napi_value array, uint32_t index, napi_value* out) override {
        if (auto s = failing("get_element")) return *s;
        // An index past the end is no error: it gives undefined with napi_ok, as reading such an
        // element does in script.
        auto& el = at(array)->elements;
        *out = handle(index < el.size() ? el[index] : undefined());
        return napi_ok;
    }
    napi_status get_named_property(napi_env, napi_value object, const char* name,
                                   napi_value* out) override {
        if (auto s = failing("get_named_property")) return *s;
        FakeValue* o = at(object);
        // Only null and undefined refuse a property read. This leaves an exception pending but
        // reports napi_object_expected, not a pending-exception status, so a caller that looks at
        // the status alone does not learn of the exception.
        if (o->type == napi_null || o->type == napi_undefined) {
            pending_ = string("TypeError: Cannot convert undefined or null to object");
            return napi_object_expected;
        }
        // The output is not written on this path; the getter's exception is pending when the call
        // returns.
        if (o->throwing.count(name)) {
            pending_ = string("thrown by the getter");
            return napi_generic_failure;
        }
        auto it = o->props.find(name);
        *out = handle(it == o->props.end() ? undefined() : it->second);
        return napi_ok;
    }
    napi_status type_of(napi_env, napi_value value, napi_valuetype* out) override {
        if (auto s = failing("type_of")) return *s;
        *out = at(value)->type;
        return napi_ok;
    }
    napi_status get_value_string_utf8(napi_env, napi_value value, char* buf, size_t size,
                                      size_t* length) override {
        if (auto s = failing("get_value_string_utf8")) return *s;
        if (at(value)->type != napi_string) return napi_string_expected;
        const std::string& t = at(value)->text;
        // Callers usually ask twice: without a buffer for the length, then with one that has room
        // for the length plus the terminator.
        if (!buf) {
            *length = t.size();
            return napi_ok;
        }
        // One byte is reserved for the terminator, so "abcd" into a buffer of 3 gives "ab" and a
        // length of 2. A size of zero writes nothing and reports 0. The copy goes by length, so
        // NULs inside the text survive.
        size_t n = size ? std::min(size - 1, t.size()) : 0;
        t.copy(buf, n);
        if (size) buf[n] = '\0';
        *length = n;
        return napi_ok;
    }
    napi_status get_value_double(napi_env, napi_value value, double* out) override {
        if (at(value)->type != napi_number) return napi_number_expected;
        *out = at(value)->number;
        return napi_ok;
    }
    napi_status get_value_bool(napi_env, napi_value value, bool* out) override {
        if (at(value)->type != napi_boolean) return napi_boolean_expected;
        *out = at(value)->boolean;
        return napi_ok;
    }
    napi_status coerce_to_string(napi_env, napi_value value, napi_value* out) override {
        FakeValue* v = at(value);
        if (v->type == napi_number) {
            // to_string writes six decimals, which are trimmed: 12.5 goes from "12.500000" to
            // "12.5", and 7 from "7.000000" through "7." to "7".
            std::string t = std::to_string(v->number);
            t.erase(t.find_last_not_of('0') + 1);
            if (!t.empty() && t.back() == '.') t.pop_back();
            *out = handle(string(t));
        } else {
            *out = handle(string("[object Object]"));
        }
        return napi_ok;
    }
    napi_status get_undefined(napi_env, napi_value* out) override {
        if (auto s = failing("get_undefined")) return *s;
        *out = handle(undefined());
        return napi_ok;
    }
    // With NAPI_AUTO_LENGTH the text ends at its first NUL; with a given length it is taken whole,
    // NULs included.
    napi_status create_string_utf8(napi_env, const char* text, size_t length,
                                   napi_value* out) override {
        *out = handle(
            string(length == NAPI_AUTO_LENGTH ? std::string(text) : std::string(text, length)));
        return napi_ok;
    }
    // The error is a plain object with the two properties that thrown() reads back.
    napi_status create_error(napi_env, napi_value code, napi_value message,
                             napi_value* out) override {
        FakeValue* e = object();
        e->props["code"] = at(code);
        e->props["message"] = at(message);
        *out = handle(e);
        return napi_ok;
    }
    napi_status throw_value(napi_env, napi_value error) override {
        // The first exception stays. Code that wants to put its own in place of it must clear the
        // pending one first.
        if (pending_) return napi_pending_exception;
        pending_ = at(error);
        return napi_ok;
    }
    napi_status is_exception_pending(napi_env, bool* out) override {
        *out = pending_.has_value();
        return napi_ok;
    }
    // Gives undefined when nothing is pending, and leaves nothing pending afterwards.
    napi_status get_and_clear_last_exception(napi_env, napi_value* out) override {
        *out = handle(pending_.value_or(undefined()));
        pending_.reset();
        return napi_ok;
    }
    napi_status create_function(napi_env, const char* name, size_t, napi_callback, void*,
                                napi_value* out) override {
        if (auto s = failing("create_function")) return *s;
        // The name is kept as the text so that a test can read it; the callback is dropped, so the
        // function cannot be called through this double.
        FakeValue* f = make({napi_function});
        f->text = name;
        *out = handle(f);
        return napi_ok;
    }
    napi_status set_named_property(napi_env, napi_value object, const char* name,
                                   napi_value value) override {
        if (auto s = failing("set_named_property")) return *s;
        at(object)->props[name] = at(value);
        return napi_ok;
    }

  private:
    // Every value ends up in the deque, where adding at the end never moves the elements already
    // there. That keeps the pointers and handles given out valid until this object is destroyed; a
    // vector would break them as it grows.
    FakeValue* make(FakeValue v) {
        values_.push_back(std::move(v));
        return &values_.back();
    }
    // Any recorded status makes the call return early, even napi_ok, and then its output stays
    // unwritten.
    std::optional<napi_status> failing(const std::string& call) const {
        auto it = failures_.find(call);
        if (it == failures_.end()) return std::nullopt;
        return it->second;
    }

    std::deque<FakeValue> values_;
    std::vector<FakeValue*> args_;
    std::map<std::string, napi_status> failures_;
    std::optional<FakeValue*> pending_;
    int live_refs_ = 0;
};

}  // namespace vellora::dnd::testing
