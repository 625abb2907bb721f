// Damaged stored bytes: every truncation and every single-byte change (the byte
// XOR 0xFF) gives an error or a result, never a crash; a failed open leaves
// the folder as it was.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_system.h"
#include "lumidex/src/directory/composite_file.h"
#include "lumidex/src/directory/footer.h"
#include "lumidex/src/directory/mmap_directory.h"
#include "lumidex/src/index/index.h"
#include "tests/support/temp_dir.h"

namespace lumidex {
namespace {
using vellora::test_support::TempDir;
namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string dmg_read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Adds a segment with 4 documents, 1 of them deleted, and a payload, so that the damage also
// reaches those parts of the metadata. The segment exists only in the metadata; none of its
// component files is written here.
std::string dmg_meta() {
    TempDir t;
    SchemaBuilder b;
    b.add_i64_field("id", INDEXED | STORED);
    b.add_text_field("name", TextOptions{}.set_indexing_options(TextFieldIndexing{}).set_stored());
    b.add_facet_field("tags", FacetOptions{true});
    auto index = std::move(Index::create_in_folder(t.root(), b.build(), vellora::platform::linux_file_system())).value();
    IndexMeta m = *index.load_metas();
    m.segments.push_back(index.new_segment().with_max_doc(4).with_delete_meta(1, 3).meta());
    m.payload = "commit";
    EXPECT_TRUE(index_meta::save_metas(m, index.directory()).ok());
    return dmg_read(t / "meta.json");
}

// For n bytes, check runs 2n times: n changed copies of full length, then the n prefixes of length
// 0 to n - 1. The intact text is never passed, and the flag tells a cut from a change.
template <class F>
void dmg_each_variant(const std::string& good, F check) {
    for (size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        // Flipping all eight bits guarantees a different byte. An ASCII byte such as 'a' (0x61)
        // turns into 0x9E, which is not valid UTF-8 among ASCII neighbours.
        bad[i] = static_cast<char>(bad[i] ^ 0xFF);
        check(bad, false);
    }
    for (size_t cut = 0; cut < good.size(); ++cut) check(good.substr(0, cut), true);
}

TEST(DamagedFilesTest, MetaJson) {
    const std::string good = dmg_meta();
    TempDir t;
    dmg_each_variant(good, [&](const std::string& bad, bool truncated) {
        {
            // The temporary stream closes at the end of the statement, so the bytes have left its
            // buffer before the index is opened.
            std::ofstream(t / "meta.json", std::ios::binary | std::ios::trunc) << bad;
        }
        auto r = Index::open_in_folder(t.root(), vellora::platform::linux_file_system());
        // Only the final line feed may go.
        if (truncated && bad.size() + 1 < good.size()) {
            // A failed assertion leaves only the lambda, so the remaining variants still run.
            ASSERT_FALSE(r.ok()) << bad.size();
        }
        if (!r.ok()) {
            EXPECT_EQ(r.error().kind(), LumidexError::Kind::DataCorruption);
            // A refused open must not repair or replace the file it could not read.
            EXPECT_EQ(dmg_read(t / "meta.json"), bad);
        }
    });
}

// Unlike the metadata test, this one lets any variant be accepted, even a truncated one. What it
// fixes is the kind of error.
TEST(DamagedFilesTest, ManagedList) {
    const std::string good = "[\"a.idx\",\"b.store\",\"meta.json\"]\n";
    TempDir t;
    dmg_each_variant(good, [&](const std::string& bad, bool) {
        {
            std::ofstream(t / ".managed.json", std::ios::binary | std::ios::trunc) << bad;
        }
        auto r = ManagedDirectory::wrap(std::move(MmapDirectory::open(t.root(), std::make_shared<lumidex::FileLayer>(vellora::platform::linux_file_system()))).value().box_clone());
        if (!r.ok()) {
            EXPECT_EQ(r.error().kind(), LumidexError::Kind::DataCorruption);
        }
        // Checked after success as well: wrapping a directory must not rewrite the list, whether
        // or not it could read it.
        EXPECT_EQ(dmg_read(t / ".managed.json"), bad);
    });
}

// Writes a real composite file through the managed directory, then feeds damaged copies from
// memory to the same steps a reader takes: split off the footer, parse the table, open the
// sections.
TEST(DamagedFilesTest, FootersAndCompositeTables) {
    TempDir t;
    auto managed = std::move(ManagedDirectory::wrap(std::move(MmapDirectory::open(t.root(), std::make_shared<lumidex::FileLayer>(vellora::platform::linux_file_system()))).value().box_clone())).value();
    CompositeWrite w(std::move(managed.open_write("c.term")).value());
    std::vector<uint8_t> section(30, 7);
    ASSERT_TRUE(w.for_field(2).write_all(Bytes(section)).ok());
    ASSERT_TRUE(w.for_field_with_idx(5, 3).write_all(Bytes(section)).ok());
    ASSERT_TRUE(w.close().ok());
    const std::string good = dmg_read(t / "c.term");
    dmg_each_variant(good, [&](const std::string& bad, bool truncated) {
        FileSlice file(std::vector<uint8_t>(bad.begin(), bad.end()));
        auto split = Footer::extract_footer(file);
        if (truncated) {
            // Every cut has to be noticed at the footer already. A changed byte may get further,
            // so the later steps return quietly on an error.
            ASSERT_FALSE(split.ok());
        }
        if (!split.ok()) return;
        auto parsed = CompositeFile::parse(split->second);
        if (!parsed.ok()) return;
        // Covers the two written fields, 2 and 5, and also fields that were never written. The
        // read result is dropped because only getting through it matters.
        for (Field f = 0; f < 8; ++f) {
            if (auto s = parsed->open_read(f)) (void)s->read_bytes();
        }
    });
}

}  // namespace
}  // namespace lumidex
