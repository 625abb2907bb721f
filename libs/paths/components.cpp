#include "libs/paths/components.h"

namespace vellora::paths {

std::vector<Component> components(std::string_view path) {
    std::vector<Component> out;
    size_t i = 0;
    bool rooted = !path.empty() && path[0] == '/';
    if (rooted) {
        out.push_back({ComponentKind::Root, path.substr(0, 1), 0});
        i = 1;
    }
    bool first = true;
    for (const Segment& s : segments(path.substr(i))) {
        const size_t at = s.offset + i;
        if (s.text == ".") {
            if (first && !rooted) out.push_back({ComponentKind::CurDir, s.text, at});
        } else if (s.text == "..") {
            out.push_back({ComponentKind::ParentDir, s.text, at});
        } else {
            out.push_back({ComponentKind::Normal, s.text, at});
        }
        first = false;
    }
    return out;
}

std::vector<Segment> segments(std::string_view path) {
    std::vector<Segment> out;
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        out.push_back({path.substr(i, end - i), i});
        i = end;
    }
    return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace vellora::paths
