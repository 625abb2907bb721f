/*
 * Fills three slots of a library's providers with the concrete block store, fetcher and uploader,
 * so code holding the providers creates them through their interfaces.
 */
#include "vellora_core/blocks/install.h"

#include "vellora_core/blocks/fetcher.h"
#include "vellora_core/blocks/store.h"
#include "vellora_core/blocks/uploader.h"
#include "vellora_core/library/providers.h"

namespace vellora::core::blocks {

void install(library::Providers& providers) {
    providers.open_block_store = [](const std::filesystem::path& path,
                                    platform::FileSystem& files) -> Result<std::shared_ptr<BlockStore>, Error> {
        // A failed open leaves the lambda here with its error, so the next line works on an opened
        // store and hands it on as its interface type.
        VL_TRY_ASSIGN(std::shared_ptr<SqliteBlockStore> store, SqliteBlockStore::open(files, path));
        return std::shared_ptr<BlockStore>(std::move(store));
    };
    providers.make_fetcher = [](Sender<FetcherEvent> events, const Context& ctx) -> std::shared_ptr<Fetcher> {
        return std::make_shared<BlockFetcher>(std::move(events), ctx);
    };
    providers.make_uploader = []() -> std::shared_ptr<Uploader> { return std::make_shared<BlockUploader>(); };
}

}  // namespace vellora::core::blocks
