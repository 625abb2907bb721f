// What the core event loop does with each message it takes: keep the search
// index, folder counters, entry pipeline, hash tree, clean-up and cloud push
// in step with a committed database change and publish it; relay the cloud
// connection's and the block fetcher's reports.
#pragma once

#include "vellora_core/context/context.h"
#include "vellora_core/context/services.h"
#include "vellora_core/db/event.h"

namespace vellora::core::event {

// `publish` false: the change is handled but not published (LogFlag still is).
void handle_database_event(Stores& ctx, EventSink& events, CloudSide& cloud_side, Workers& workers, db::Event event,
                           bool publish);
void handle_remote_event(Stores& ctx, EventSink& events, CloudSide& cloud_side, Workers& workers,
                         RemoteNotification notification);
void handle_fetcher_event(Stores& ctx, EventSink& events, Workers& workers, FetcherEvent event);

}  // namespace vellora::core::event
