/*
 * Answers registry lookups in both directions by binary search over two tables, one keyed by
 * extension and one by media type. The key is lowered to ASCII lower case first, so the table keys
 * must be lower case too.
 */
#include "vellora_core/media/mime_db.h"

#include <algorithm>
#include <string>

namespace vellora::core::media::mime_db {
namespace {

struct ExtRow {
    std::string_view ext;
    std::string_view type;
};
struct TypeRow {
    std::string_view type;
    std::string_view exts;  // space separated, in order
};

#include "vellora_core/media/mime_table.inc"

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The rows must be sorted by this field in byte order, or lower_bound can miss a key that is
// present. It gives the first row not below the key, hence the equality check.
template <class Row, std::size_t N>
const Row* find(const Row (&rows)[N], std::string_view key, std::string_view Row::*field) {
    auto it = std::lower_bound(std::begin(rows), std::end(rows), key,
                               [field](const Row& r, std::string_view k) { return r.*field < k; });
    if (it == std::end(rows) || (*it).*field != key) return nullptr;
    return &*it;
}

}  // namespace

std::optional<std::string_view> type_of_extension(std::string_view extension) {
    const ExtRow* r = find(kExtRows, ascii_lower(extension), &ExtRow::ext);
    if (!r) return std::nullopt;
    return r->type;
}

std::vector<std::string_view> extensions_of_type(std::string_view type) {
    std::vector<std::string_view> out;
    const TypeRow* r = find(kTypeRows, ascii_lower(type), &TypeRow::type);
    if (!r) return out;
    std::string_view rest = r->exts;
    // "jpeg jpg" yields "jpeg", then "jpg", where no space is left and the loop ends.
    while (!rest.empty()) {
        size_t sp = rest.find(' ');
        out.push_back(rest.substr(0, sp));
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
    }
    return out;
}

}  // namespace vellora::core::media::mime_db
