/*
 * Keeps two maps in step under one mutex, name to number and number to name, and never removes an
 * entry, so the map size gives the next free number.
 */
#include "platform/clipboard_formats.h"

namespace vellora::platform {

uint16_t FormatRegistry::register_format(std::string_view name) {
    if (name.empty()) return 0;
    std::lock_guard lock(mu_);
    if (auto it = numbers_.find(name); it != numbers_.end()) return it->second;
    // The third name gets 0xC002 and the last possible one 0xFFFF; one more would overflow
    // uint16_t. Known names are found above, even in a full table.
    if (numbers_.size() >= 0x4000) return 0;
    auto id = static_cast<uint16_t>(0xC000 + numbers_.size());
    numbers_.emplace(std::string(name), id);
    names_.emplace(id, std::string(name));
    return id;
}

std::optional<std::string> FormatRegistry::name_of(uint16_t format) const {
    switch (format) {
        case CF_DIB:
            return "CF_DIB";
        case CF_UNICODETEXT:
            return "CF_UNICODETEXT";
        case CF_HDROP:
            return "CF_HDROP";
        case CF_DIBV5:
            return "CF_DIBV5";
        default:
            break;
    }
    std::lock_guard lock(mu_);
    if (auto it = names_.find(format); it != names_.end()) return it->second;
    return std::nullopt;
}

FormatRegistry& clipboard_formats() {
    static FormatRegistry* registry = new FormatRegistry();
    return *registry;
}

}  // namespace vellora::platform
