#pragma once
// The catalog's metadata stream of a PDF held in memory. Kept to C++17 types:
// its one source also builds where the PDF library's headers need C++17.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vellora::media::images::adobe {

struct PdfMetadata {
    enum class Status { Found, Missing, Failed, Unavailable };
    Status status = Status::Failed;
    std::vector<std::uint8_t> bytes;  // the decoded stream (Found)
    std::string error;                // the PDF library's text (Failed), why it cannot be read (Unavailable)
};

// Decodes at most `cap` bytes of the stream; a longer one fails. Through the
// media module (media_module.h): Unavailable when it cannot be loaded.
PdfMetadata read_pdf_metadata(const std::uint8_t* data, std::size_t size, std::size_t cap);

}  // namespace vellora::media::images::adobe
