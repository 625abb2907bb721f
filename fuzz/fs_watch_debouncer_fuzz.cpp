// Arbitrary notification sequences into the debouncer and arbitrary batches
// into the rescan, over a small fake tree whose answers the input also
// changes. Looks for crashes, endless walks and a pending map that grows
// past the paths the input can name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "libs/fs_watch/debouncer.h"
#include "libs/fs_watch/rescan.h"

namespace {

using namespace vellora;
using namespace vellora::fs_watch;

// Reads the input as three-byte steps that edit a fake library and disk, notify the debouncer or
// queue an event for the rescan. The debouncer and the rescan see both maps through a provider
// sharing one locked world, so their answers can change between notifications. This count sizes
// the path table and enters both abort limits.
constexpr int kFuzzPaths = 8;

// Wraps any byte onto the table, so 10 gives "/L/b". "/L/c.tmp" is there to match the ignore glob
// given to the debouncer.
std::filesystem::path fuzz_path(std::uint8_t b) {
    static const char* names[kFuzzPaths] = {"/L", "/L/a", "/L/b", "/L/a/x", "/L/a/y", "/L/c.tmp", "/L/b/z", "/L/d"};
    return names[b % kFuzzPaths];
}

// The two maps are edited separately, so a path may be in one, both or neither, with differing
// details.
struct FuzzWorld {
    std::mutex mu;
    std::map<std::filesystem::path, PathInfo> library, disk;
};

class FuzzProvider final : public PathInfoProvider {
public:
    explicit FuzzProvider(std::shared_ptr<FuzzWorld> w) : w_(std::move(w)) {}
    std::optional<PathInfo> info_in_library(const std::filesystem::path& p) override { return look(w_->library, p); }
    std::optional<PathInfo> info_on_disk(const std::filesystem::path& p) override { return look(w_->disk, p); }
    void on_event(const FsEvent&) override {}

private:
    // Returns a copy made under the lock, so the answer stays valid after a later step erases the
    // entry.
    std::optional<PathInfo> look(std::map<std::filesystem::path, PathInfo>& m, const std::filesystem::path& p) {
        std::lock_guard l(w_->mu);
        auto it = m.find(p);
        if (it == m.end()) return std::nullopt;
        return it->second;
    }
    std::shared_ptr<FuzzWorld> w_;
};

// Accepts each watch and reports nothing, so notifications come only from the fuzz loop's own
// calls.
class FuzzBackend final : public WatchBackend {
public:
    Result<void, Error> watch(const std::filesystem::path&) override { return {}; }
    Result<void, Error> unwatch(const std::filesystem::path&) override { return {}; }
};

// Bits are shared between fields: 0x6B gives a file, 6 seconds, 1 and an optional 3. Callers erase
// when the top bit is set, so the seconds stay within 0 to 7.
PathInfo fuzz_info(std::uint8_t b) {
    return PathInfo{(b & 1) ? PathInfo::Kind::File : PathInfo::Kind::Folder,
                    std::chrono::system_clock::time_point(std::chrono::seconds(b >> 4)), static_cast<std::uint64_t>((b >> 1) & 3),
                    (b & 8) ? std::optional<std::int64_t>(b >> 5) : std::nullopt, std::nullopt};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto world = std::make_shared<FuzzWorld>();
    auto [otx, orx] = Channel<std::vector<FsEvent>>::unbounded();
    auto [stx, srx] = Channel<Unit>::bounded(1);
    auto d = Debouncer::create(std::move(otx), std::move(srx), std::chrono::milliseconds(1), *IgnoreRules::parse_globs({"**/*.tmp"}),
                               std::make_unique<FuzzProvider>(world), vellora::platform::linux_file_system(),
                               [](NotificationHandler) -> Result<std::unique_ptr<WatchBackend>, Error> {
                                   return std::unique_ptr<WatchBackend>(new FuzzBackend);
                               });
    if (!d.ok()) return 0;
    std::vector<FsEvent> batch;
    // The low two bits of op choose the step and the rest the kind: 30 is a notification of kind
    // 7. One or two leftover bytes are ignored.
    for (std::size_t i = 0; i + 2 < size; i += 3) {
        const std::uint8_t op = data[i], a = data[i + 1], b = data[i + 2];
        switch (op % 4) {
            case 0: {
                std::lock_guard l(world->mu);
                if (b & 0x80) {
                    world->library.erase(fuzz_path(a));
                } else {
                    world->library[fuzz_path(a)] = fuzz_info(b);
                }
                break;
            }
            case 1: {
                std::lock_guard l(world->mu);
                if (b & 0x80) {
                    world->disk.erase(fuzz_path(a));
                } else {
                    world->disk[fuzz_path(a)] = fuzz_info(b);
                }
                break;
            }
            case 2: {
                // The world's mutex is not held here: a lookup made on this thread during handling
                // would lock it again, and std::mutex is not recursive.
                Notification n;
                n.kind = static_cast<Notification::Kind>((op >> 2) % 13);
                n.paths.push_back(fuzz_path(a));
                // Here b serves as both flag and second path: 0x41 adds "/L/a".
                if (b & 0x40) n.paths.push_back(fuzz_path(b));
                (*d)->handle_event(std::move(n));
                // One entry per path at most, whatever the sequence.
                if ((*d)->pending_count() > kFuzzPaths) std::abort();
                break;
            }
            default: {
                // Events only gather here; the rescan runs after the loop, against the final state
                // of both maps.
                auto kind = static_cast<FsEvent::Kind>((op >> 2) % 10);
                batch.push_back(kind == FsEvent::Kind::RenameFile || kind == FsEvent::Kind::RenameFolder
                                    ? FsEvent::rename(kind, fuzz_path(a), fuzz_path(b))
                                    : FsEvent::make(kind, fuzz_path(a)));
                break;
            }
        }
    }
    FuzzProvider p(world);
    auto out = rescan(p, batch);
    // Three queued events may yield at most 14.
    if (out.size() > batch.size() * 2 + kFuzzPaths) std::abort();
    // The debouncer was given the sending end, so it is destroyed before the channel is drained.
    d->reset();
    while (orx.try_recv().ok()) {
    }
    return 0;
}
