// The plugins' and the browser feed's figures. (a) Installing a plugin
// archive of 2,000 members and 50 MiB from a server on the loopback address
// (download, checked extraction into the staging folder, move into place)
// beside `bsdtar -xf` of the same archive from disk, in the same run; target
// at most 1.5 times its time. (b) A browser feed of 10,000 search results:
// the waterfall placing all of them, then one scroll at the end (band,
// boundary and the state the page writes); target under one 16 ms frame.
// The archive is served by nginx on the loopback address when it is installed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libs/codec/json_text.h"
#include "platform/file_system.h"
#include "tests/fakes/http_listener.h"
#include "vellora_core/file_server/nginx_peer.h"
#include "vellora_uix/pages/waterfall.h"
#include "vellora_uix/plugins/files.h"
#include "vellora_uix/plugins/repository.h"

namespace fs = std::filesystem;
namespace pages = vellora::uix::pages;
namespace plugins = vellora::uix::plugins;
using BenchClock = std::chrono::steady_clock;

namespace {

double ms_since(BenchClock::time_point t0) { return std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count(); }

template <class F>
double median_ms(int runs, F f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = BenchClock::now();
        f();
        t.push_back(ms_since(t0));
    }
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    return t[t.size() / 2];
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void install_figures(const fs::path& root) {
    const fs::path zip = root / "bench-v1.0.0.zip";
    const fs::path script = root / "make.py";
    // 2,000 members of 25 KiB: half text that deflates, half random bytes.
    std::ofstream(script) << R"PY(
import os, random, sys, zipfile
random.seed(7)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("bench/manifest.json", '{"name":"B","description":"d","version":"1.0.0","author":"a","plugin_type":"viewer"}')
    for i in range(1999):
        if i % 2:
            data = random.randbytes(26214)
        else:
            data = ("line %d of a plugin file\n" % i).encode() * 1000
            data = data[:26214]
        z.writestr("bench/dir%02d/file%04d.js" % (i % 40, i), data)
)PY";
    if (std::system(("python3 '" + script.string() + "' '" + zip.string() + "'").c_str()) != 0) {
        std::printf("could not make the archive\n");
        return;
    }
    // nginx serves the archive when it is there (scripts/install-deps), else the test listener.
    fs::create_directories(root / "www" / "plugins");
    fs::copy_file(zip, root / "www" / "plugins" / "bench-v1.0.0.zip");
    std::optional<vellora::core::file_server::testing::NginxPeer> nginx;
    if (vellora::core::file_server::testing::have_nginx()) nginx.emplace(root / "nginx", root / "www",
                                                                         vellora::core::file_server::testing::NginxOptions{1, false, true});
    vellora::fakes::HttpListener listener;
    listener.reply("/plugins/bench-v1.0.0.zip", vellora::fakes::ScriptedReply{200, {}, read_all(zip)});
    const bool by_nginx = nginx && nginx->running();
    const std::string base = by_nginx ? "http://127.0.0.1:" + std::to_string(nginx->port()) : listener.url("");
    std::printf("archive served by %s\n", by_nginx ? "nginx (sendfile)" : "the test listener");
    plugins::Plugin p;
    p.id = "bench";
    p.version = "1.0.0";
    int run = 0;
    const double ours = median_ms(5, [&] {
        const fs::path dir = root / ("ours" + std::to_string(run++));
        auto r = plugins::install(*vellora::platform::linux_file_system(), base + "/plugins", dir, "bench", p);
        if (!r.ok()) std::printf("install failed\n");
    });
    run = 0;
    const double fetch_only = median_ms(5, [&] {
        const fs::path dest = root / ("fetched" + std::to_string(run++) + ".zip");
        auto got = plugins::download(*vellora::platform::linux_file_system(), base + "/plugins/bench-v1.0.0.zip", dest, false);
        if (!got.ok()) std::printf("download failed\n");
    });
    run = 0;
    const double peer = median_ms(5, [&] {
        const fs::path dir = root / ("peer" + std::to_string(run++));
        fs::create_directories(dir);
        const std::string cmd = "bsdtar -xf '" + zip.string() + "' -C '" + dir.string() + "'";
        if (std::system(cmd.c_str()) != 0) std::printf("bsdtar failed\n");
    });
    std::printf("%-52s %9.1f ms\n", "(a) install of 2,000 members, 50 MiB (loopback)", ours);
    std::printf("%-52s %9.1f ms\n", "    of which the download alone", fetch_only);
    std::printf("%-52s %9.1f ms\n", "    bsdtar -xf of the same archive", peer);
    std::printf("%-52s %9.2f x   target <= 1.50 x   %s\n", "    ratio", ours / peer, ours / peer <= 1.5 ? "ok" : "OVER");
}

void feed_figures() {
    std::mt19937 rng(7);
    std::vector<pages::FeedCell> cells;
    for (std::uint64_t i = 1; i <= 10000; ++i) {
        cells.push_back(pages::FeedCell{i, 100 + rng() % 900, 100 + rng() % 1400});
    }
    const double ms = median_ms(15, [&] {
        pages::WaterfallConfig c;
        c.viewport_width = 1600;
        c.viewport_height = 900;
        c.margin = 32;
        c.cell_size = 240;
        c.cell_space = 16;
        pages::Waterfall w(c);
        w.append_feed(cells);
        const auto end = w.height() > 900 ? w.height() - 900 : 0;
        w.scroll_to(end);
        vellora::codec::Value v = vellora::codec::Value::object();
        v.push("scroll_x", std::uint64_t{0});
        v.push("scroll_y", end);
        v.push("waterfall", w.to_json());
        const std::string text = vellora::codec::to_text(v);
        if (text.empty()) std::printf("empty\n");
    });
    std::printf("%-52s %9.3f ms   target < %5.1f ms   %s\n", "(b) feed of 10,000 results, scroll at the end", ms, 16.0,
                ms < 16.0 ? "ok" : "OVER");
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "vl-plugins-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path root = tmpl;
    install_figures(root);
    feed_figures();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
