// A small program of the tests: one real library that logs in against the
// fake cloud, applies a script of library operations and then syncs (push,
// then pull until the cursor stops) until it is killed, or for two minutes.
// The step "import" runs the remote import of the cloud's library;
// "upload:NAME" uploads the library folder's file NAME as the entry 20001,
// "fetch:NAME:ID:SIZE:HASH" fetches that entry's content into NAME,
// "hashtree:FILE" rebuilds the library's hash tree in FILE and syncs it once,
// and "exit" ends the program there, without syncing.
// After each turn with nothing left to send or take it writes "idle" to its
// status file, so a test can wait for a synced state.
//
//   sync_peer LIBRARY HOSTS_JSON CA_FILE CLIENT_ID APP_KEY USER PASSWORD STATUS_FILE
//             [folder:NAME | import | upload:NAME | fetch:NAME:ID:SIZE:HASH | hashtree:FILE | exit ...]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "platform/file_system.h"
#include "libs/codec/codec.h"
#include "vellora_core/api/create_folder.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/blocks/fetcher.h"
#include "vellora_core/blocks/install.h"
#include "vellora_core/blocks/uploader.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/util/time.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/hashtree/feeders.h"
#include "vellora_core/hashtree/store.h"
#include "vellora_core/hashtree/sync.h"
#include "vellora_core/hashtree/tree.h"
#include "vellora_core/http/client.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/syncer/apply/pull.h"
#include "vellora_core/syncer/apply/push.h"
#include "vellora_core/syncer/apply/import.h"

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

// The file's content as the pipeline's upload step sends it.
Result<void, Error> upload(Context& ctx, const std::filesystem::path& root, const std::string& name) {
    const std::filesystem::path file = root / name;
    db::Entry e;
    e.id = 20001;
    e.name = name;
    e.kind = db::EntryKind::File;
    std::error_code ec;
    e.size = static_cast<std::int64_t>(std::filesystem::file_size(file, ec));
    if (ec) return err(Error::user("cannot read " + name + ": " + ec.message()));
    e.content_type = "application/octet-stream";
    auto hash = fs::util::content_hash(ctx.files(), file);
    if (!hash.ok()) return err(Error::user("cannot hash " + name + ": " + hash.error().message()));
    e.content_hash = *hash;
    e.mtime = *util::time::file_mtime_millis(file);
    blocks::BlockUploader up;
    return up.upload(ctx, ctx, e, file);
}

// NAME:ID:SIZE:HASH, fetched as the pipeline's fetch step does.
Result<void, Error> fetch(Context& ctx, const std::string& spec) {
    std::vector<std::string> parts;
    std::stringstream in(spec);
    for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
    if (parts.size() != 4) return err(Error::user("fetch wants NAME:ID:SIZE:HASH"));
    db::Entry e;
    e.name = parts[0];
    e.id = std::strtoll(parts[1].c_str(), nullptr, 10);
    e.size = std::strtoll(parts[2].c_str(), nullptr, 10);
    e.content_hash = parts[3];
    e.kind = db::EntryKind::File;
    VL_TRY_ASSIGN(auto target, blocks::fetch_target(ctx, e));
    auto [etx, erx] = Channel<FetcherEvent>::unbounded();
    return blocks::fetch_file(ctx, etx, e, target);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9)
        return fail("usage: LIBRARY HOSTS_JSON CA_FILE CLIENT_ID APP_KEY USER PASSWORD STATUS_FILE "
                    "[folder:NAME | import | upload:NAME | fetch:NAME:ID:SIZE:HASH | hashtree:FILE | exit ...]");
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
    blocks::install(p);
    auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
    library::LibraryOptions o;
    o.event_sender = tx;
    o.library_path = library_path;
    o.local_mode = true;
    auto opened = library::Library::open(std::move(o), p);
    if (!opened.ok()) return fail("open: " + opened.error().message());
    library::Library lib = std::move(opened).value();
    auto& ctx = context_of(lib);
    auto hosts = codec::read_text<config::Hosts>(hosts_text.str());
    if (!hosts.ok() || !ctx.config.set_hosts(ctx.database(), *hosts).ok()) return fail("hosts");
    if (!lib.get_auth()) {
        auto auth = lib.login(records::grant::Password{argv[6], argv[7]});
        if (!auth.ok()) return fail("login: " + auth.error().message());
    }
    for (int i = 9; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "import") {
            auto imported = remote::import::import_remote(ctx, ctx);
            if (!imported.ok()) return fail("import: " + imported.error().message());
            continue;
        }
        if (step == "exit") {
            lib.shutdown();
            return 0;
        }
        if (step.rfind("upload:", 0) == 0) {
            if (auto r = upload(ctx, library_path, step.substr(7)); !r.ok()) return fail("upload: " + r.error().message());
            continue;
        }
        if (step.rfind("fetch:", 0) == 0) {
            if (auto r = fetch(ctx, step.substr(6)); !r.ok()) return fail("fetch: " + r.error().message());
            continue;
        }
        if (step.rfind("hashtree:", 0) == 0) {
            auto store = hashtree::HashTreeStore::open(step.substr(9), *platform::linux_file_system());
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
        auto pushed = remote::event::push::push_events(ctx, ctx, 50);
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
