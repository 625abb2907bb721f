/*
 * Cuts an open file into blocks and returns each block's hash, weak hash and plain check together
 * with one content hash for the whole, reading the bytes only once. A pipe is cut serially;
 * otherwise blocks are read in parallel, by `cut_in_spans` when whole blocks fill a content block
 * and through a window of buffered slots when they do not. Parallel tasks write only to their own
 * slot or span. The calling thread then walks the results in file order, which gives the offsets,
 * ends the cut at the first short block and picks the error to report.
 */
#include "vellora_core/blocks/cut.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "libs/chunker/sha256.h"
#include "vellora_core/blocks/parallel.h"
#include "vellora_core/fs/hash.h"

namespace vellora::core::blocks {
namespace {

// Fixed by the content hash, independent of the block size. How the two sizes divide decides which
// way a file is cut.
constexpr std::uint64_t kCutContentBlock = fs::util::kHashBlockSize;

std::error_code cut_errno() { return {errno, std::generic_category()}; }

// Takes over the descriptor: it is closed on every way out, by return or exception, so the caller
// must not use it afterwards.
struct CutFdCloser {
    platform::FileSystem& files;
    int fd;
    ~CutFdCloser() {
        if (fd >= 0) (void)files.close(platform::UniqueFd(fd));
    }
};

struct CutCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CutCtx = std::unique_ptr<EVP_MD_CTX, CutCtxFree>;

// A failed allocation and a failed start both surface as `bad_alloc`, so callers never hold a
// context that cannot be fed.
CutCtx cut_new_ctx() {
    CutCtx c(EVP_MD_CTX_new());
    if (!c || EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    return c;
}

// The context is spent after this and needs a new `EVP_DigestInit_ex` before it can take more
// bytes.
fs::util::Digest cut_final_digest(EVP_MD_CTX* c) {
    fs::util::Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(c, d.data(), &len);
    return d;
}

// One block of a window: its bytes as read, and its hashes.
struct CutSlot {
    std::unique_ptr<std::uint8_t[]> buf;
    std::size_t got = 0;
    std::string hash;
    std::uint32_t weak = 0;
    chunker::PlainCheck check;
    std::optional<std::error_code> failed;
    std::exception_ptr thrown;
};

// Reads until the block is full or the file ends, as the serial cut does.
void cut_read_slot(platform::FileSystem& files, CutSlot& s, int fd, off_t at, std::size_t block_size, bool pad) {
    s.got = 0;
    s.failed.reset();
    s.thrown = nullptr;
    s.hash.clear();
    try {
        if (!s.buf) s.buf = std::make_unique_for_overwrite<std::uint8_t[]>(block_size);
        while (s.got < block_size) {
            auto r = files.read_at(fd, s.buf.get() + s.got, block_size - s.got,
                                   static_cast<std::uint64_t>(at) + s.got);
            if (!r.ok()) {
                s.failed = r.error();
                return;
            }
            // Only a read of zero bytes means the end; a short read just goes round again for the
            // rest.
            if (*r == 0) break;
            s.got += *r;
        }
        if (s.got == 0) return;
        // The check covers the bytes of the file alone, while the two hashes below also cover the
        // zeros when padding is on.
        chunker::PlainMac mac;
        mac.update(s.buf.get(), s.got);
        s.check = mac.finish();
        std::size_t hashed = s.got;
        if (pad) {
            std::fill(s.buf.get() + s.got, s.buf.get() + block_size, std::uint8_t{0});
            hashed = block_size;
        }
        const std::span<const std::uint8_t> view(s.buf.get(), hashed);
        s.hash = chunker::sha256_hex(view);
        s.weak = chunker::weak_hash(view);
    } catch (...) {
        s.thrown = std::current_exception();
    }
}

// The window's bytes [from, to); the window starts at `base`.
void cut_feed(EVP_MD_CTX* c, const std::vector<CutSlot>& slots, std::uint64_t base,
              std::uint64_t block_size, std::uint64_t from, std::uint64_t to) {
    while (from < to) {
        const std::uint64_t rel = from - base;
        const std::size_t j = static_cast<std::size_t>(rel / block_size);
        const std::uint64_t in = rel % block_size;
        const std::uint64_t take = std::min(to - from, block_size - in);
        EVP_DigestUpdate(c, slots[j].buf.get() + in, take);
        from += take;
    }
}

// Digests, in order, the content blocks that end in the window [offset, end)
// (or at the end of the file); the one running on past the window stays in
// `carry` and takes its first bytes from the next window.
void cut_hash_window(const std::vector<CutSlot>& slots, std::uint64_t block_size,
                     std::uint64_t offset, std::uint64_t end, bool at_end, CutCtx& carry,
                     fs::util::BlockHasher& content) {
    if (end == offset) {
        // The file ended exactly where the last window did. A content block left open there still
        // has to be counted; with no `carry` it ended at that point too and is already in.
        if (at_end && carry) {
            content.add_block_digest(cut_final_digest(carry.get()));
            carry.reset();
        }
        return;
    }
    const std::uint64_t first = offset / kCutContentBlock;
    const std::size_t count = static_cast<std::size_t>((end - 1) / kCutContentBlock - first + 1);
    // Created before the parallel run, so a failed allocation throws on the calling thread and not
    // inside a task.
    std::vector<CutCtx> ctxs(count);
    for (std::size_t k = 0; k < count; ++k)
        ctxs[k] = (k == 0 && carry) ? std::move(carry) : cut_new_ctx();
    // Only the last content block can fail this test, so at most one context is left over for
    // `carry`.
    auto whole = [&](std::size_t k) { return at_end || (first + k + 1) * kCutContentBlock <= end; };
    std::vector<fs::util::Digest> digests(count);
    // Each task touches just its own context and digest and only reads the slots, so no lock is
    // needed.
    run_parallel(count, [&](std::size_t k) {
        const std::uint64_t c = first + k;
        cut_feed(ctxs[k].get(), slots, offset, block_size, std::max(c * kCutContentBlock, offset),
                 std::min((c + 1) * kCutContentBlock, end));
        if (whole(k)) digests[k] = cut_final_digest(ctxs[k].get());
    });
    // The tasks finish in any order, but the content hash depends on the order of its digests, so
    // they are added here one by one.
    for (std::size_t k = 0; k < count; ++k) {
        if (whole(k))
            content.add_block_digest(digests[k]);
        else
            carry = std::move(ctxs[k]);
    }
}

// The cut when whole blocks make a content block: one task per content block
// reads its blocks once, in pieces small enough to stay in the core's cache,
// and feeds each piece to both hashes while it is there.
struct CutSpan {
    struct Part {
        std::size_t got = 0;
        std::string hash;
        std::uint32_t weak = 0;
        chunker::PlainCheck check;
    };
    std::vector<Part> parts;
    fs::util::Digest content{};
    std::size_t total = 0;
    bool ended = false;
    std::optional<std::error_code> failed;
    std::exception_ptr thrown;
};

constexpr std::size_t kCutPiece = 256 * 1024;

// One buffer per thread, kept for the thread's life. The next span on the same thread overwrites
// it, so nothing may point into it after the span is done.
std::uint8_t* cut_piece_buffer() {
    thread_local std::unique_ptr<std::uint8_t[]> buf;
    if (!buf) buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCutPiece);
    return buf.get();
}

// The last 32 bytes seen: all the weak hash reads.
struct CutTail {
    std::uint8_t bytes[32];
    std::size_t n = 0;
    void push(const std::uint8_t* p, std::size_t len) {
        if (len >= 32) {
            std::copy(p + len - 32, p + len, bytes);
            n = 32;
            return;
        }
        // Keeps just enough old bytes to fill up to 32: with 32 held and 10 new ones, the last 22
        // move to the front and the 10 follow; with 5 held, all 5 stay and `n` becomes 15.
        const std::size_t keep = std::min(n, 32 - len);
        std::copy(bytes + n - keep, bytes + n, bytes);
        std::copy(p, p + len, bytes + keep);
        n = keep + len;
    }
};

std::string cut_hex(const fs::util::Digest& d) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : d) {
        // High half first: 0xaf gives "af".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The two hashes of a span: OpenSSL's, or both states in one pass where the
// CPU has SHA instructions.
class CutPairHash {
public:
    CutPairHash() : paired_(chunker::Sha256::available()) {
        if (!paired_) {
            content_ctx_ = cut_new_ctx();
            block_ctx_ = cut_new_ctx();
        }
    }
    // Restarts the block hash alone; the content hash runs on over all blocks of the span. The
    // constructor has already started the first block.
    void next_block() {
        if (paired_)
            block_.reset();
        else if (EVP_DigestInit_ex(block_ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw std::bad_alloc();
    }
    void both(const std::uint8_t* p, std::size_t n) {
        if (paired_) {
            chunker::Sha256::update_both(block_, content_, p, n);
        } else {
            EVP_DigestUpdate(block_ctx_.get(), p, n);
            EVP_DigestUpdate(content_ctx_.get(), p, n);
        }
    }
    // For padding, which belongs to a block's hash but not to the content hash.
    void block_only(const std::uint8_t* p, std::size_t n) {
        if (paired_)
            block_.update(p, n);
        else
            EVP_DigestUpdate(block_ctx_.get(), p, n);
    }
    fs::util::Digest block_digest() { return paired_ ? block_.finish() : cut_final_digest(block_ctx_.get()); }
    fs::util::Digest content_digest() { return paired_ ? content_.finish() : cut_final_digest(content_ctx_.get()); }

private:
    bool paired_;
    chunker::Sha256 block_, content_;
    CutCtx block_ctx_, content_ctx_;
};

// Reads up to `per_span` blocks from `at` on, piece by piece, and leaves errors and exceptions in
// the span for the calling thread. Padding reaches the block hash and the weak hash, but not the
// content hash, the check or `got`.
void cut_read_span(platform::FileSystem& files, CutSpan& s, int fd, off_t at, std::size_t block_size,
                   std::size_t per_span, bool pad) {
    static const std::uint8_t kZeros[4096] = {};
    s.parts.clear();
    s.total = 0;
    s.ended = false;
    s.failed.reset();
    s.thrown = nullptr;
    try {
        std::uint8_t* piece = cut_piece_buffer();
        CutPairHash hash;
        for (std::size_t j = 0; j < per_span && !s.ended; ++j) {
            if (j > 0) hash.next_block();
            CutTail tail;
            chunker::PlainMac mac;
            std::size_t got = 0;
            while (got < block_size) {
                const std::size_t want = std::min(kCutPiece, block_size - got);
                std::size_t filled = 0;
                bool eof = false;
                // Fills the piece over as many reads as it takes; only a read of zero bytes ends
                // the file.
                while (filled < want) {
                    auto r = files.read_at(fd, piece + filled, want - filled,
                                           static_cast<std::uint64_t>(at) + s.total + got + filled);
                    if (!r.ok()) {
                        s.failed = r.error();
                        return;
                    }
                    if (*r == 0) {
                        eof = true;
                        break;
                    }
                    filled += *r;
                }
                hash.both(piece, filled);
                tail.push(piece, filled);
                mac.update(piece, filled);
                got += filled;
                if (eof) break;
            }
            // Has to come before the test for an empty block, which leaves the loop: a file ending
            // on a block's edge must still mark the span as ended, without adding an empty part.
            if (got < block_size) s.ended = true;
            if (got == 0) break;
            if (pad) {
                // A block of 10000 with 1000 bytes read takes zeros in steps of 4096, 4096 and
                // 808.
                for (std::size_t z = got; z < block_size;) {
                    const std::size_t take = std::min(sizeof kZeros, block_size - z);
                    hash.block_only(kZeros, take);
                    tail.push(kZeros, take);
                    z += take;
                }
            }
            CutSpan::Part part;
            part.got = got;
            part.hash = cut_hex(hash.block_digest());
            part.weak = chunker::weak_hash(std::span<const std::uint8_t>(tail.bytes, tail.n));
            part.check = mac.finish();
            s.parts.push_back(std::move(part));
            s.total += got;
        }
        // A span that found nothing has no content block, and its caller leaves the digest out.
        if (s.total > 0) s.content = hash.content_digest();
    } catch (...) {
        s.thrown = std::current_exception();
    }
}

// Each span is exactly one content block, so its digest needs nothing from its neighbours and no
// bytes are carried over. That holds only because the caller has checked that `block_size` divides
// the content block evenly.
Result<FileCut, chunker::Error> cut_in_spans(platform::FileSystem& files, int fd, off_t start, std::optional<std::uint64_t> expected,
                                             std::uint64_t block_size, const chunker::ChunkerOptions& options) {
    const std::string descriptor = options.descriptor();
    const std::size_t per_span = static_cast<std::size_t>(kCutContentBlock / block_size);
    // A span holds no bytes once read, so the whole file is one batch (up to a
    // bound for the results) and no worker waits at a window's end.
    const std::size_t window =
        expected ? static_cast<std::size_t>(std::min<std::uint64_t>(*expected / kCutContentBlock + 1, 4096))
                 : 4 * (parallel_workers() + 1);
    std::vector<CutSpan> spans(window);
    fs::util::BlockHasher content;
    FileCut out;
    std::uint64_t offset = 0;
    bool at_end = false;
    while (!at_end) {
        std::size_t want = window;
        if (expected) {
            // A file of 25 with content blocks of 10 gets 25 / 10 + 1 = 3 spans, one of 20 gets 3
            // as well, the last of them empty. If the file has grown past `expected`, `left` is 0
            // and the cut goes on one span at a time.
            const std::uint64_t left = *expected > offset ? *expected - offset : 0;
            // With the span that finds the end.
            want = static_cast<std::size_t>(std::min<std::uint64_t>(window, left / kCutContentBlock + 1));
        }
        // The offsets assume that every earlier span is full. Where one is not, the walk below
        // stops at it and drops the spans behind it.
        run_parallel(want, [&](std::size_t i) {
            cut_read_span(files, spans[i], fd, start + static_cast<off_t>(offset + i * kCutContentBlock),
                          static_cast<std::size_t>(block_size), per_span, options.pad_last_block);
        });
        for (std::size_t i = 0; i < want && !at_end; ++i) {
            CutSpan& s = spans[i];
            if (s.thrown) std::rethrow_exception(s.thrown);
            for (auto& part : s.parts) {
                out.blocks.push_back(chunker::LocalBlock{std::move(part.hash), descriptor, offset, part.got, part.weak});
                out.checks.push_back(part.check);
                offset += part.got;
            }
            // Looked at only for spans up to the end of the file, so the error returned is the
            // first in file order.
            if (s.failed) return err(chunker::Error::from_io(*s.failed));
            if (s.total > 0) content.add_block_digest(s.content);
            at_end = s.ended;
        }
    }
    out.content_hash = content.finish_hex();
    return out;
}

// A pipe can be neither read at a position nor read twice, so the content hash and the check are
// taken from the bytes while `read_block` hands them over.
Result<FileCut, chunker::Error> cut_serially(int fd, std::uint64_t block_size,
                                             const chunker::ChunkerOptions& options) {
    const std::string descriptor = options.descriptor();
    fs::util::BlockHasher content;
    chunker::ReadState st{fd, 0, 0, block_size, options.pad_last_block};
    FileCut out;
    while (true) {
        chunker::PlainCheck check;
        VL_TRY_ASSIGN(std::optional<chunker::Chunk> c,
                      chunker::read_block(st, [&](std::span<const std::uint8_t> b) {
                          content.update(b.data(), b.size());
                          chunker::PlainMac mac;
                          mac.update(b.data(), b.size());
                          check = mac.finish();
                      }));
        if (!c) break;
        out.blocks.push_back(
            chunker::LocalBlock{std::move(c->hash), descriptor, c->offset, c->size, c->weak_hash});
        out.checks.push_back(check);
    }
    out.content_hash = content.finish_hex();
    return out;
}

}  // namespace

Result<FileCut, chunker::Error> cut_file(platform::FileSystem& files, int fd, std::string_view media_type,
                                         const chunker::ChunkerOptions& options) {
    return cut_file_with_block_size(files, fd, chunker::block_size_for(media_type), options);
}

Result<FileCut, chunker::Error> cut_file_with_block_size(platform::FileSystem& files, int fd, std::uint64_t block_size,
                                                         const chunker::ChunkerOptions& options) {
    CutFdCloser closer{files, fd};
    // Only the position is asked of the descriptor here; a pipe has none.
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) {
        // The error is built before `closer` runs, so closing the descriptor cannot change `errno`
        // first.
        if (errno == ESPIPE) return cut_serially(fd, block_size, options);
        return err(chunker::Error::from_io(cut_errno()));
    }
    // The length only sizes the windows; the cut still reads until the file ends.
    std::optional<std::uint64_t> expected;
    if (auto st = files.fstat(fd); st.ok() && st->is_regular())
        expected = st->size > static_cast<std::uint64_t>(start) ? st->size - static_cast<std::uint64_t>(start) : 0;

    // Otherwise a content block would start or end inside a block, or lie within one, and needs
    // the buffered windows below.
    if (block_size > 0 && block_size <= kCutContentBlock && kCutContentBlock % block_size == 0)
        return cut_in_spans(files, fd, start, expected, block_size, options);

    const std::string descriptor = options.descriptor();
    // Twice the pool, so the content blocks of a window also keep every worker busy.
    const std::size_t window = 2 * (parallel_workers() + 1);
    // The slots outlive the loop, so their buffers are allocated once; memory stays near `window`
    // times `block_size` whatever the file's length.
    std::vector<CutSlot> slots(window);
    fs::util::BlockHasher content;
    CutCtx carry;
    FileCut out;
    std::uint64_t offset = 0;
    bool at_end = false;
    while (!at_end) {
        std::size_t want = window;
        if (expected) {
            // A file of 10 with blocks of 4 gives 10 / 4 + 1 = 3 slots, the third one short; a
            // file of 8 gives 3 too, the third one empty.
            const std::uint64_t left = *expected > offset ? *expected - offset : 0;
            // With the block that finds the end.
            want = static_cast<std::size_t>(std::min<std::uint64_t>(window, left / block_size + 1));
        }
        run_parallel(want, [&](std::size_t i) {
            cut_read_slot(files, slots[i], fd, start + static_cast<off_t>(offset + i * block_size),
                          static_cast<std::size_t>(block_size), options.pad_last_block);
        });
        // `offset` must stay at the window's start until the content hash is done, so the blocks
        // advance `end` instead.
        std::uint64_t end = offset;
        for (std::size_t i = 0; i < want; ++i) {
            CutSlot& s = slots[i];
            if (s.thrown) std::rethrow_exception(s.thrown);
            if (s.failed) return err(chunker::Error::from_io(*s.failed));
            if (s.got > 0) {
                out.blocks.push_back(
                    chunker::LocalBlock{std::move(s.hash), descriptor, end, s.got, s.weak});
                out.checks.push_back(s.check);
                end += s.got;
            }
            // Slots after a short one were read past the end of the file, so their results and
            // errors are ignored.
            if (s.got < block_size) {
                at_end = true;
                break;
            }
        }
        // Has to run before the next round, which overwrites the buffers it reads.
        cut_hash_window(slots, block_size, offset, end, at_end, carry, content);
        offset = end;
    }
    out.content_hash = content.finish_hex();
    return out;
}

}  // namespace vellora::core::blocks
