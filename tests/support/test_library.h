// A real library opened for a test on a folder the test owns: its databases
// on disk, in local mode unless the test asks for the cloud, its events sent
// to the test's channel. The test installs what it needs into the providers
// first and shuts the library down at the end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/providers.h"

namespace vellora::test_support {

// None, with the test failed, when the library does not open.
inline std::optional<core::library::Library> open_test_library(std::filesystem::path folder,
                                                              const core::library::Providers& providers,
                                                              Sender<core::records::LibraryEvent> events,
                                                              bool local_mode = true) {
    core::library::LibraryOptions o;
    o.event_sender = std::move(events);
    o.library_path = std::move(folder);
    o.local_mode = local_mode;
    auto lib = core::library::Library::open(std::move(o), providers);
    if (!lib.ok()) {
        ADD_FAILURE() << "the library did not open: " << lib.error().debug();
        return std::nullopt;
    }
    return std::move(lib).value();
}

}  // namespace vellora::test_support
