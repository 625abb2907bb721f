// Arbitrary text into the readers of the sync's cloud records: the operation
// reader, the entry record and the payload records with their list replies.
// Nothing may crash, hang or leak whatever the text; what reads writes back
// to text that reads again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/codec/codec.h"
#include "vellora_core/syncer/records/operation.h"
#include "vellora_core/syncer/records/payloads.h"
#include "vellora_core/syncer/records/remote_entry.h"

using namespace vellora;
namespace remote = vellora::core::syncer::remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto op = remote::Operation::from_json(text); op.ok()) {
        if (!remote::Operation::from_json(op->serialize()).ok()) __builtin_trap();
    }
    if (auto e = remote::remote_entry_from_json(text); e.ok()) {
        if (!remote::remote_entry_from_json(remote::to_json(*e)).ok()) __builtin_trap();
    }
    (void)remote::remote_tag_from_json(text);
    (void)remote::remote_folder_from_json(text);
    (void)remote::remote_tag_group_from_json(text);
    (void)remote::remote_media_metadata_from_json(text);
    (void)remote::remote_event_from_json(text);
    (void)remote::remote_events_response_from_json(text);
    if (auto v = codec::parse(text); v.ok()) {
        (void)remote::read_folders_response(*v);
        (void)remote::read_tag_groups_response(*v);
        (void)remote::read_media_metadata_response(*v);
    }
    return 0;
}
