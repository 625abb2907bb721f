// blocks-peer: one library's upload or fetch of one file against a cloud,
// as a process of its own, so tests can kill it in the middle of a transfer.
// Usage: blocks-peer LIBRARY HOSTS_JSON CA_FILE CLIENT_ID APP_KEY USER PASSWORD
//                    upload NAME | fetch NAME ID SIZE CONTENT_HASH
// Prints "ready" once logged in, then "done" or the error, and exits 0 on success.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "libs/codec/codec.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/blocks/fetcher.h"
#include "vellora_core/blocks/install.h"
#include "vellora_core/blocks/uploader.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/http/client.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/util/time.h"

using namespace vellora;
using namespace vellora::core;

int main(int argc, char** argv) {
    // Ten counts the program name, seven settings, the command and NAME, so `argv[8]` and
    // `argv[9]` can be read below. Fetch needs three more, which its own branch checks.
    if (argc < 10) {
        std::fprintf(stderr, "usage: blocks-peer LIBRARY HOSTS CA CLIENT_ID APP_KEY USER PASSWORD upload|fetch ...\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    std::ifstream hosts_in(argv[2]);
    std::stringstream hosts_text;
    hosts_text << hosts_in.rdbuf();
    // Set before the library is opened and logged in, so those requests already run with the given
    // CA file.
    http::configure_client(false, std::string(argv[3]));
    library::Providers p;
    http::install(p);
    http::install_cloud(p, std::string(argv[4]), std::string(argv[5]));
    authenticator::install(p);
    blocks::install(p);
    auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
    library::LibraryOptions o;
    o.event_sender = tx;
    o.library_path = root;
    o.local_mode = true;
    auto lib = library::Library::open(std::move(o), p);
    if (!lib.ok()) {
        std::printf("open: %s\n", lib.error().message().c_str());
        return 1;
    }
    Context& ctx = lib->context();
    auto hosts = codec::read_text<config::Hosts>(hosts_text.str());
    // The hosts have to be in the library's configuration before the login, which is the first
    // step here that needs the cloud.
    if (!hosts.ok() || !ctx.config.set_hosts(ctx.database(), *hosts).ok()) return 1;
    if (!lib->login(records::grant::Password{argv[6], argv[7]}).ok()) {
        std::printf("login failed\n");
        return 1;
    }
    std::printf("ready\n");
    // Output to a pipe is buffered in full, so without the flush a parent waiting for "ready"
    // would not see it until exit, and not at all after a kill.
    std::fflush(stdout);
    const std::string what = argv[8];
    // Stands when the command is neither of the two, or is a fetch with fewer than 13 arguments;
    // it is then printed and the process exits 1.
    Result<void, Error> r = err(Error::user("unknown command"));
    if (what == "upload") {
        const std::filesystem::path file = root / argv[9];
        // Put together by hand and not added to the database here. Size, hash and time are read
        // from the file just before the upload, so the entry describes the bytes that will be
        // sent.
        db::Entry e;
        e.id = 20001;
        e.name = argv[9];
        e.kind = db::EntryKind::File;
        e.size = static_cast<std::int64_t>(std::filesystem::file_size(file));
        e.content_type = "application/octet-stream";
        auto hash = fs::util::content_hash(ctx.files(), file);
        if (!hash.ok()) return 1;
        e.content_hash = *hash;
        e.mtime = *util::time::file_mtime_millis(file);
        blocks::BlockUploader up;
        r = up.upload(ctx, e, file);
    } else if (what == "fetch" && argc >= 13) {
        db::Entry e;
        e.name = argv[9];
        // A fetching library has not seen the file, so id, size and hash come from the caller and
        // must match what was uploaded.
        e.id = std::strtoll(argv[10], nullptr, 10);
        e.size = std::strtoll(argv[11], nullptr, 10);
        e.content_hash = argv[12];
        e.kind = db::EntryKind::File;
        auto target = blocks::fetch_target(ctx, e);
        if (!target.ok()) return 1;
        // Nobody reads these events. The channel is unbounded, so sending cannot block on a full
        // queue, and the receiver stays in scope for the whole fetch.
        auto [etx, erx] = Channel<FetcherEvent>::unbounded();
        r = blocks::fetch_file(ctx, etx, e, *target);
    }
    std::printf("%s\n", r.ok() ? "done" : r.error().message().c_str());
    std::fflush(stdout);
    // The result is printed and flushed first, so a reader has it even while the shutdown is still
    // running.
    lib->shutdown();
    return r.ok() ? 0 : 1;
}
