// The inside of an open library, for the core, its tests and the composition
// root: the context every service of the library shares. The interface engine
// stays on the face (library.h).
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "vellora_core/api/entry_source.h"
#include "vellora_core/config/config.h"
#include "vellora_core/config/hosts.h"
#include "vellora_core/config/status.h"
#include "vellora_core/context/context.h"
#include "vellora_core/context/fetch_handle.h"
#include "vellora_core/db/kv_values.h"
#include "vellora_core/db/model.h"
#include "vellora_core/library/library.h"
#include "vellora_core/metadata/metadata.h"
#include "vellora_core/query/model.h"
#include "vellora_core/records/entry.h"
#include "vellora_core/records/library_event.h"
#include "vellora_core/records/progress.h"
#include "vellora_core/records/sync_state.h"
#include "vellora_core/records/ui_folder.h"
#include "vellora_core/util/error.h"

namespace vellora::core::library {

// What copies of one Library share; the last copy to go frees it.
struct Library::State {
    State(std::shared_ptr<Context> context, std::shared_ptr<Services> services)
        : context(std::move(context)), services(std::move(services)) {}

    std::shared_ptr<Context> context;
    std::shared_ptr<Services> services;
    std::atomic<bool> initialized{false};
    std::atomic<long> copies{1};
};

struct EntryFetch::Handle {
    explicit Handle(std::shared_ptr<FetchHandle> fetch) : fetch(std::move(fetch)) {}

    std::shared_ptr<FetchHandle> fetch;
    std::atomic<long> copies{1};
};

struct LibraryAccess {
    static Context& context(const Library& library) { return *library.state_->context; }
    static Library make(std::shared_ptr<Context> context, std::shared_ptr<Library::Services> services) {
        return Library(new Library::State(std::move(context), std::move(services)));
    }
    static EntryFetch make_fetch(std::shared_ptr<FetchHandle> fetch) {
        return EntryFetch(new EntryFetch::Handle(std::move(fetch)));
    }
};

// The library's context, shared with every service of the library.
inline Context& context_of(const Library& library) { return LibraryAccess::context(library); }

// Publishes one event; a receiver that is gone drops it silently.
void emit_event(const EventSink& ctx, records::LibraryEvent event);
// Stores the status in the key store (saved at once) and publishes it.
Result<void, Error> set_status(const Stores& ctx, const EventSink& events, config::LibraryStatus status);

}  // namespace vellora::core::library
