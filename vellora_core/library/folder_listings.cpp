#include "vellora_core/library/folder_listings.h"

#include <algorithm>
#include <numeric>
#include <variant>

#include "vellora_core/db/entry_sort.h"
#include "vellora_core/db/fe/entry_reads.h"

namespace vellora::core::library {

namespace {

template <class T>
bool absent_first_less(const std::optional<T>& a, const std::optional<T>& b) {
    if (!a || !b) return !a && b;
    return *a < *b;
}

// Indices of `rows` in ascending order of the key; keys read from the
// metadata are read once per entry, not at every comparison.
std::vector<std::size_t> ascending(const std::vector<db::Entry>& rows, std::optional<db::SortBy> sort_by) {
    std::vector<std::size_t> idx(rows.size());
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    if (!sort_by) return idx;
    const db::SortBy key = *sort_by;
    if (key == db::SortBy::Dimensions) {
        std::vector<std::uint64_t> area(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) area[i] = db::sort::entry_area(rows[i]);
        std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return area[a] < area[b]; });
    } else if (key == db::SortBy::Creation || key == db::SortBy::Modification) {
        std::vector<std::optional<db::DateTime>> t(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            t[i] = key == db::SortBy::Creation ? rows[i].creation_time() : rows[i].modification_time();
        std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return absent_first_less(t[a], t[b]); });
    } else {
        std::stable_sort(idx.begin(), idx.end(),
                         [&](std::size_t a, std::size_t b) { return db::sort::entry_less(key, rows[a], rows[b]); });
    }
    return idx;
}

}  // namespace

void FolderListings::touch(std::int64_t folder_id) { changed_at_[folder_id] = clock_; }

void FolderListings::note(const db::Event& e) {
    std::lock_guard lock(mu_);
    ++clock_;
    std::visit(
        [&](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, db::event::EntryCreated> || std::is_same_v<T, db::event::EntryDeleted>) {
                touch(ev.entry.parent_id);
            } else if constexpr (std::is_same_v<T, db::event::EntryUpdated>) {
                touch(ev.entry.parent_id);
                touch(ev.old.parent_id);
            }
            // The other kinds change no entry row, so no listing.
        },
        e);
}

bool FolderListings::fresh(const Key& key, const Order& o) const {
    auto it = changed_at_.find(key.parent_id);
    return it == changed_at_.end() || it->second <= o.built_at;
}

Result<std::shared_ptr<const FolderListings::Order>, Error> FolderListings::order_for(db::Database& database,
                                                                                   const Key& key,
                                                                                   std::optional<db::SortBy> sort_by) {
    std::uint64_t started = 0;
    {
        std::lock_guard lock(mu_);
        for (auto it = orders_.begin(); it != orders_.end(); ++it) {
            if (!(it->first == key)) continue;
            if (fresh(key, *it->second)) {
                orders_.splice(orders_.begin(), orders_, it);
                return orders_.front().second;
            }
            orders_.erase(it);
            break;
        }
        started = clock_;
    }
    // A change noted after `started` may be missing from what is read here:
    // the order is then kept as of `started` and the change drops it.
    VL_TRY_ASSIGN(auto rows, db::fe::find_children(database, key.parent_id, key.kind));
    auto order = std::make_shared<Order>();
    order->built_at = started;
    const auto idx = ascending(rows, sort_by);
    order->all.reserve(rows.size());
    for (std::size_t i : idx) {
        order->all.push_back(rows[i].id);
        (rows[i].kind == db::EntryKind::Folder ? order->folders : order->files).push_back(rows[i].id);
    }
    std::lock_guard lock(mu_);
    if (fresh(key, *order)) {
        orders_.emplace_front(key, order);
        if (orders_.size() > capacity_) orders_.pop_back();
    }
    return std::shared_ptr<const Order>(std::move(order));
}

Result<std::vector<std::int64_t>, Error> FolderListings::page(db::Database& database, const ListingPage& p) {
    const Key key{p.parent_id, p.kind, p.sort_by ? static_cast<int>(*p.sort_by) : -1};
    VL_TRY_ASSIGN(auto order, order_for(database, key, p.sort_by));
    const bool desc = p.sort_order == db::SortOrder::Desc;
    // The listing: one run, or the folders' run then the files' run; Desc
    // mirrors each run.
    const std::vector<std::int64_t>* runs[2] = {&order->all, nullptr};
    if (p.pin_folders) runs[0] = &order->folders, runs[1] = &order->files;
    const std::uint64_t n = runs[0]->size() + (runs[1] ? runs[1]->size() : 0);
    auto at = [&](std::uint64_t i) {
        const auto* run = runs[0];
        if (i >= run->size()) i -= run->size(), run = runs[1];
        return desc ? (*run)[run->size() - 1 - i] : (*run)[i];
    };
    // Page P of L ids, in wrapping unsigned arithmetic.
    const std::uint64_t start = (p.page - 1) * p.limit;
    const std::uint64_t end = std::min(p.page * p.limit, n);
    std::vector<std::int64_t> ids;
    if (start <= end) {
        ids.reserve(end - start);
        for (std::uint64_t i = start; i < end; ++i) ids.push_back(at(i));
    }
    return ids;
}

}  // namespace vellora::core::library
