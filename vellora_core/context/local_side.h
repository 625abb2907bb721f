// LocalSide: the stores and the file side together, what an operation on the
// library's own disk takes when it needs no cloud, event or worker.
#pragma once

#include "vellora_core/context/file_side.h"
#include "vellora_core/context/stores.h"

namespace vellora::core {

struct LocalSide : Stores, FileSide {};

}  // namespace vellora::core
