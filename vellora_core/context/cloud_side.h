// CloudSide: the part of a library's context that talks to the cloud: the
// login, the cloud client and its connection, the block store, the uploader,
// the block fetcher and the syncer worker.
#pragma once

#include <memory>

#include "vellora_core/context/cloud_services.h"
#include "vellora_core/context/syncer_services.h"

namespace vellora::core {

struct CloudSide {
    std::shared_ptr<Fetcher> fetcher;
    std::shared_ptr<Authenticator> authenticator;
    std::shared_ptr<CloudApi> cloud;  // the cloud client over the authenticator
    std::shared_ptr<CloudConnection> connection;
    std::shared_ptr<BlockStore> blocks;
    std::shared_ptr<Uploader> uploader;
    std::shared_ptr<SyncerWorker> syncer;  // set while the library is open
};

}  // namespace vellora::core
