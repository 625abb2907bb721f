#include "vellora_core/fs/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "libs/chunker/sha256.h"

namespace vellora::core::fs::util {

namespace {

EVP_MD_CTX* fresh_ctx() {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    return c;
}

Digest final_digest(EVP_MD_CTX* c) {
    Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, d.data(), &n);
    return d;
}

// Fills buf up to cap bytes; fewer only at the end of the file.
Result<std::size_t, std::error_code> read_full(platform::FileSystem& files, int fd, std::uint8_t* buf,
                                               std::size_t cap) {
    std::size_t got = 0;
    while (got < cap) {
        VL_TRY_ASSIGN(std::size_t n, files.read(fd, buf + got, cap - got));
        if (n == 0) break;
        got += n;
    }
    return got;
}

constexpr std::size_t kSmallBuffer = 1 << 16;

Result<std::string, std::error_code> hash_sequential(platform::FileSystem& files, int fd) {
    BlockHasher h;
    std::vector<std::uint8_t> buf(kSmallBuffer);
    while (true) {
        VL_TRY_ASSIGN(std::size_t n, read_full(files, fd, buf.data(), buf.size()));
        h.update(buf.data(), n);
        if (n < buf.size()) break;
    }
    return h.finish_hex();
}

// Each worker takes the next block number, reads that block itself with
// a positioned read into its own buffer and hashes it; the calling thread feeds the
// digests to the outer hash in block order. A worker does not take a block
// more than a few blocks ahead of the next digest to feed, so memory stays at one
// block buffer per worker and a fixed ring of digests.
class ParallelHash {
public:
    ParallelHash(platform::FileSystem& files, unsigned workers)
        : files_(files), workers_(workers), ring_(kWindowPerWorker * workers) {}

    Result<std::string, std::error_code> run(int fd) {
        fd_ = fd;
        std::vector<std::thread> threads;
        threads.reserve(workers_);
        for (unsigned i = 0; i < workers_; ++i) threads.emplace_back([this] { work(); });
        BlockHasher outer;
        std::optional<std::error_code> failure;
        {
            std::unique_lock lock(mu_);
            while (true) {
                fed_cv_.wait(lock, [&] { return ring_[fed_ % ring_.size()].done || fed_ >= end_ || error_; });
                if (error_) {
                    failure = *error_;
                    break;
                }
                if (fed_ >= end_) break;
                Slot& s = ring_[fed_ % ring_.size()];
                s.done = false;
                outer.add_block_digest(s.digest);
                ++fed_;
                take_cv_.notify_all();
            }
            stop_ = true;
        }
        take_cv_.notify_all();
        for (auto& t : threads) t.join();
        if (failure) return err(*failure);
        return outer.finish_hex();
    }

private:
    static constexpr std::size_t kWindowPerWorker = 4;
    struct Slot {
        bool done = false;
        Digest digest{};
    };

    // Reads block `b` in full; fewer bytes only at the end of the file. One
    // call through the seam per block on a regular file.
    Result<std::size_t, std::error_code> read_block(std::uint8_t* buf, std::size_t b) {
        return platform::read_full_at(files_, fd_, buf, kHashBlockSize, std::uint64_t(b) * kHashBlockSize);
    }

    void work() {
        std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kHashBlockSize]);
        while (true) {
            std::size_t b;
            {
                std::unique_lock lock(mu_);
                take_cv_.wait(lock, [&] { return stop_ || next_ >= end_ || next_ < fed_ + ring_.size(); });
                if (stop_ || next_ >= end_) return;
                b = next_++;
            }
            auto n = read_block(buf.get(), b);
            std::optional<Digest> d;
            if (n.ok() && *n > 0) d = sha256(buf.get(), *n);
            {
                std::lock_guard lock(mu_);
                if (!n.ok()) {
                    if (!error_) error_ = n.error();
                } else {
                    if (*n < kHashBlockSize) end_ = std::min(end_, *n == 0 ? b : b + 1);
                    if (d) {
                        Slot& s = ring_[b % ring_.size()];
                        s.digest = *d;
                        s.done = true;
                    }
                }
            }
            fed_cv_.notify_all();
        }
    }

    platform::FileSystem& files_;
    const unsigned workers_;
    int fd_ = -1;
    std::vector<Slot> ring_;
    std::mutex mu_;
    std::condition_variable take_cv_;
    std::condition_variable fed_cv_;
    std::size_t next_ = 0;                                // next block to take
    std::size_t fed_ = 0;                                 // blocks fed to the outer hash
    std::size_t end_ = std::numeric_limits<std::size_t>::max();  // first block past the end
    std::optional<std::error_code> error_;
    bool stop_ = false;
};

}  // namespace

BlockHasher::BlockHasher() : inner_(fresh_ctx()), outer_(fresh_ctx()) {}

BlockHasher::~BlockHasher() {
    EVP_MD_CTX_free(inner_);
    EVP_MD_CTX_free(outer_);
}

void BlockHasher::close_block() {
    Digest d = final_digest(inner_);
    EVP_DigestUpdate(outer_, d.data(), d.size());
    EVP_DigestInit_ex(inner_, EVP_sha256(), nullptr);
    in_block_ = 0;
}

void BlockHasher::update(const void* data, std::size_t len) {
    auto* p = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        if (in_block_ == kHashBlockSize) close_block();
        std::size_t take = std::min(len, kHashBlockSize - in_block_);
        EVP_DigestUpdate(inner_, p, take);
        in_block_ += take;
        p += take;
        len -= take;
    }
}

void BlockHasher::add_block_digest(const Digest& block_digest) {
    EVP_DigestUpdate(outer_, block_digest.data(), block_digest.size());
}

Digest BlockHasher::finish() {
    if (in_block_ != 0) close_block();
    return final_digest(outer_);
}

std::string BlockHasher::finish_hex() { return to_hex(finish()); }

std::string to_hex(const Digest& d) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : d) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

Digest sha256(const void* data, std::size_t len) {
    Digest d{};
    unsigned int n = 0;
    EVP_Digest(data, len, d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

Result<std::string, std::error_code> content_hash(platform::FileSystem& files, const std::filesystem::path& path) {
    VL_TRY_ASSIGN(platform::UniqueFd f, files.open(path, O_RDONLY));
    auto hashed = [&]() -> Result<std::string, std::error_code> {
        VL_TRY_ASSIGN(platform::FsStat st, files.fstat(f.get()));
        // The size only picks the method; the content is read to its end either way.
        if (st.size <= 2 * kHashBlockSize) return hash_sequential(files, f.get());
        unsigned cores = std::max(2u, std::min(std::thread::hardware_concurrency(), 4u));
        ParallelHash ph(files, cores);
        return ph.run(f.get());
    }();
    auto closed = files.close(std::move(f));
    if (hashed.ok() && !closed.ok()) return err(closed.error());
    return hashed;
}

Result<std::string, std::error_code> content_hash(platform::FileSystem& files, paths::AbsPath path) {
    return content_hash(files, path.to_path_buf());
}

std::string content_hash_of_bytes(std::string_view bytes) { return to_hex(content_hash_of_bytes_raw(bytes)); }

Digest content_hash_of_bytes_raw(std::string_view bytes) {
    // On the CPU's SHA instructions, where it has them: OpenSSL's start
    // touches some 2 MiB of its code and tables, which a thumbnail's key
    // would otherwise cost a process that has hashed nothing yet.
    if (chunker::Sha256::available()) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        chunker::Sha256 outer, inner;
        for (std::size_t at = 0; at < bytes.size(); at += kHashBlockSize) {
            inner.reset();
            inner.update(p + at, std::min(kHashBlockSize, bytes.size() - at));
            const Digest d = inner.finish();
            outer.update(d.data(), d.size());
        }
        return outer.finish();
    }
    BlockHasher h;
    h.update(bytes);
    return h.finish();
}

Result<bool, Error> is_same_content(platform::FileSystem& files, const db::Entry& entry,
                                    const std::filesystem::path& path) {
    auto st = files.stat(path);
    if (!st.ok()) return err(Error::from_io(st.error()));
    if (static_cast<std::int64_t>(st->size) != entry.size) return false;
    auto h = content_hash(files, path);
    if (!h.ok()) return err(Error::from_io(h.error()));
    if (!entry.content_hash) return err(Error::with_text(ErrorKind::FileError, "File has no hash: " + entry.name));
    return *h == *entry.content_hash;
}

Result<bool, Error> is_same_content(platform::FileSystem& files, const db::Entry& entry, paths::AbsPath path) {
    return is_same_content(files, entry, path.to_path_buf());
}

}  // namespace vellora::core::fs::util
