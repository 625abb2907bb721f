/*
 * Judges from the last part of a path alone whether a file counts as hidden or as an office lock
 * file; the disk is not read.
 */
#include "platform/hidden.h"

#include <string>
#include <string_view>

namespace vellora::platform {

bool is_dot_name(const std::filesystem::path& path) {
    std::string s = path.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    auto slash = s.rfind('/');
    std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
    // The path "/" leaves an empty name, so the size is checked before the first character.
    return name.size() > 0 && name[0] == '.' && name != "." && name != "..";
}

bool is_office_lock_name(const std::filesystem::path& path) {
    std::string s = path.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    auto slash = s.rfind('/');
    std::string_view name(s);
    if (slash != std::string::npos) name.remove_prefix(slash + 1);
    constexpr std::string_view kShared = "~$", kLock = ".~lock.";
    if (name.size() > kShared.size() && name.substr(0, kShared.size()) == kShared) return true;
    // At least one character must stand between prefix and "#": ".~lock.#" has 8 and fails,
    // ".~lock.a#" has 9 and passes.
    return name.size() > kLock.size() + 1 && name.substr(0, kLock.size()) == kLock && name.back() == '#';
}

namespace {

class LinuxHiddenAttr final : public HiddenAttr {
public:
    bool is_hidden(const std::filesystem::path& path) const override { return is_dot_name(path); }
    bool set_hidden(const std::filesystem::path&) override { return true; }
};

}  // namespace

HiddenAttr& hidden_attr() {
    static LinuxHiddenAttr attr;
    return attr;
}

}  // namespace vellora::platform
