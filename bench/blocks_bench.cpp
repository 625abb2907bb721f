// The uploader's work without the network, side by side with a local backup
// of the same tree: on a generated tree of incompressible files (fixed seed,
// 1 KiB to 512 MiB), our cut with both block hashes and the content hash
// (on the data-parallel pool, as the uploader cuts),
// then every block read again, checked against the cut's bytes and sealed in
// cache-sized pieces on the data-parallel pool, and written as one
// object file on the same tmpfs; then `restic backup --compression off` of
// the tree into a new repository there. As the limit, `openssl speed` of
// SHA-256 and ChaCha20-Poly1305 on all cores, combined as 1/(2/sha + 1/cipher)
// (two hashes and one cipher pass per byte; the second read is checked
// against a Poly1305 tag the cut took, at about a sixth of a hash).
// The three are interleaved in each round; prints MB/s of each round, best and
// median, nproc, the load, our ratio to restic and our share of the limit,
// also per CPU-second against one `openssl speed` process (timed by its CPU
// time), which a shared machine's load moves far less than the wall clock.
// Usage: vl_blocks_bench [--size BYTES] [--dir DIR] [--rounds N] [--peers no]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/chunker/aead.h"
#include "libs/chunker/checksum.h"
#include "vellora_core/blocks/cut.h"
#include "vellora_core/blocks/parallel.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vellora;

struct Usage {
    double user = 0, system = 0;
    long faults = 0;
};
Usage usage() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return {u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6, u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6, u.ru_minflt};
}

double mb_per_s(std::uint64_t bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

std::uint64_t make_tree(const stdfs::path& dir, std::uint64_t total) {
    stdfs::create_directories(dir);
    std::mt19937_64 rng(20261217);
    std::vector<std::uint64_t> buf(1 << 17);
    std::uint64_t made = 0;
    std::uint64_t size = 1024;
    int n = 0;
    while (made < total) {
        const std::uint64_t want = std::min(size, total - made);
        std::ofstream out(dir / ("f" + std::to_string(n++) + ".bin"), std::ios::binary);
        for (std::uint64_t left = want; left > 0;) {
            for (auto& w : buf) w = rng();
            const std::uint64_t k = std::min<std::uint64_t>(left, buf.size() * 8);
            out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(k));
            left -= k;
        }
        made += want;
        size = size >= (512ull << 20) ? 1024 : size * 4;
    }
    return made;
}

double ours(const stdfs::path& tree, const stdfs::path& objects, double& cut_seconds) {
    stdfs::create_directories(objects);
    const std::string secret = "0123456789abcdefghijklmnopqrstuv";
    const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(secret.data()), 32);
    std::atomic<std::uint64_t> counter{0};
    const auto t0 = Clock::now();
    for (const auto& f : stdfs::directory_iterator(tree)) {
        const auto c0 = Clock::now();
        auto cut = core::blocks::cut_file(*platform::linux_file_system(), ::open(f.path().c_str(), O_RDONLY | O_CLOEXEC), "", {3, false});
        if (!cut.ok()) std::abort();
        cut_seconds += std::chrono::duration<double>(Clock::now() - c0).count();
        const auto& list = cut->blocks;
        core::blocks::run_parallel(list.size(), [&](std::size_t i) {
            // As the uploader's object task: read, check the bytes against the cut's, seal.
            const int fd = ::open(f.path().c_str(), O_RDONLY | O_CLOEXEC);
            std::vector<std::uint8_t> sealed;
            chunker::FdReader reader(*platform::linux_file_system(), fd, list[i].offset);
            auto same = chunker::read_checked_sealed(3, reader, list[i].size, cut->checks[i], key, sealed);
            ::close(fd);
            if (!same.ok() || !*same) std::abort();
            const stdfs::path out = objects / (list[i].hash + "-" + std::to_string(counter++));
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (::write(o, sealed.data(), sealed.size()) != static_cast<ssize_t>(sealed.size())) std::abort();
            ::close(o);
        });
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::optional<double> restic(const stdfs::path& root, const stdfs::path& tree) {
    if (run("command -v restic >/dev/null 2>&1") != 0) return std::nullopt;
    const stdfs::path repo = root / "repo";
    std::ofstream(root / "password") << "bench-password\n";
    const std::string env = "RESTIC_PASSWORD_FILE=" + (root / "password").string() + " RESTIC_CACHE_DIR=" +
                            (root / "cache").string() + " ";
    if (run(env + "restic init --repository-version 2 -q -r " + repo.string() + " >/dev/null") != 0) return std::nullopt;
    const auto t0 = Clock::now();
    if (run(env + "restic backup --compression off --no-cache -q -r " + repo.string() + " " + tree.string() +
            " >/dev/null") != 0)
        return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The 16384-byte column of `openssl speed`, in bytes per second: of all
// cores, or of one process, which `openssl speed` times by its CPU time.
std::optional<double> openssl_speed(const std::string& evp, bool all_cores = true) {
    const std::string multi =
        all_cores ? "-multi " + std::to_string(std::thread::hardware_concurrency()) + " " : std::string();
    const std::string cmd = "openssl speed -seconds 2 -bytes 16384 " + multi + "-evp " + evp + " 2>/dev/null | tail -1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    char line[1024] = {};
    std::string last;
    while (std::fgets(line, sizeof line, p)) last = line;
    ::pclose(p);
    auto end = last.rfind('k');
    if (end == std::string::npos) return std::nullopt;
    auto start = last.rfind(' ', end);
    return std::atof(last.substr(start + 1, end - start - 1).c_str()) * 1000.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double best(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size = 1ull << 30;
    int rounds = 3;
    bool peers = true;
    stdfs::path base = stdfs::exists("/dev/shm") ? "/dev/shm" : stdfs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--size") size = std::strtoull(argv[i + 1], nullptr, 10);
        if (a == "--dir") base = argv[i + 1];
        if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (a == "--peers") peers = std::string(argv[i + 1]) != "no";
    }
    struct statvfs vs {};
    if (::statvfs(base.c_str(), &vs) != 0) return 1;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize;
    // The tree, our objects and the repository each take about the tree's size.
    if (free_bytes < size * 3 + (64ull << 20)) {
        std::printf("skipped: %llu bytes free on %s, %llu needed for a tree of %llu bytes\n",
                    static_cast<unsigned long long>(free_bytes), base.c_str(),
                    static_cast<unsigned long long>(size * 3 + (64ull << 20)), static_cast<unsigned long long>(size));
        return 0;
    }
    const stdfs::path root = base / ("vl-blocks-bench-" + std::to_string(::getpid()));
    const std::uint64_t bytes = make_tree(root / "tree", size);
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("nproc %u, load %.2f %.2f %.2f, tree %llu bytes, %d interleaved rounds\n",
                std::thread::hardware_concurrency(), load[0], load[1], load[2], static_cast<unsigned long long>(bytes),
                rounds);
    // Per round: ours, then restic and the limit, each in MB/s.
    std::vector<double> r_ours, r_restic, r_limit, r_share, r_ratio, r_cpu_share;
    for (int round = 0; round < rounds; ++round) {
        double t_cut = 0;
        const Usage u0 = usage();
        const double t_ours = ours(root / "tree", root / "objects", t_cut);
        const Usage u1 = usage();
        const double cpu_ours = (u1.user - u0.user) + (u1.system - u0.system);
        const double per_cpu = mb_per_s(bytes, cpu_ours);
        stdfs::remove_all(root / "objects");
        r_ours.push_back(mb_per_s(bytes, t_ours));
        std::printf("round %d: ours (cut, both hashes, content hash, seal, write objects) %.1f MB/s\n", round + 1,
                    r_ours.back());
        std::printf("  %.1f MB per CPU-second over %.2f s of CPU (%.2f s in the kernel, %ld page faults)\n",
                    per_cpu, cpu_ours, u1.system - u0.system, u1.faults - u0.faults);
        std::printf("  of which the cut %.1f MB/s, the objects %.1f MB/s\n", mb_per_s(bytes, t_cut),
                    mb_per_s(bytes, t_ours - t_cut));
        if (!peers) continue;
        stdfs::remove_all(root / "repo");
        stdfs::remove_all(root / "cache");
        if (const auto t_restic = restic(root, root / "tree")) {
            r_restic.push_back(mb_per_s(bytes, *t_restic));
            r_ratio.push_back(*t_restic / t_ours);
            std::printf("  restic backup --compression off %.1f MB/s, ours / restic %.2f\n", r_restic.back(),
                        r_ratio.back());
        } else {
            std::printf("  restic: not run (not installed or it failed)\n");
        }
        const auto sha = openssl_speed("sha256");
        const auto cipher = openssl_speed("chacha20-poly1305");
        if (sha && cipher) {
            r_limit.push_back(1.0 / (2.0 / *sha + 1.0 / *cipher) / 1e6);
            r_share.push_back(r_ours.back() / r_limit.back());
            std::printf("  limit 1/(2/sha256 + 1/chacha20-poly1305) from openssl speed %.1f MB/s (sha256 %.1f, cipher "
                        "%.1f), ours %.0f%% of it\n",
                        r_limit.back(), *sha / 1e6, *cipher / 1e6, 100 * r_share.back());
        }
        // The same limit per CPU-second, which the machine's load moves far less.
        const auto sha_one = openssl_speed("sha256", false);
        const auto cipher_one = openssl_speed("chacha20-poly1305", false);
        if (sha_one && cipher_one) {
            const double limit = 1.0 / (2.0 / *sha_one + 1.0 / *cipher_one) / 1e6;
            r_cpu_share.push_back(per_cpu / limit);
            std::printf("  per CPU-second: ours %.1f MB, the limit %.1f MB (one openssl speed process: sha256 %.1f, "
                        "cipher %.1f), ours %.0f%% of it\n",
                        per_cpu, limit, *sha_one / 1e6, *cipher_one / 1e6, 100 * r_cpu_share.back());
        }
    }
    stdfs::remove_all(root);

    std::printf("ours:   best %.1f MB/s, median %.1f MB/s\n", best(r_ours), median(r_ours));
    if (!r_restic.empty())
        std::printf("restic: best %.1f MB/s, median %.1f MB/s; ours / restic best %.2f, median %.2f\n", best(r_restic),
                    median(r_restic), best(r_ratio), median(r_ratio));
    if (!r_limit.empty())
        std::printf("limit:  best %.1f MB/s, median %.1f MB/s; ours of the limit best %.0f%%, median %.0f%%\n",
                    best(r_limit), median(r_limit), 100 * best(r_share), 100 * median(r_share));
    if (!r_cpu_share.empty())
        std::printf("per CPU-second, ours of the limit: best %.0f%%, median %.0f%%\n", 100 * best(r_cpu_share),
                    100 * median(r_cpu_share));
    return 0;
}
