// Sparse files of the shapes a copy must keep (a reserved download, a disk
// image): data at far offsets, holes at either end, a hole alone, no hole at
// all, nothing. Written with plain stream seeks, so the file system makes
// the holes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vellora::test_support {

struct SparseFile {
    struct Piece {
        std::uint64_t at;
        std::string bytes;
    };
    const char* name;
    std::uint64_t size;
    std::vector<Piece> pieces;
};

// The shapes; the one without holes holds `dense_size` bytes of a pattern.
inline std::vector<SparseFile> sparse_files(std::size_t dense_size) {
    constexpr std::uint64_t MiB = 1 << 20;
    std::string dense(dense_size, '\0');
    for (std::size_t i = 0; i < dense.size(); ++i) dense[i] = static_cast<char>(i * 7919 % 251 + 1);
    return {
        {"data at far offsets, ending in a hole", 160 * MiB,
         {{0, "head"}, {40 * MiB + 123, std::string(70000, 'x')}, {100 * MiB, "middle"}}},
        {"starting with a hole, ending in data", 96 * MiB, {{50 * MiB, "one"}, {96 * MiB - 3, "end"}}},
        {"only a hole", 64 * MiB, {}},
        {"not sparse", dense.size(), {{0, dense}}},
        {"empty", 0, {}},
    };
}

inline void write_sparse(const std::filesystem::path& path, const SparseFile& f) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const auto& p : f.pieces) {
            out.seekp(static_cast<std::streamoff>(p.at));
            out.write(p.bytes.data(), static_cast<std::streamsize>(p.bytes.size()));
        }
    }
    std::filesystem::resize_file(path, f.size);
}

}  // namespace vellora::test_support
