#pragma once
// The catalog's metadata stream of a PDF held in memory; the record is the
// media module's, which reads it.
#include <cstddef>
#include <cstdint>

#include "libs/media/module/api.h"

namespace vellora::media::images::adobe {

using PdfMetadata = module::PdfMetadata;

// Decodes at most `cap` bytes of the stream; a longer one fails. Through the
// media module (media_module.h): Unavailable when it cannot be loaded.
PdfMetadata read_pdf_metadata(const std::uint8_t* data, std::size_t size, std::size_t cap);

}  // namespace vellora::media::images::adobe
