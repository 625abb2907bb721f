// Content hash of a 1 GiB file against sha256sum on the same file, in one run.
// Both read the file from the page cache (it is written, then read once to
// warm up). Prints both times and the ratio sha256sum / ours (higher is better).
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vellora_core/fs/hash.h"

extern char** environ;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool run_sha256sum(const std::string& path) {
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = {const_cast<char*>("sha256sum"), const_cast<char*>(path.c_str()), nullptr};
    int rc = posix_spawnp(&pid, "sha256sum", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::size_t size = std::size_t{1} << 30;
    if (argc > 1) size = std::stoull(argv[1]);
    std::string tmpl = (fs::temp_directory_path() / "vl-hash-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    fs::path file = fs::path(tmpl) / "big.bin";
    {
        std::mt19937_64 rng(7);
        std::vector<std::uint64_t> chunk((1 << 20) / 8);
        std::ofstream out(file, std::ios::binary);
        for (std::size_t done = 0; done < size; done += 1 << 20) {
            for (auto& w : chunk) w = rng();
            out.write(reinterpret_cast<const char*>(chunk.data()),
                      static_cast<std::streamsize>(std::min<std::size_t>(1 << 20, size - done)));
        }
    }
    auto warm = vellora::core::fs::util::content_hash(file);
    if (!warm.ok()) return 1;

    double ours = 1e9, theirs = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto h = vellora::core::fs::util::content_hash(file);
        ours = std::min(ours, seconds_since(t0));
        if (!h.ok() || *h != *warm) return 1;
        t0 = std::chrono::steady_clock::now();
        if (!run_sha256sum(file.string())) {
            std::fprintf(stderr, "sha256sum failed\n");
            return 1;
        }
        theirs = std::min(theirs, seconds_since(t0));
    }
    double mib = static_cast<double>(size) / (1 << 20);
    std::printf("content_hash: %.3f s (%.0f MiB/s)\nsha256sum:    %.3f s (%.0f MiB/s)\nratio sha256sum/content_hash: %.2f\n",
                ours, mib / ours, theirs, mib / theirs, theirs / ours);
    fs::remove_all(tmpl);
    return 0;
}
