#include "vellora_core/syncer/worker/install.h"

#include "vellora_core/syncer/worker/fs_ops.h"
#include "vellora_core/syncer/worker/watcher.h"
#include "vellora_core/syncer/worker/worker.h"

namespace vellora::core::syncer {

void install(library::Providers& providers) {
    providers.start_syncer = [](Sender<std::uint8_t> activity, const Context& ctx) {
        return worker::start(std::move(activity), ctx);
    };
    providers.start_watcher = [files = providers.file_system](Sender<FsEventPtr> out, db::fe::FeStore store,
                                                              fs_watch::IgnoreRules rules, const std::filesystem::path& root) {
        // Providers without a file system: the one the library's store reads through.
        auto disk = files ? files : store.files;
        return start_watcher(std::move(out), std::move(store), std::move(rules), root, std::move(disk));
    };
    providers.local_entry_missing = &local_entry_missing;
}

}  // namespace vellora::core::syncer
