// The one .cpp that sees the segmentation library's headers.
#include "vellora_core/search/segment_words.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unicode/uscript.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "lumidex/analysis.h"

#include "cppjieba/DictTrie.hpp"
#include "cppjieba/HMMModel.hpp"
#include "cppjieba/MPSegment.hpp"
#include "cppjieba/QuerySegment.hpp"

std::string_view vl_segment_dict_resource();
std::string_view vl_segment_hmm_resource();

namespace vellora::core::search {

namespace {

// A sealed anonymous file holding a resource: its /proc/self/fd path opens
// only in this process, and nobody can change it once sealed.
class SealedResource {
public:
    SealedResource(const char* name, std::string_view data) {
        fd_ = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd_ < 0) lumidex::common::panic("segment_words: cannot hold the dictionary resource");
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n <= 0) lumidex::common::panic("segment_words: cannot write the dictionary resource");
            done += static_cast<std::size_t>(n);
        }
        (void)fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    }
    ~SealedResource() {
        if (fd_ >= 0) ::close(fd_);
    }
    SealedResource(const SealedResource&) = delete;
    SealedResource& operator=(const SealedResource&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};

class Segmenter {
public:
    Segmenter() {
        const std::string_view dict = vl_segment_dict_resource();
        {
            SealedResource dict_file("vl-segment-dict", dict);
            SealedResource hmm_file("vl-segment-hmm", vl_segment_hmm_resource());
            trie_ = std::make_unique<cppjieba::DictTrie>(dict_file.path());
            hmm_ = std::make_unique<cppjieba::HMMModel>(hmm_file.path());
        }
        query_ = std::make_unique<cppjieba::QuerySegment>(trie_.get(), hmm_.get());
        plain_ = std::make_unique<cppjieba::MPSegment>(trie_.get());
        // Our own table of the frequencies, for the suggested frequency.
        std::size_t pos = 0;
        while (pos < dict.size()) {
            std::size_t end = dict.find('\n', pos);
            if (end == std::string_view::npos) end = dict.size();
            const std::string_view line = dict.substr(pos, end - pos);
            pos = end + 1;
            const std::size_t a = line.find(' ');
            const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
            if (b == std::string_view::npos) continue;
            const double f = std::strtod(std::string(line.substr(a + 1, b - a - 1)).c_str(), nullptr);
            total_ += f;
            freq_[std::string(line.substr(0, a))] = f;
        }
    }

    void cut(const std::string& text, std::vector<cppjieba::Word>& out) const { query_->Cut(text, out, true); }

    // The larger of the dictionary frequency and the product of the parts'
    // probabilities when the word is cut without recognition of new words.
    std::uint64_t suggest_freq(const std::string& word) const {
        std::vector<std::string> parts;
        plain_->Cut(word, parts);
        const double ln_total = std::log(total_);
        double ln_p = ln_total;
        for (const std::string& p : parts) ln_p += std::log(freq_of(p)) - ln_total;
        const double joined = std::floor(std::exp(ln_p)) + 1.0;
        return static_cast<std::uint64_t>(std::max(joined, freq_of(word)));
    }

private:
    double freq_of(const std::string& w) const {
        auto it = freq_.find(w);
        return it == freq_.end() ? 1.0 : it->second;
    }

    std::unique_ptr<cppjieba::DictTrie> trie_;
    std::unique_ptr<cppjieba::HMMModel> hmm_;
    std::unique_ptr<cppjieba::QuerySegment> query_;
    std::unique_ptr<cppjieba::MPSegment> plain_;
    std::unordered_map<std::string, double> freq_;
    double total_ = 0;
};

const Segmenter& segmenter() {
    static const Segmenter s;
    return s;
}

// The script of the first character that has one; none for a word of
// Common, Inherited or Unknown characters only.
std::optional<UScriptCode> segment_script(std::string_view word) {
    for (std::size_t i = 0; i < word.size();) {
        const utf8::Decoded d = utf8::decode(word, i);
        i += d.len;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode s = uscript_getScript(static_cast<UChar32>(d.cp), &status);
        if (U_FAILURE(status)) continue;
        if (s == USCRIPT_COMMON || s == USCRIPT_INHERITED || s == USCRIPT_UNKNOWN) continue;
        return s;
    }
    return std::nullopt;
}

}  // namespace

std::string_view segment_dictionary() { return vl_segment_dict_resource(); }

std::vector<SegmentedWord> segment_words(std::string_view input) {
    std::vector<SegmentedWord> out;
    if (input.empty()) return out;
    // A search box never holds more; what lies past it is not read.
    input = utf8::cut(input, kSegmentTextLimit);
    const std::string text = utf8::lossy(input);
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < text.size();) {
        offsets.push_back(i);
        i += utf8::decode(text, i).len;
    }
    offsets.push_back(text.size());

    const Segmenter& seg = segmenter();
    std::unordered_set<std::string> kept;
    std::vector<cppjieba::Word> words;
    // The segmenter's working memory grows by a few hundred bytes per byte
    // of a run without breaks: it is given pieces of a bounded size, each
    // ending after a blank when the piece holds one.
    for (std::size_t first = 0; first + 1 < offsets.size();) {
        std::size_t last = first;
        std::size_t after_blank = 0;
        while (last + 1 < offsets.size() && offsets[last + 1] - offsets[first] <= kSegmentPieceBytes) {
            const char c = text[offsets[last]];
            ++last;
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') after_blank = last;
        }
        if (last + 1 < offsets.size() && after_blank > first) last = after_blank;
        if (last == first) ++last;  // one character longer than a piece
        words.clear();
        seg.cut(text.substr(offsets[first], offsets[last] - offsets[first]), words);
        for (const cppjieba::Word& w : words) {
            const std::size_t a = first + w.unicode_offset;
            const std::size_t b = a + w.unicode_length;
            if (b > last || a > b) continue;
            std::string word = text.substr(offsets[a], offsets[b] - offsets[a]);
            const auto script = segment_script(word);
            if (!script) continue;
            if (kept.count(word)) continue;
            const std::uint64_t freq =
                seg.suggest_freq(*script == USCRIPT_LATIN ? lumidex::lower_case_text(word) : word);
            kept.insert(word);
            out.push_back(SegmentedWord{std::move(word), freq});
        }
        first = last;
    }
    return out;
}

}  // namespace vellora::core::search
