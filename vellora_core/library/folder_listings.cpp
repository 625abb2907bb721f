#include "vellora_core/library/folder_listings.h"

#include <sqlite3.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <exception>
#include <functional>
#include <latch>
#include <system_error>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "libs/codec/json_text.h"
#include "libs/codec/value.h"
#include "vellora_core/db/entry_sort.h"
#include "vellora_core/db/errors.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/db/fe/rows.h"
#include "vellora_core/util/name_order.h"
#include "vellora_core/util/time.h"

namespace vellora::core::library {

namespace {

using Row = FolderListings::Row;
using Names = FolderListings::Names;
// The name slot of a row whose key's head holds all of the key: two such heads
// are equal only where the keys are, and such a head equals no other.
constexpr std::uint32_t kWholeHead = std::numeric_limits<std::uint32_t>::max();

// Changed rows kept per order before it is simply read again.
constexpr std::size_t kMaxChanged = 20000;
// Up to this many changed entries are moved one by one; more are removed in
// one pass and merged in.
constexpr std::size_t kFewChanges = 16;
// Rows an index page may skip and read: a few tens of nanoseconds each in a
// covering index, so that any page of a folder comes from it at the index's
// own speed (tens of milliseconds at a million), where keeping an order first
// reads the whole folder; bound only so that the offset fits its binding.
constexpr std::uint64_t kIndexPageRows = std::numeric_limits<std::int64_t>::max();
// The same by ranking, whose index sends each row passed to the table.
constexpr std::uint64_t kRankPageRows = 1000;
// Index pages past this many rows cost a millisecond or more each: the second
// such page of a listing keeps its order, so that the pages after it cost
// microseconds wherever they are.
constexpr std::uint64_t kShallowRows = 10000;

std::int64_t ticks(db::DateTime t) { return t.time_since_epoch().count(); }

// The total order of a listing: the key (absent first), then the order the
// folder's children are fetched in, which the sort of equal keys keeps.
struct Less {
    std::optional<db::SortBy> by;
    bool trash;
    const std::vector<std::string_view>* names;

    int key_cmp(const Row& a, const Row& b) const {
        if (!by) return 0;
        switch (*by) {
            case db::SortBy::Name: {
                // The heads of the names' sort keys order them whenever they
                // differ; equal heads leave it to the names themselves.
                const auto x = static_cast<std::uint64_t>(a.key), y = static_cast<std::uint64_t>(b.key);
                if (x != y) return x < y ? -1 : 1;
                if (a.name_low != b.name_low) return a.name_low < b.name_low ? -1 : 1;
                if (a.name == kWholeHead || b.name == kWholeHead) return 0;
                const auto c = util::sort::cmp_names_natural((*names)[a.name], (*names)[b.name]);
                return c < 0 ? -1 : c > 0 ? 1 : 0;
            }
            case db::SortBy::Dimensions: {
                const auto x = static_cast<std::uint64_t>(a.key), y = static_cast<std::uint64_t>(b.key);
                return x < y ? -1 : x > y ? 1 : 0;
            }
            default:
                if (a.absent || b.absent) return a.absent == b.absent ? 0 : a.absent ? -1 : 1;
                return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
        }
    }
    bool id_ties = false;  // the all-files order: equal keys by id alone

    bool operator()(const Row& a, const Row& b) const {
        if (int c = key_cmp(a, b)) return c < 0;
        if (id_ties) return a.id < b.id;
        if (trash) {
            if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        } else if (a.ranking != b.ranking) {
            return a.ranking < b.ranking;
        }
        return a.id < b.id;
    }
};

// The compact form of a row's place in its listing's order: the words that
// order it (the key's two, then the folder's own order's), of which only the
// bytes some row of the listing changes are kept, in order, in 16 bytes.
// Bytes every row shares order nothing, so the forms order the rows as the
// words do; where all the changing bytes fit they hold the whole order, and
// otherwise (and always for names, whose heads may tie) rows of equal forms
// are left to `Less`.
struct Compact {
    std::uint64_t high, low;
    std::uint32_t pos;
    // Left unset: room for forms is written before it is read, and zeroing it
    // first would cost a pass over fresh memory.
    Compact() {}
    Compact(std::uint64_t h, std::uint64_t l, std::uint32_t p) : high(h), low(l), pos(p) {}
};

bool compact_less(const Compact& a, const Compact& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }
bool compact_equal(const Compact& a, const Compact& b) { return a.high == b.high && a.low == b.low; }

constexpr std::size_t kWords = 4;

// The words of `r` in the order `less` compares them: how many, and whether
// they decide the whole order.
struct Words {
    std::array<std::uint64_t, kWords> w{};
    std::size_t n = 0;
    bool exact = true;
};

Words words_of(const Row& r, const Less& less) {
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    auto biased = [](std::int64_t v) { return static_cast<std::uint64_t>(v) ^ kSign; };
    Words k;
    auto put = [&](std::uint64_t v) { k.w[k.n++] = v; };
    if (less.by) {
        switch (*less.by) {
            case db::SortBy::Name:
                // The head of the name's key; equal heads are told apart by the names.
                put(static_cast<std::uint64_t>(r.key));
                put(r.name_low);
                k.exact = false;
                return k;
            case db::SortBy::Dimensions: put(static_cast<std::uint64_t>(r.key)); break;
            default:
                // Absent keys are all alike: they change no byte of the values.
                put(r.absent ? 0 : 1);
                put(biased(r.absent ? 0 : r.key));
                break;
        }
    }
    if (less.id_ties) {
        put(biased(r.id));
    } else {
        put(less.trash ? ~biased(r.updated_at) : biased(r.ranking));
        put(biased(r.id));
    }
    return k;
}

// Which bytes of each word change among the rows, as the xor of each row's
// words with one reference row's, gathered.
struct Changing {
    std::array<std::uint64_t, kWords> bits{};
    void add(const Words& ref, const Words& k) {
        for (std::size_t i = 0; i < k.n; ++i) bits[i] |= ref.w[i] ^ k.w[i];
    }
};

// `Changing` of a reader's rows, gathered as it reads them (the row is at
// hand then), against its first row. The readers' spreads join into the
// listing's as if against one row: a bit that changes between two readers'
// first rows changes among the rows.
struct Spread {
    Words ref;
    bool any = false;
    Changing changing;
    void add(const Words& k) {
        if (any) {
            changing.add(ref, k);
        } else {
            ref = k;
            any = true;
        }
    }
    // Joins this spread into `into`, whose words are those of `shape` (set by the first spread joined).
    void join_into(Changing& into, Words& shape, bool& seen) const {
        if (!any) return;
        if (!seen) shape = ref, seen = true;
        for (std::size_t w = 0; w < kWords; ++w) into.bits[w] |= changing.bits[w] | (shape.w[w] ^ ref.w[w]);
    }
};

// Where each word's changing bytes go: from the highest that changes to the
// lowest, as one field (bytes between that no row changes cost nothing),
// until 16 bytes are full.
struct Packing {
    struct Field {
        std::size_t word;
        int shift, bytes;
    };
    std::array<Field, kWords> fields{};
    std::size_t count = 0;
    int bytes = 0;
    bool complete = true;

    Packing(const Changing& c, const Words& shape) {
        complete = shape.exact;
        for (std::size_t i = 0; i < shape.n && bytes < 16; ++i) {
            const std::uint64_t b = c.bits[i];
            if (b == 0) continue;
            const int top = (63 - std::countl_zero(b)) / 8, bottom = std::countr_zero(b) / 8;
            int width = top - bottom + 1;
            if (bytes + width > 16) {
                width = 16 - bytes;
                complete = false;
            }
            fields[count++] = {i, 8 * (top + 1 - width), width};
            bytes += width;
        }
        for (std::size_t i = 0; i < shape.n; ++i)
            if (c.bits[i] != 0 && (count == 0 || fields[count - 1].word < i)) complete = false;
    }

    Compact pack(const Words& k, std::uint32_t pos) const {
        std::uint64_t high = 0, low = 0;
        for (std::size_t f = 0; f < count; ++f) {
            const Field& at = fields[f];
            const int bits = 8 * at.bytes;
            const std::uint64_t v = bits == 64 ? k.w[at.word] >> at.shift
                                               : (k.w[at.word] >> at.shift) & ((std::uint64_t{1} << bits) - 1);
            if (bits == 64) {
                high = low;
                low = v;
            } else {
                high = high << bits | low >> (64 - bits);
                low = low << bits | v;
            }
        }
        return {high, low, pos};
    }
};

unsigned compact_byte(const Compact& c, int b) {
    return static_cast<unsigned>(b < 8 ? c.low >> (8 * b) : c.high >> (8 * (b - 8))) & 0xffu;
}

// Sorts `a` by its bytes from `b` down, a byte at a time from the highest
// (`tmp` as room for as many): the bytes all its keys share are passed over,
// and a few keys are sorted by insertion.
void radix_sort(Compact* a, Compact* tmp, std::size_t n, int b) {
    constexpr std::size_t kFew = 32;
    if (n <= kFew) {
        for (std::size_t i = 1; i < n; ++i) {
            const Compact x = a[i];
            std::size_t j = i;
            for (; j > 0 && compact_less(x, a[j - 1]); --j) a[j] = a[j - 1];
            a[j] = x;
        }
        return;
    }
    {
        std::uint64_t high = 0, low = 0;
        for (std::size_t i = 1; i < n; ++i) high |= a[i].high ^ a[0].high, low |= a[i].low ^ a[0].low;
        const int differs = high != 0 ? 64 + 63 - std::countl_zero(high) : low != 0 ? 63 - std::countl_zero(low) : -1;
        b = std::min(b, differs / 8);
        if (differs < 0) return;
    }
    {
        std::array<std::size_t, 256> count{};
        for (std::size_t i = 0; i < n; ++i) ++count[compact_byte(a[i], b)];
        std::array<std::size_t, 256> at;
        std::size_t sum = 0;
        for (std::size_t v = 0; v < 256; ++v) at[v] = sum, sum += count[v];
        for (std::size_t i = 0; i < n; ++i) tmp[at[compact_byte(a[i], b)]++] = a[i];
        std::copy(tmp, tmp + n, a);
        std::size_t start = 0;
        for (std::size_t v = 0; v < 256; ++v) {
            if (count[v] > 1 && b > 0) radix_sort(a + start, tmp + start, count[v], b - 1);
            start += count[v];
        }
    }
}

// The compact forms of `run`, sorted by the forms alone: rows of equal forms
// keep the run's order.
std::vector<Compact> sorted_forms(const std::vector<Row>& run, const Less& less, const Packing& packing) {
    std::vector<Compact> keys(run.size());
    for (std::size_t i = 0; i < run.size(); ++i) keys[i] = packing.pack(words_of(run[i], less), static_cast<std::uint32_t>(i));
    bool sorted = true;
    for (std::size_t i = 1; i < keys.size() && sorted; ++i) sorted = !compact_less(keys[i], keys[i - 1]);
    if (sorted) return keys;
    std::vector<Compact> tmp(keys.size());
    radix_sort(keys.data(), tmp.data(), keys.size(), packing.bytes - 1);
    return keys;
}

// Puts the rows of equal forms in `less`'s order, where the forms do not
// hold all of it: `keys` then orders `run` as `less` does.
void order_ties(std::vector<Compact>& keys, const std::vector<Row>& run, const Less& less, const Packing& packing) {
    if (!packing.complete) {
        auto row_less = [&](const Compact& x, const Compact& y) { return less(run[x.pos], run[y.pos]); };
        for (std::size_t i = 0; i < keys.size();) {
            std::size_t j = i + 1;
            while (j < keys.size() && compact_equal(keys[j], keys[i])) ++j;
            if (j - i > 1)
                std::sort(keys.begin() + static_cast<std::ptrdiff_t>(i), keys.begin() + static_cast<std::ptrdiff_t>(j),
                          row_less);
            i = j;
        }
    }
}

// A reader's names: its rows' slots, each the place and length of its name
// in one block of bytes.
struct PartNames {
    std::vector<char> bytes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> at;
};

// Gives `r` the head of the sort key of `name`; true unless the head holds
// all of the key, when the name must be kept too.
bool put_head(Row& r, std::string_view name) {
    bool whole = false;
    const auto head = util::sort::natural_name_head(name, &whole);
    r.key = static_cast<std::int64_t>(head.high);
    r.name_low = head.low;
    if (whole) r.name = kWholeHead;
    return !whole;
}

// `put_head`, the name kept in a slot of the order's names.
void put_name(Row& r, std::string_view name, Names& names) {
    if (!put_head(r, name)) return;
    if (!names.free.empty()) {
        r.name = names.free.back();
        names.free.pop_back();
    } else {
        r.name = static_cast<std::uint32_t>(names.slots.size());
        names.slots.emplace_back();
    }
    // A map's entries stay where they are, so the view holds while the text does.
    std::string& kept = names.changed[r.name];
    kept.assign(name);
    names.slots[r.name] = kept;
}

// `put_head`, the name kept in a reader's block.
void put_name(Row& r, std::string_view name, PartNames& names) {
    if (!put_head(r, name)) return;
    r.name = static_cast<std::uint32_t>(names.at.size());
    names.at.emplace_back(static_cast<std::uint32_t>(names.bytes.size()), static_cast<std::uint32_t>(name.size()));
    names.bytes.insert(names.bytes.end(), name.begin(), name.end());
}

// Rows of the given order; names go to its slots.
Row row_of(const db::Entry& e, std::optional<db::SortBy> by, Names& names) {
    Row r;
    r.id = e.id;
    r.ranking = e.ranking;
    r.updated_at = ticks(e.updated_at);
    if (!by) return r;
    switch (*by) {
        case db::SortBy::Id: r.key = e.id; break;
        case db::SortBy::Ranking: r.key = e.ranking; break;
        case db::SortBy::Name: put_name(r, e.name, names); break;
        case db::SortBy::Size: r.key = e.size; break;
        case db::SortBy::Dimensions: r.key = static_cast<std::int64_t>(db::sort::entry_area(e)); break;
        case db::SortBy::Rating:
            r.absent = !e.rating;
            r.key = e.rating.value_or(0);
            break;
        case db::SortBy::CreatedAt: r.key = ticks(e.created_at); break;
        case db::SortBy::UpdatedAt:
        case db::SortBy::DeletedAt: r.key = ticks(e.updated_at); break;
        case db::SortBy::Creation:
        case db::SortBy::Modification: {
            const auto t = *by == db::SortBy::Creation ? e.creation_time() : e.modification_time();
            r.absent = !t;
            r.key = t ? ticks(*t) : 0;
            break;
        }
    }
    return r;
}

// Where the rows of an order come from: the columns the key reads, and the
// index order that already is the listing's order (a column key, then
// ranking, then id), if any. `direct` keys are plain integers, so the index
// order is the listing's order as it stands and a page may be read from it.
struct ListingSource {
    const char* column = nullptr;  // the key's column beside id, kind and ranking
    const char* order = nullptr;   // ORDER BY of the index, ascending
    const char* order_desc = nullptr;
    bool direct = false;
    bool read_in_order = true;  // whether a whole order is read in `order`
};

// The ranking's own index orders a page but holds no id, so a page by ranking
// reads the rows it passes; a whole order by ranking is read from another
// index that holds it, and sorted.
constexpr const char* kRankOrder = "ranking, id";
constexpr const char* kRankOrderDesc = "ranking DESC, id DESC";

ListingSource listing_source(std::optional<db::SortBy> by, bool trash) {
    ListingSource s;
    if (by) {
        switch (*by) {
            // The folder's index in id order holds kind and ranking too.
            case db::SortBy::Id: s = {nullptr, "id", "id DESC", true, true}; break;
            case db::SortBy::Ranking: s = {nullptr, kRankOrder, kRankOrderDesc, true, false}; break;
            case db::SortBy::Name: s.column = "name"; break;
            // Read whole from the folder's index, which holds them, and sorted.
            case db::SortBy::Size: s.column = "size"; break;
            case db::SortBy::Rating: s.column = "rating"; break;
            case db::SortBy::Dimensions:
            case db::SortBy::Creation:
            case db::SortBy::Modification: s.column = "metadata"; break;
            case db::SortBy::CreatedAt: s.column = "created_at"; break;
            case db::SortBy::UpdatedAt:
            case db::SortBy::DeletedAt: s.column = "updated_at"; break;
        }
    } else {
        s = {nullptr, kRankOrder, kRankOrderDesc, true, false};
    }
    // The trash breaks ties by time trashed, which no index holds.
    if (trash) s.order = s.order_desc = nullptr, s.direct = false;
    return s;
}

const char* kind_condition(query::ChildKind kind) {
    switch (kind) {
        case query::ChildKind::Folders: return " AND kind = 0";
        case query::ChildKind::Files: return " AND kind = 1";
        case query::ChildKind::Any: break;
    }
    return "";
}

}  // namespace

namespace listing_sql {

std::string whole(std::int64_t parent_id, query::ChildKind kind, std::optional<db::SortBy> by, bool scan) {
    const bool trash = parent_id == db::TRASH_ID;
    const ListingSource src = listing_source(by, trash);
    std::string sql = "SELECT id, kind, ranking";
    if (trash) sql += ", updated_at";
    if (src.column) sql += std::string(", ") + src.column;
    sql += scan ? " FROM entries NOT INDEXED WHERE parent_id = ?1" : " FROM entries WHERE parent_id = ?1";
    sql += kind_condition(kind);
    if (src.order && src.read_in_order) sql += std::string(" ORDER BY ") + src.order;
    return sql;
}

std::string piece(std::int64_t parent_id, query::ChildKind kind, std::optional<db::SortBy> by, bool scan) {
    const bool trash = parent_id == db::TRASH_ID;
    const ListingSource src = listing_source(by, trash);
    std::string sql = "SELECT id, kind, ranking";
    if (trash) sql += ", updated_at";
    if (src.column) sql += std::string(", ") + src.column;
    sql += scan ? ", rowid FROM entries NOT INDEXED WHERE parent_id = ?1" : " FROM entries WHERE parent_id = ?1";
    sql += kind_condition(kind);
    sql += scan ? " AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid LIMIT ?4" : " AND id BETWEEN ?2 AND ?3 ORDER BY id LIMIT ?4";
    return sql;
}

std::string count_ids() { return "SELECT count(*) FROM entries WHERE parent_id = ?1 AND id BETWEEN ?2 AND ?3"; }

std::string id_page_from(bool desc) {
    return desc ? "SELECT id FROM entries WHERE parent_id = ?1 AND id <= ?2 ORDER BY id DESC LIMIT ?3 OFFSET ?4"
                : "SELECT id FROM entries WHERE parent_id = ?1 AND id >= ?2 ORDER BY id LIMIT ?3 OFFSET ?4";
}

std::string page(std::optional<db::SortBy> by, std::optional<db::SortOrder> order) {
    const ListingSource src = listing_source(by, false);
    if (!src.direct) return {};
    return std::string("SELECT id FROM entries WHERE parent_id = ?1 ORDER BY ") +
           (order == db::SortOrder::Desc ? src.order_desc : src.order) + " LIMIT ?2 OFFSET ?3";
}

}  // namespace listing_sql

namespace {

bool member(const db::Entry& e, std::int64_t parent_id, query::ChildKind kind) {
    if (e.parent_id != parent_id) return false;
    if (kind == query::ChildKind::Folders) return e.kind == db::EntryKind::Folder;
    if (kind == query::ChildKind::Files) return e.kind == db::EntryKind::File;
    return true;
}

// A time column as `time_column` reads it, a text without a copy.
Result<std::int64_t, Error> time_ticks(const db::sqlite::Statement& st, int col) {
    if (sqlite3_column_type(st.raw(), col) == SQLITE_TEXT) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
        auto t = db::fe::datetime_from_text(
            std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col))));
        if (t.ok()) return ticks(*t);
    }
    VL_TRY_ASSIGN(const db::DateTime t, db::fe::time_column(st, col));
    return ticks(t);
}

// The key of a metadata sort read straight from a plain text: one flat object
// of distinct keys whose strings hold printable ASCII alone (no escapes) and
// whose numbers are integers of at most 18 digits, or true, false and null.
// Such a text parses to what the codec gives; any other leaves it to the codec
// (none is given).
std::optional<std::pair<std::int64_t, bool>> plain_metadata_key(std::string_view text, db::SortBy by) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto blank = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    };
    auto string = [&](std::string_view& out) {
        if (i >= n || text[i] != '"') return false;
        const std::size_t start = ++i;
        while (i < n && text[i] != '"') {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
            ++i;
        }
        if (i >= n) return false;
        out = text.substr(start, i - start);
        ++i;
        return true;
    };
    struct Field {
        std::string_view key;
        enum { Other, Int, Text } kind = Other;
        std::int64_t number = 0;
        std::string_view text;
    };
    std::array<Field, 32> fields;
    std::size_t count = 0;
    blank();
    if (i >= n || text[i] != '{') return std::nullopt;
    ++i;
    blank();
    if (i < n && text[i] == '}') {
        ++i;
    } else {
        while (true) {
            if (count == fields.size()) return std::nullopt;
            Field& f = fields[count];
            blank();
            if (!string(f.key)) return std::nullopt;
            for (std::size_t j = 0; j < count; ++j)
                if (fields[j].key == f.key) return std::nullopt;
            blank();
            if (i >= n || text[i] != ':') return std::nullopt;
            ++i;
            blank();
            if (i >= n) return std::nullopt;
            const char c = text[i];
            if (c == '"') {
                if (!string(f.text)) return std::nullopt;
                f.kind = Field::Text;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                const bool negative = c == '-';
                if (negative) ++i;
                const std::size_t start = i;
                while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
                const std::size_t digits = i - start;
                if (digits == 0 || digits > 18 || (digits > 1 && text[start] == '0')) return std::nullopt;
                if (negative && digits == 1 && text[start] == '0') return std::nullopt;
                if (i < n && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) return std::nullopt;
                std::int64_t v = 0;
                for (std::size_t j = start; j < i; ++j) v = v * 10 + (text[j] - '0');
                f.kind = Field::Int;
                f.number = negative ? -v : v;
            } else if (text.substr(i, 4) == "true" || text.substr(i, 4) == "null") {
                i += 4;
            } else if (text.substr(i, 5) == "false") {
                i += 5;
            } else {
                return std::nullopt;
            }
            ++count;
            blank();
            if (i < n && text[i] == ',') {
                ++i;
                continue;
            }
            if (i < n && text[i] == '}') {
                ++i;
                break;
            }
            return std::nullopt;
        }
    }
    blank();
    if (i != n) return std::nullopt;
    auto find = [&](std::string_view key) -> const Field* {
        for (std::size_t j = 0; j < count; ++j)
            if (fields[j].key == key) return &fields[j];
        return nullptr;
    };
    if (by == db::SortBy::Dimensions) {
        // As the area of a parsed object: each side a signed 32-bit integer or else 0.
        auto side = [&](std::string_view key) -> std::int64_t {
            const Field* f = find(key);
            if (!f || f->kind != Field::Int) return 0;
            return f->number >= std::numeric_limits<std::int32_t>::min() &&
                           f->number <= std::numeric_limits<std::int32_t>::max()
                       ? f->number
                       : 0;
        };
        return std::pair{static_cast<std::int64_t>(static_cast<std::uint64_t>(side("image_width") * side("image_height"))),
                         false};
    }
    const Field* f = find(by == db::SortBy::Creation ? "creation" : "modification");
    if (!f || f->kind != Field::Text) return std::pair{std::int64_t{0}, true};
    auto t = util::time::parse_datetime(f->text);
    if (!t.ok()) return std::pair{std::int64_t{0}, true};
    return std::pair{ticks(*t), false};
}

// The key of a metadata sort (area or time) as `row_of` takes it from the
// whole row: the column's text parsed once; a text the codec refuses, or a
// value other than an object, goes the whole row's way, which refuses what a
// read of the row refuses.
// `text` is the column's, none where it is NULL.
Result<void, Error> metadata_key(std::optional<std::string_view> text, db::SortBy by, Row& r) {
    const bool area = by == db::SortBy::Dimensions;
    if (!text) {
        r.absent = !area;
        r.key = 0;
        return {};
    }
    const std::string_view view = *text;
    if (const auto plain = plain_metadata_key(view, by)) {
        r.key = plain->first;
        r.absent = plain->second;
        return {};
    }
    auto parsed = codec::parse(view);
    if (parsed.ok() && parsed->is_object()) {
        if (area) {
            r.key = static_cast<std::int64_t>(db::sort::metadata_area(*parsed));
        } else {
            const char* name = by == db::SortBy::Creation ? "creation" : "modification";
            const auto t = db::metadata_value_time(*parsed, name);
            r.absent = !t;
            r.key = t ? ticks(*t) : 0;
        }
        return {};
    }
    auto meta = db::fe::metadata::from_sql(std::string(view));
    if (!meta.ok()) return err(db::decode_error(meta.error()));
    db::Entry e;
    e.metadata = std::move(meta).value();
    if (area) {
        r.key = static_cast<std::int64_t>(db::sort::entry_area(e));
    } else {
        const auto t = by == db::SortBy::Creation ? e.creation_time() : e.modification_time();
        r.absent = !t;
        r.key = t ? ticks(*t) : 0;
    }
    return {};
}

// The key of `r` from column `k`, as `row_of` takes it from the whole row
// (id and ranking read already).
Result<void, Error> column_key(const db::sqlite::Statement& st, int k, std::optional<db::SortBy> by, Row& r,
                               PartNames& names) {
    if (!by) return {};
    switch (*by) {
        case db::SortBy::Id: r.key = r.id; break;
        case db::SortBy::Ranking: r.key = r.ranking; break;
        case db::SortBy::Name: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), k));
            put_name(r, std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), k))),
                     names);
            break;
        }
        case db::SortBy::Size: r.key = st.get_int64(k); break;
        case db::SortBy::Rating:
            r.absent = st.is_null(k);
            r.key = r.absent ? 0 : static_cast<std::int32_t>(st.get_int64(k));
            break;
        case db::SortBy::CreatedAt:
        case db::SortBy::UpdatedAt:
        case db::SortBy::DeletedAt: {
            VL_TRY_ASSIGN(r.key, time_ticks(st, k));
            break;
        }
        case db::SortBy::Dimensions:
        case db::SortBy::Creation:
        case db::SortBy::Modification: {
            std::optional<std::string_view> text;
            if (!st.is_null(k)) {
                const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), k));
                text = std::string_view(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), k)));
            }
            VL_TRY(metadata_key(text, *by, r));
            break;
        }
    }
    return {};
}

const char* type_condition(query::EntryType type) {
    switch (type) {
        case query::EntryType::Folder: return " AND kind = 0";
        case query::EntryType::File: return " AND kind = 1";
        case query::EntryType::All: break;
    }
    return "";
}

bool of_type(const db::Entry& e, query::EntryType type) {
    if (type == query::EntryType::Folder) return e.kind == db::EntryKind::Folder;
    if (type == query::EntryType::File) return e.kind == db::EntryKind::File;
    return true;
}

// Whole orders are read in pieces over ranges of ids (rowids for a scan of the
// table), several at once on connections of the pool that are free then: the
// costs are each row's columns and keys, which spread over the readers. A
// piece reads at most this many rows of its range, in the range's order, and
// hands the rest of it back split in two, so that readers free meanwhile share
// it however the ids lie.
constexpr std::int64_t kPieceRows = 4096;
// The first piece, read alone: a folder of no more rows is read at once, a
// larger one by the readers then started.
constexpr std::int64_t kFirstPieceRows = 1024;
// Readers of one order at most, the calling thread's own included; one
// connection of the pool is left to other reads.
constexpr unsigned kReaders = 4;
constexpr std::size_t kSpareConnections = 1;

unsigned reader_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::clamp(CPU_COUNT(&set), 1, static_cast<int>(kReaders)));
}

struct Span {
    std::int64_t lo, hi;  // both included
    // The all-files read from the folders' index: a span of parent ids, or
    // (`within`) of the ids of the children of `parent`.
    std::int64_t parent = 0;
    bool within = false;
};

// Splits `s` into up to `n` spans of equal width.
void split_span(std::vector<Span>& out, Span s, unsigned n) {
    const std::uint64_t width = static_cast<std::uint64_t>(s.hi) - static_cast<std::uint64_t>(s.lo) + 1;
    const std::uint64_t step = width == 0 ? 0 : std::max<std::uint64_t>(1, width / n);  // 0: the whole range
    std::int64_t lo = s.lo;
    for (unsigned i = 0; i + 1 < n && step != 0; ++i) {
        if (static_cast<std::uint64_t>(s.hi) - static_cast<std::uint64_t>(lo) < step) break;
        const auto hi = static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + step - 1);
        out.push_back({lo, hi, s.parent, s.within});
        lo = static_cast<std::int64_t>(static_cast<std::uint64_t>(hi) + 1);
    }
    out.push_back({lo, s.hi, s.parent, s.within});
}

// Room for `more` rows (none said: -1) after those of `run`, growing it by
// at least half so that a reader's many pieces copy it seldom.
void reserve_rows(std::vector<Row>& run, std::int64_t more) {
    if (more <= 0 || run.capacity() - run.size() >= static_cast<std::size_t>(more)) return;
    run.reserve(std::max(run.capacity() + run.capacity() / 2, run.size() + static_cast<std::size_t>(more)));
}

// What one reader read: its rows, and the names their slots point to. Each
// reader updates its part's vectors and spreads with every row: parts lie on
// cache lines of their own, so that no reader's writes evict another's.
struct alignas(64) Part {
    std::vector<Row> folders, files;
    Spread folder_spread, file_spread;  // of every row read, the runs' rows among them
    PartNames names;
    std::vector<std::int64_t> parents;  // the all-files read: each file's parent
};

// A scan of the table hands its rows to a function of the statement, one call
// a row, instead of stepping each row out: SQLite spends about a third less on
// a row taken that way. The function takes its row's id, parent and key into
// the part its statement is bound to, and is true once it has taken `limit`
// rows, which ends the statement on that row (LIMIT 1) so that its rowid tells
// where the rest of the range starts.
constexpr const char* kTakeRows = "vl_listing_take";
constexpr const char* kTakerType = "vl_listing_taker";

struct Taker {
    Part* part = nullptr;
    const Less* less = nullptr;
    db::SortBy by = db::SortBy::Name;
    std::int64_t limit = -1;  // -1: every row of the range
    std::int64_t taken = 0;
    std::optional<Error> failed;
    // A row whose kind is none the rows' reading knows: the piece is read
    // again row by row, which refuses it as that reading does.
    bool odd = false;
};

// The key of `r` from the value `v`, for the orders a scan reads (the name or
// a metadata key).
Result<void, Error> value_key(sqlite3_value* v, db::SortBy by, Row& r, PartNames& names) {
    std::optional<std::string_view> text;
    if (sqlite3_value_type(v) != SQLITE_NULL) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(v));
        text = std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
    }
    if (by == db::SortBy::Name) {
        put_name(r, text.value_or(std::string_view{}), names);
        return {};
    }
    return metadata_key(text, by, r);
}

void take_row(sqlite3_context* ctx, int argc, sqlite3_value** v) {
    auto* t = static_cast<Taker*>(sqlite3_value_pointer(v[0], kTakerType));
    if (!t) {
        sqlite3_result_error(ctx, "rows taken outside a listing", -1);
        return;
    }
    // Nothing may be thrown through SQLite's frames.
    try {
        Row r;
        r.id = sqlite3_value_int64(v[1]);
        bool folder = false;
        if (argc == 5) {
            // A folder's child: id, kind, ranking, key.
            const auto kind16 = static_cast<std::int16_t>(sqlite3_value_int64(v[2]));
            if (sqlite3_value_type(v[2]) == SQLITE_NULL || (kind16 != 0 && kind16 != 1)) {
                t->odd = true;
                sqlite3_result_error(ctx, "a listing row of no known kind", -1);
                return;
            }
            folder = kind16 == 0;
            r.ranking = sqlite3_value_int64(v[3]);
        }
        if (auto k = value_key(v[argc - 1], t->by, r, t->part->names); !k.ok()) {
            t->failed = std::move(k).error();
            sqlite3_result_error(ctx, "a listing key could not be read", -1);
            return;
        }
        if (argc == 5) {
            (folder ? t->part->folders : t->part->files).push_back(r);
            (folder ? t->part->folder_spread : t->part->file_spread).add(words_of(r, *t->less));
        } else {
            // Every entry outside the trash: id, parent, key.
            t->part->files.push_back(r);
            t->part->parents.push_back(sqlite3_value_int64(v[2]));
            t->part->file_spread.add(words_of(r, *t->less));
        }
        sqlite3_result_int(ctx, ++t->taken == t->limit ? 1 : 0);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    } catch (const std::exception& e) {
        t->failed = Error::with_text(ErrorKind::Sql, std::string("reading a listing: ") + e.what());
        sqlite3_result_error(ctx, "a listing row could not be taken", -1);
    }
}

// `sql` prepared on `c`, which is given the row-taking function the first
// time (a statement naming it is refused until then).
Result<db::sqlite::Statement, Error> prepare_taking(db::sqlite::Connection& c, const std::string& sql) {
    if (auto st = c.prepare(sql); st.ok()) {
        return std::move(st).value();
    } else if (st.error().text.find(std::string("no such function: ") + kTakeRows) == std::string::npos) {
        return err(db::sql_error(st.error()));
    }
    // Four arguments for the all-files listing, five for a folder's children.
    for (int args : {4, 5})
        if (sqlite3_create_function_v2(c.raw(), kTakeRows, args, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, take_row,
                                       nullptr, nullptr, nullptr) != SQLITE_OK)
            return err(Error::with_text(ErrorKind::Sql, std::string("reading a listing: ") + sqlite3_errmsg(c.raw())));
    auto st = c.prepare(sql);
    if (!st.ok()) return err(db::sql_error(st.error()));
    return std::move(st).value();
}

// Runs every job, the first on the calling thread and the others on threads
// of their own (on the calling thread too where no thread can be started).
void run_jobs(std::vector<std::function<void()>>& jobs) {
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    for (std::size_t i = 1; i < jobs.size(); ++i) {
        try {
            threads.emplace_back(jobs[i]);
        } catch (const std::system_error&) {
            jobs[i]();
        }
    }
    if (!jobs.empty()) jobs[0]();
    for (auto& t : threads) t.join();
}

// `piece(connection, span, limit, part)` reads the rows of the span in its
// column's order, at most `limit` (-1: all), into `part`, and gives what of
// the span may be left once it read `limit` of them.
using PieceReader = std::function<Result<std::vector<Span>, Error>(db::sqlite::Connection&, Span, std::int64_t, Part&)>;

// What a piece of a one-column range leaves: the range past its last row.
std::vector<Span> rest_of(Span s, std::int64_t limit, std::int64_t read, std::int64_t last) {
    if (limit < 0 || read < limit || last >= s.hi) return {};
    return {Span{last + 1, s.hi, s.parent, s.within}};
}

// Reads `whole` on `own` (the calling thread's connection) and, once it holds
// more than a first piece, on as many connections as the pool can spare. Each
// piece is read as committed when it begins, so pieces may see different
// commits: every change committed since the order's changes were taken is
// also kept as a change of the order and taken in after the read, which
// leaves every row as last committed whichever piece read it (a row deleted
// and made again between two pieces of a scan may be read twice: taking in
// its change removes every copy).
Result<std::vector<Part>, Error> read_parts(db::Database& database, db::sqlite::Connection& own, Span whole,
                                            const PieceReader& piece) {
    std::vector<Part> parts(1);
    if (!database.reads_in_parallel()) {
        VL_TRY(piece(own, whole, -1, parts[0]));
        return parts;
    }
    VL_TRY_ASSIGN(const std::vector<Span> rest, piece(own, whole, kFirstPieceRows, parts[0]));
    if (rest.empty()) return parts;
    const unsigned readers = reader_count();
    if (readers < 2) {
        for (const Span& s : rest) VL_TRY(piece(own, s, -1, parts[0]));
        return parts;
    }
    parts.resize(readers);
    // Each reader's room, from the share of the range the first piece covered
    // (the ranges are split evenly), so that its runs seldom grow by copying.
    {
        const Part& first = parts[0];
        const double covered = static_cast<double>(rest.front().lo) - static_cast<double>(whole.lo);
        const double width = static_cast<double>(whole.hi) - static_cast<double>(whole.lo) + 1;
        const Span& left = rest.front();
        if (covered > 0 && rest.size() == 1 && left.hi == whole.hi && left.within == whole.within &&
            left.parent == whole.parent) {
            const double scale = width / covered * 1.25 / readers;
            // At most some times the first piece: past it, runs grow as they go.
            auto room = [&](std::size_t n) {
                return static_cast<std::size_t>(std::min(static_cast<double>(n) * scale, static_cast<double>(n) * 64));
            };
            const std::size_t folders = first.folders.size(), files = first.files.size(), names = first.names.at.size();
            for (Part& part : parts) {
                part.folders.reserve(part.folders.size() + room(folders));
                part.files.reserve(part.files.size() + room(files));
                part.names.at.reserve(part.names.at.size() + room(names));
                part.names.bytes.reserve(part.names.bytes.size() + room(first.names.bytes.size()));
            }
        }
    }
    struct Queue {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<Span> spans;
        unsigned busy = 0;
        std::optional<Error> failed;
    } q;
    for (const Span& s : rest) split_span(q.spans, s, 2 * readers);
    auto work = [&](db::sqlite::Connection& c, Part& part) {
        std::unique_lock lock(q.mu);
        while (true) {
            q.cv.wait(lock, [&] { return !q.spans.empty() || q.busy == 0 || q.failed; });
            if (q.failed || q.spans.empty()) return;
            const Span s = q.spans.back();
            q.spans.pop_back();
            ++q.busy;
            lock.unlock();
            Result<std::vector<Span>, Error> r = std::vector<Span>{};
            try {
                r = piece(c, s, kPieceRows, part);
            } catch (const std::exception& e) {
                r = err(Error::with_text(ErrorKind::Sql, std::string("reading a listing: ") + e.what()));
            }
            lock.lock();
            --q.busy;
            if (!r.ok()) {
                if (!q.failed) q.failed = std::move(r).error();
            } else {
                for (const Span& left : *r) split_span(q.spans, left, 2);
            }
            q.cv.notify_all();
        }
    };
    std::vector<std::function<void()>> jobs{[&] { work(own, parts[0]); }};
    for (unsigned i = 1; i < readers; ++i)
        jobs.emplace_back([&, i] {
            std::optional<db::sqlite::Pool::Lease> lease;
            try {
                lease = database.pool().try_get(kSpareConnections);
            } catch (const std::exception&) {
            }
            if (lease) work(lease->conn(), parts[i]);
        });
    run_jobs(jobs);
    if (q.failed) return err(std::move(*q.failed));
    return parts;
}

// A sorted run: its rows, and their compact forms in the listing's order.
struct SortedRun {
    const std::vector<Row>* rows = nullptr;
    std::vector<Compact> keys;
};

// The merge of sorted runs in one pass, on up to `threads` threads: forms of
// the longest run cut every run where they would fall, and each stretch
// between two cuts is merged on its own. Forms compare first; equal forms of
// an incomplete packing go to `less`. Equal rows keep the runs' order.
std::vector<Row> merge_runs(const std::vector<SortedRun>& runs, const Less& less, bool complete, unsigned threads,
                            std::vector<Row> out = {}) {
    std::size_t n = 0, longest = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        n += runs[r].keys.size();
        if (runs[r].keys.size() > runs[longest].keys.size()) longest = r;
    }
    out.resize(n);
    if (n == 0) return out;
    // Whether row `x` of run `r` comes before row `y` of run `s`.
    auto before = [&](std::size_t r, const Compact& x, std::size_t s, const Compact& y) {
        if (!compact_equal(x, y)) return compact_less(x, y);
        return !complete && less((*runs[r].rows)[x.pos], (*runs[s].rows)[y.pos]);
    };
    constexpr std::size_t kFewRows = 16384;
    constexpr std::size_t kAhead = 16;
    const unsigned stretches = runs.size() == 1 || n < kFewRows ? 1 : std::max(1u, threads);
    // cut[j][r]: where stretch j starts in run r.
    std::vector<std::vector<std::size_t>> cut(stretches + 1, std::vector<std::size_t>(runs.size(), 0));
    for (std::size_t r = 0; r < runs.size(); ++r) cut[stretches][r] = runs[r].keys.size();
    for (unsigned j = 1; j < stretches; ++j) {
        const std::vector<Compact>& in = runs[longest].keys;
        const Compact& at = in[in.size() * j / stretches];
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const auto& keys = runs[r].keys;
            cut[j][r] = static_cast<std::size_t>(
                std::lower_bound(keys.begin(), keys.end(), at,
                                 [&](const Compact& x, const Compact& y) { return before(r, x, longest, y); }) -
                keys.begin());
        }
    }
    std::vector<std::function<void()>> jobs;
    for (unsigned j = 0; j < stretches; ++j)
        jobs.emplace_back([&, j] {
            std::size_t o = 0;
            for (std::size_t r = 0; r < runs.size(); ++r) o += cut[j][r];
            std::vector<std::size_t> at = cut[j];
            const std::vector<std::size_t>& end = cut[j + 1];
            if (runs.size() == 1) {
                const SortedRun& run = runs.front();
                for (std::size_t i = at[0]; i < end[0]; ++i) {
                    if (i + kAhead < end[0]) __builtin_prefetch(&(*run.rows)[run.keys[i + kAhead].pos]);
                    out[o++] = (*run.rows)[run.keys[i].pos];
                }
                return;
            }
            while (true) {
                std::size_t best = runs.size();
                for (std::size_t r = 0; r < runs.size(); ++r)
                    if (at[r] < end[r] &&
                        (best == runs.size() || before(r, runs[r].keys[at[r]], best, runs[best].keys[at[best]])))
                        best = r;
                if (best == runs.size()) break;
                const SortedRun& run = runs[best];
                // The rows lie in the order they were read: fetched ahead.
                if (at[best] + kAhead < end[best]) __builtin_prefetch(&(*run.rows)[run.keys[at[best] + kAhead].pos]);
                out[o++] = (*run.rows)[run.keys[at[best]++].pos];
            }
        });
    run_jobs(jobs);
    return out;
}

// Sorts each part's runs on a thread of its own, their names moved into
// `names` (slots after any already there), and merges them into `folders` and
// `files`, which were empty. The readers gathered which bytes change among
// their rows as they read them.
void order_parts(std::vector<Part>& parts, const Less& less, bool named, std::vector<Row>& folders,
                 std::vector<Row>& files, Names& names) {
    std::vector<std::uint32_t> base(parts.size());
    std::size_t n = names.slots.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        base[i] = static_cast<std::uint32_t>(n);
        n += parts[i].names.at.size();
    }
    std::size_t folder_rows = 0, file_rows = 0, folder_runs_n = 0, file_runs_n = 0;
    for (const Part& p : parts) {
        folder_rows += p.folders.size();
        file_rows += p.files.size();
        folder_runs_n += p.folders.empty() ? 0 : 1;
        file_runs_n += p.files.empty() ? 0 : 1;
    }
    // The room for the names' slots, then for the merged runs, is made on a
    // thread of its own while the parts are sorted (fresh memory costs a page
    // fault every few hundred bytes); one run is the merge itself. A part
    // takes its slots once its forms are sorted, when they are there.
    std::vector<Row> folder_room, file_room;
    std::latch slots_made(1);
    auto make_room = [&] {
        if (named) names.slots.resize(n);
        slots_made.count_down();
        if (folder_runs_n > 1) folder_room.resize(folder_rows);
        if (file_runs_n > 1) file_room.resize(file_rows);
    };
    std::thread room;
    try {
        room = std::thread(make_room);
    } catch (const std::system_error&) {
        make_room();
    }
    struct Joined {
        std::thread& t;
        ~Joined() {
            if (t.joinable()) t.join();
        }
    } joined{room};
    // The bytes that change among all the parts' rows of each kind, so that
    // every part packs its forms alike and the merge compares them (each
    // reader gathered its spread as it read its rows).
    Words folder_shape, file_shape;
    Changing folder_changing, file_changing;
    {
        bool folder_seen = false, file_seen = false;
        for (const Part& p : parts) {
            p.folder_spread.join_into(folder_changing, folder_shape, folder_seen);
            p.file_spread.join_into(file_changing, file_shape, file_seen);
        }
    }
    const Packing folder_packing(folder_changing, folder_shape), file_packing(file_changing, file_shape);
    // Each part is sorted by its forms, takes its slots among the order's
    // names, and puts rows of equal forms in order.
    Less own = less;
    own.names = &names.slots;
    std::vector<SortedRun> folder_runs(parts.size()), file_runs(parts.size());
    std::vector<std::function<void()>> jobs;
    for (std::size_t i = 0; i < parts.size(); ++i)
        jobs.emplace_back([&, i] {
            Part& p = parts[i];
            folder_runs[i] = {&p.folders, sorted_forms(p.folders, own, folder_packing)};
            file_runs[i] = {&p.files, sorted_forms(p.files, own, file_packing)};
            if (named) {
                slots_made.wait();
                const char* bytes = p.names.bytes.data();
                for (std::size_t j = 0; j < p.names.at.size(); ++j)
                    names.slots[base[i] + j] = std::string_view(bytes + p.names.at[j].first, p.names.at[j].second);
                for (auto* run : {&p.folders, &p.files})
                    for (Row& r : *run)
                        if (r.name != kWholeHead) r.name += base[i];
            }
            order_ties(folder_runs[i].keys, p.folders, own, folder_packing);
            order_ties(file_runs[i].keys, p.files, own, file_packing);
        });
    run_jobs(jobs);
    // The views stay where the bytes are: the blocks move, their bytes do not.
    for (Part& p : parts) {
        if (!p.names.bytes.empty()) names.blocks.push_back(std::move(p.names.bytes));
        std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(p.names.at);
    }
    std::erase_if(folder_runs, [](const SortedRun& r) { return r.keys.empty(); });
    std::erase_if(file_runs, [](const SortedRun& r) { return r.keys.empty(); });
    const auto threads = static_cast<unsigned>(std::max<std::size_t>(parts.size(), 1));
    if (room.joinable()) room.join();
    folders = merge_runs(folder_runs, less, folder_packing.complete, threads, std::move(folder_room));
    files = merge_runs(file_runs, less, file_packing.complete, threads, std::move(file_room));
}

// The first and last value of a range column the rows lie within, none when
// there are no rows: `first` and `last` give one value each.
Result<std::optional<Span>, Error> bounds(db::sqlite::Connection& c, const char* first, const char* last,
                                          std::int64_t parent_id) {
    std::int64_t v[2];
    int i = 0;
    for (const char* sql : {first, last}) {
        auto st = c.prepare(sql);
        if (!st.ok()) return err(db::sql_error(st.error()));
        if (std::string_view(sql).find("?1") != std::string_view::npos) st->bind(1, parent_id);
        auto has = st->step();
        if (!has.ok()) return err(db::sql_error(has.error()));
        if (!*has || st->is_null(0)) return std::optional<Span>{};
        v[i++] = st->get_int64(0);
    }
    return std::optional<Span>(Span{v[0], v[1]});
}

// Reads the all-files order: the compared columns of every entry of the type
// whose parent lies outside the trash, then sorted.
Result<void, Error> read_all(db::Database& database, query::EntryType type, db::SortBy by, const Less& less,
                             const std::function<bool(std::int64_t)>& in_trash, std::vector<Row>& run,
                             Names& names) {
    const ListingSource src = listing_source(by, false);
    // Keys the folders' index holds are read from it, over ranges of parents
    // and, past a first piece of a folder, of its children's ids; the others
    // from the table in rowid order.
    const bool from_index =
        !src.column || (std::string_view(src.column) != "name" && std::string_view(src.column) != "metadata");
    // Ties go by the id alone: the ranking is read only as the key itself.
    const bool ranked = by == db::SortBy::Ranking;
    const int key_col = ranked ? 3 : 2;
    std::string columns = ranked ? "SELECT id, parent_id, ranking" : "SELECT id, parent_id";
    if (src.column) columns += std::string(", ") + src.column;
    // The scan tests the parent and the type before it takes a row (CASE
    // evaluates in order).
    const std::string scan_sql =
        from_index ? std::string()
                   : std::string("SELECT rowid FROM entries WHERE rowid BETWEEN ?2 AND ?3 AND CASE WHEN parent_id <> ?1") +
                         type_condition(type) + " THEN " + kTakeRows + "(?4, id, parent_id, " + src.column +
                         ") ELSE 0 END ORDER BY rowid LIMIT 1";
    const std::string parents_sql = columns + " FROM entries WHERE parent_id BETWEEN ?2 AND ?3 AND parent_id <> ?1" +
                                    type_condition(type) + " ORDER BY parent_id, id LIMIT ?4";
    const std::string within_sql = columns + " FROM entries WHERE parent_id = ?1" + type_condition(type) +
                                   " AND id BETWEEN ?2 AND ?3 ORDER BY id LIMIT ?4";
    // The parents are asked about once the connection is let go, each once.
    std::vector<Part> parts;
    VL_TRY(database.with_connection<int>([&](db::sqlite::Connection& c) -> Result<int, Error> {
        VL_TRY_ASSIGN(const std::optional<Span> span,
                      from_index ? bounds(c, "SELECT parent_id FROM entries ORDER BY parent_id LIMIT 1",
                                          "SELECT parent_id FROM entries ORDER BY parent_id DESC LIMIT 1", 0)
                                 : bounds(c, "SELECT rowid FROM entries ORDER BY rowid LIMIT 1",
                                          "SELECT rowid FROM entries ORDER BY rowid DESC LIMIT 1", 0));
        if (!span) return 0;
        const PieceReader piece = [&](db::sqlite::Connection& pc, Span s, std::int64_t limit,
                                      Part& part) -> Result<std::vector<Span>, Error> {
            if (!from_index) {
                VL_TRY_ASSIGN(auto st, prepare_taking(pc, scan_sql));
                Taker taker{&part, &less, by, limit};
                st.bind_all(db::TRASH_ID, s.lo, s.hi);
                sqlite3_bind_pointer(st.raw(), 4, &taker, kTakerType, nullptr);
                reserve_rows(part.files, limit);
                auto has = st.step();
                if (!has.ok()) return err(taker.failed ? std::move(*taker.failed) : db::sql_error(has.error()));
                // A row: the one where it took `limit`.
                return rest_of(s, limit, taker.taken, *has ? st.get_int64(0) : 0);
            }
            auto st = pc.prepare(s.within ? within_sql : parents_sql);
            if (!st.ok()) return err(db::sql_error(st.error()));
            st->bind_all(s.within ? s.parent : db::TRASH_ID, s.lo, s.hi, limit);
            reserve_rows(part.files, limit);
            std::int64_t n = 0, last = 0;
            while (true) {
                auto has = st->step();
                if (!has.ok()) return err(db::sql_error(has.error()));
                if (!*has) break;
                Row r;
                r.id = st->get_int64(0);
                if (ranked) r.ranking = st->get_int64(2);
                VL_TRY(column_key(*st, key_col, by, r, part.names));
                part.files.push_back(r);
                part.file_spread.add(words_of(r, less));
                part.parents.push_back(st->get_int64(1));
                // Only a piece's last row tells where the rest of its range starts.
                if (++n == limit) last = r.id;
            }
            if (s.within) return rest_of(s, limit, n, last);
            if (limit < 0 || n < limit) return std::vector<Span>{};
            // The rest of the last row's folder, up to its largest id, then
            // the parents after it.
            std::vector<Span> left;
            const std::int64_t parent = part.parents.back();
            VL_TRY_ASSIGN(const std::optional<Span> ids,
                          bounds(pc, "SELECT id FROM entries WHERE parent_id = ?1 ORDER BY id LIMIT 1",
                                 "SELECT id FROM entries WHERE parent_id = ?1 ORDER BY id DESC LIMIT 1", parent));
            if (ids && last < ids->hi) left.push_back(Span{last + 1, ids->hi, parent, true});
            if (parent < s.hi) left.push_back(Span{parent + 1, s.hi});
            return left;
        };
        VL_TRY_ASSIGN(parts, read_parts(database, c, *span, piece));
        return 0;
    }));
    // Entries whose parent lies in the trash are left out, their name slots
    // freed (each part's slots follow those of the parts before it).
    // Rows come in runs of one parent or from a few parents in turn: a small
    // table of the latest answers stands before the map of all of them.
    std::unordered_map<std::int64_t, bool> trashed;
    struct Recent {
        std::int64_t parent = 0;
        bool known = false, trashed = false;
    };
    std::array<Recent, 64> recent{};
    auto lies_in_trash = [&](std::int64_t parent) {
        Recent& slot = recent[static_cast<std::size_t>((static_cast<std::uint64_t>(parent) * 0x9E3779B97F4A7C15u) >> 58)];
        if (slot.known && slot.parent == parent) return slot.trashed;
        auto [it, fresh] = trashed.try_emplace(parent, false);
        if (fresh) it->second = in_trash(parent);
        slot = {parent, true, it->second};
        return it->second;
    };
    std::uint32_t base = 0;
    for (Part& part : parts) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < part.files.size(); ++i) {
            if (lies_in_trash(part.parents[i])) {
                if (by == db::SortBy::Name && part.files[i].name != kWholeHead)
                    names.free.push_back(base + part.files[i].name);
                continue;
            }
            if (kept != i) part.files[kept] = part.files[i];
            ++kept;
        }
        part.files.resize(kept);
        std::vector<std::int64_t>().swap(part.parents);
        base += static_cast<std::uint32_t>(part.names.at.size());
    }
    std::vector<Row> no_folders;
    order_parts(parts, less, by == db::SortBy::Name, no_folders, run, names);
    return {};
}

// Whether the order's key lies outside the folder's index, so that each row is
// read from the table.
bool reads_rows(std::optional<db::SortBy> by) {
    const char* column = listing_source(by, false).column;
    return column && (std::string_view(column) == "name" || std::string_view(column) == "metadata");
}

// Whether reading every row of the table costs less than finding the
// folder's rows one by one through its index: a row passed in a scan costs
// about a quarter of one looked up, so the scan wins once the folder holds
// a quarter of the table. The folder's share is taken from the rows found at
// evenly spread rowids (counting it on its index walks that quarter first,
// milliseconds in a large library); the table's largest rowid stands for its
// size. Either way reads the same rows.
Result<bool, Error> scan_is_cheaper(db::sqlite::Connection& c, std::int64_t parent_id) {
    constexpr std::int64_t kLookupsPerScannedRow = 4;
    constexpr std::int64_t kFewRows = 4096;
    constexpr std::int64_t kProbes = 128;
    VL_TRY_ASSIGN(const std::optional<Span> rowids, bounds(c, "SELECT rowid FROM entries ORDER BY rowid LIMIT 1",
                                                           "SELECT rowid FROM entries ORDER BY rowid DESC LIMIT 1", 0));
    if (!rowids || rowids->hi < kFewRows) return false;
    auto st = c.prepare("SELECT parent_id FROM entries WHERE rowid >= ?1 ORDER BY rowid LIMIT 1");
    if (!st.ok()) return err(db::sql_error(st.error()));
    const auto width = static_cast<double>(rowids->hi) - static_cast<double>(rowids->lo);
    std::int64_t held = 0;
    for (std::int64_t i = 0; i < kProbes; ++i) {
        const auto at = rowids->lo + static_cast<std::int64_t>(width * static_cast<double>(2 * i + 1) /
                                                               static_cast<double>(2 * kProbes));
        sqlite3_reset(st->raw());
        st->bind(1, at);
        auto has = st->step();
        if (!has.ok()) return err(db::sql_error(has.error()));
        if (*has && st->get_int64(0) == parent_id) ++held;
    }
    return held * kLookupsPerScannedRow >= kProbes;
}

// Reads the listing's rows into its two runs, each then in the listing's
// order: only the columns the order compares, each read straight into its
// row's key as a whole row's read gives it, in the index's order where one
// holds it (checked, and sorted when not so).
Result<void, Error> read_runs(db::Database& database, std::int64_t parent_id, query::ChildKind kind,
                              std::optional<db::SortBy> by, const Less& less, std::vector<Row>& folders,
                              std::vector<Row>& files, Names& names) {
    const bool trash = parent_id == db::TRASH_ID;
    const int k = trash ? 4 : 3;
    const int rowid_col = k + (listing_source(by, trash).column ? 1 : 0);
    std::vector<Part> parts;
    VL_TRY(database.with_connection<int>([&](db::sqlite::Connection& c) -> Result<int, Error> {
        bool scan = false;
        if (reads_rows(by)) {
            VL_TRY_ASSIGN(scan, scan_is_cheaper(c, parent_id));
        }
        const std::string sql = listing_sql::piece(parent_id, kind, by, scan);
        // A scan outside the trash (which orders by a time as well) takes its
        // rows through the function; it tests the parent and the kind first
        // (CASE evaluates in order).
        const bool taken = scan && !trash;
        const std::string taking_sql =
            taken ? std::string("SELECT rowid FROM entries NOT INDEXED WHERE rowid BETWEEN ?2 AND ?3 AND CASE WHEN "
                                "parent_id = ?1") +
                        kind_condition(kind) + " THEN " + kTakeRows + "(?4, id, kind, ranking, " +
                        listing_source(by, trash).column + ") ELSE 0 END ORDER BY rowid LIMIT 1"
                  : std::string();
        VL_TRY_ASSIGN(const std::optional<Span> span,
                      scan ? bounds(c, "SELECT rowid FROM entries ORDER BY rowid LIMIT 1",
                                    "SELECT rowid FROM entries ORDER BY rowid DESC LIMIT 1", parent_id)
                           : bounds(c, "SELECT id FROM entries WHERE parent_id = ?1 ORDER BY id LIMIT 1",
                                    "SELECT id FROM entries WHERE parent_id = ?1 ORDER BY id DESC LIMIT 1", parent_id));
        if (!span) return 0;
        const PieceReader piece = [&](db::sqlite::Connection& pc, Span s, std::int64_t limit,
                                      Part& part) -> Result<std::vector<Span>, Error> {
            reserve_rows(part.files, limit);
            if (taken) {
                const std::size_t folders_before = part.folders.size(), files_before = part.files.size(),
                                  names_before = part.names.at.size(), bytes_before = part.names.bytes.size();
                VL_TRY_ASSIGN(auto st, prepare_taking(pc, taking_sql));
                Taker taker{&part, &less, *by, limit};
                st.bind_all(parent_id, s.lo, s.hi);
                sqlite3_bind_pointer(st.raw(), 4, &taker, kTakerType, nullptr);
                auto has = st.step();
                if (has.ok()) return rest_of(s, limit, taker.taken, *has ? st.get_int64(0) : 0);
                if (!taker.odd) return err(taker.failed ? std::move(*taker.failed) : db::sql_error(has.error()));
                // Read again row by row, from where the piece began.
                part.folders.resize(folders_before);
                part.files.resize(files_before);
                part.names.at.resize(names_before);
                part.names.bytes.resize(bytes_before);
            }
            auto st = pc.prepare(sql);
            if (!st.ok()) return err(db::sql_error(st.error()));
            st->bind_all(parent_id, s.lo, s.hi, limit);
            std::int64_t n = 0, last = 0;
            while (true) {
                auto has = st->step();
                if (!has.ok()) return err(db::sql_error(has.error()));
                if (!*has) break;
                Row r;
                r.id = st->get_int64(0);
                VL_TRY_ASSIGN(const db::EntryKind entry_kind, db::fe::kind_column(*st, 1));
                r.ranking = st->get_int64(2);
                if (trash) {
                    VL_TRY_ASSIGN(r.updated_at, time_ticks(*st, 3));
                }
                VL_TRY(column_key(*st, k, by, r, part.names));
                if (entry_kind == db::EntryKind::Folder) {
                    part.folders.push_back(r);
                    part.folder_spread.add(words_of(r, less));
                } else {
                    part.files.push_back(r);
                    part.file_spread.add(words_of(r, less));
                }
                // Only a piece's last row tells where the rest of its range starts.
                if (++n == limit) last = scan ? st->get_int64(rowid_col) : r.id;
            }
            return rest_of(s, limit, n, last);
        };
        VL_TRY_ASSIGN(parts, read_parts(database, c, *span, piece));
        return 0;
    }));
    order_parts(parts, less, by == db::SortBy::Name, folders, files, names);
    return {};
}

// A page by id this many rows or more from its listing's start reaches its
// position by counting the folder's rows over ranges of ids, several ranges at
// once on pooled connections, instead of passing every row before it on one:
// the index is read as far, in a fraction of the time.
constexpr std::uint64_t kCountedPageRows = 20000;
// The ranges one count splits the folder's ids into: the page itself then
// passes at most the rows of one range.
constexpr std::uint64_t kCountRanges = 256;

// The ids a page's statement steps through, its first column.
Result<std::vector<std::int64_t>, Error> page_ids(db::sqlite::Statement& st, std::uint64_t limit) {
    std::vector<std::int64_t> ids;
    ids.reserve(limit);
    while (true) {
        auto has = st.step();
        if (!has.ok()) return err(db::sql_error(has.error()));
        if (!*has) break;
        ids.push_back(st.get_int64(0));
    }
    return ids;
}

// One page by id (Desc: from the largest) `offset` rows from the start of a
// folder whose ids lie from `ids.lo` to `ids.hi`. Ranges of those ids are
// counted from the listing's start, on as many connections as the pool can
// spare, until the counted ones hold the page's first row; a range that holds
// it far from its own start is counted again in ranges of its own. The page
// is then read from that range's start. Each count sees what was committed
// when it began: a write committed meanwhile moves the page as it moves the
// pages around it.
Result<std::vector<std::int64_t>, Error> counted_id_page(db::Database& database, db::sqlite::Connection& own,
                                                         std::int64_t parent_id, bool desc, Span ids,
                                                         std::uint64_t offset, std::uint64_t limit) {
    const std::string count_sql = listing_sql::count_ids();
    while (offset >= kCountedPageRows) {
        // The number of ids in the span, 0 for all of them.
        const std::uint64_t width = static_cast<std::uint64_t>(ids.hi) - static_cast<std::uint64_t>(ids.lo) + 1;
        if (width != 0 && width < kCountRanges) break;
        const std::uint64_t step = width == 0 ? (std::uint64_t{1} << 63) / (kCountRanges / 2) : width / kCountRanges;
        // Range r: the r-th share of the ids from the listing's start.
        auto range = [&](std::uint64_t r) {
            const std::uint64_t first = r * step, last = r + 1 == kCountRanges ? width - 1 : (r + 1) * step - 1;
            const auto lo = static_cast<std::uint64_t>(ids.lo), hi = static_cast<std::uint64_t>(ids.hi);
            return desc ? Span{static_cast<std::int64_t>(hi - last), static_cast<std::int64_t>(hi - first)}
                        : Span{static_cast<std::int64_t>(lo + first), static_cast<std::int64_t>(lo + last)};
        };
        struct Counts {
            std::mutex mu;
            std::vector<std::int64_t> of = std::vector<std::int64_t>(kCountRanges, -1);
            std::uint64_t next = 0;    // the next range to count
            std::uint64_t done = 0;    // the ranges from the start counted, all of them
            std::uint64_t before = 0;  // their rows
            bool enough = false;       // range `done` holds the page's first row
            std::optional<Error> failed;
        } counts;
        auto work = [&](db::sqlite::Connection& c) {
            auto st = c.prepare(count_sql);
            std::unique_lock lock(counts.mu);
            if (!st.ok()) {
                if (!counts.failed) counts.failed = db::sql_error(st.error());
                return;
            }
            while (!counts.enough && !counts.failed && counts.next < kCountRanges) {
                const std::uint64_t r = counts.next++;
                lock.unlock();
                const Span s = range(r);
                sqlite3_reset(st->raw());
                st->bind_all(parent_id, s.lo, s.hi);
                auto has = st->step();
                const std::int64_t n = has.ok() && *has ? st->get_int64(0) : 0;
                lock.lock();
                if (!has.ok()) {
                    if (!counts.failed) counts.failed = db::sql_error(has.error());
                    return;
                }
                counts.of[r] = n;
                while (counts.done < kCountRanges && counts.of[counts.done] >= 0) {
                    const auto held = static_cast<std::uint64_t>(counts.of[counts.done]);
                    if (counts.before + held > offset) {
                        counts.enough = true;
                        break;
                    }
                    counts.before += held;
                    ++counts.done;
                }
            }
        };
        std::vector<std::function<void()>> jobs{[&] { work(own); }};
        if (database.reads_in_parallel())
            for (unsigned i = 1; i < reader_count(); ++i)
                jobs.emplace_back([&] {
                    std::optional<db::sqlite::Pool::Lease> lease;
                    try {
                        lease = database.pool().try_get(kSpareConnections);
                    } catch (const std::exception&) {
                    }
                    if (lease) work(lease->conn());
                });
        run_jobs(jobs);
        if (counts.failed) return err(std::move(*counts.failed));
        // No range holds it: the page lies past the end.
        if (!counts.enough) return std::vector<std::int64_t>{};
        ids = range(counts.done);
        offset -= counts.before;
    }
    auto st = own.prepare(listing_sql::id_page_from(desc));
    if (!st.ok()) return err(db::sql_error(st.error()));
    st->bind_all(parent_id, desc ? ids.hi : ids.lo, static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset));
    return page_ids(*st, limit);
}

// One page read straight from the index that holds the listing's order.
Result<std::vector<std::int64_t>, Error> index_page(db::Database& database, std::int64_t parent_id,
                                                    std::optional<db::SortBy> by, std::optional<db::SortOrder> order,
                                                    std::uint64_t offset, std::uint64_t limit) {
    const std::string sql = listing_sql::page(by, order);
    return database.with_connection<std::vector<std::int64_t>>(
        [&](db::sqlite::Connection& c) -> Result<std::vector<std::int64_t>, Error> {
            if (by == db::SortBy::Id && offset >= kCountedPageRows) {
                VL_TRY_ASSIGN(const std::optional<Span> ids,
                              bounds(c, "SELECT id FROM entries WHERE parent_id = ?1 ORDER BY id LIMIT 1",
                                     "SELECT id FROM entries WHERE parent_id = ?1 ORDER BY id DESC LIMIT 1", parent_id));
                if (!ids) return std::vector<std::int64_t>{};
                return counted_id_page(database, c, parent_id, order == db::SortOrder::Desc, *ids, offset, limit);
            }
            auto st = c.prepare(sql);
            if (!st.ok()) return err(db::sql_error(st.error()));
            st->bind_all(parent_id, static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset));
            return page_ids(*st, limit);
        });
}

using Changes = std::unordered_map<std::int64_t, std::shared_ptr<const db::Entry>>;

// Removes the rows of `ids` from the sorted run `run`, freeing their name slots.
void remove_rows(std::vector<Row>& run, const Changes& ids, std::vector<std::uint32_t>& free_names, bool named) {
    auto drop = [&](const Row& r) {
        if (named && r.name != kWholeHead) free_names.push_back(r.name);
    };
    if (ids.size() <= kFewChanges) {
        for (const auto& change : ids) {
            // A named copy: clang 14 cannot capture a structured binding.
            const std::int64_t id = change.first;
            std::erase_if(run, [&](const Row& r) {
                if (r.id != id) return false;
                drop(r);
                return true;
            });
        }
        return;
    }
    std::erase_if(run, [&](const Row& r) {
        if (ids.count(r.id) == 0) return false;
        drop(r);
        return true;
    });
}

// Puts `rows` into the sorted run `run`.
void insert_rows(std::vector<Row>& run, std::vector<Row> rows, const Less& less) {
    if (rows.size() <= kFewChanges) {
        for (auto& r : rows) run.insert(std::upper_bound(run.begin(), run.end(), r, less), std::move(r));
        return;
    }
    std::sort(rows.begin(), rows.end(), less);
    const auto mid = static_cast<std::ptrdiff_t>(run.size());
    run.insert(run.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    std::inplace_merge(run.begin(), run.begin() + mid, run.end(), less);
}

// How many of the `k` first rows of the merge of the two runs come from `a`.
std::size_t split(const std::vector<Row>& a, const std::vector<Row>& b, std::size_t k, const Less& less) {
    std::size_t lo = k > b.size() ? k - b.size() : 0, hi = std::min(k, a.size());
    while (lo < hi) {
        const std::size_t i = lo + (hi - lo) / 2;
        if (less(a[i], b[k - i - 1]))
            lo = i + 1;
        else
            hi = i;
    }
    return lo;
}

}  // namespace

void FolderListings::mark_order(Order& order, std::int64_t entry_id, const std::shared_ptr<const db::Entry>& now) {
    if (order.stale) return;
    if (order.changed.size() >= kMaxChanged) {
        order.stale = true;
        order.changed.clear();
        return;
    }
    order.changed.insert_or_assign(entry_id, now);
}

void FolderListings::mark(std::int64_t folder_id, std::int64_t entry_id, const std::shared_ptr<const db::Entry>& now) {
    for (auto& [key, order] : orders_)
        if (key.parent_id == folder_id) mark_order(*order, entry_id, now);
}

void FolderListings::note(const db::Event& e) {
    std::lock_guard lock(mu_);
    if (!all_orders_.empty()) {
        std::visit(
            [&](const auto& ev) {
                using T = std::decay_t<decltype(ev)>;
                if constexpr (std::is_same_v<T, db::event::EntryCreated> || std::is_same_v<T, db::event::EntryUpdated> ||
                              std::is_same_v<T, db::event::EntryDeleted>) {
                    bool whole = false;
                    std::shared_ptr<const db::Entry> now;
                    if constexpr (std::is_same_v<T, db::event::EntryDeleted>) {
                        whole = ev.entry.kind == db::EntryKind::Folder;
                    } else {
                        now = std::make_shared<db::Entry>(ev.entry);
                        if constexpr (std::is_same_v<T, db::event::EntryUpdated>)
                            whole = ev.entry.kind == db::EntryKind::Folder && ev.old.parent_id != ev.entry.parent_id;
                    }
                    // A folder moved or gone may take what it holds into or out of the trash.
                    for (auto& [key, order] : all_orders_) {
                        if (whole) {
                            order->stale = true;
                            order->changed.clear();
                        } else {
                            mark_order(*order, ev.entry.id, now);
                        }
                    }
                }
            },
            e);
    }
    if (orders_.empty()) return;
    auto kept = [&](std::int64_t folder_id) {
        return std::any_of(orders_.begin(), orders_.end(), [&](const auto& o) { return o.first.parent_id == folder_id; });
    };
    std::visit(
        [&](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, db::event::EntryCreated> || std::is_same_v<T, db::event::EntryUpdated>) {
                if (kept(ev.entry.parent_id)) mark(ev.entry.parent_id, ev.entry.id, std::make_shared<db::Entry>(ev.entry));
                if constexpr (std::is_same_v<T, db::event::EntryUpdated>)
                    if (ev.old.parent_id != ev.entry.parent_id) mark(ev.old.parent_id, ev.old.id, nullptr);
            } else if constexpr (std::is_same_v<T, db::event::EntryDeleted>) {
                mark(ev.entry.parent_id, ev.entry.id, nullptr);
            }
            // The other kinds change no entry row, so no listing.
        },
        e);
}

FolderListings::Held FolderListings::held(const Key& key) {
    std::shared_ptr<Order> order;
    {
        std::lock_guard lock(mu_);
        for (const auto& [k, o] : orders_)
            if (k == key) order = o;
    }
    if (!order) return Held::None;
    std::lock_guard refresh(order->refresh);
    return order->built ? Held::Built : Held::Noted;
}

std::shared_ptr<FolderListings::Order> FolderListings::order_for(const Key& key) {
    // Without room to keep orders every page reads and sorts afresh.
    if (capacity_ == 0) return std::make_shared<Order>();
    std::lock_guard lock(mu_);
    for (auto it = orders_.begin(); it != orders_.end(); ++it) {
        if (!(it->first == key)) continue;
        orders_.splice(orders_.begin(), orders_, it);
        return orders_.front().second;
    }
    // Kept before it is read, so changes committed meanwhile are marked in it.
    orders_.emplace_front(key, std::make_shared<Order>());
    if (orders_.size() > capacity_) orders_.pop_back();
    return orders_.front().second;
}

std::shared_ptr<FolderListings::Order> FolderListings::all_order_for(const AllKey& key) {
    if (capacity_ == 0) return std::make_shared<Order>();
    std::lock_guard lock(mu_);
    for (auto it = all_orders_.begin(); it != all_orders_.end(); ++it) {
        if (!(it->first == key)) continue;
        all_orders_.splice(all_orders_.begin(), all_orders_, it);
        return all_orders_.front().second;
    }
    all_orders_.emplace_front(key, std::make_shared<Order>());
    if (all_orders_.size() > capacity_) all_orders_.pop_back();
    return all_orders_.front().second;
}

Result<std::vector<std::int64_t>, Error> FolderListings::all_files_page(
    db::Database& database, const AllFilesPage& p, const std::function<bool(std::int64_t)>& in_trash) {
    std::vector<std::int64_t> ids;
    if (p.limit == 0) return ids;
    const AllKey key{p.type, static_cast<int>(p.sort_by)};
    std::shared_ptr<Order> order = all_order_for(key);
    std::lock_guard refresh(order->refresh);
    const Less less{p.sort_by, false, &order->names.slots, true};
    Changes changed;
    bool stale = false;
    {
        std::lock_guard lock(mu_);
        changed.swap(order->changed);
        stale = order->stale;
        order->stale = false;
    }
    std::vector<Row>& run = order->files;
    const bool named = p.sort_by == db::SortBy::Name;
    if (!order->built || stale) {
        // Whatever was noted up to here is in what is read now.
        order->built = false;
        run.clear();
        order->names = Names{};
        VL_TRY(read_all(database, p.type, p.sort_by, less, in_trash, run, order->names));
        order->built = true;
        // What was committed while the readers read is taken in at once.
        std::lock_guard lock(mu_);
        changed.swap(order->changed);
        order->changed.clear();
        if (order->stale) changed.clear();
    }
    if (!changed.empty()) {
        remove_rows(run, changed, order->names.free, named);
        std::vector<Row> rows;
        for (const auto& [id, now] : changed)
            if (now && now->parent_id != db::TRASH_ID && of_type(*now, p.type) && !in_trash(now->parent_id))
                rows.push_back(row_of(*now, p.sort_by, order->names));
        insert_rows(run, std::move(rows), less);
    }
    const std::uint64_t n = run.size();
    const std::uint64_t start = (std::max<std::uint64_t>(p.page, 1) - 1) * p.limit;
    if (start >= n) return ids;
    const std::uint64_t end = std::min(start + p.limit, n);
    ids.reserve(end - start);
    const bool desc = p.sort_order == db::SortOrder::Desc;
    for (std::uint64_t i = start; i < end; ++i) ids.push_back(run[desc ? n - 1 - i : i].id);
    return ids;
}

Result<void, Error> FolderListings::bring_up_to_date(db::Database& database, const Key& key,
                                                     std::optional<db::SortBy> sort_by, Order& order) {
    const Less less{sort_by, key.parent_id == db::TRASH_ID, &order.names.slots};
    Changes changed;
    bool stale = false;
    {
        std::lock_guard lock(mu_);
        changed.swap(order.changed);
        stale = order.stale;
        order.stale = false;
    }
    if (!order.built || stale) {
        // Whatever was noted up to here is in what is read now.
        order.built = false;
        order.folders.clear();
        order.files.clear();
        order.names = Names{};
        VL_TRY(read_runs(database, key.parent_id, key.kind, sort_by, less, order.folders, order.files, order.names));
        order.built = true;
        // What was committed while the readers read is taken in at once.
        std::lock_guard lock(mu_);
        changed.swap(order.changed);
        order.changed.clear();
        if (order.stale) return {};
    }
    if (changed.empty()) return {};
    const bool named = sort_by == db::SortBy::Name;
    remove_rows(order.folders, changed, order.names.free, named);
    remove_rows(order.files, changed, order.names.free, named);
    std::vector<Row> folders, files;
    for (const auto& [id, now] : changed)
        if (now && member(*now, key.parent_id, key.kind))
            (now->kind == db::EntryKind::Folder ? folders : files)
                .push_back(row_of(*now, sort_by, order.names));
    insert_rows(order.folders, std::move(folders), less);
    insert_rows(order.files, std::move(files), less);
    return {};
}

Result<std::vector<std::int64_t>, Error> FolderListings::page(db::Database& database, const ListingPage& p) {
    const Key key{p.parent_id, p.kind, p.sort_by ? static_cast<int>(*p.sort_by) : -1};
    // A page within the first rows of a plain listing whose order is a
    // column's comes straight from that column's index, until an order is kept.
    const ListingSource src = listing_source(p.sort_by, p.parent_id == db::TRASH_ID);
    const std::uint64_t rows = src.order == kRankOrder ? kRankPageRows : kIndexPageRows;
    if (src.direct && p.kind == query::ChildKind::Any && !p.pin_folders && p.page >= 1 && p.limit >= 1 &&
        p.limit <= rows && p.page <= rows / p.limit) {
        const std::uint64_t offset = (p.page - 1) * p.limit;
        const bool deep = offset >= kShallowRows;
        const Held h = held(key);
        if (h == Held::None || (h == Held::Noted && !deep)) {
            // Noted (kept, not yet read) by its first deep page.
            if (deep) order_for(key);
            return index_page(database, p.parent_id, p.sort_by, p.sort_order, offset, p.limit);
        }
    }
    std::shared_ptr<Order> order = order_for(key);
    std::lock_guard refresh(order->refresh);
    const Less less{p.sort_by, p.parent_id == db::TRASH_ID, &order->names.slots};
    VL_TRY(bring_up_to_date(database, key, p.sort_by, *order));

    const bool desc = p.sort_order == db::SortOrder::Desc;
    const std::vector<Row>& folders = order->folders;
    const std::vector<Row>& files = order->files;
    const std::uint64_t n = folders.size() + files.size();
    // Page P of L ids, in wrapping unsigned arithmetic.
    const std::uint64_t start = (p.page - 1) * p.limit;
    const std::uint64_t end = std::min(p.page * p.limit, n);
    std::vector<std::int64_t> ids;
    if (start > end) return ids;
    ids.reserve(end - start);
    if (p.pin_folders) {
        // The folders' run, then the files' run; Desc mirrors each run.
        auto at = [&](std::uint64_t i) {
            const std::vector<Row>* run = &folders;
            if (i >= run->size()) i -= run->size(), run = &files;
            return desc ? (*run)[run->size() - 1 - i].id : (*run)[i].id;
        };
        for (std::uint64_t i = start; i < end; ++i) ids.push_back(at(i));
        return ids;
    }
    // One run: the merge of both, walked from the split at the first
    // position; Desc is the mirror of the whole.
    const std::uint64_t lo = desc ? n - end : start, hi = desc ? n - start : end;
    std::size_t a = split(folders, files, lo, less), b = lo - a;
    for (std::uint64_t i = lo; i < hi; ++i) {
        if (b >= files.size() || (a < folders.size() && less(folders[a], files[b])))
            ids.push_back(folders[a++].id);
        else
            ids.push_back(files[b++].id);
    }
    if (desc) std::reverse(ids.begin(), ids.end());
    return ids;
}

}  // namespace vellora::core::library
