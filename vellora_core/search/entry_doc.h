// The search document of a library entry: the schema of the library index
// and the document one entry becomes.
#pragma once

#include <string>
#include <vector>

#include "lumidex/analysis.h"
#include "vellora_core/context/search_services.h"

namespace vellora::core::search {

inline constexpr const char* kStoredColorField = "stored_color";
// A digest of everything the document holds: a start after an unclean stop
// finds the documents that no longer match their rows by it.
inline constexpr const char* kDigestField = "digest";

// id, name, text, color, stored_color, facets, type, trash, digest: in this order.
lumidex::Schema build_schema();

// Registers "cjk_char" and then "suffix", each without any token filter.
void register_tokenizers(const lumidex::TokenizerManager& manager);

// The document of one entry, the fields looked up by name in `schema`.
lumidex::Document entry_document(const lumidex::Schema& schema, const EntryDoc& doc);

// The digest the entry's document holds.
std::uint64_t entry_digest(const EntryDoc& doc);

// The facet paths of the document, in the order they are added.
std::vector<std::string> entry_facet_paths(const EntryDoc& doc);
// The colour cell term of one palette colour: the top three bits of each of
// its three high bytes, as six hex digits.
std::string color_cell_term(std::uint32_t color);

}  // namespace vellora::core::search
