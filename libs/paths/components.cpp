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
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(i, end - i);
        if (seg == ".") {
            if (first && !rooted) out.push_back({ComponentKind::CurDir, seg, i});
        } else if (seg == "..") {
            out.push_back({ComponentKind::ParentDir, seg, i});
        } else {
            out.push_back({ComponentKind::Normal, seg, i});
        }
        first = false;
        i = end;
    }
    return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace vellora::paths
