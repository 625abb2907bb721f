// The footer that ends every file written through the managed directory: the
// engine version and the CRC-32 of the payload as compact JSON, its length and
// the magic number 1337. Readers never see it.
#pragma once

#include <memory>

#include "lumidex/src/directory/directory.h"

namespace lumidex {

struct Footer {
    static constexpr uint32_t kMagic = 1337;
    static constexpr uint32_t kMaxLen = 50000;
    Version version;
    uint32_t crc = 0;

    // Splits the footer from the file; the body is a slice of the same handle.
    static IoResult<std::pair<Footer, FileSlice>> extract_footer(const FileSlice& file);
    // Index formats 4 and 5 can be read.
    bool is_compatible() const { return version.index_format_version == 4 || version.index_format_version == 5; }
    std::string to_json() const;
};

// Forwards every byte to the inner writer while hashing it; terminate appends the footer.
class FooterProxy final : public TerminatingWriter {
public:
    explicit FooterProxy(std::unique_ptr<TerminatingWriter> inner) : inner_(std::move(inner)) {}
    IoResult<void> write_all(const uint8_t* data, size_t len) override;
    using common::Writer::write_all;
    IoResult<void> flush() override { return inner_->flush(); }
    IoResult<void> terminate() override;

private:
    uint32_t crc_ = 0;  // of no bytes
    std::unique_ptr<TerminatingWriter> inner_;
};

// The compact JSON of a version record.
void write_version_json(const Version& v, std::string& out);

}  // namespace lumidex
