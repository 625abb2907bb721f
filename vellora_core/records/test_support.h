// Helpers of the record tests: JSON values edited member by member, and the
// text of a read's error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "libs/codec/codec.h"

namespace vellora::core::records::testing {

inline codec::Value json(std::string_view text) {
    auto v = codec::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : codec::Value();
}

// `v` with the member `key` given the value `text` (appended when absent).
inline codec::Value with(codec::Value v, std::string_view key, std::string_view text) {
    for (auto& m : v.as_object())
        if (m.key == key) {
            m.value = json(text);
            return v;
        }
    v.push(std::string(key), json(text));
    return v;
}
inline codec::Value without(codec::Value v, std::string_view key) {
    auto& o = v.as_object();
    std::erase_if(o, [&](const codec::Member& m) { return m.key == key; });
    return v;
}
// Another member of the same key at the end (a request body may hold that).
inline codec::Value twice(codec::Value v, std::string_view key, std::string_view text) {
    v.push(std::string(key), json(text));
    return v;
}

template <class T>
std::string error_of(const codec::Value& v) {
    auto r = codec::read<T>(v);
    return r.ok() ? std::string("<ok>") : r.error().text;
}

// The keys of a written object, in order.
inline std::vector<std::string> keys_of(std::string_view text) {
    std::vector<std::string> out;
    const codec::Value v = json(text);
    for (const auto& m : v.as_object()) out.push_back(m.key);
    return out;
}

}  // namespace vellora::core::records::testing
