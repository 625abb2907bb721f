/*
 * Converts between the column values of a library's records and their typed forms, and renders the
 * records as debug text. Enumerations and flags have no mapping of their own to names: the value
 * or bit number indexes a name array, and searching the sort array gives the value back, so
 * declaration order in the header binds both directions. Column readers return an error text for
 * values without a counterpart, except the entry kind, which accepts any number. The fixed root
 * and trash entries start from the same defaults as any new entry.
 */
#include "vellora_core/db/model.h"

#include <charconv>

#include "vellora_core/util/time.h"

namespace vellora::core::db {

VL_SPECIAL_MEMBERS_DEFAULT(Entry);

namespace {
// Folds only A to Z, so the result does not depend on the locale and other bytes, such as those of
// UTF-8 text, must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The position is the SortBy value: "created_at" at index 6 is SortBy::CreatedAt. A new sort key
// needs the same place in the enum and in both arrays, and the search loops below count to 11.
constexpr std::string_view kSortByText[] = {"id",         "ranking",    "name",       "size",
                                            "dimensions", "rating",     "created_at", "updated_at",
                                            "deleted_at", "creation",   "modification"};
constexpr std::string_view kSortByName[] = {"Id",        "Ranking",   "Name",      "Size",
                                            "Dimensions", "Rating",   "CreatedAt", "UpdatedAt",
                                            "DeletedAt", "Creation",  "Modification"};
// Position i names bit 1 << i: REMOTE at index 6 is 0x40.
constexpr std::string_view kFlagNames[] = {
    "LOCAL_BLOB",   "LOCAL_BLOB_FAIL", "LOCAL_THUMB",      "LOCAL_THUMB_FAIL", "COLOR_PALETTE",
    "COLOR_PALETTE_FAIL", "REMOTE",    "REMOTE_FAIL",      "REMOTE_BLOB",      "REMOTE_BLOB_FAIL",
    "REMOTE_THUMB", "LOCAL_METADATA",  "LOCAL_METADATA_FAIL"};

std::string opt_debug(const std::optional<std::string>& v) {
    return v ? "Some(" + debug_quote(*v) + ")" : "None";
}
template <class N>
std::string opt_num(const std::optional<N>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}
std::string time_debug(DateTime t) { return util::time::to_rfc3339_millis(t); }
}  // namespace

std::string_view display_name(EntryKind kind) { return kind == EntryKind::Folder ? "文件夹" : "文件"; }
std::string_view debug_name(EntryKind kind) { return kind == EntryKind::Folder ? "Folder" : "File"; }
EntryKind entry_kind_from_sql(std::int64_t v) { return v == 0 ? EntryKind::Folder : EntryKind::File; }

std::string_view debug_name(SyncMode mode) {
    switch (mode) {
        case SyncMode::Normal: return "Normal";
        case SyncMode::OnlyOnline: return "OnlyOnline";
        case SyncMode::OnlyLocal: return "OnlyLocal";
    }
    return "Normal";
}

// The range is tested on the 64-bit value before the cast narrows it; cast first, 4294967296 would
// become 0 and pass as Normal.
Result<SyncMode, std::string> sync_mode_from_sql(std::int64_t v) {
    if (v < 0 || v > 2) return err(std::string("Unrecognized enum variant"));
    return static_cast<SyncMode>(v);
}

Result<EntryFlags, std::string> EntryFlags::from_sql(std::int64_t v) {
    // As unsigned, -1 becomes the largest 64-bit value and fails the same test as 8192. One
    // comparison is enough because ALL is an unbroken run of low bits; a gap in it would need a
    // mask test.
    if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(ALL))
        return err(std::string("Unrecognized flags variant"));
    return EntryFlags{v};
}

std::string EntryFlags::debug() const {
    std::string out = "EntryFlags(";
    bool first = true;
    for (int i = 0; i < 13; ++i) {
        if (bits & (std::int64_t{1} << i)) {
            if (!first) out += " | ";
            out += kFlagNames[i];
            first = false;
        }
    }
    // Bits without a name can still be set through `bits` or `insert`, and are shown in hex:
    // 0x2001 gives "EntryFlags(LOCAL_BLOB | 0x2000)". With no bit set, `first` is still true and
    // the output is 0x0.
    std::int64_t rest = bits & ~ALL;
    if (rest != 0 || first) {
        // 64 bits take at most 16 hex digits, so the conversion cannot run out of room and `ec`
        // can be ignored.
        char buf[32];
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(rest), 16);
        (void)ec;
        if (!first) out += " | ";
        out += "0x" + std::string(buf, p);
    }
    return out + ")";
}

// The index is not checked, so `v` must be one of the declared enumerators.
std::string_view to_text(SortBy v) { return kSortByText[static_cast<int>(v)]; }
std::string_view to_text(SortOrder v) { return v == SortOrder::Asc ? "asc" : "desc"; }
std::string_view debug_name(SortBy v) { return kSortByName[static_cast<int>(v)]; }
std::string_view debug_name(SortOrder v) { return v == SortOrder::Asc ? "Asc" : "Desc"; }

Result<SortBy, std::string> sort_by_from_str(std::string_view text) {
    for (int i = 0; i < 11; ++i)
        if (ascii_iequal(text, kSortByText[i])) return static_cast<SortBy>(i);
    return err("Failed to parse SortBy: " + std::string(text));
}
Result<SortOrder, std::string> sort_order_from_str(std::string_view text) {
    if (ascii_iequal(text, "asc")) return SortOrder::Asc;
    if (ascii_iequal(text, "desc")) return SortOrder::Desc;
    return err("Failed to parse SortOrder: " + std::string(text));
}
// Unlike `sort_by_from_str`, "ID" is not accepted here, only "id".
std::optional<SortBy> sort_by_from_json_text(std::string_view text) {
    for (int i = 0; i < 11; ++i)
        if (text == kSortByText[i]) return static_cast<SortBy>(i);
    return std::nullopt;
}
std::optional<SortOrder> sort_order_from_json_text(std::string_view text) {
    if (text == "asc") return SortOrder::Asc;
    if (text == "desc") return SortOrder::Desc;
    return std::nullopt;
}
Result<SortBy, std::string> sort_by_from_sql(std::string_view text) {
    auto r = sort_by_from_str(text);
    if (!r.ok()) return err("Unrecognized sort_by variant: " + std::string(text));
    return r.value();
}
Result<SortOrder, std::string> sort_order_from_sql(std::string_view text) {
    auto r = sort_order_from_str(text);
    if (!r.ok()) return err(std::string("Unrecognized sort_order variant"));
    return r.value();
}

Entry Entry::make_new() {
    Entry e;
    e.created_at = util::time::now();
    e.updated_at = e.created_at;
    return e;
}

Entry Entry::new_root_folder() {
    Entry e = make_new();
    e.id = ROOT_ID;
    e.name = "Vellora";
    // The default parent is ROOT_ID, which would make the root its own parent.
    e.parent_id = -1;
    return e;
}

Entry Entry::new_trash_folder() {
    Entry e = make_new();
    e.id = TRASH_ID;
    e.name = "Trash";
    // Replaces the default parent, so the trash does not sit under the root.
    e.parent_id = -1;
    return e;
}

std::vector<std::int64_t> Entry::tag_ids() const {
    std::vector<std::int64_t> out;
    if (!tags) return out;
    std::string_view rest = *tags;
    for (;;) {
        auto bar = rest.find('|');
        // Without a further bar, `bar` is npos and the piece is all that remains.
        std::string_view piece = rest.substr(0, bar);
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        // The whole piece must be a number that fits: "12|x|7a|7|12" gives 12, 7, 12. Spaces are
        // not skipped, so " 5" is dropped, as is a value too large for 64 bits.
        if (ec == std::errc() && p == piece.data() + piece.size() && !piece.empty()) out.push_back(v);
        // Must come before `remove_prefix`: npos + 1 wraps to 0, nothing would be removed and the
        // loop would never end.
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    return out;
}

// {7, 12, 7} gives "7|12", which `tag_ids` reads back as 7, 12. Each id is compared with all kept
// ones, so the cost grows with the square of the list, which suits short lists.
std::optional<std::string> ids_to_tag_text(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> seen;
    std::string out;
    for (auto id : ids) {
        bool dup = false;
        for (auto s : seen) dup = dup || s == id;
        if (dup) continue;
        seen.push_back(id);
        if (!out.empty()) out += '|';
        out += std::to_string(id);
    }
    if (seen.empty()) return std::nullopt;
    return out;
}

// The metadata is inserted as raw JSON, without quoting, and its empty text shows as null.
std::string Entry::debug() const {
    return "Entry { id: " + std::to_string(id) + ", revision: " + std::to_string(revision) +
           ", parent_id: " + std::to_string(parent_id) + ", name: " + debug_quote(name) +
           ", kind: " + std::string(debug_name(kind)) + ", description: " + opt_debug(description) +
           ", link: " + opt_debug(link) + ", tags: " + opt_debug(tags) + ", rating: " + opt_num(rating) +
           ", size: " + std::to_string(size) + ", content_type: " + debug_quote(content_type) +
           ", content_hash: " + opt_debug(content_hash) + ", metadata: " +
           (metadata.json.empty() ? std::string("null") : metadata.json) +
           ", ranking: " + std::to_string(ranking) + ", created_at: " + time_debug(created_at) +
           ", updated_at: " + time_debug(updated_at) + ", source_path: " + opt_debug(source_path) +
           ", name_pinyin: " + opt_debug(name_pinyin) + ", status: " + status.debug() +
           ", inode: " + opt_num(inode) + ", mtime: " + opt_num(mtime) +
           ", is_hidden: " + std::string(debug_name(is_hidden)) +
           ", is_deleted: " + (is_deleted ? "true" : "false") + " }";
}

std::string Folder::debug() const {
    return "Folder { entry_id: " + std::to_string(entry_id) + ", revision: " + std::to_string(revision) +
           ", file_count: " + std::to_string(file_count) + ", folder_count: " + std::to_string(folder_count) +
           ", ranking: " + std::to_string(ranking) + ", layout: " + opt_debug(layout) + ", sort_by: " +
           (sort_by ? "Some(" + std::string(debug_name(*sort_by)) + ")" : "None") + ", sort_order: " +
           (sort_order ? "Some(" + std::string(debug_name(*sort_order)) + ")" : "None") + " }";
}

Result<TaskState, std::string> task_state_from_sql(std::int64_t v) {
    if (v < 0 || v > 5) return err(std::string("Unrecognized enum variant"));
    return static_cast<TaskState>(v);
}

// `created_at`, `run_at` and `progress` are not printed, so two tasks that compare unequal can
// give the same text.
std::string Task::debug() const {
    // Indexed by the TaskState value without a check, so the order must follow the enum;
    // `task_state_from_sql` lets only 0 to 5 through.
    static constexpr const char* kStates[] = {"Init", "Running", "Done", "Failed", "Suspended", "Paused"};
    return "Task { id: " + std::to_string(id) + ", name: " + debug_quote(name) + ", key: " + debug_quote(key) +
           ", priority: " + std::to_string(priority) + ", is_long: " + (is_long ? "true" : "false") +
           ", data: " + debug_quote(data) + ", cascades: " + debug_quote(cascades) +
           ", status: " + kStates[static_cast<int>(status)] + ", run_count: " + std::to_string(run_count) +
           ", message: " + opt_debug(message) + " }";
}

std::string Tag::debug() const {
    return "Tag { id: " + std::to_string(id) + ", revision: " + std::to_string(revision) +
           ", group_id: " + opt_num(group_id) + ", name: " + debug_quote(name) +
           ", pinyin: " + debug_quote(pinyin) + ", category: " + debug_quote(category) + " }";
}

std::string TagGroup::debug() const {
    return "TagGroup { id: " + std::to_string(id) + ", revision: " + std::to_string(revision) +
           ", name: " + debug_quote(name) + ", pinyin: " + debug_quote(pinyin) +
           ", color: " + opt_debug(color) + ", ranking: " + std::to_string(ranking) + " }";
}

}  // namespace vellora::core::db
