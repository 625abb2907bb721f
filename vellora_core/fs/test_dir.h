// A fresh folder under the system's temporary folder, removed at the end of the test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vellora::core::fs::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vl-fs-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer. On
        // failure root_ stays empty and the destructor removes nothing.
        root_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form reports a failed cleanup in ec instead of throwing out of the
        // destructor.
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    // A copy would remove the same folder a second time, while the other object may still use it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator/(std::string_view name) const { return root_ / std::string(name); }
    std::filesystem::path write(std::string_view name, std::string_view content = {}) const {
        auto p = *this / name;
        // The stream is a temporary, so the file is flushed and closed before the path is
        // returned.
        std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }

private:
    std::filesystem::path root_;
};

}  // namespace vellora::core::fs::testing
