// Small readers of the engine's JSON records over the codec's values: members
// in any order, unknown members skipped, a repeated member refused, the
// record's name in the type errors.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/codec/value.h"

namespace lumidex::json_read {

using vellora::codec::Value;
using Status = vellora::Result<void, std::string>;
template <class T>
using R = vellora::Result<T, std::string>;

// One pointer per key (null when absent). Fails on a non-object or a repeated key.
R<std::vector<const Value*>> members(const Value& v, std::string_view expecting,
                                     std::initializer_list<std::string_view> keys);

std::string missing(std::string_view key);
R<uint64_t> u64(const Value* v, std::string_view key, uint64_t max = UINT64_MAX);
R<bool> boolean(const Value* v, std::string_view key);
R<std::string> string(const Value* v, std::string_view key);

}  // namespace lumidex::json_read
