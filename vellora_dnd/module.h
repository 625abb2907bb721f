// The module's face to the script: the exports recorded when the library is
// loaded and set on the exports object at registration, and the body of
// `startDrag` (convert the arguments or throw, run the drag, answer undefined).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "vellora_dnd/args.h"
#include "vellora_dnd/napi.h"

namespace vellora::dnd {

struct ModuleExport {
    std::string name;
    std::function<Result<napi_value, JsFailure>(NodeApi&, napi_env)> create;
};

// The exports recorded so far; static constructors add to it.
std::vector<ModuleExport>& module_exports();
bool add_module_export(ModuleExport e);

// Creates each export and sets it on `exports`. The first that cannot be made
// throws its failure; the exports object is returned either way.
napi_value register_exports(NodeApi& api, napi_env env, napi_value exports,
                            const std::vector<ModuleExport>& list);

// The function `startDrag` over the given callback.
Result<napi_value, JsFailure> create_start_drag(NodeApi& api, napi_env env, napi_callback callback);

using DragRunner = std::function<void(const DragRequest&)>;

// The body of `startDrag`: undefined after any drag, null with an exception
// pending when the arguments do not convert (no drag is run then).
napi_value call_start_drag(NodeApi& api, napi_env env, napi_callback_info info,
                           const DragRunner& run);

}  // namespace vellora::dnd
