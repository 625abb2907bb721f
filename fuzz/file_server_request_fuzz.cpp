// Arbitrary bytes into the file server's head scanner, head parser, URL
// subset, query reader and Range parser, with the resolved ranges checked to
// lie inside the content.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellora_core/file_server/request.h"
#include "vellora_core/file_server/response.h"

namespace fsv = vellora::core::file_server;

// Checks the scanner against itself: one pass over the whole input must find the same head end, or
// the same lack of one, as a second scanner shown ever longer prefixes. The head up to that end,
// or the entire input if there is none, is then parsed, and its target feeds the query reader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    fsv::HeadScanner whole;
    auto end = whole.scan(bytes);
    fsv::HeadScanner pieces;
    std::optional<std::size_t> piecewise;
    // Each call gets the prefix from byte 0, not just the new bytes. For 20 bytes the prefixes are
    // 0, 7 and 14 long, and the scan after the loop covers all 20.
    for (std::size_t n = 0; n <= size && !piecewise; n += 7) piecewise = pieces.scan(bytes.substr(0, n));
    if (!piecewise) piecewise = pieces.scan(bytes);
    if (end != piecewise) std::abort();
    const auto head = fsv::parse_head(end ? bytes.substr(0, *end) : bytes);
    if (head.headers.size() > fsv::kHeaderSlots) std::abort();
    if (head.target) {
        if (auto url = fsv::resolve_target(*head.target)) {
            for (const char* name : {"width", "height", "format"}) (void)fsv::query_param(*url, name);
        }
    }
    // The raw input doubles as a Range value, so ranges are tested without a valid head. At length
    // 0 no last position can pass, so any list of ranges aborts.
    const fsv::RangeSpec spec = fsv::parse_range_value(bytes);
    for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{1} << 40}) {
        const auto r = fsv::resolve_ranges(spec, length);
        if (const auto* list = std::get_if<std::vector<fsv::ResolvedRange>>(&r)) {
            if (list->empty() || list->size() > fsv::kMaxRangePieces) std::abort();
            for (const auto& x : *list) {
                if (x.first > x.last || x.last >= length) std::abort();
            }
        }
    }
    (void)fsv::parse_range(head);
    return 0;
}
