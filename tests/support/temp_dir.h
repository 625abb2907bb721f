// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace vellora::test_support {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vl-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) root_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path operator/(std::string_view name) const { return root_ / std::string(name); }
    // The path of a file in the folder, as text.
    std::string file(std::string_view name) const { return (*this / name).string(); }
    // Writes the file (empty by default) and gives its path.
    std::filesystem::path write(std::string_view name, std::string_view content = {}) const {
        auto p = *this / name;
        std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }

private:
    std::filesystem::path root_;
};

}  // namespace vellora::test_support
