// Arbitrary filter texts (filename, keyword, tag, colour, facet root) built
// into library queries and run over a small real library index; the same
// input also goes through the fuzzy best match, the wildcard translation and
// both tokenizers. Any input must give a result or an error, never a crash.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "libs/score/best_match.h"
#include "vellora_core/search/indexing.h"
#include "vellora_core/search/query_build.h"
#include "vellora_core/search/single_cjk_tokenizer.h"
#include "vellora_core/search/suffix_tokenizer.h"

using namespace vellora::core;

namespace {

std::shared_ptr<search::Indexing> make_index() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "library-search-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    auto opened = search::Indexing::open(vellora::platform::linux_file_system(), std::filesystem::path(tmpl) / "index");
    if (!opened.ok()) abort();
    auto ix = std::move(opened).value();
    static std::vector<db::Entry> entries;
    const char* names[] = {"logo_final.png", "logo设计.ai", "设计图.png", "sunset_beach.jpg", "Photo poster.psd"};
    std::int64_t id = 20001;
    for (const char* n : names) {
        db::Entry e = db::Entry::make_new();
        e.id = id++;
        e.kind = db::EntryKind::File;
        e.name = n;
        e.tags = "1|2";
        e.metadata.json = R"({"color_palette":"4278190335,16711935","image_width":10,"image_height":30})";
        entries.push_back(std::move(e));
    }
    std::vector<EntryDoc> docs;
    for (const auto& e : entries) docs.push_back(EntryDoc{&e, {1}, std::nullopt});
    ix->index_entries(docs);
    if (!ix->commit().ok()) abort();
    return ix;
}

void drain(const lumidex::Tokenizer& t, std::string_view text) {
    auto s = t.token_stream(text);
    while (s->advance()) {
        if (s->token().offset_to > text.size()) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto ix = make_index();
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first byte picks the filter kind and the occurrence; the rest is the text.
    const std::uint8_t pick = size ? data[0] : 0;
    const std::string text = size ? input.substr(1) : std::string();

    drain(search::CjkCharTokenizer{}, text);
    drain(search::SuffixTokenizer{}, text);
    (void)search::translate_wildcards(text);
    (void)vellora::score::fuzzy_best_match(text.substr(0, 64), "logoDesign_final2 设计图");

    query::Query q;
    q.limit = 1 + pick % 30;
    q.page = 1 + (pick >> 5);
    q.count = pick & 1;
    q.facet_counts = pick & 2;
    const query::FilterType kinds[] = {query::FilterType::Filename, query::FilterType::Keyword,
                                       query::FilterType::Tag, query::FilterType::Color};
    const query::Occur occurs[] = {query::Occur::Should, query::Occur::Must, query::Occur::MustNot};
    q.filters.insert(kinds[pick % 4], {query::Filter{occurs[(pick / 4) % 3], text}});
    (void)ix->search(q);
    (void)ix->count(q);
    (void)ix->facets(q, text.empty() ? std::string("/") : "/" + text);
    (void)ix->facets(q, text);
    return 0;
}
