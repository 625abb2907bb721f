#include "vellora_core/fs/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Fills buf up to cap bytes; fewer only at the end of the file.
Result<std::size_t, std::error_code> read_full(int fd, std::uint8_t* buf, std::size_t cap) {
    std::size_t got = 0;
    while (got < cap) {
        ssize_t n = ::read(fd, buf + got, cap - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(std::error_code(errno, std::system_category()));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

constexpr std::size_t kSmallBuffer = 1 << 16;

Result<std::string, std::error_code> hash_sequential(int fd) {
    BlockHasher h;
    std::vector<std::uint8_t> buf(kSmallBuffer);
    while (true) {
        VL_TRY_ASSIGN(std::size_t n, read_full(fd, buf.data(), buf.size()));
        h.update(buf.data(), n);
        if (n < buf.size()) break;
    }
    return h.finish_hex();
}

// Blocks are read in order by the calling thread into a ring of slots and
// hashed by workers; block i reuses the slot of block i - slots, whose digest
// is fed to the outer hash first, so digests go in in order.
class ParallelHash {
public:
    explicit ParallelHash(unsigned workers) : slots_(workers + 2) {
        for (auto& s : slots_) s.data.reset(new std::uint8_t[kHashBlockSize]);
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    ~ParallelHash() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

    Result<std::string, std::error_code> run(int fd) {
        BlockHasher outer;
        const std::size_t k = slots_.size();
        std::size_t next = 0;  // next block to read
        std::size_t fed = 0;   // blocks whose digest went into the outer hash
        bool eof = false;
        while (!eof) {
            Slot& s = slots_[next % k];
            if (next >= k) feed(outer, fed++);
            auto n = read_full(fd, s.data.get(), kHashBlockSize);
            if (!n.ok()) {
                drain(fed, next);
                return err(n.error());
            }
            if (*n < kHashBlockSize) eof = true;
            if (*n == 0) break;
            s.len = *n;
            submit(next % k);
            ++next;
        }
        while (fed < next) feed(outer, fed++);
        return outer.finish_hex();
    }

private:
    struct Slot {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t len = 0;
        bool done = false;
        Digest digest{};
    };

    void submit(std::size_t slot) {
        {
            std::lock_guard lock(mu_);
            slots_[slot].done = false;
            queue_.push_back(slot);
        }
        cv_.notify_one();
    }
    void wait_done(std::size_t slot) {
        std::unique_lock lock(mu_);
        done_cv_.wait(lock, [&] { return slots_[slot].done; });
    }
    void feed(BlockHasher& outer, std::size_t block) {
        std::size_t slot = block % slots_.size();
        wait_done(slot);
        outer.add_block_digest(slots_[slot].digest);
    }
    void drain(std::size_t from, std::size_t to) {
        for (std::size_t b = from; b < to; ++b) wait_done(b % slots_.size());
    }
    void work() {
        std::unique_lock lock(mu_);
        while (true) {
            cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::size_t slot = queue_.front();
            queue_.pop_front();
            Slot& s = slots_[slot];
            lock.unlock();
            Digest d = sha256(s.data.get(), s.len);
            lock.lock();
            s.digest = d;
            s.done = true;
            done_cv_.notify_all();
        }
    }

    std::vector<Slot> slots_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::size_t> queue_;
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

Result<std::string, std::error_code> content_hash(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return err(std::error_code(errno, std::system_category()));
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return err(std::error_code(errno, std::system_category()));
    // The size only picks the method; the content is read to its end either way.
    if (static_cast<std::uint64_t>(st.st_size) <= 2 * kHashBlockSize) return hash_sequential(f.fd);
    unsigned cores = std::max(2u, std::min(std::thread::hardware_concurrency(), 4u));
    ParallelHash ph(cores);
    return ph.run(f.fd);
}

Result<std::string, std::error_code> content_hash(paths::AbsPath path) { return content_hash(path.to_path_buf()); }

std::string content_hash_of_bytes(std::string_view bytes) { return to_hex(content_hash_of_bytes_raw(bytes)); }

Digest content_hash_of_bytes_raw(std::string_view bytes) {
    BlockHasher h;
    h.update(bytes);
    return h.finish();
}

Result<bool, Error> is_same_content(const db::Entry& entry, const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return err(Error::from_io(ec));
    if (static_cast<std::int64_t>(size) != entry.size) return false;
    auto h = content_hash(path);
    if (!h.ok()) return err(Error::from_io(h.error()));
    if (!entry.content_hash) return err(Error::with_text(ErrorKind::FileError, "File has no hash: " + entry.name));
    return *h == *entry.content_hash;
}

Result<bool, Error> is_same_content(const db::Entry& entry, paths::AbsPath path) {
    return is_same_content(entry, path.to_path_buf());
}

}  // namespace vellora::core::fs::util
