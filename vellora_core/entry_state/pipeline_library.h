// A real library in a temporary folder for the pipeline's tests: main.db and
// thumbs.db on disk, the thumbnail store, the image thumbnailer and the
// design readers installed, and a processor of the test's choosing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"
#include "vellora_core/api/create_entry.h"
#include "vellora_core/api/op_frame.h"
#include "vellora_core/img/make_thumbnail.h"
#include "vellora_core/library/library_impl.h"
#include "libs/system_api/services.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/media/design_readers.h"
#include "vellora_core/thumbs/store.h"

namespace vellora::core::entry_state::testing {

using Bytes = std::vector<std::uint8_t>;

class PipelineLibrary {
public:
    // `make` builds the processor; none leaves the library without one.
    explicit PipelineLibrary(std::function<std::shared_ptr<EntryStateProcessor>()> make = nullptr) {
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        events_tx_ = std::move(tx);
        events_ = std::move(rx);
        thumbs::install(providers_);
        img::make_thumbnail::install(providers_);
        providers_.design_readers = media::library_design_readers(providers_.file_system);
        providers_.sources.system = system_api::linux_services(providers_.file_system);
        providers_.make_entry_state_processor = std::move(make);
        lib_ = test_support::open_test_library(root(), providers_, events_tx_);
    }
    ~PipelineLibrary() {
        if (lib_) lib_->shutdown();
    }

    Context& ctx() { return context_of(*lib_); }
    library::Library& lib() { return *lib_; }
    std::filesystem::path root() const { return tmp_.root() / "lib"; }
    std::string thumbs_db() const { return (root() / ".vellora" / "database" / "thumbs.db").string(); }
    const test_support::TempDir& tmp() const { return tmp_; }

    db::Entry upload(const std::string& name, Bytes data) {
        auto e = api::create_entry::create_from_data(ctx(), db::ROOT_ID, name, std::nullopt, std::nullopt,
                                                     std::nullopt, std::move(data), std::nullopt);
        EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
        return e.ok() ? *e : db::Entry{};
    }

    std::optional<db::Entry> entry(std::int64_t id) {
        auto e = api::fetch_entry(ctx(), id);
        if (!e.ok()) return std::nullopt;
        return *e;
    }

    // Waits until `done` holds for the stored entry (at most 60 s).
    std::optional<db::Entry> wait_for(std::int64_t id, const std::function<bool(const db::Entry&)>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            auto e = entry(id);
            if (e && done(*e)) return e;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return entry(id);
    }
    // The local steps are done: a thumbnail or its failure, and the palette
    // after a thumbnail of a picture or a video.
    static bool locally_done(const db::Entry& e) {
        using F = db::EntryFlags;
        if (!e.status.any(F::LOCAL_THUMB | F::LOCAL_THUMB_FAIL)) return false;
        if (!e.status.contains(F::LOCAL_THUMB)) return true;
        const bool wants_palette = e.has_image_content() || e.content_type.rfind("video/", 0) == 0;
        return !wants_palette || e.status.any(F::COLOR_PALETTE | F::COLOR_PALETTE_FAIL);
    }
    std::optional<db::Entry> wait_processed(std::int64_t id) { return wait_for(id, locally_done); }

private:
    test_support::TempDir tmp_;
    Sender<records::LibraryEvent> events_tx_;
    Receiver<records::LibraryEvent> events_;
    library::Providers providers_;
    std::optional<library::Library> lib_;
};

}  // namespace vellora::core::entry_state::testing
