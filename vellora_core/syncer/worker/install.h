// This component's entries in the process's providers: the syncer worker,
// the file-system watcher and the handling of an entry whose local copy is gone.
#pragma once

#include "vellora_core/library/providers.h"

namespace vellora::core::syncer {

void install(library::Providers& providers);

}  // namespace vellora::core::syncer
