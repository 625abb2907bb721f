// CacheCopies: the copies that entry creations under way wrote into the cache
// folder and have not yet placed (moved on into the library folder, or kept
// as a cloud-only entry's copy). No row names them yet, so once the process
// ends nothing would ever find them again: a library that stops takes them
// back itself, and no creation places one after that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace vellora::core::db::fe {

class CacheCopies {
public:
    struct Copy {
        std::filesystem::path at;
        // A file moved in rather than copied goes back there, never removed.
        std::optional<std::filesystem::path> back_to;
    };

    // One creation's copy, from before it is written until the creation ends.
    // An empty claim claims nothing.
    class [[nodiscard]] Claim {
    public:
        Claim() = default;
        Claim(Claim&& o) noexcept;
        Claim& operator=(Claim&& o) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() { end(); }
        void end();
        explicit operator bool() const { return owner_ != nullptr; }
        // Makes the copy the creation's to move on or keep; false once the
        // library stopped, when it is no longer the creation's to place.
        bool place();

    private:
        friend class CacheCopies;
        Claim(CacheCopies* owner, std::uint64_t key) : owner_(owner), key_(key) {}
        CacheCopies* owner_ = nullptr;
        std::uint64_t key_ = 0;
    };

    // An empty claim once the library stopped.
    Claim start(Copy copy);
    // No claim starts or places a copy from now on; the copies not placed.
    std::vector<Copy> stop();
    // Waits until every claim ended, at most `limit`; the copies still not placed.
    std::vector<Copy> wait_ended(std::chrono::milliseconds limit);

private:
    std::vector<Copy> unplaced() const;  // with mu_ held

    std::mutex mu_;
    std::condition_variable ended_;
    bool stopped_ = false;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::optional<Copy>> claims_;  // none: placed
};

}  // namespace vellora::core::db::fe
