// The content blocks' entries in the core's providers: the block-index
// store, the fetcher and the uploader of every library.
#pragma once

namespace vellora::core::library {
struct Providers;
}

namespace vellora::core::blocks {

void install(library::Providers& providers);

}  // namespace vellora::core::blocks
