#pragma once
// The media module: the adapters over the PDF and OpenEXR libraries, built as
// a shared module of its own that the program opens at the first PDF or
// OpenEXR read, so that a start which reads neither maps neither library.
// Both sides come from the same build; kApiVersion guards against a module
// left over from another one. Kept to C++17 types: the PDF adapter builds
// where the PDF library's headers need C++17.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vellora::media::module {

inline constexpr std::uint32_t kApiVersion = 1;
// The module's file name; it lies next to the executable.
inline constexpr const char* kFileName = "vellora-media-module.so";
inline constexpr const char* kEntrySymbol = "vl_media_module_api";

// The catalog's metadata stream of a PDF held in memory.
struct PdfMetadata {
    enum class Status { Found, Missing, Failed, Unavailable };
    Status status = Status::Failed;
    std::vector<std::uint8_t> bytes;  // the decoded stream (Found)
    std::string error;                // the PDF library's text (Failed), why it cannot be read (Unavailable)
};

// An OpenEXR image as float RGB or RGBA rows.
struct ExrImage {
    enum class Status { Decoded, OverBudget, Failed };
    Status status = Status::Failed;
    std::string error;  // the OpenEXR library's text (Failed)
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool alpha = false;
    std::vector<std::uint8_t> pixels;
};

// The program's decode budget check, the same one every other codec uses.
using FitsBudget = bool (*)(std::uint64_t w, std::uint64_t h, std::uint64_t bpp);

struct Api {
    std::uint32_t version;
    PdfMetadata (*read_pdf_metadata)(const std::uint8_t* data, std::size_t size, std::size_t cap);
    ExrImage (*decode_exr)(const std::uint8_t* data, std::size_t size, FitsBudget fits);
};

// The module's two adapters (defined only inside the module).
PdfMetadata read_pdf_metadata(const std::uint8_t* data, std::size_t size, std::size_t cap);
ExrImage decode_exr(const std::uint8_t* data, std::size_t size, FitsBudget fits);

}  // namespace vellora::media::module

// The module's one exported symbol (kEntrySymbol).
extern "C" const vellora::media::module::Api* vl_media_module_api();
