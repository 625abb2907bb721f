// Damaged segment files: truncations (every cut through the footer, a spread
// through the payload) and every single-byte change (the byte XOR 0xFF) of
// each file of a small segment, one file at a time, give an error naming the
// file or a result, through opening and searching; never a crash or a read
// outside the file.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_system.h"
#include "lumidex/src/query/all_query.h"
#include "lumidex/src/query/term_query.h"
#include "lumidex/src/searcher/test_segments.h"

namespace lumidex {
namespace {
using namespace test_segments;
namespace fs = std::filesystem;

std::string srd_read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void srd_write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<Doc> srd_docs() {
    return {{"a b", 0, {"/tag/1", "/tag/2"}, "w"}, {"a a c", 1, {"/tag/1"}, "w w"}, {"b c d e", 2, {"/folder/7"}}};
}

// Opens and searches; "" when everything worked, else the first error's text.
std::string srd_probe(const Index& index) {
    auto readers = Folder::open_readers(index);
    if (!readers.ok()) return "open: " + readers.error().debug() + " " + readers.error().to_string();
    auto searcher = Folder::searcher(index, std::move(readers).value());
    if (!searcher.ok()) return "open: " + searcher.error().debug() + " " + searcher.error().to_string();
    std::string failed;
    auto note = [&](const LumidexError& e) {
        if (failed.empty()) failed = "search: " + e.debug() + " " + e.to_string();
    };
    for (const char* t : {"a", "e", "zz"}) {
        TermQuery q(title_term(t), IndexRecordOption::WithFreqsAndPositions);
        auto top = searcher->search(q, TopDocs::with_limit(3));
        if (!top.ok()) {
            note(top.error());
            continue;
        }
        for (const auto& hit : *top) {
            auto doc = searcher->doc(hit.second);
            if (!doc.ok()) note(doc.error());
        }
        if (auto n = searcher->search(q, Count{}); !n.ok()) note(n.error());
    }
    auto facets = FacetCollector::for_field("tags");
    facets.add_facet(Facet::from_text("/tag").value());
    if (auto c = searcher->search(AllQuery(), facets); !c.ok()) note(c.error());
    if (auto c = TermQuery(Term::from_field_text(kNote, "w"), IndexRecordOption::WithFreqs).count(*searcher); !c.ok()) {
        note(c.error());
    }
    return failed;
}

TEST(SegmentReaderDamageTest, TruncationsAndFlippedBytesOfEachFile) {
    Folder f;
    auto segs = f.write({srd_docs()});
    // One handle for every variant: nothing of a file outlives its probe.
    const Index index = std::move(Index::open_in_folder(f.dir().root(), vellora::platform::linux_file_system())).value();
    ASSERT_EQ(srd_probe(index), "");
    const std::string id = segs[0].id().uuid_string();
    for (const char* ext : {".term", ".idx", ".pos", ".store", ".fast", ".fieldnorm"}) {
        SCOPED_TRACE(ext);
        const std::string name = id + ext;
        const fs::path path = f.dir() / name;
        const std::string good = srd_read(path);
        ASSERT_FALSE(good.empty());
        auto check = [&](const std::string& bad, bool truncated) {
            srd_write(path, bad);
            const std::string failure = srd_probe(index);
            // A cut file loses its footer: it cannot be opened (a missing or
            // unreadable positions file is only found when a field is searched).
            if (truncated) {
                EXPECT_FALSE(failure.empty()) << bad.size();
            }
            if (truncated && std::string(ext) != ".pos") {
                EXPECT_EQ(failure.rfind("open: ", 0), 0u) << failure;
            }
            // A store whose skip index lost a document answers with the
            // store's own lookup text.
            if (!failure.empty() && failure.find("Failed to lookup Doc #") == std::string::npos) {
                EXPECT_NE(failure.find(name), std::string::npos) << failure;
            }
        };
        // A cut anywhere loses the footer's magic: every cut through the
        // footer, a spread of cuts through the payload.
        const size_t footer_from = good.size() > 96 ? good.size() - 96 : 0;
        for (size_t cut = 0; cut < good.size(); ++cut) {
            if (cut >= footer_from || cut % 13 == 0) check(good.substr(0, cut), true);
        }
        for (size_t i = 0; i < good.size(); ++i) {
            std::string bad = good;
            bad[i] = static_cast<char>(bad[i] ^ 0xFF);
            check(bad, false);
        }
        srd_write(path, good);
    }
    EXPECT_EQ(srd_probe(index), "");
    std::error_code ec;
    fs::remove(f.dir() / (id + ".store"), ec);
    auto missing = f.searcher();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), LumidexError::Kind::OpenReadError);
    EXPECT_EQ(missing.error().open_read_error()->kind, OpenReadError::Kind::FileDoesNotExist);
}

TEST(SegmentReaderDamageTest, TermDictionaryDamagedAfterTheOpen) {
    Folder f;
    auto segs = f.write({srd_docs()});
    const fs::path path = f.dir() / (segs[0].id().uuid_string() + ".term");
    const std::string good = srd_read(path);
    auto searcher = std::move(f.searcher()).value();
    {
        // The payload zeroed in place; the footer (its JSON, length and magic) kept.
        const size_t footer = 8 + (static_cast<uint8_t>(good[good.size() - 8]) | static_cast<uint8_t>(good[good.size() - 7]) << 8);
        std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
        io.write(std::string(good.size() - footer, '\0').data(), static_cast<std::streamsize>(good.size() - footer));
    }
    auto top = searcher.search(TermQuery(title_term("a"), IndexRecordOption::WithFreqs), TopDocs::with_limit(3));
    ASSERT_FALSE(top.ok());
    const auto kind = top.error().kind();
    EXPECT_TRUE(kind == LumidexError::Kind::DataCorruption ||
                (kind == LumidexError::Kind::IoError && top.error().io_error()->kind == IoErrorKind::InvalidData))
        << top.error().debug();
    EXPECT_NE(top.error().to_string().find(".term"), std::string::npos) << top.error().to_string();
}

TEST(SegmentReaderDamageTest, TermRangesOutsideTheirSections) {
    Folder f;
    auto segs = f.write({srd_docs()});
    auto reader = std::move(SegmentReader::open(segs[0])).value();
    auto title = std::move(reader.inverted_index(kTitle)).value();
    auto a = std::move(title->get_term_info(title_term("a"))).value().value();
    struct Case {
        ByteRange postings, positions;
        const char* file;
    };
    const Case cases[] = {
        {{0, 1u << 20}, a.positions_range, ".idx"},
        {{5, 2}, a.positions_range, ".idx"},
        {{UINT64_MAX - 1, UINT64_MAX}, a.positions_range, ".idx"},
        {a.postings_range, {0, 1u << 20}, ".pos"},
    };
    for (const auto& c : cases) {
        TermInfo bad = a;
        bad.postings_range = c.postings;
        bad.positions_range = c.positions;
        auto p = title->read_postings_from_term_info(bad, IndexRecordOption::WithFreqsAndPositions);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().kind(), LumidexError::Kind::DataCorruption);
        // Named: the dictionary the range came from and the section it misses.
        EXPECT_NE(p.error().data_corruption()->filepath.value_or("").find(".term"), std::string::npos);
        EXPECT_NE(p.error().data_corruption()->comment.find(c.file), std::string::npos);
    }
    // Positions are not read when they are not asked for.
    TermInfo far_positions = a;
    far_positions.positions_range = {0, 1u << 20};
    EXPECT_TRUE(title->read_postings_from_term_info(far_positions, IndexRecordOption::WithFreqs).ok());
}

// Without deletes a term's count comes from its dictionary entry alone: the
// postings may be gone and the count stands.
TEST(SegmentReaderDamageTest, CountsComeFromTheDictionary) {
    Folder f;
    auto segs = f.write({srd_docs()});
    const fs::path path = f.dir() / (segs[0].id().uuid_string() + ".idx");
    const std::string good = srd_read(path);
    auto searcher = std::move(f.searcher()).value();
    {
        const size_t footer = 8 + (static_cast<uint8_t>(good[good.size() - 8]) | static_cast<uint8_t>(good[good.size() - 7]) << 8);
        std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
        io.write(std::string(good.size() - footer, '\xAB').data(), static_cast<std::streamsize>(good.size() - footer));
    }
    TermQuery a(title_term("a"), IndexRecordOption::WithFreqs);
    EXPECT_EQ(*a.count(searcher), 2u);
    EXPECT_EQ(*searcher.search(a, Count{}), 2u);
}

}  // namespace
}  // namespace lumidex
