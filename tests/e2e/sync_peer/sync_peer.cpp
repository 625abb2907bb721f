// A small program of the tests: one real library that logs in against the
// fake cloud, applies a script of library operations and then syncs (push,
// then pull until the cursor stops) until it is killed, or for two minutes.
// The step "import" runs the remote import of the cloud's library; the step
// "hashtree:FILE" rebuilds the library's hash tree in FILE and syncs it once.
// After each turn with nothing left to send or take it writes "idle" to its
// status file, so a test can wait for a synced state.
//
//   sync_peer LIBRARY HOSTS_JSON CA_FILE CLIENT_ID APP_KEY USER PASSWORD STATUS_FILE
//             [folder:NAME | import | hashtree:FILE ...]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "vellora_core/api/create_folder.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/hashtree/feeders.h"
#include "vellora_core/hashtree/store.h"
#include "vellora_core/hashtree/sync.h"
#include "vellora_core/hashtree/tree.h"
#include "vellora_core/http/client.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/syncer/remote/event/pull.h"
#include "vellora_core/syncer/remote/event/push.h"
#include "vellora_core/syncer/remote/import.h"

namespace {

using namespace vellora;
using namespace vellora::core;
namespace remote = vellora::core::syncer::remote;

int fail(const std::string& what) {
    std::fprintf(stderr, "sync_peer: %s\n", what.c_str());
    return 1;
}

void write_status(const std::filesystem::path& file, const std::string& text) {
    const auto part = file.string() + ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        out << text;
    }
    std::error_code ec;
    std::filesystem::rename(part, file, ec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9)
        return fail("usage: LIBRARY HOSTS_JSON CA_FILE CLIENT_ID APP_KEY USER PASSWORD STATUS_FILE "
                    "[folder:NAME | import | hashtree:FILE ...]");
    const std::filesystem::path library_path = argv[1];
    const std::filesystem::path status = argv[8];
    std::stringstream hosts_text;
    hosts_text << std::ifstream(argv[2]).rdbuf();
    log::set_sinks({});
    http::configure_client(false, std::string(argv[3]));

    library::Providers p;
    http::install(p);
    http::install_cloud(p, argv[4], argv[5]);
    authenticator::install(p);
    auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
    library::LibraryOptions o;
    o.event_sender = tx;
    o.library_path = library_path;
    o.local_mode = true;
    auto opened = library::Library::open(std::move(o), p);
    if (!opened.ok()) return fail("open: " + opened.error().message());
    library::Library lib = std::move(opened).value();
    auto& ctx = lib.context();
    auto hosts = codec::read_text<config::Hosts>(hosts_text.str());
    if (!hosts.ok() || !ctx.config.set_hosts(ctx.database(), *hosts).ok()) return fail("hosts");
    if (!lib.get_auth()) {
        auto auth = lib.login(records::grant::Password{argv[6], argv[7]});
        if (!auth.ok()) return fail("login: " + auth.error().message());
    }
    for (int i = 9; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "import") {
            auto imported = remote::import::import_remote(ctx);
            if (!imported.ok()) return fail("import: " + imported.error().message());
            continue;
        }
        if (step.rfind("hashtree:", 0) == 0) {
            auto store = hashtree::HashTreeStore::open(step.substr(9));
            if (!store.ok()) return fail("hashtree: " + store.error().message());
            hashtree::HashTree tree(*store);
            if (auto r = hashtree::syncer::rebuild(tree, ctx); !r.ok()) return fail("rebuild: " + r.error().message());
            if (auto r = hashtree::sync_with(tree, ctx, hashtree::default_passes()); !r.ok())
                return fail("hashtree sync: " + r.error().message());
            continue;
        }
        if (step.rfind("folder:", 0) != 0) return fail("unknown step " + step);
        auto made = api::create_folder(ctx, db::ROOT_ID, step.substr(7));
        if (!made.ok()) return fail("folder: " + made.error().message());
    }

    auto saved = db::kv::get_i64(ctx.database(), remote::event::pull::kPullCursorKey);
    std::optional<std::int64_t> cursor = saved.ok() ? *saved : std::nullopt;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
        bool busy = false;
        auto pushed = remote::event::push::push_events(ctx, 50);
        if (!pushed.ok() || *pushed > 0) busy = true;
        for (int i = 0; i < 50; ++i) {
            auto pulled = remote::event::pull::pull_events(ctx, cursor, 100);
            if (!pulled.ok()) {
                busy = true;
                break;
            }
            if (pulled->cursor == cursor) break;
            busy = true;
            cursor = pulled->cursor;
            if (!remote::event::pull::save_cursor(ctx, cursor).ok()) return fail("cursor");
        }
        if (!busy) write_status(status, "idle " + std::to_string(cursor.value_or(-1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    lib.shutdown();
    return 0;
}
