// Content hash of a large cached file against the same two-level SHA-256
// written plainly with OpenSSL: 4 threads that each pread their own 4 MiB
// blocks, then one SHA-256 over the block digests in order. Both read the
// file from the page cache (written, then read once to warm up). Rounds are
// interleaved; prints best and median of each and the ratio anchor / ours
// (higher is better). Usage: vl_content_hash_bench [bytes] [rounds]
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vellora_core/fs/hash.h"

namespace {

using Clock = std::chrono::steady_clock;
// Must equal the block size content_hash uses: other block borders give other digests, and main
// stops when the two hashes differ.
constexpr std::size_t kBlock = 4194304;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The anchor: raw OpenSSL, 4 threads, each preads and hashes the blocks it takes.
std::string anchor_hash(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const off_t size = ::lseek(fd, 0, SEEK_END);
    // Rounds up so that a partial last block counts: 10 MiB gives 3 blocks, the last of 2 MiB,
    // while 8 MiB gives exactly 2.
    const std::size_t blocks = (static_cast<std::size_t>(size) + kBlock - 1) / kBlock;
    // Sized before the threads start and never grown. Each thread writes only the slots of blocks
    // it took, so no lock is needed.
    std::vector<std::array<unsigned char, 32>> digests(blocks);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            std::vector<unsigned char> buf(kBlock);
            // fetch_add hands out each index once, and a thread stops at the first index past the
            // last block.
            for (std::size_t b; (b = next.fetch_add(1)) < blocks;) {
                // pread carries its own offset, so the threads can share one descriptor without
                // moving a common file position.
                ssize_t n = ::pread(fd, buf.data(), kBlock, static_cast<off_t>(b * kBlock));
                unsigned int len = 0;
                // Hashes only the bytes read, which matters for a short last block. A negative
                // count becomes 0, as the cast would turn it into a huge length.
                EVP_Digest(buf.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0)), digests[b].data(), &len,
                           EVP_sha256(), nullptr);
            }
        });
    // The digests may be read and the descriptor closed only once the threads are done.
    for (auto& t : threads) t.join();
    ::close(fd);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    // Goes in file order, whichever thread finished first.
    for (const auto& d : digests) EVP_DigestUpdate(c, d.data(), d.size());
    std::array<std::uint8_t, 32> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, out.data(), &n);
    EVP_MD_CTX_free(c);
    return vellora::core::fs::util::to_hex(out);
}

// Takes a copy, so sorting leaves the caller's samples in round order. An even count gives the
// upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::size_t size = std::size_t{1} << 30;
    int rounds = 7;
    if (argc > 1) size = std::stoull(argv[1]);
    // At least one round, because the median and the minimum need a sample.
    if (argc > 2) rounds = std::max(1, std::stoi(argv[2]));
    std::string tmpl = (fs::temp_directory_path() / "vl-hash-bench-XXXXXX").string();
    // mkdtemp writes the final name into tmpl, which is then used for the file and for the removal
    // at the end.
    if (!::mkdtemp(tmpl.data())) return 1;
    fs::path file = fs::path(tmpl) / "big.bin";
    {
        std::mt19937_64 rng(7);
        std::vector<std::uint64_t> chunk((1 << 20) / 8);
        std::ofstream out(file, std::ios::binary);
        // Writes 1 MiB at a time and cuts the last piece: 2.5 MiB goes out as 1, 1 and 0.5. The
        // stream closes with this block, so the file is complete before it is hashed.
        for (std::size_t done = 0; done < size; done += 1 << 20) {
            for (auto& w : chunk) w = rng();
            out.write(reinterpret_cast<const char*>(chunk.data()),
                      static_cast<std::streamsize>(std::min<std::size_t>(1 << 20, size - done)));
        }
    }
    const auto files = vellora::platform::linux_file_system();
    // This digest is the reference that later rounds of both sides are checked against.
    auto warm = vellora::core::fs::util::content_hash(*files, file);
    if (!warm.ok() || anchor_hash(file.string()) != *warm) {
        std::fprintf(stderr, "the two hashes differ\n");
        return 1;
    }

    std::vector<double> ours, anchor;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        auto h = vellora::core::fs::util::content_hash(*files, file);
        // The time is taken before the digest is compared.
        ours.push_back(seconds_since(t0));
        if (!h.ok() || *h != *warm) return 1;
        t0 = Clock::now();
        if (anchor_hash(file.string()) != *warm) return 1;
        anchor.push_back(seconds_since(t0));
    }
    const double mib = static_cast<double>(size) / (1 << 20);
    const double ob = *std::min_element(ours.begin(), ours.end()), om = median(ours);
    const double ab = *std::min_element(anchor.begin(), anchor.end()), am = median(anchor);
    std::printf("file %.0f MiB, %d interleaved rounds\n", mib, rounds);
    std::printf("content_hash:          best %.3f s (%.0f MiB/s)  median %.3f s (%.0f MiB/s)\n", ob, mib / ob, om,
                mib / om);
    std::printf("anchor (OpenSSL, 4 pread threads): best %.3f s (%.0f MiB/s)  median %.3f s (%.0f MiB/s)\n", ab,
                mib / ab, am, mib / am);
    // Divides times, not speeds: 0.60 s for the anchor over 0.50 s for content_hash gives 1.20.
    std::printf("ratio anchor/content_hash: best %.2f  median %.2f\n", ab / ob, am / om);
    fs::remove_all(tmpl);
    return 0;
}
