// The local file server: a small HTTP/1.1 server on 127.0.0.1 from which the
// desktop application loads a library's icons, entry files, avatars and
// thumbnails. One runs per open library; the library starts it through its
// providers and stops it at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "vellora_core/context/context.h"
#include "vellora_core/util/error.h"

namespace vellora::core::library {
struct Providers;
}

namespace vellora::core::file_server {

struct ServerSettings {
    // Web origins besides our own that may load from the server (the setting `allowed_origins`).
    std::vector<std::string> allowed_origins;
    // The local server's port once it listens (0 before); its origin may load too.
    std::shared_ptr<const std::atomic<std::uint16_t>> local_server_port;
    // A request head must arrive whole within this time and size.
    std::chrono::milliseconds head_deadline{10000};
    std::size_t head_limit = 16 * 1024;
    std::chrono::milliseconds read_timeout{5000};
    std::chrono::milliseconds write_timeout{10000};
    // Requests waiting for cloud fetches beyond this get the server-error page.
    std::size_t max_waiting_masters = 256;
    // Workers started as soon as all are busy, at least 2; none: one per
    // processor this process may run on. Past them (up to 10) a worker is
    // added only when all are busy and none has finished an answer for a
    // moment, as when clients stop reading: more threads than processors
    // only take turns.
    std::optional<std::size_t> eager_workers;
    // The stop command's token: 32 hexadecimal digits from the secure
    // generator when empty (tests fix one).
    std::string stop_token;
};

// Binds 127.0.0.1:0, starts the thread "file-server" (deadlines and the
// stop) and 2 to 10 workers "file-server-handler" that each accept a
// connection and answer it, and returns once the listener is bound. `stop`
// sends the stop command with the server's own token; it never waits for
// those threads or for requests in progress.
Result<std::shared_ptr<FileServer>, Error> spawn(const Context& ctx, ServerSettings settings);

// The library's providers get `spawn_file_server`.
void install(library::Providers& providers, ServerSettings settings);

}  // namespace vellora::core::file_server
