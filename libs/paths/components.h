// The POSIX component model of a path: an optional root ("/"), then `.`, `..`
// and normal components. Only "/" separates; repeated and trailing separators
// make no component, and a `.` that is not the first component is dropped.
#pragma once

#include <string_view>
#include <vector>

namespace vellora::paths {

enum class ComponentKind { Root, CurDir, ParentDir, Normal };

struct Component {
    ComponentKind kind;
    std::string_view text;  // a view into the path; "/" for the root
    size_t offset;          // where the component starts in the path
};

std::vector<Component> components(std::string_view path);

// The raw segments: the non-empty runs between "/" separators, in order, an
// inner "." or ".." included.
struct Segment {
    std::string_view text;
    size_t offset;
};
std::vector<Segment> segments(std::string_view path);
bool is_absolute(std::string_view path);

}  // namespace vellora::paths
