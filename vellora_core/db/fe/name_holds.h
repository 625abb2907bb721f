// NameHolds: the names that entry creations under way have chosen in a folder
// and not yet written as rows. The rows alone do not tell a second creation of
// the same name that it is gone: the first one's file is already in its place
// while its row is still to come.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace vellora::core::db::fe {

class NameHolds {
public:
    using Key = std::pair<std::int64_t, std::string>;

    // One held name; releasing it (destruction or release()) frees it. An
    // empty hold holds nothing.
    class [[nodiscard]] Hold {
    public:
        Hold() = default;
        Hold(Hold&& o) noexcept;
        Hold& operator=(Hold&& o) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }
        void release();
        explicit operator bool() const { return owner_ != nullptr; }
        // Whether this hold holds that name in that folder.
        bool covers(std::int64_t parent_id, std::string_view name) const;

    private:
        friend class NameHolds;
        Hold(NameHolds* owner, Key key) : owner_(owner), key_(std::move(key)) {}
        NameHolds* owner_ = nullptr;
        Key key_;
    };

    // An empty hold when another creation holds the name in that folder.
    // Names compare as the entries table compares them: ASCII letters
    // without case.
    Hold try_hold(std::int64_t parent_id, std::string_view name);

private:
    std::mutex mu_;
    std::set<Key> held_;
};

}  // namespace vellora::core::db::fe
