/*
 * Opens a file as one slice over its whole handle, passing lookup errors on.
 */
#include "lumidex/src/directory/directory.h"

namespace lumidex {

vellora::Result<FileSlice, OpenReadError> Directory::open_read(const std::string& path) const {
    VL_TRY_ASSIGN(auto handle, get_file_handle(path));
    return FileSlice(std::move(handle));
}

}  // namespace lumidex
