/*
 * Forwards both hidden-attribute calls to the HiddenAttr passed in, so a caller can substitute
 * another implementation.
 */
#include "vellora_core/util/hidden.h"

namespace vellora::core::util::hidden {

bool is_hidden(const std::filesystem::path& path, const platform::HiddenAttr& attr) { return attr.is_hidden(path); }

bool set_hidden(const std::filesystem::path& path, platform::HiddenAttr& attr) { return attr.set_hidden(path); }

}  // namespace vellora::core::util::hidden
