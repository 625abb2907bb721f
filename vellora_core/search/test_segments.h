// Segments of library entries for the query tests: the documents of real
// entries written by the engine's segment writer into a real index folder,
// named in meta.json and opened back as a searcher.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "platform/file_system.h"
#include "lumidex/lumidex.h"
#include "lumidex/src/indexer/segment_writer.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/search/entry_doc.h"
#include "vellora_core/util/pinyin.h"

namespace vellora::core::search::test_segments {

inline db::Entry file(std::int64_t id, std::string name, std::int64_t parent = 1) {
    db::Entry e = db::Entry::make_new();
    e.id = id;
    e.kind = db::EntryKind::File;
    e.parent_id = parent;
    // Must come before the next line, which moves the name away and would leave nothing to
    // convert.
    e.name_pinyin = util::pinyin::maybe_to_pinyin(name);
    e.name = std::move(name);
    return e;
}

// Holds an index in a temporary folder for one test: write() commits segments, then searcher()
// opens what is committed. A searcher has to be made after the write it should see.
class EntrySegments {
public:
    EntrySegments()
        : index_(std::move(lumidex::Index::create_in_folder(dir_.root(), build_schema(), vellora::platform::linux_file_system())).value()) {
        register_tokenizers(index_.tokenizers());
    }

    // One segment per list; every list gets the root as its only folder.
    void write(const std::vector<std::vector<db::Entry>>& segments) {
        std::vector<lumidex::SegmentMeta> metas;
        lumidex::Opstamp op = 0;
        for (const auto& entries : segments) {
            lumidex::Segment seg = index_.new_segment();
            auto w = std::move(lumidex::SegmentWriter::for_segment(10'000'000, seg)).value();
            for (const auto& e : entries) {
                // The folder list follows parent_id: 1 gives {1}, 2 gives {2} and 7 gives {7, 1}.
                // The document points at the entry, which stays alive in the caller's list.
                EntryDoc doc{&e, {e.parent_id == 2 ? std::int64_t{2} : std::int64_t{1}}, std::nullopt};
                if (e.parent_id > 2) doc.folder_ids = {e.parent_id, 1};
                EXPECT_TRUE(w.add_document({op++, entry_document(index_.schema(), doc)}).ok());
            }
            // Read before finalize(), which consumes the writer.
            const std::uint32_t n = w.max_doc();
            EXPECT_TRUE(std::move(w).finalize().ok());
            metas.push_back(index_.inventory().new_segment_meta(seg.id(), n));
        }
        lumidex::IndexMeta m = std::move(index_.load_metas()).value();
        // Replaces the committed list, so a second write() drops the segments of the first from
        // the index. Lists of 2 and 3 entries use stamps 0 to 4 and commit 5.
        m.segments = metas;
        m.opstamp = op;
        EXPECT_TRUE(lumidex::index_meta::save_metas(m, index_.directory()).ok());
    }

    lumidex::Searcher searcher() const {
        auto metas = std::move(index_.searchable_segment_metas()).value();
        std::vector<lumidex::SegmentReader> readers;
        for (const auto& m : metas) readers.push_back(std::move(lumidex::SegmentReader::open(index_.segment(m))).value());
        // Built while readers still holds the segments; the next statement moves them into the
        // searcher.
        auto generation = lumidex::SearcherGeneration::from_segment_readers(readers, 0);
        return std::move(lumidex::Searcher::create(index_.schema(), index_, std::move(readers), std::move(generation), 10))
            .value();
    }

    const lumidex::Index& index() const { return index_; }

private:
    // Declared before index_, which is created inside it, and so destroyed after it.
    vellora::test_support::TempDir dir_;
    lumidex::Index index_;
};

}  // namespace vellora::core::search::test_segments
