// Chinese word segmentation for the desktop interface's Tokenize request:
// the distinct words of a text, each with a suggested frequency from the
// dictionary the program carries. The index does not use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellora::core::search {

struct SegmentedWord {
    std::string word;  // a slice of the text
    std::uint64_t freq = 0;
};

// The bytes of a text that are read: a search box holds far less.
inline constexpr std::size_t kSegmentTextLimit = 64 * 1024;
// The most the segmenter is given at once.
inline constexpr std::size_t kSegmentPieceBytes = 4 * 1024;

// Words without a writing system (digits, blanks, punctuation) and repeats
// are dropped; a repeated word stays at its first place. A text that is not
// valid UTF-8 is read with each bad byte as U+FFFD. A text longer than
// kSegmentTextLimit is cut there, at a character boundary.
std::vector<SegmentedWord> segment_words(std::string_view text);

// The dictionary resource, as carried in the program.
std::string_view segment_dictionary();

}  // namespace vellora::core::search
