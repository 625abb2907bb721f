// Test corpora of the searching tests: segments written by the segment writer
// into a real index folder, named in meta.json, opened back from the folder
// as segment readers and a searcher.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "lumidex/src/indexer/segment_writer.h"
#include "lumidex/src/searcher/searcher.h"
#include "tests/support/temp_dir.h"

namespace lumidex::test_segments {

// title: text with positions and norms, stored; id: i64 indexed, fast,
// stored; tags: facet; note: text with frequencies and no norms; memo:
// stored only.
inline Schema schema() {
    SchemaBuilder b;
    TextFieldIndexing title;
    title.set_tokenizer("default").set_index_option(IndexRecordOption::WithFreqsAndPositions);
    TextOptions t;
    t.set_indexing_options(title).set_stored();
    b.add_text_field("title", t);
    b.add_i64_field("id", INDEXED | FAST | STORED);
    b.add_facet_field("tags", FacetOptions{});
    TextFieldIndexing note;
    note.set_tokenizer("default").set_index_option(IndexRecordOption::WithFreqs);
    note.fieldnorms = false;
    b.add_text_field("note", TextOptions{}.set_indexing_options(note));
    b.add_text_field("memo", TextOptions{}.set_stored());
    return b.build();
}
inline constexpr Field kTitle = 0, kId = 1, kTags = 2, kNote = 3, kMemo = 4;

struct Doc {
    std::string title;
    int64_t id = 0;
    std::vector<std::string> tags = {};
    std::string note = {};
};

inline Document to_document(const Doc& d) {
    Document doc;
    doc.add_text(kTitle, d.title);
    doc.add_i64(kId, d.id);
    for (const auto& t : d.tags) doc.add_facet(kTags, Facet::from_text(t).value());
    if (!d.note.empty()) doc.add_text(kNote, d.note);
    return doc;
}

// The three-document corpus: d0 "a b", d1 "a a c", d2 "b c d e".
inline std::vector<Doc> three_docs() { return {{"a b", 0}, {"a a c", 1}, {"b c d e", 2}}; }

class Folder {
public:
    explicit Folder(Schema s = schema()) : index_(std::move(Index::create_in_folder(dir_.root(), std::move(s), vellora::platform::linux_file_system())).value()) {}

    // Writes one segment per list and names them all in meta.json.
    std::vector<Segment> write(const std::vector<std::vector<Doc>>& segments) {
        std::vector<SegmentMeta> metas;
        std::vector<Segment> out;
        Opstamp op = 0;
        for (const auto& docs : segments) {
            Segment seg = index_.new_segment();
            auto w = std::move(SegmentWriter::for_segment(10'000'000, seg)).value();
            for (const auto& d : docs) EXPECT_TRUE(w.add_document({op++, to_document(d)}).ok());
            const uint32_t n = w.max_doc();
            EXPECT_TRUE(std::move(w).finalize().ok());
            metas.push_back(index_.inventory().new_segment_meta(seg.id(), n));
            out.push_back(index_.segment(metas.back()));
        }
        IndexMeta m = std::move(index_.load_metas()).value();
        m.segments = metas;
        m.opstamp = op;
        EXPECT_TRUE(index_meta::save_metas(m, index_.directory()).ok());
        return out;
    }

    // The committed segments opened again from the folder.
    LumidexResult<std::vector<SegmentReader>> open_readers() const {
        VL_TRY_ASSIGN(auto index, Index::open_in_folder(dir_.root(), vellora::platform::linux_file_system()));
        return open_readers(index);
    }
    static LumidexResult<std::vector<SegmentReader>> open_readers(const Index& index) {
        VL_TRY_ASSIGN(auto metas, index.searchable_segment_metas());
        std::vector<SegmentReader> readers;
        for (const auto& m : metas) {
            VL_TRY_ASSIGN(auto r, SegmentReader::open(index.segment(m)));
            readers.push_back(std::move(r));
        }
        return readers;
    }

    static LumidexResult<Searcher> searcher(const Index& index, std::vector<SegmentReader> readers) {
        auto generation = SearcherGeneration::from_segment_readers(readers, 0);
        return Searcher::create(index.schema(), index, std::move(readers), std::move(generation), 10);
    }
    LumidexResult<Searcher> searcher(std::vector<SegmentReader> readers) const {
        VL_TRY_ASSIGN(auto index, Index::open_in_folder(dir_.root(), vellora::platform::linux_file_system()));
        return searcher(index, std::move(readers));
    }
    LumidexResult<Searcher> searcher() const {
        VL_TRY_ASSIGN(auto index, Index::open_in_folder(dir_.root(), vellora::platform::linux_file_system()));
        VL_TRY_ASSIGN(auto readers, open_readers(index));
        return searcher(index, std::move(readers));
    }

    const Index& index() const { return index_; }
    const vellora::test_support::TempDir& dir() const { return dir_; }

private:
    vellora::test_support::TempDir dir_;
    Index index_;
};

inline Term title_term(const std::string& text) { return Term::from_field_text(kTitle, text); }

}  // namespace lumidex::test_segments
