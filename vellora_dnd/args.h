// startDrag's arguments as the script passes them, converted in the order the
// function reads them (source Buffer, image Buffer, the entries and, within
// each entry, `id` before `path`), and the errors a failed conversion throws:
// an Error whose `code` is the name of the Node-API status that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "vellora_dnd/napi.h"

namespace vellora::dnd {

struct JsFailure {
    napi_status status = napi_generic_failure;
    std::string message;
};

// "InvalidArg" … "NoExternalBuffersAllowed" for statuses 1 to 22, else "Unknown".
const char* status_name(napi_status status);

// Throws the failure as an Error with its status name as `code`. For the
// pending-exception status nothing is thrown: the pending exception goes on,
// as does one that the script threw during a call that failed otherwise.
void throw_failure(NodeApi& api, napi_env env, const JsFailure& failure);

struct DragEntry {
    std::string id;
    std::optional<std::string> path;  // an empty path is a path
};

struct DragRequest {
    std::span<const uint8_t> source;  // held, never read
    // A copy: a getter of the entries, read after it, may detach the
    // picture's memory from its Buffer and free it.
    std::vector<uint8_t> image;
    std::vector<DragEntry> entries;
};

// The Buffer references of one call, deleted when the call is over.
class BufferRefs {
  public:
    BufferRefs(NodeApi& api, napi_env env) : api_(api), env_(env) {}
    ~BufferRefs() { release(); }
    BufferRefs(const BufferRefs&) = delete;
    BufferRefs& operator=(const BufferRefs&) = delete;

    void hold(napi_ref ref) { refs_.push_back(ref); }
    void release();

  private:
    NodeApi& api_;
    napi_env env_;
    std::vector<napi_ref> refs_;
};

// The first failure ends the conversion. An `id` or `path` holding a NUL
// character is refused: the file list ends each path with one.
Result<DragRequest, JsFailure> read_drag_arguments(NodeApi& api, napi_env env,
                                                   napi_callback_info info, BufferRefs& refs);

}  // namespace vellora::dnd
