// Test helper: columnar bytes written to a file in a fresh folder and mapped back.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lumidex/ownedbytes/owned_bytes.h"
#include "platform/file_system.h"

namespace lumidex::columnar::testing {

// Each instance owns one directory: the constructor creates it and fills the file, slice() maps
// that file, and the destructor removes the tree. Copying is disabled because two owners would
// delete the same directory.
class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& data) {
        // The process id keeps concurrent test processes apart, and the counter keeps instances
        // within one process apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("lumidex-columnar-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "seg.fast").string();
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before slice() opens the file.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    ~TempFile() { std::filesystem::remove_all(dir_); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ownedbytes::FileSlice slice() const {
        // Linux refuses to map zero bytes, so an empty file gives a default-constructed slice.
        if (std::filesystem::file_size(path_) == 0) return ownedbytes::FileSlice();
        return ownedbytes::FileSlice(ownedbytes::mmap_file(*vellora::platform::linux_file_system(), path_).value());
    }

private:
    static inline int counter_ = 0;
    std::filesystem::path dir_;
    std::string path_;
};

}  // namespace lumidex::columnar::testing
