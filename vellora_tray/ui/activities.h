// The activity list: the entries most recently added to the library, oldest
// first, each with one image in the thumbnail image list at the same index.
// Single-threaded (window thread); a reentrant change ends the program, the
// list-source reads answer none instead.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/image_list.h"
#include "vellora_tray/ui/dispatch.h"

namespace vellora::tray::ui {

struct Activity {
    std::string name;
    std::int64_t id = 0;
    std::optional<std::string> picture;  // pending picture path; taken at the first image request
};

// What the list view reads its rows through; indices are record indices.
class ListSource {
public:
    virtual ~ListSource() = default;
    virtual const platform::ImageList* image_list() = 0;
    virtual std::optional<std::int32_t> image(std::int32_t index) = 0;
    virtual std::optional<std::shared_ptr<const std::string>> text(std::int32_t index) = 0;
    virtual std::optional<std::int64_t> id(std::int32_t index) = 0;
};

class ActivityList : public ListSource {
public:
    ActivityList(std::size_t capacity, std::uint32_t edge, std::int32_t rounded, std::int32_t radius,
                 std::shared_ptr<Dispatcher> dispatcher);

    void push(Activity activity);
    void remove(std::int64_t id);
    std::pair<bool, std::size_t> update(std::int64_t id, std::string name, std::optional<std::string> picture);
    std::pair<bool, std::size_t> set_image(std::int64_t id, std::span<const std::uint8_t> bytes);
    void clear();
    std::size_t len() const { return records_.size(); }
    const std::deque<Activity>& records() const { return records_; }
    std::uint32_t edge() const { return edge_; }

    const platform::ImageList* image_list() override;
    std::optional<std::int32_t> image(std::int32_t index) override;
    std::optional<std::shared_ptr<const std::string>> text(std::int32_t index) override;
    std::optional<std::int64_t> id(std::int32_t index) override;

private:
    class Exclusive;
    std::size_t capacity_;
    std::uint32_t edge_;
    std::int32_t rounded_;
    std::int32_t radius_;
    std::shared_ptr<Dispatcher> dispatcher_;
    std::deque<Activity> records_;
    platform::ImageList images_;
    platform::BitmapHandle placeholder_;
    bool in_use_ = false;
};

}  // namespace vellora::tray::ui
