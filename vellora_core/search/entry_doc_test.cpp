// The search documents of entries, from the cases the library relies on.
#include "vellora_core/search/entry_doc.h"

#include <gtest/gtest.h>

#include "vellora_core/media/media_type.h"

namespace vellora::core::search {
namespace {

using Paths = std::vector<std::string>;

// Builds entries in memory, turns them into search documents and compares fields and facet paths
// with expected values; no index is written. This helper gives an entry whose content type is
// "unknown", and the tests set further fields on it. An EntryDoc points at its entry, so the entry
// must outlive it. The readers below pull values back by field number, so the tests rest on the
// field order that the first test pins down.
db::Entry entry(std::int64_t id, db::EntryKind kind, std::int64_t parent, std::string name) {
    db::Entry e = db::Entry::make_new();
    e.id = id;
    e.kind = kind;
    e.parent_id = parent;
    e.name = std::move(name);
    e.content_type = "unknown";
    return e;
}

// Keeps the document's own order and passes over values that are not text, so a field of the wrong
// type shows up as a missing value in the comparison.
std::vector<std::string> texts(const lumidex::Document& d, lumidex::Field f) {
    std::vector<std::string> out;
    for (const auto& fv : d.field_values()) {
        if (fv.field == f && fv.value.as_text()) out.push_back(*fv.value.as_text());
    }
    return out;
}

std::vector<std::uint64_t> u64s(const lumidex::Document& d, lumidex::Field f) {
    std::vector<std::uint64_t> out;
    for (const auto& fv : d.field_values()) {
        if (fv.field == f && fv.value.as_u64()) out.push_back(*fv.value.as_u64());
    }
    return out;
}

// Dereferences without a check, so it suits fields that the document must hold as an integer: id,
// type and trash.
std::int64_t i64_of(const lumidex::Document& d, lumidex::Field f) { return *d.get_first(f)->as_i64(); }

// The later tests use bare field numbers, such as 1 for the name and 3 for the colour cells, so a
// changed order is best looked for here first.
TEST(EntryDocTest, SchemaFieldsInOrder) {
    const auto s = build_schema();
    const char* names[] = {"id", "name", "text", "color", "stored_color", "facets", "type", "trash"};
    for (lumidex::Field i = 0; i < 8; ++i) EXPECT_EQ(std::move(s.get_field(names[i])).value(), i) << names[i];
}

TEST(EntryDocTest, FacetsOfFilesAndFolders) {
    db::Entry root_file = entry(20001, db::EntryKind::File, 1, "notes");
    db::Entry png = entry(20002, db::EntryKind::File, 1, "a.png");
    png.content_type = "image/png";
    db::Entry folder = entry(20003, db::EntryKind::Folder, 1, "Photos");
    db::Entry trashed = entry(20004, db::EntryKind::File, 7, "old.txt");
    trashed.rating = 4;
    // The middle piece is not a number: the expected paths hold tags 12 and 40, in that order, and
    // nothing for "x".
    trashed.tags = "12|x|40";
    const auto png_label = media::format_label("image/png", "a.png");
    // The label is dereferenced in the table below, so the test stops here when there is none.
    ASSERT_TRUE(png_label);
    const struct {
        const char* what;
        EntryDoc doc;
        Paths want;
        std::int64_t type, trash;
    } cases[] = {
        {"file in the root", {&root_file, {1}, std::nullopt},
         {"/folder/1", "/folder/__uncategorized__", "/tag/__untagged__", "/rating/0", "/file_type/unknown"}, 1, 0},
        {"image in the root", {&png, {1}, std::nullopt},
         {"/folder/1", "/folder/__uncategorized__", "/tag/__untagged__", "/rating/0", "/file_type/" + *png_label}, 1, 0},
        {"folder in the root", {&folder, {1}, std::nullopt}, {"/folder/1", "/rating/0"}, 0, 0},
        {"file of folder 7 in the trash", {&trashed, {7, 2}, std::nullopt},
         {"/folder/7", "/folder/2", "/tag/12", "/tag/40", "/rating/4",
          "/file_type/" + media::format_label("unknown", "old.txt").value_or("unknown")},
         1, 1},
    };
    const auto s = build_schema();
    for (const auto& c : cases) {
        // Compared as a vector, so the order of the paths counts as well as their content.
        EXPECT_EQ(entry_facet_paths(c.doc), c.want) << c.what;
        const auto d = entry_document(s, c.doc);
        EXPECT_EQ(i64_of(d, 0), c.doc.entry->id) << c.what;
        EXPECT_EQ(i64_of(d, 6), c.type) << c.what;
        EXPECT_EQ(i64_of(d, 7), c.trash) << c.what;
    }
}

TEST(EntryDocTest, NameAndText) {
    const auto s = build_schema();
    db::Entry dog = entry(20010, db::EntryKind::File, 1, "dog");
    dog.name_pinyin = "gou";
    dog.description = "brown";
    EntryDoc doc{&dog, {1}, std::vector<std::string>{"pet", "animal"}};
    auto d = entry_document(s, doc);
    // The name and its ASCII form share one value, joined by '?'.
    EXPECT_EQ(texts(d, 1), (std::vector<std::string>{"dog?gou"}));
    EXPECT_EQ(texts(d, 2), (std::vector<std::string>{"dog brown pet animal"}));
    // A present but empty description still takes its place.
    dog.name_pinyin.reset();
    dog.description = "";
    dog.link = "x";
    d = entry_document(s, EntryDoc{&dog, {1}, std::nullopt});
    EXPECT_EQ(texts(d, 1), (std::vector<std::string>{"dog"}));
    // The two spaces are the joins on either side of the empty description: "dog", "", "x".
    EXPECT_EQ(texts(d, 2), (std::vector<std::string>{"dog  x"}));
}

// 4278190335 is 0xFF0000FF: its high bytes ff, 00, 00 keep their top three bits and give "e00000",
// and the low byte is dropped. That is also why 1 and 5 give "000000". Pieces that do not parse,
// "bad" and " 2", are missing from both fields, while "+5" counts as 5.
TEST(EntryDocTest, PaletteColours) {
    const auto s = build_schema();
    const struct {
        const char* palette;
        std::vector<std::string> cells;
        std::vector<std::uint64_t> stored;
    } cases[] = {
        {"4278190335,bad,16711935", {"e00000", "00e000"}, {4278190335u, 16711935u}},
        {"1, 2", {"000000"}, {1}},
        {"+5", {"000000"}, {5}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        db::Entry e = entry(20020, db::EntryKind::File, 1, "c.png");
        // The palette is pasted into the JSON without escaping, so a case must not contain quotes
        // or backslashes.
        e.metadata.json = std::string(R"({"color_palette":")") + c.palette + "\"}";
        const auto d = entry_document(s, EntryDoc{&e, {1}, std::nullopt});
        EXPECT_EQ(texts(d, 3), c.cells) << c.palette;
        EXPECT_EQ(u64s(d, 4), c.stored) << c.palette;
    }
}

// The step from tall to long lies at three times the width: 300 by 100 is long, 299 is still tall.
// A zero, fractional, missing or quoted size gives no shape facet.
TEST(EntryDocTest, Shapes) {
    const struct {
        const char* metadata;
        const char* shape;
    } cases[] = {
        {R"({"image_width":100,"image_height":100})", "/shape/square"},
        {R"({"image_width":100,"image_height":300})", "/shape/long"},
        {R"({"image_width":100,"image_height":299})", "/shape/tall"},
        {R"({"image_width":300,"image_height":100})", "/shape/wide"},
        {R"({"image_width":0,"image_height":100})", nullptr},
        {R"({"image_width":100.5,"image_height":100})", nullptr},
        {R"({"image_width":100})", nullptr},
        {R"({"image_width":"100","image_height":100})", nullptr},
    };
    for (const auto& c : cases) {
        // A folder has no tag, file type or uncategorized facet, which keeps the expected list
        // down to two paths and the shape.
        db::Entry e = entry(20030, db::EntryKind::Folder, 1, "f");
        e.metadata.json = c.metadata;
        const auto paths = entry_facet_paths(EntryDoc{&e, {1}, std::nullopt});
        Paths want{"/folder/1", "/rating/0"};
        if (c.shape) want.push_back(c.shape);
        EXPECT_EQ(paths, want) << c.metadata;
    }
}

}  // namespace
}  // namespace vellora::core::search
