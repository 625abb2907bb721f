#include "vellora_core/fs/util.h"

#include <sys/stat.h>

#include <filesystem>

namespace vellora::core::fs::util {

Result<void, Error> ensure_dir_abs(paths::AbsPath path) {
    std::filesystem::path p = path.to_path_buf();
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return {};
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return err(Error::from_io(ec));
    return {};
}

}  // namespace vellora::core::fs::util
