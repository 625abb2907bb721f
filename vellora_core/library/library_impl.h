// The inside of an open library, for the core, its tests and the composition
// root: the context every service of the library shares. The interface engine
// stays on the face (library.h).
#pragma once

#include "vellora_core/config/config.h"
#include "vellora_core/config/hosts.h"
#include "vellora_core/config/status.h"
#include "vellora_core/context/context.h"
#include "vellora_core/library/library.h"
#include "vellora_core/metadata/metadata.h"
#include "vellora_core/records/entry.h"
#include "vellora_core/records/library_event.h"
#include "vellora_core/records/progress.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_core/records/ui_folder.h"

namespace vellora::core::library {

struct LibraryAccess {
    static Context& context(const Library& library) { return *library.context_; }
};

// The library's context, shared with every service of the library.
inline Context& context_of(const Library& library) { return LibraryAccess::context(library); }

// Publishes one event; a receiver that is gone drops it silently.
void emit_event(const EventSink& ctx, records::LibraryEvent event);
// Stores the status in the key store (saved at once) and publishes it.
Result<void, Error> set_status(const Context& ctx, config::LibraryStatus status);

}  // namespace vellora::core::library
