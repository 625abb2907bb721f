// KvState: the interface state that survives a restart, one JSON text per
// member in the open library's key-value table. Loaded when a library opens,
// written lazily: each member has a dirty flag and a save writes only those.
// Load and save errors are dropped; the interface runs on defaults at worst.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/codec/value.h"
#include "vellora_uix/state/window.h"

namespace vellora::uix::state {

// Where the state is kept: one JSON text a key. The engine gives the open
// library's key-value table.
class KvStore {
public:
    virtual ~KvStore() = default;
    // None when absent or unreadable.
    virtual std::optional<std::string> read(const std::string& key) = 0;
    // A failed write is dropped: written again after the next change.
    virtual void write(const std::string& key, const std::string& json_text) = 0;
};

inline constexpr std::size_t kRecentLimit = 20;

// One stored id list: {"data":["1","2"]}.
struct KvIds {
    std::string key;
    std::vector<std::int64_t> ids;
    bool dirty = false;

    void load(KvStore& db);
    void save(KvStore& db);
    std::string stored_text() const;
};

class KvState {
public:
    static constexpr std::string_view kLayoutKey = "state.layout";
    static constexpr std::string_view kRecentTagsKey = "state.recent_tags";
    static constexpr std::string_view kCopiedTagsKey = "state.copied_tags";
    static constexpr std::string_view kRecentColorsKey = "state.recent_colors";
    static constexpr std::string_view kExpandedFoldersKey = "state.expanded_folders";

    KvState();  // the defaults, nothing dirty

    void load(KvStore& db);
    void save(KvStore& db);
    bool any_dirty() const;

    // Newest first; true when the list changed.
    bool add_recent_tags(const std::vector<std::int64_t>& tag_ids);
    void add_recent_color(const std::string& color);
    void set_copied_tags(const std::vector<std::int64_t>& tag_ids);

    // ["~n1","~n2"]: member keys of "/~:tags|all".
    codec::Value recent_tags_value() const;
    codec::Value copied_tags_value() const;
    codec::Value recent_colors_value() const;

    const Layout& layout() const { return layout_; }
    // Window events change the layout through this; it marks it dirty.
    Layout& layout_mut() {
        layout_dirty_ = true;
        return layout_;
    }
    bool layout_dirty() const { return layout_dirty_; }

    const KvIds& recent_tags() const { return recent_tags_; }
    const KvIds& copied_tags() const { return copied_tags_; }
    const std::vector<std::string>& recent_colors() const { return recent_colors_; }
    bool recent_colors_dirty() const { return recent_colors_dirty_; }
    const KvIds& expanded_folders() const { return expanded_folders_; }
    // The sidebar changes the expanded folders through this; it marks them dirty.
    KvIds& expanded_folders_mut() {
        expanded_folders_.dirty = true;
        return expanded_folders_;
    }

private:
    Layout layout_;
    bool layout_dirty_ = false;
    KvIds recent_tags_;
    KvIds copied_tags_;
    std::vector<std::string> recent_colors_;
    bool recent_colors_dirty_ = false;
    KvIds expanded_folders_;
};

}  // namespace vellora::uix::state
