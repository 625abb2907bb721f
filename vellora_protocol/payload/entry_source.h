// The create_entry payloads of the request and the user action: a list of
// entry sources, whose record the core's operations declare.
#pragma once

#include <vector>

#include "libs/codec/fwd.h"
#include "vellora_core/api/entry_source.h"

namespace vellora::protocol {

namespace request {
struct CreateEntry {
    std::vector<core::api::EntrySource> sources;
    friend bool operator==(const CreateEntry&, const CreateEntry&) = default;
};
VL_CODEC_DECLARE_RECORD(CreateEntry);
}  // namespace request

namespace action {
struct CreateEntry {
    std::vector<core::api::EntrySource> sources;
    friend bool operator==(const CreateEntry&, const CreateEntry&) = default;
};
VL_CODEC_DECLARE_RECORD(CreateEntry);
}  // namespace action

}  // namespace vellora::protocol
