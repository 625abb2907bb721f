// The services of an open library that the context hands out but that other
// parts of the core implement, all in one include; each header below is the
// small face its callers need, and a unit that needs one includes only it.
#pragma once

#include <cstdint>

#include "vellora_core/context/cloud_services.h"
#include "vellora_core/context/entry_state_services.h"
#include "vellora_core/context/search_services.h"
#include "vellora_core/context/syncer_services.h"
#include "vellora_core/context/task_services.h"
#include "vellora_core/context/thumbnail_store.h"

namespace vellora::core {

// The file-system watcher.
class FsWatcher {
public:
    virtual ~FsWatcher() = default;
    virtual void stop() = 0;
};

// The local file server.
class FileServer {
public:
    virtual ~FileServer() = default;
    virtual std::uint16_t port() const = 0;
    virtual void stop() = 0;
};

}  // namespace vellora::core
