// The rescan: every `Any` event of a batch is replaced by concrete events,
// worked out from what the library records and what the disk holds now.
#pragma once

#include <vector>

#include "libs/fs_watch/event.h"

namespace vellora::fs_watch {

// The batch's other events first, in their order, then the derived ones.
std::vector<FsEvent> rescan(PathInfoProvider& provider, std::vector<FsEvent> batch);

}  // namespace vellora::fs_watch
