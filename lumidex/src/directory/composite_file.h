// Many byte sections in one index file, each found by (field, idx): the
// sections back to back, then an offset table and its u32 length.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "lumidex/src/directory/directory.h"

namespace lumidex {

using Field = uint32_t;

struct FileAddr {
    Field field = 0;
    size_t idx = 0;
    bool operator==(const FileAddr&) const = default;
};
struct FileAddrHash {
    size_t operator()(const FileAddr& a) const { return std::hash<uint64_t>()((uint64_t{a.field} << 32) ^ a.idx); }
};

class CompositeWrite {
public:
    explicit CompositeWrite(FileWriter writer);
    common::Writer& for_field(Field field) { return for_field_with_idx(field, 0); }
    // Starting an address twice is a mistake of the caller.
    common::Writer& for_field_with_idx(Field field, size_t idx);
    IoResult<void> close();

private:
    FileWriter file_;
    common::CountingWriter counter_;
    std::vector<std::pair<FileAddr, uint64_t>> offsets_;
};

class CompositeFile {
public:
    static IoResult<CompositeFile> parse(const FileSlice& body);
    static LumidexResult<std::shared_ptr<const CompositeFile>> open(const FileSlice& body);
    std::optional<FileSlice> open_read(Field field) const { return open_read_with_idx(field, 0); }
    std::optional<FileSlice> open_read_with_idx(Field field, size_t idx) const;

private:
    FileSlice data_;
    std::unordered_map<FileAddr, std::pair<uint64_t, uint64_t>, FileAddrHash> offsets_;
};

}  // namespace lumidex
