// The one corpus every search benchmark uses: fixed seed, 1,000,000 short
// documents (100,000 with VL_BENCH_QUICK=1). Each document: a name of 1-6
// words joined by "_" or in camel case with an optional number, 0-10 tags from
// a pool of about 2,000, one facet of about 50 values, a description of 5-40
// words, a size-like number and a date. Words are drawn Zipf(1.1) from a
// generated vocabulary of Latin syllable words and CJK words of 1-4
// characters; about a third of the documents hold CJK words, which stand
// between blanks like Latin ones, so every engine's simple tokenizer cuts the
// same words (each under 40 bytes).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace lumidex_bench {

struct Doc {
    std::string name;
    std::vector<std::string> tags;
    std::string facet;
    std::string description;
    uint64_t size = 0;        // a file-size-like number: log-uniform, 100 B to about 1 GB
    int64_t date_micros = 0;  // rising with the document number, with jitter
};

inline size_t corpus_size_from_env() {
    const char* q = std::getenv("VL_BENCH_QUICK");
    return q && *q && *q != '0' ? 100'000 : 1'000'000;
}

class Corpus {
public:
    static constexpr uint64_t kSeed = 0x6C756D69646578ULL;
    static constexpr size_t kLatinWords = 40'000;
    static constexpr size_t kCjkWords = 8'000;
    static constexpr size_t kTagPool = 2'000;
    static constexpr size_t kFacets = 50;
    static constexpr int64_t kFirstDateMicros = 1'600'000'000'000'000;  // September 2020

    explicit Corpus(size_t num_docs = corpus_size_from_env()) : num_docs_(num_docs) {
        std::mt19937_64 rng(kSeed);
        static const char* const syllables[] = {
            "la", "re", "mi", "do", "ta", "ve", "no", "ca", "pri", "sto", "ber", "lin", "mar", "tor", "qua", "sen",
            "vi", "ra", "lo", "ne", "gra", "fel", "dum", "pax", "ter", "ox", "ul", "em", "is", "ar", "cor", "mus"};
        while (latin_.size() < kLatinWords) {
            std::string w;
            const int n = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < n; ++i) w += syllables[rng() % 32];
            latin_.push_back(std::move(w));
        }
        for (size_t i = 0; i < kCjkWords; ++i) {
            std::string w;
            const int n = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < n; ++k) vellora::utf8::append(w, static_cast<char32_t>(0x4E00 + rng() % 0x5000));
            cjk_.push_back(std::move(w));
        }
        for (size_t i = 0; i < kTagPool; ++i) tags_.push_back(latin_[rng() % 4000] + std::to_string(i % 97));
        for (size_t i = 0; i < kFacets; ++i) facets_.push_back("kind" + latin_[i]);
        latin_cdf_ = zipf_cdf(latin_.size());
        cjk_cdf_ = zipf_cdf(cjk_.size());
    }

    size_t size() const { return num_docs_; }

    // Document i; the same for the same i on every run.
    Doc doc(size_t i) const {
        std::mt19937_64 rng(kSeed ^ (0x9E3779B97F4A7C15ULL * (i + 1)));
        const bool cjk = rng() % 3 == 0;
        Doc d;
        const int name_words = 1 + static_cast<int>(rng() % 6);
        const bool camel = rng() % 2 == 0;
        for (int k = 0; k < name_words; ++k) {
            std::string w = word(rng, cjk && k % 2 == 1);
            if (camel) {
                if (k > 0 && !d.name.empty() && static_cast<unsigned char>(w[0]) < 0x80) w[0] = static_cast<char>(w[0] - 32);
                if (k > 0 && static_cast<unsigned char>(w[0]) >= 0x80) d.name += ' ';
            } else if (k > 0) {
                d.name += '_';
            }
            d.name += w;
        }
        if (rng() % 3 == 0) d.name += (camel ? "" : "_") + std::to_string(rng() % 1000);
        const int ntags = static_cast<int>(rng() % 11);
        for (int k = 0; k < ntags; ++k) d.tags.push_back(tags_[rng() % tags_.size()]);
        d.facet = facets_[rng() % facets_.size()];
        const int nwords = 5 + static_cast<int>(rng() % 36);
        for (int k = 0; k < nwords; ++k) {
            if (k) d.description += ' ';
            d.description += word(rng, cjk && rng() % 2 == 0);
        }
        // Drawn last, so the fields above stay those of earlier runs.
        d.size = static_cast<uint64_t>(100.0 * std::pow(10.0, 7.0 * static_cast<double>(rng() >> 11) / 9007199254740992.0));
        d.date_micros = kFirstDateMicros + static_cast<int64_t>(i) * 30'000'000 + static_cast<int64_t>(rng() % 600'000'000);
        return d;
    }

    // The tokens of a text as every engine here cuts them: runs of ASCII
    // letters and digits and of non-ASCII bytes, lower-cased, under 40 bytes.
    template <class F>
    static void for_each_token(std::string_view text, F&& f) {
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && !token_byte(static_cast<unsigned char>(text[i]))) ++i;
            size_t j = i;
            std::string tok;
            while (j < text.size() && token_byte(static_cast<unsigned char>(text[j]))) {
                char c = text[j++];
                tok += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
            }
            if (!tok.empty() && tok.size() < 40) f(tok);
            i = j;
        }
    }

    template <class F>
    static void for_each_doc_token(const Doc& d, F&& f) {
        for_each_token(d.name, f);
        for (const std::string& t : d.tags) for_each_token(t, f);
        for_each_token(d.facet, f);
        for_each_token(d.description, f);
    }

    // The sorted distinct tokens of the whole corpus.
    std::vector<std::string> distinct_terms() const {
        std::vector<std::string> all;
        for (size_t i = 0; i < num_docs_; ++i) {
            for_each_doc_token(doc(i), [&](const std::string& t) { all.push_back(t); });
            if (all.size() > 8'000'000) compact(all);
        }
        compact(all);
        return all;
    }

private:
    static bool token_byte(unsigned char c) {
        return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

    static void compact(std::vector<std::string>& v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    }

    static std::vector<double> zipf_cdf(size_t n) {
        std::vector<double> cdf(n);
        double acc = 0;
        for (size_t k = 0; k < n; ++k) cdf[k] = acc += 1.0 / std::pow(static_cast<double>(k + 1), 1.1);
        for (double& c : cdf) c /= acc;
        return cdf;
    }

    std::string word(std::mt19937_64& rng, bool cjk) const {
        const auto& cdf = cjk ? cjk_cdf_ : latin_cdf_;
        const double u = static_cast<double>(rng() >> 11) * (1.0 / 9007199254740992.0);
        size_t k = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
        if (k >= cdf.size()) k = cdf.size() - 1;
        return cjk ? cjk_[k] : latin_[k];
    }

    size_t num_docs_;
    std::vector<std::string> latin_, cjk_, tags_, facets_;
    std::vector<double> latin_cdf_, cjk_cdf_;
};

}  // namespace lumidex_bench
