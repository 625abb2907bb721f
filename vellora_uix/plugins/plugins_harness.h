// What the plugin, site and open-with tests share: ZIP archives made with
// Python's zipfile, a local HTTP server, and the engine's channels, pool and
// state around one service call.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/dynamic_thread_pool.h"
#include "base/log.h"
#include "libs/codec/json_text.h"
#include "platform/file_system.h"
#include "tests/fakes/http_listener.h"
#include "tests/support/temp_dir.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/engine/services.h"
#include "vellora_uix/state/action_state.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/sync.h"

namespace vellora::uix::plugins::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One archive entry for make_zip. The script picks the content in order: random if it is not zero,
// then zeros, then data, so a member that sets several gets the first of these.
struct Member {
    std::string name;
    std::string data;
    std::string method = "deflate";  // "store", "deflate", "bzip2"
    // The entry gets the Unix mode of a link, and data is then the link's target, as in
    // {"viewer/link", "/etc/passwd", "store", true}.
    bool symlink = false;
    // Written in pieces of 1 MiB, so a member of a gibibyte never sits in memory whole.
    std::uint64_t zeros = 0;  // this many zero bytes instead of data
    std::uint64_t random = 0;  // this many random bytes instead of data
};

// Quotes and escapes through the codec, so names with quotes, backslashes or letters beyond ASCII
// reach the Python script unchanged.
inline std::string json_string(const std::string& s) { return codec::to_text(codec::Value(s)); }

// A ZIP archive holding the members, written by Python's zipfile.
// The last member is repeated `repeat_last` more times (its name with a
// number after it); the trailing members come after those.
inline void make_zip(const fs::path& path, const std::vector<Member>& members, std::size_t repeat_last = 0,
                     const std::vector<Member>& trailing = {}) {
    // Turns members into a JSON array for the script. The method goes in unescaped and must be one
    // of the three names the script's table knows; another one stops the script with a KeyError.
    auto list = [](const std::vector<Member>& ms) {
        std::string out = "[";
        for (std::size_t i = 0; i < ms.size(); ++i) {
            const auto& m = ms[i];
            if (i) out += ",";
            out += "{\"name\":" + json_string(m.name) + ",\"data\":" + json_string(m.data) + ",\"method\":\"" +
                   m.method + "\",\"symlink\":" + (m.symlink ? "true" : "false") +
                   ",\"zeros\":" + std::to_string(m.zeros) + ",\"random\":" + std::to_string(m.random) + "}";
        }
        return out + "]";
    };
    // Exactly two arrays, since the script unpacks the file into spec and trailing. Trailing is an
    // empty array when the caller gives none.
    const std::string spec = "[" + list(members) + "," + list(trailing) + "]";
    // Both helper files take their names from the archive, so two archives in one folder do not
    // share them.
    const fs::path spec_file = path.string() + ".spec.json";
    const fs::path script = path.string() + ".py";
    // The stream is a temporary, closed and flushed at the end of the statement; the file is
    // complete before Python opens it.
    std::ofstream(spec_file) << spec;
    // The fixed seed and the fixed date give the same members on every run. The seed is set once,
    // so repeated random members still differ from each other. A repeat of 2 after "viewer/f" adds
    // "viewer/f0" and "viewer/f1".
    std::ofstream(script) << R"PY(
import json, random, sys, zipfile
random.seed(7)
spec, trailing = json.load(open(sys.argv[2]))
repeat = int(sys.argv[3])
methods = {"store": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}
def add(z, m, name):
    info = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
    info.compress_type = methods[m["method"]]
    info.create_system = 3
    if m["symlink"]:
        info.external_attr = 0o120777 << 16
    elif name.endswith("/"):
        info.external_attr = (0o40755 << 16) | 0x10
    else:
        info.external_attr = 0o100644 << 16
    if m["random"]:
        z.writestr(info, random.randbytes(m["random"]))
    elif m["zeros"]:
        with z.open(info, "w", force_zip64=True) as f:
            chunk = bytes(1 << 20)
            left = m["zeros"]
            while left:
                n = min(left, len(chunk))
                f.write(chunk[:n])
                left -= n
    else:
        z.writestr(info, m["data"])
with zipfile.ZipFile(sys.argv[1], "w", compresslevel=1) as z:
    for m in spec:
        add(z, m, m["name"])
    for i in range(repeat):
        add(z, spec[-1], spec[-1]["name"] + str(i))
    for m in trailing:
        add(z, m, m["name"])
)PY";
    // Single quotes keep spaces in the paths together; a path must not hold a single quote itself.
    const std::string cmd = "python3 '" + script.string() + "' '" + path.string() + "' '" + spec_file.string() + "' " +
                            std::to_string(repeat_last);
    // A fatal assertion leaves this function but not the calling test, which goes on without a
    // finished archive. The script and its input then stay on disk for a look.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    fs::remove(script);
    fs::remove(spec_file);
}

// A file that cannot be opened reads as an empty string, just like an empty file; a test that must
// tell them apart checks for existence too.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every path below a folder with its content ("/" after folders), sorted.
inline std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // With an error code, a missing root gives an empty list instead of an exception. Tests use
    // that to say "nothing installed".
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto rel = fs::relative(it->path(), root).string();
        // Asked first because is_directory follows links: a link to a folder would otherwise be
        // listed as a folder. The walk does not go into linked folders either.
        if (it->is_symlink()) {
            out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
        } else if (it->is_directory()) {
            out.push_back(rel + "/");
        } else {
            out.push_back(rel + "=" + read_file(it->path()));
        }
    }
    // The order of a directory walk is unspecified, so lists are comparable only once sorted. The
    // order is by bytes of the whole entry, content included.
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string manifest_json(const std::string& name, const std::string& version,
                                 const std::string& extra = std::string()) {
    // The extra text goes in as raw JSON and so has to start with its own comma, for example
    // ,"main":"app/start.html".
    return "{\"name\":" + json_string(name) + ",\"description\":\"d\",\"version\":" + json_string(version) +
           ",\"author\":\"a\",\"plugin_type\":\"viewer\"" + extra + "}";
}

// The engine's side of one service call, with its messages kept.
struct EngineSide {
    EngineSide()
        : engine(Channel<Message>::unbounded()),
          relay(Channel<Message>::unbounded()),
          out(Channel<Message>::unbounded()),
          pool(core::task::dynamic_thread_pool::Builder().name("blocking-worker").max_threads(2).min_threads(1).build()),
          sync([] {}, out.first),
          senders{engine.first, relay.first} {
        sync.set_connected(false);
    }
    PageContext ctx() {
        // Every call makes a new ActionState, while the channels, pool and app state are those of
        // this object.
        return PageContext{nullptr, nullptr, senders, out.first, pool, app, sync, std::make_shared<state::ActionState>(),
                           1, nullptr};
    }
    // The reply to `seq`: its Ok value, or the error text with "error: " before it.
    std::string reply(std::uint64_t seq) {
        // Other messages taken while waiting are dropped, replies to other requests among them.
        // With two requests open, ask for the reply that comes first; the other would be lost.
        // After 60 seconds the text "no reply" ends the wait, so a lost reply fails a test instead
        // of hanging it.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            // A short wait per turn lets the loop look at the deadline even when nothing arrives.
            auto m = out.second.recv_timeout(100ms);
            if (!m.ok()) continue;
            auto* r = std::get_if<protocol::message::Response>(&*m);
            if (!r || r->seq != seq) continue;
            if (auto* okv = std::get_if<protocol::response::Ok>(&r->response)) return codec::to_text(okv->result);
            return "error: " + std::get<protocol::response::Error>(r->response).message;
        }
        return "no reply";
    }
    // The plugin updates posted so far.
    std::vector<outcome::PluginsUpdate> updates() {
        // Takes what is queued now and does not wait, so call it once the work has ended. The
        // queue is emptied: a second call returns only later updates.
        std::vector<outcome::PluginsUpdate> got;
        while (true) {
            auto m = engine.second.try_recv();
            if (!m.ok()) break;
            auto* in = std::get_if<protocol::message::Internal>(&*m);
            // The cast gives null for internal messages of another type, and those are skipped.
            auto* own = in ? dynamic_cast<InternalMessage*>(in->message.get()) : nullptr;
            if (!own) continue;
            if (auto* o = std::get_if<Outcome>(&own->value)) {
                if (auto* p = std::get_if<outcome::PluginsUpdate>(&o->value)) got.push_back(*p);
            }
        }
        return got;
    }

    std::pair<Sender<Message>, Receiver<Message>> engine;
    std::pair<Sender<Message>, Receiver<Message>> relay;
    // Has to stay declared ahead of sync, which is built from its sender; members are built in the
    // order of declaration. The same holds for engine and relay ahead of senders.
    std::pair<Sender<Message>, Receiver<Message>> out;
    core::task::DynamicThreadPool pool;
    state::AppState app;
    state::StateSync sync;
    EngineSenders senders;
};

}  // namespace vellora::uix::plugins::testing
