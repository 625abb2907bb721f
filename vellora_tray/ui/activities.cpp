/*
 * Keeps a bounded deque of records and an image list in step, so that one index means the same
 * entry in both. A new entry starts with the placeholder bitmap; the first request for its image
 * sends the pending picture path out as a LoadThumb event, and set_image puts decoded bytes into
 * the slot found by id. Changes hold Exclusive for their whole body, and the reads test the same
 * flag.
 */
#include "vellora_tray/ui/activities.h"

#include "base/log.h"
#include "vellora_tray/ui/fatal.h"
#include "vellora_tray/ui/image.h"

namespace vellora::tray::ui {

namespace {
constexpr const char* kActivitiesTarget = "vellora_tray::win::activities";
}

// Marks the list in use for one change; a second holder is a reentrancy fault.
class ActivityList::Exclusive {
public:
    explicit Exclusive(ActivityList& l) : l_(l) {
        if (l_.in_use_) fatal("already borrowed: BorrowMutError");
        l_.in_use_ = true;
    }
    // Runs on the early returns of update and set_image too, so the flag cannot stay set after
    // them.
    ~Exclusive() { l_.in_use_ = false; }

private:
    ActivityList& l_;
};

ActivityList::ActivityList(std::size_t capacity, std::uint32_t edge, std::int32_t rounded, std::int32_t radius,
                           std::shared_ptr<Dispatcher> dispatcher)
    : capacity_(capacity),
      edge_(edge),
      rounded_(rounded),
      radius_(radius),
      dispatcher_(std::move(dispatcher)),
      images_(edge, edge, static_cast<std::uint32_t>(capacity)),
      placeholder_(platform::create_bitmap(edge, edge)) {}

void ActivityList::push(Activity activity) {
    Exclusive ex(*this);
    // Makes room before adding: with capacity 3 and 3 records, index 0 leaves both containers and
    // the new entry becomes index 2. The empty test ends the loop when the capacity is 0.
    while (!records_.empty() && records_.size() >= capacity_) {
        records_.pop_front();
        images_.remove(0);
    }
    records_.push_back(std::move(activity));
    images_.add(*placeholder_);
}

void ActivityList::remove(std::int64_t id) {
    Exclusive ex(*this);
    // Every record with the id goes, and with it its image, so that image i stays record i's.
    for (std::size_t i = records_.size(); i-- > 0;) {
        if (records_[i].id != id) continue;
        // Going from the back, an erase shifts only entries already checked.
        records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
        images_.remove(static_cast<int>(i));
    }
}

std::pair<bool, std::size_t> ActivityList::update(std::int64_t id, std::string name,
                                                  std::optional<std::string> picture) {
    Exclusive ex(*this);
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (records_[i].id != id) continue;
        records_[i].name = std::move(name);
        // Without a new picture a pending path stays; with one, the next image request dispatches
        // a load again.
        if (picture) records_[i].picture = std::move(picture);
        return {true, i};
    }
    return {false, records_.size()};
}

std::pair<bool, std::size_t> ActivityList::set_image(std::int64_t id, std::span<const std::uint8_t> bytes) {
    Exclusive ex(*this);
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (records_[i].id != id) continue;
        auto bm = image::load_thumbnail(bytes, rounded_, radius_);
        if (!bm) {
            log::error(kActivitiesTarget, "Failed to load image", {{"error", bm.error().display()}});
            // The index tells the failures apart: with 4 records, {false, 1} is a failed decode
            // and {false, 4} an unknown id.
            return {false, i};
        }
        images_.replace(static_cast<int>(i), **bm);
        return {true, i};
    }
    return {false, records_.size()};
}

void ActivityList::clear() {
    Exclusive ex(*this);
    records_.clear();
    images_.remove(-1);
}

const platform::ImageList* ActivityList::image_list() {
    if (in_use_) fatal("already mutably borrowed: BorrowError");
    return &images_;
}

std::optional<std::int32_t> ActivityList::image(std::int32_t index) {
    if (in_use_ || index < 0 || static_cast<std::size_t>(index) >= records_.size()) return std::nullopt;
    Activity& a = records_[static_cast<std::size_t>(index)];
    if (a.picture) {
        std::string path = std::move(*a.picture);
        // A moved-from optional still holds a value, so without the reset each later request would
        // dispatch another load. After it, requests return the index, which shows the slot's
        // current bitmap until set_image replaces it.
        a.picture.reset();
        dispatcher_->dispatch(tray_event::LoadThumb{static_cast<std::int32_t>(edge_),
                                                    static_cast<std::int32_t>(edge_), std::move(path), a.id});
        return std::nullopt;
    }
    return index;
}

std::optional<std::shared_ptr<const std::string>> ActivityList::text(std::int32_t index) {
    if (in_use_ || index < 0 || static_cast<std::size_t>(index) >= records_.size()) return std::nullopt;
    // The caller gets its own copy, which outlives later changes to the record.
    return std::make_shared<const std::string>(records_[static_cast<std::size_t>(index)].name);
}

std::optional<std::int64_t> ActivityList::id(std::int32_t index) {
    if (in_use_ || index < 0 || static_cast<std::size_t>(index) >= records_.size()) return std::nullopt;
    return records_[static_cast<std::size_t>(index)].id;
}

}  // namespace vellora::tray::ui
