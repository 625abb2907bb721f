// The split of a file name into the key of natural name order:
// "img10.png" is (img, 10, .png), "scan1.2.png" is (scan, 1, .2.png); and the
// "-(n)" counter that makes a taken name free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellora::core::util::name {

struct NameKey {
    std::string_view stem;  // before the digit run that ends at the first '.' (or the name's end)
    uint64_t number;        // that run's value; 0 when empty or too long for 64 bits
    std::string_view rest;  // from the first '.' to the end, the dot included

    bool operator==(const NameKey&) const = default;
};

// Stem and rest are slices of `name`.
NameKey name_key(std::string_view name);

// 'photo' -> 'photo-(1)', 'photo-(1)' -> 'photo-(2)'. Works on the whole text;
// callers that keep an extension pass the stem.
std::string dedupe_name(std::string_view stem);

// dedupe_name for a stem that `tail_bytes` more bytes follow (the dot and the
// extension) in a name of at most `max_bytes`: the text before the counter is
// cut, never inside a character, so that the whole name fits.
std::string dedupe_name_within(std::string_view stem, std::size_t tail_bytes, std::size_t max_bytes);

}  // namespace vellora::core::util::name
