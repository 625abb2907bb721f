// Start-up of vellora-tray on an empty set of per-user folders: the time from
// exec to server.port holding the port, and the shared libraries mapped then
// (none of FFmpeg's, libheif's, the PDF library's or OpenEXR's may be among
// them; libcurl is counted too, which the plugin list's fetch maps on the
// engine thread once the port is served, so it may or may not be there). The anchor is
// exec to exit of /bin/true, the cost of starting any dynamically linked
// program here. Then the same start on a library of 100,000 entries (the
// library the first start made, filled in between and opened by path). Rounds are interleaved;
// prints best and median of each.
// Usage: vl_startup_bench [rounds] [path to vellora-tray]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vellora_core/db/database.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/query/entry_writes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

pid_t spawn(const std::string& program, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        if (kv.rfind("VELLORA_FOLDERS_ROOT=", 0) == 0 || kv.rfind("VL_", 0) == 0) continue;
        env.emplace_back(kv);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string p = program;
    char* argv[] = {p.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The shared objects mapped into `pid`.
std::set<std::string> mapped_libraries(pid_t pid) {
    std::set<std::string> out;
    std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos) out.insert(fs::path(path).filename().string());
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Start {
    double ms = 0;
    std::set<std::string> mapped;
};

// Starts the tray on `root` (on the library at `library` when given), waits
// for its port file, stops it.
bool start_once(const std::string& tray, const fs::path& root, Start& out, const fs::path& library = {}) {
    const fs::path port = root / "data" / "Vellora" / "server.port";
    fs::remove(port);
    std::vector<std::string> env{"VELLORA_FOLDERS_ROOT=" + root.string()};
    if (!library.empty()) env.push_back("VL_LIBRARY_PATH=" + library.string());
    auto t0 = Clock::now();
    pid_t pid = spawn(tray, env);
    if (pid < 0) {
        std::fprintf(stderr, "cannot start %s\n", tray.c_str());
        return false;
    }
    const auto limit = t0 + std::chrono::seconds(30);
    bool up = false;
    while (Clock::now() < limit) {
        std::error_code ec;
        if (fs::file_size(port, ec) > 0 && !ec) {
            up = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!up) {
        std::fprintf(stderr, "no port file after 30 s\n");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return false;
    }
    out.mapped = mapped_libraries(pid);
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return true;
}

// The library database the first start made under `root`.
std::optional<fs::path> library_db(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == "main.db") return it->path();
    return std::nullopt;
}

// 100 folders of 1,000 files each under the root folder.
bool fill(const fs::path& db_path, int entries) {
    namespace db = vellora::core::db;
    namespace fe = vellora::core::db::fe;
    namespace query = vellora::core::query;
    auto opened = db::Database::open(*vellora::platform::linux_file_system(), db_path.string(), std::nullopt);
    if (!opened.ok()) {
        std::fprintf(stderr, "open %s: %s\n", db_path.c_str(), opened.error().message().c_str());
        return false;
    }
    db::Database database = std::move(opened).value();
    auto filled = database.execute<int>(
        [entries](db::sqlite::Connection& c, db::EventList*) -> vellora::Result<int, vellora::core::Error> {
            constexpr std::int64_t kFirst = 1000000;
            db::Entry e = db::Entry::make_new();
            for (int i = 0; i < entries; ++i) {
                const bool folder = i % 1000 == 0;
                e.id = kFirst + i;
                e.parent_id = folder ? db::ROOT_ID : kFirst + (i / 1000) * 1000;
                e.kind = folder ? db::EntryKind::Folder : db::EntryKind::File;
                e.name = (folder ? "dir-" : "file-") + std::to_string(i) + (folder ? "" : ".png");
                e.size = folder ? 0 : 204800 + i;
                VL_TRY(fe::execute(c, query::create_entry_with_conn(e)));
            }
            return 0;
        });
    if (!filled.ok()) {
        std::fprintf(stderr, "fill: %s\n", filled.error().message().c_str());
        return false;
    }
    return database.commit().ok();
}

// Rows of the library's entry table, or -1.
std::int64_t entry_count(const fs::path& db_path) {
    namespace db = vellora::core::db;
    auto opened = db::Database::open(*vellora::platform::linux_file_system(), db_path.string(), std::nullopt);
    if (!opened.ok()) return -1;
    db::Database database = std::move(opened).value();
    auto counted = database.execute<std::int64_t>(
        [](db::sqlite::Connection& c, db::EventList*) -> vellora::Result<std::int64_t, vellora::core::Error> {
            auto st = c.prepare("SELECT count(*) FROM entries");
            if (!st.ok()) return std::int64_t{-1};
            auto row = st->step();
            return row.ok() && *row ? st->get_int64(0) : std::int64_t{-1};
        });
    return counted.ok() ? *counted : -1;
}

void print_row(const char* what, const std::vector<double>& v, const std::vector<double>& anchor) {
    const double best = *std::min_element(v.begin(), v.end()), med = median(v);
    std::printf("%-34s best %7.1f ms  median %7.1f ms  (ratio to true: best %.1f median %.1f)\n", what, best, med,
                best / *std::min_element(anchor.begin(), anchor.end()), med / median(anchor));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const std::string tray = argc > 2 ? argv[2] : VL_TRAY_PROGRAM;
    constexpr int kEntries = 100000;
    std::vector<double> empty, full, anchor;
    std::size_t libs = 0, av_libs = 0, heif_libs = 0, curl_libs = 0, pdf_exr_libs = 0;
    const fs::path base = fs::temp_directory_path() / ("vl-start-bench-" + std::to_string(::getpid()));
    const fs::path full_root = base / "full";
    fs::remove_all(base);
    fs::create_directories(full_root);
    Start s;
    if (!start_once(tray, full_root, s)) return 1;
    auto db_path = library_db(full_root);
    if (!db_path || !fill(*db_path, kEntries)) {
        std::fprintf(stderr, "cannot make the library of %d entries\n", kEntries);
        return 1;
    }
    // The first start made the scratch library, which every start clears
    // again; the filled one is moved out of it and opened by path.
    const fs::path full_library = full_root / "library";
    std::error_code moved;
    fs::rename(db_path->parent_path().parent_path().parent_path(), full_library, moved);
    if (moved) {
        std::fprintf(stderr, "cannot move the library of %d entries: %s\n", kEntries, moved.message().c_str());
        return 1;
    }
    for (int r = 0; r < rounds; ++r) {
        const fs::path root = base / ("empty-" + std::to_string(r));
        fs::create_directories(root);
        if (!start_once(tray, root, s)) return 1;
        empty.push_back(s.ms);
        libs = s.mapped.size();
        av_libs = heif_libs = curl_libs = pdf_exr_libs = 0;
        for (const auto& l : s.mapped) {
            if (l.rfind("libav", 0) == 0 || l.rfind("libsw", 0) == 0) ++av_libs;
            if (l.rfind("libheif", 0) == 0) ++heif_libs;
            if (l.rfind("libcurl", 0) == 0) ++curl_libs;
            for (const char* p : {"libqpdf", "libOpenEXR", "libIex", "libImath", "libIlmThread", "vellora-media-module"})
                if (l.rfind(p, 0) == 0) ++pdf_exr_libs;
        }
        fs::remove_all(root);

        if (!start_once(tray, full_root, s, full_library)) return 1;
        full.push_back(s.ms);

        auto t0 = Clock::now();
        pid_t pid = spawn("/bin/true", {});
        int st = 0;
        ::waitpid(pid, &st, 0);
        anchor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const std::int64_t kept = entry_count(full_library / ".vellora" / "database" / "main.db");
    fs::remove_all(base);
    std::printf("%lld entries in the library after its rounds\n", static_cast<long long>(kept));
    std::printf("%d interleaved rounds; %zu shared libraries mapped at the port (FFmpeg %zu, libheif %zu, libcurl %zu, "
                "PDF and OpenEXR %zu)\n",
                rounds, libs, av_libs, heif_libs, curl_libs, pdf_exr_libs);
    print_row("exec to server.port, empty", empty, anchor);
    print_row("exec to server.port, 100,000 entries", full, anchor);
    print_row("exec to exit of true", anchor, anchor);
    return 0;
}
