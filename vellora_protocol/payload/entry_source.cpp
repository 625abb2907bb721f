#include "vellora_protocol/payload/entry_source.h"

#include "libs/codec/codec.h"

namespace vellora::protocol {

namespace request {
VL_CODEC_RECORD(CreateEntry, "struct variant Request::CreateEntry",
                field<&CreateEntry::sources>("sources"))
}  // namespace request

namespace action {
VL_CODEC_RECORD(CreateEntry, "struct variant Action::CreateEntry",
                field<&CreateEntry::sources>("sources"))
}  // namespace action

}  // namespace vellora::protocol
