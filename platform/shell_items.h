// Shell item identifier lists: ILCreateFromPathW, ILGetSize, and ILFree (the
// list is a value; dropping it frees it). Linux has no shell namespace, so the
// Linux model is deterministic: one item per component of an absolute path,
// each item a 16-bit byte count (itself included) followed by the component's
// UTF-16 units, and a zero count at the end. An empty or relative path, or a
// component too long for one item, gives no list. The model can be told to
// fail for given paths, which is how tests reach the "no list" answer for a
// path the shell would refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::platform {

// An absolute item identifier list with its terminating zero entry.
using ItemIdList = std::vector<uint8_t>;

// ILGetSize: the bytes of the list, its zero entry included.
std::size_t il_get_size(const ItemIdList& list);

class ShellItems {
  public:
    virtual ~ShellItems() = default;
    // ILCreateFromPathW; empty when the path gives no list.
    virtual std::optional<ItemIdList> create_from_path(std::u16string_view path) = 0;
};

class PathShellItems : public ShellItems {
  public:
    PathShellItems() = default;
    explicit PathShellItems(std::set<std::u16string> failing) : failing_(std::move(failing)) {}
    std::optional<ItemIdList> create_from_path(std::u16string_view path) override;

  private:
    std::set<std::u16string> failing_;
};

}  // namespace vellora::platform
