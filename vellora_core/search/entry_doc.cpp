/*
 * Turns a library entry into its index document, and defines the schema and tokenizers that
 * document relies on. doc_values gathers the facets, texts and palette; entry_document writes them
 * into fields, while entry_digest hashes the same values without building a document, so both give
 * the same digest for the same input. The analyzer names in register_tokenizers must match those
 * used in build_schema.
 */
#include "vellora_core/search/entry_doc.h"

#include <charconv>
#include <cstdio>

#include "vellora_core/media/media_type.h"
#include "vellora_core/search/single_cjk_tokenizer.h"
#include "vellora_core/search/suffix_tokenizer.h"

namespace vellora::core::search {

namespace {

constexpr std::int64_t kDocRootId = 1;
constexpr std::int64_t kDocTrashId = 2;

lumidex::TextOptions doc_text_options(const char* tokenizer, lumidex::IndexRecordOption record) {
    lumidex::TextFieldIndexing indexing;
    indexing.set_tokenizer(tokenizer).set_index_option(record);
    lumidex::TextOptions options;
    options.set_indexing_options(indexing);
    return options;
}

// Takes the value without a check, so pass only names that build_schema adds.
lumidex::Field doc_field(const lumidex::Schema& schema, std::string_view name) {
    return std::move(schema.get_field(name)).value();
}

// Keeps the pieces between bars that are whole decimal numbers: "|3|17|" gives 3 and 17, while the
// empty ends and a piece such as "4x" are skipped. Duplicates stay.
std::vector<std::int64_t> doc_tag_ids(const db::Entry& e) {
    std::vector<std::int64_t> out;
    if (!e.tags) return out;
    std::string_view rest = *e.tags;
    for (;;) {
        const auto bar = rest.find('|');
        const std::string_view piece = rest.substr(0, bar);
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        if (!piece.empty() && ec == std::errc() && p == piece.data() + piece.size()) out.push_back(v);
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    return out;
}

const char* doc_shape(const db::Entry& e) {
    const auto w = db::metadata_i32(e.metadata, "image_width");
    const auto h = db::metadata_i32(e.metadata, "image_height");
    // A null result means no shape facet at all. The test also keeps the division below from
    // dividing by zero.
    if (!w || !h || *w <= 0 || *h <= 0) return nullptr;
    if (*w == *h) return "square";
    // Integer division, tested before "tall": 1000 x 2999 gives 2 and is tall, 1000 x 3000 gives 3
    // and is long.
    if (*h / *w >= 3) return "long";
    if (*h > *w) return "tall";
    return "wide";
}

}  // namespace

void register_tokenizers(const lumidex::TokenizerManager& manager) {
    manager.register_analyzer("cjk_char", lumidex::TextAnalyzer::from_tokenizer(CjkCharTokenizer{}));
    manager.register_analyzer("suffix", lumidex::TextAnalyzer::from_tokenizer(SuffixTokenizer{}));
}

lumidex::Schema build_schema() {
    lumidex::SchemaBuilder b;
    b.add_i64_field("id", lumidex::INDEXED | lumidex::STORED | lumidex::FAST);
    b.add_text_field("name", doc_text_options("suffix", lumidex::IndexRecordOption::Basic));
    b.add_text_field("text", doc_text_options("cjk_char", lumidex::IndexRecordOption::WithFreqs));
    // The colour query filters on these coarse terms and scores from the exact colours in the next
    // field, which it reads as a u64 column and which therefore has to be FAST.
    b.add_text_field("color", doc_text_options("raw", lumidex::IndexRecordOption::Basic));
    b.add_u64_field(kStoredColorField, lumidex::STORED | lumidex::FAST);
    b.add_facet_field("facets", lumidex::FacetOptions{});
    b.add_i64_field("type", lumidex::INDEXED | lumidex::FAST);
    b.add_i64_field("trash", lumidex::INDEXED | lumidex::FAST);
    b.add_u64_field(kDigestField, lumidex::FAST);
    return b.build();
}

// The mask rounds each channel down to a multiple of 32 and drops the bits of the channels above
// it; the share in the low byte is not used. 0x50C8FF32, colour (80, 200, 255) with share 50,
// gives "40c0e0". A change of this format must be matched in color_cells_pattern.
std::string color_cell_term(std::uint32_t c) {
    char buf[7];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x", (c >> 24) & 0xE0u, (c >> 16) & 0xE0u, (c >> 8) & 0xE0u);
    return buf;
}

std::vector<std::string> entry_facet_paths(const EntryDoc& doc) {
    const db::Entry& e = *doc.entry;
    const bool file = e.kind != db::EntryKind::Folder;
    std::vector<std::string> out;
    for (std::int64_t id : doc.folder_ids) out.push_back("/folder/" + std::to_string(id));
    // Only a file directly under the root gets this facet, in addition to its folder paths.
    if (file && e.parent_id == kDocRootId) out.push_back("/folder/__uncategorized__");
    if (file) {
        const auto tags = doc_tag_ids(e);
        // Tag text that yields no valid id counts as untagged too.
        if (tags.empty()) out.push_back("/tag/__untagged__");
        for (std::int64_t t : tags) out.push_back("/tag/" + std::to_string(t));
    }
    // A missing rating is indexed as 0, so it shares a facet with an explicit 0.
    out.push_back("/rating/" + std::to_string(e.rating.value_or(0)));
    if (const char* shape = doc_shape(e)) out.push_back(std::string("/shape/") + shape);
    if (file) out.push_back("/file_type/" + media::format_label(e.content_type, e.name).value_or("unknown"));
    return out;
}

namespace {

// What one entry's document holds, computed once for the document and its digest.
struct DocValues {
    std::int64_t type = 0, trash = 0;
    std::vector<std::string> paths;
    std::string name, all;
    std::vector<std::uint32_t> palette;
};

DocValues doc_values(const EntryDoc& doc) {
    const db::Entry& e = *doc.entry;
    DocValues v;
    v.type = e.kind == db::EntryKind::Folder ? 0 : 1;
    // Only the last id is compared, so the order of folder_ids matters: the trash id elsewhere in
    // the list does not set the flag.
    v.trash = !doc.folder_ids.empty() && doc.folder_ids.back() == kDocTrashId ? 1 : 0;
    v.paths = entry_facet_paths(doc);
    // The pinyin goes into the name field only; the text field starts from the plain name.
    v.name = e.name_pinyin ? e.name + "?" + *e.name_pinyin : e.name;
    v.all = e.name;
    if (e.description) v.all += " " + *e.description;
    if (e.link) v.all += " " + *e.link;
    if (doc.tag_names) {
        for (const std::string& t : *doc.tag_names) v.all += " " + t;
    }
    v.palette = e.color_palette();
    return v;
}

// FNV-1a over every value, each piece ended by a byte no text holds, so
// that moving text from one value to the next changes the digest.
std::uint64_t digest_of(std::int64_t id, const DocValues& v) {
    std::uint64_t h = 14695981039346656037ull;
    auto bytes = [&](std::string_view s) {
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        // The end byte is added for an empty piece too, so an empty name still leaves its mark.
        h = (h ^ 0xFFu) * 1099511628211ull;
    };
    auto number = [&](std::uint64_t n) { bytes(std::to_string(n)); };
    number(static_cast<std::uint64_t>(id));
    number(static_cast<std::uint64_t>(v.type));
    number(static_cast<std::uint64_t>(v.trash));
    for (const std::string& p : v.paths) bytes(p);
    bytes(v.name);
    bytes(v.all);
    // The packed colour includes its share, so a change of share alone also feeds a different
    // number into the hash.
    for (std::uint32_t c : v.palette) number(c);
    return h;
}

}  // namespace

std::uint64_t entry_digest(const EntryDoc& doc) { return digest_of(doc.entry->id, doc_values(doc)); }

lumidex::Document entry_document(const lumidex::Schema& schema, const EntryDoc& doc) {
    const db::Entry& e = *doc.entry;
    const lumidex::Field id = doc_field(schema, "id"), type = doc_field(schema, "type"),
                         trash = doc_field(schema, "trash"), name = doc_field(schema, "name"),
                         text = doc_field(schema, "text"), color = doc_field(schema, "color"),
                         stored_color = doc_field(schema, kStoredColorField), facets = doc_field(schema, "facets"),
                         digest = doc_field(schema, kDigestField);
    DocValues v = doc_values(doc);
    lumidex::Document d;
    d.add_i64(id, e.id);
    d.add_i64(type, v.type);
    d.add_i64(trash, v.trash);
    // Must run before v.name and v.all are moved out below, or the hash would cover moved-from
    // strings.
    d.add_u64(digest, digest_of(e.id, v));
    // The values of one field keep their listed order; across fields it does not matter.
    for (const std::string& p : v.paths) {
        // A path that does not parse as a facet is left out without an error, though the digest
        // still covers it.
        if (auto f = lumidex::Facet::from_text(p); f.ok()) d.add_facet(facets, std::move(f).value());
    }
    d.add_text(name, std::move(v.name));
    d.add_text(text, std::move(v.all));
    for (std::uint32_t c : v.palette) {
        d.add_text(color, color_cell_term(c));
        d.add_u64(stored_color, c);
    }
    return d;
}

}  // namespace vellora::core::search
