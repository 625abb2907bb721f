// A small valid segment with one of its files (chosen by the first input
// byte) replaced by the rest of the input, behind a valid footer: opened as a
// segment reader and searched with a term query, a count and facet counts.
// Damage must give an error, never a crash or a read outside the file.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "lumidex/src/directory/footer.h"
#include "lumidex/src/indexer/segment_writer.h"
#include "lumidex/src/query/all_query.h"
#include "lumidex/src/query/term_query.h"
#include "lumidex/src/searcher/searcher.h"

using namespace lumidex;

namespace {

// Swaps one file of a small index on disk for the input, opens and searches the index, then puts
// the saved bytes back. make_fixture builds the index and keeps the original content of its
// segment files, with files and originals matched by position. put overwrites a file and search
// goes through the normal open path, giving up at the first error. The folder is shared by all
// runs in the process, so the restore must follow the search, or one run's damage would reach the
// next.
struct Fixture {
    std::filesystem::path root;
    std::vector<std::filesystem::path> files;
    std::vector<std::string> originals;
};

Fixture* make_fixture() {
    auto* f = new Fixture;
    // mkdtemp rewrites the trailing X characters in place, so it needs a writable string. Each
    // process gets its own folder, and parallel runs do not overwrite each other's files.
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumidex-segment-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    f->root = tmpl;
    SchemaBuilder b;
    TextFieldIndexing title;
    title.set_index_option(IndexRecordOption::WithFreqsAndPositions);
    // The fields are used by number later: title is 0, id is 1 and tags is 2, in the order they
    // are added. Reordering these calls means changing the documents and the term query too.
    b.add_text_field("title", TextOptions{}.set_indexing_options(title).set_stored());
    b.add_i64_field("id", INDEXED | FAST | STORED);
    b.add_facet_field("tags", FacetOptions{});
    auto index = Index::create_in_folder(f->root, b.build(), vellora::platform::linux_file_system());
    if (!index.ok()) abort();
    Segment seg = index->new_segment();
    auto w = SegmentWriter::for_segment(10'000'000, seg);
    if (!w.ok()) abort();
    const char* titles[] = {"a b", "a a c", "b c d e"};
    const char* tags[] = {"/tag/1", "/tag/2", "/folder/7"};
    for (int i = 0; i < 3; ++i) {
        Document d;
        d.add_text(0, titles[i]);
        d.add_i64(1, i);
        d.add_facet(2, Facet::from_text(tags[i]).value());
        if (!w->add_document({static_cast<Opstamp>(i), std::move(d)}).ok()) abort();
    }
    if (!std::move(*w).finalize().ok()) abort();
    IndexMeta m = std::move(index->load_metas()).value();
    // Lists the segment in the index metadata; without this, search would find no segment and
    // return before opening one. The 3 must match the number of documents added above.
    m.segments = {index->inventory().new_segment_meta(seg.id(), 3)};
    if (!index_meta::save_metas(m, index->directory()).ok()) abort();
    // The order decides which file an input replaces: a first byte of 0 picks ".term", 5 picks
    // ".fieldnorm" and 6 wraps round to ".term". Changing it gives existing inputs a different
    // meaning.
    for (const char* ext : {".term", ".idx", ".pos", ".store", ".fast", ".fieldnorm"}) {
        f->files.push_back(f->root / (seg.id().uuid_string() + ext));
        std::ifstream in(f->files.back(), std::ios::binary);
        f->originals.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return f;
}

void put(const std::filesystem::path& p, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before a reader opens the file.
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void search(const std::filesystem::path& root) {
    auto index = Index::open_in_folder(root, vellora::platform::linux_file_system());
    if (!index.ok()) return;
    auto metas = index->searchable_segment_metas();
    if (!metas.ok() || metas->empty()) return;
    auto reader = SegmentReader::open(index->segment((*metas)[0]));
    if (!reader.ok()) return;
    std::vector<SegmentReader> readers{*reader};
    auto generation = SearcherGeneration::from_segment_readers(readers, 0);
    auto searcher = Searcher::create(index->schema(), *index, std::move(readers), std::move(generation), 2);
    if (!searcher.ok()) return;
    TermQuery a(Term::from_field_text(0, "a"), IndexRecordOption::WithFreqsAndPositions);
    if (auto top = searcher->search(a, TopDocs::with_limit(3)); top.ok()) {
        // Loads the stored document of each hit, which the query result alone does not contain.
        for (const auto& hit : *top) (void)searcher->doc(hit.second);
    }
    (void)searcher->search(a, Count{});
    auto facets = FacetCollector::for_field("tags");
    facets.add_facet(Facet::from_text("/tag").value());
    (void)searcher->search(AllQuery(), facets);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first call and kept until the process ends, as building an index for every
    // input would be slow.
    static Fixture* fixture = make_fixture();
    if (size < 1) return 0;
    const size_t which = data[0] % fixture->files.size();
    std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    // A valid footer, so that the payload itself reaches the readers.
    Footer footer;
    footer.version = ENGINE_VERSION;
    std::string json = footer.to_json();
    const uint32_t len = static_cast<uint32_t>(json.size());
    payload += json;
    // The file ends with the JSON text, its length and the magic number, both numbers as four
    // bytes with the lowest first. A length of 300 becomes 2C 01 00 00.
    for (uint32_t v : {len, Footer::kMagic}) {
        for (int i = 0; i < 4; ++i) payload.push_back(static_cast<char>(v >> (8 * i)));
    }
    put(fixture->files[which], payload);
    search(fixture->root);
    put(fixture->files[which], fixture->originals[which]);
    return 0;
}
