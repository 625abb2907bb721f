/*
 * Cuts text into tokens lazily, through a chain of streams. A tokenizer makes the innermost
 * stream, and each filter wraps the stream before it, so one advance() on the outermost pulls from
 * the inside and edits or skips the single token they share. TextAnalyzer builds that chain from
 * its own clones of tokenizer and filters, and TokenizerManager hands out copies of analyzers
 * under a lock. Two further streams stand outside the chain: one walks the levels of a facet, the
 * other replays tokens that were made beforehand.
 */
#include "lumidex/src/tokenizer/tokenizer.h"

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <mutex>
#include <string>

#include "base/log.h"
#include "lumidex/common/io_error.h"
#include "platform/shared_library.h"

namespace lumidex {

namespace {

// ASCII is settled by plain comparisons, without a Unicode lookup. Above it, letters pass by the
// Alphabetic property and numbers by category, so U+00BD (one half, an "other number") belongs to
// a token, while an underscore or a hyphen ends one.
bool tok_is_alnum(UChar32 c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
// The vertical tab is not in this list, so it counts as part of a token. The same goes for
// non-ASCII spaces such as U+00A0.
bool tok_not_ascii_space(UChar32 c) { return !(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'); }

// Runs of characters that pass a test.
class TokRunStream final : public TokenStream {
public:
    TokRunStream(std::string_view text, bool (*pass)(UChar32)) : text_(text), pass_(pass) {}
    bool advance() override {
        // The token is reused from call to call. Its position starts at the largest uint64_t, so
        // the first increment wraps to 0.
        token_.text.clear();
        ++token_.position;
        const auto n = static_cast<int32_t>(text_.size());
        const auto* s = reinterpret_cast<const uint8_t*>(text_.data());
        // Skip what separates.
        while (pos_ < n) {
            // Decoding moves a copy of the position, so that on a match pos_ still points at the
            // first byte of the accepted character and can serve as the token's start.
            int32_t at = pos_;
            UChar32 c;
            U8_NEXT(s, at, n, c);
            // U8_NEXT gives a negative value for ill-formed UTF-8. Such bytes count as separators
            // under either test and do not reach pass_.
            if (c >= 0 && pass_(c)) break;
            pos_ = at;
        }
        if (pos_ >= n) return false;
        const int32_t start = pos_;
        while (pos_ < n) {
            int32_t at = pos_;
            UChar32 c;
            U8_NEXT(s, at, n, c);
            // The character that ends the run is not consumed; the next call skips it. For "ab, c"
            // with the alphanumeric test, the first call gives bytes 0 to 2 at position 0, and the
            // second starts at 2, skips the comma and the space, and gives bytes 4 to 5 at
            // position 1.
            if (c < 0 || !pass_(c)) break;
            pos_ = at;
        }
        // Offsets count bytes of the UTF-8 text, not characters, and the end is exclusive.
        token_.offset_from = static_cast<uint64_t>(start);
        token_.offset_to = static_cast<uint64_t>(pos_);
        token_.text.assign(text_.data() + start, static_cast<size_t>(pos_ - start));
        return true;
    }
    const Token& token() const override { return token_; }
    Token& token_mut() override { return token_; }

private:
    std::string_view text_;
    bool (*pass_)(UChar32);
    int32_t pos_ = 0;
    Token token_;
};

// Gives the whole text as one token at position 0, even when the text is empty. The text is copied
// in the constructor, so this stream keeps no view of it.
class TokWholeStream final : public TokenStream {
public:
    explicit TokWholeStream(std::string_view text) {
        token_.offset_to = text.size();
        token_.position = 0;
        token_.text.assign(text);
    }
    bool advance() override {
        const bool r = fresh_;
        fresh_ = false;
        return r;
    }
    const Token& token() const override { return token_; }
    Token& token_mut() override { return token_; }

private:
    bool fresh_ = true;
    Token token_;
};

// A stream over another one; the token is the inner stream's.
class TokWrapStream : public TokenStream {
public:
    explicit TokWrapStream(std::unique_ptr<TokenStream> inner) : inner_(std::move(inner)) {}
    const Token& token() const override { return inner_->token(); }
    Token& token_mut() override { return inner_->token_mut(); }

protected:
    std::unique_ptr<TokenStream> inner_;
};

// Drops tokens whose text has limit_ bytes or more: with a limit of 40, 39 bytes pass and 40 do
// not. The inner stream has already counted a dropped token, so the positions of those that remain
// show a gap.
class TokLongStream final : public TokWrapStream {
public:
    TokLongStream(std::unique_ptr<TokenStream> inner, size_t limit) : TokWrapStream(std::move(inner)), limit_(limit) {}
    bool advance() override {
        while (inner_->advance()) {
            if (inner_->token().text.size() < limit_) return true;
        }
        return false;
    }

private:
    size_t limit_;
};

class TokLowerStream final : public TokWrapStream {
public:
    using TokWrapStream::TokWrapStream;
    bool advance() override {
        if (!inner_->advance()) return false;
        std::string& t = inner_->token_mut().text;
        bool ascii = true;
        // One pass finds out whether the text is pure ASCII, which can then be lowered in place
        // without decoding or a second buffer.
        for (char c : t) ascii &= static_cast<uint8_t>(c) < 0x80;
        if (ascii) {
            for (char& c : t) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
        } else {
            // Lowering may change the byte length while the offsets keep describing the source:
            // the Kelvin sign U+212A takes three bytes and becomes the one-byte "k", yet its range
            // stays three bytes long.
            spare_ = lower_case_text(t);
            std::swap(spare_, t);
        }
        return true;
    }

private:
    std::string spare_;
};

// The stemmer library, opened at the first stemmed stream, so that a start
// that stems no text maps neither it nor its tables. Without it (or one of its
// functions) streams pass their tokens on unstemmed, as for a language it
// lacks, and the failure is logged once.
struct StemmerLib {
    std::string failure;
    decltype(&::sb_stemmer_new) make = nullptr;
    decltype(&::sb_stemmer_delete) destroy = nullptr;
    decltype(&::sb_stemmer_stem) stem = nullptr;
    decltype(&::sb_stemmer_length) length = nullptr;
};

const StemmerLib& stemmer_lib() {
    // A function-local static is initialised once even when threads race to it, so the library is
    // opened and a failure logged a single time. A failed load is therefore not tried again while
    // the process runs.
    static const StemmerLib lib = [] {
        StemmerLib out;
        vellora::platform::SharedLibrary so("Stemmer library", "libstemmer.so.0d", out.failure);
        // A null make is the one sign of "no stemmer" that the streams test, so a single function
        // that fails to bind clears it even if make itself was found.
        if (so.loaded() && !(so.bind("sb_stemmer_new", out.make) && so.bind("sb_stemmer_delete", out.destroy) &&
                             so.bind("sb_stemmer_stem", out.stem) && so.bind("sb_stemmer_length", out.length)))
            out.make = nullptr;
        if (!out.failure.empty()) vellora::log::error("lumidex::tokenizer", out.failure);
        return out;
    }();
    return lib;
}

class TokStemStream final : public TokWrapStream {
public:
    // lib_ is declared before stemmer_ and so initialised first, which the initialiser of stemmer_
    // relies on. sb_stemmer_new returns null for a language or encoding it lacks, and the stream
    // then passes tokens through.
    explicit TokStemStream(std::unique_ptr<TokenStream> inner)
        : TokWrapStream(std::move(inner)),
          lib_(stemmer_lib()),
          stemmer_(lib_.make ? lib_.make("english", "UTF_8") : nullptr) {}
    ~TokStemStream() override {
        if (stemmer_) lib_.destroy(stemmer_);
    }
    bool advance() override {
        if (!inner_->advance()) return false;
        if (!stemmer_) return true;
        std::string& t = inner_->token_mut().text;
        // The result lives in a buffer owned by the stemmer and is overwritten by the next call,
        // hence the copy into the token. Its length must be asked for after stemming. A null
        // result means memory ran out, and the token then keeps its unstemmed text.
        const sb_symbol* out =
            lib_.stem(stemmer_, reinterpret_cast<const sb_symbol*>(t.data()), static_cast<int>(t.size()));
        if (out) t.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(lib_.length(stemmer_)));
        return true;
    }

private:
    const StemmerLib& lib_;
    sb_stemmer* stemmer_;  // one per stream: the stemmer is not thread-safe
};

}  // namespace

// Decodes one code point, lowers it through UTF-16 as ICU's string function requires, and encodes
// the result back to UTF-8. As ICU sees no neighbours, a capital sigma at the end of a word
// becomes the ordinary small sigma, not the final form.
std::string lower_case_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto n = static_cast<int32_t>(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) {
            // Ill-formed bytes are copied as they stand. U8_NEXT has moved past at least one byte,
            // so the loop still makes progress.
            out.append(text.data() + start, static_cast<size_t>(i - start));
            continue;
        }
        // Two units are enough for one code point: those above U+FFFF take a surrogate pair.
        UChar src[2];
        int32_t src_len = 0;
        U16_APPEND_UNSAFE(src, src_len, c);
        UChar dst[8];
        UErrorCode status = U_ZERO_ERROR;
        const int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
        if (U_FAILURE(status)) {
            out.append(text.data() + start, static_cast<size_t>(i - start));
            continue;
        }
        int32_t j = 0;
        // A loop, since the lower case of a single code point can be several code points.
        while (j < len) {
            UChar32 lc;
            U16_NEXT(dst, j, len, lc);
            uint8_t buf[4];
            int32_t blen = 0;
            U8_APPEND_UNSAFE(buf, blen, lc);
            out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(blen));
        }
    }
    return out;
}

std::unique_ptr<TokenStream> AlphanumericTokenizer::token_stream(std::string_view text) const {
    return std::make_unique<TokRunStream>(text, tok_is_alnum);
}
std::unique_ptr<TokenStream> AsciiWhitespaceTokenizer::token_stream(std::string_view text) const {
    return std::make_unique<TokRunStream>(text, tok_not_ascii_space);
}
std::unique_ptr<TokenStream> WholeTextTokenizer::token_stream(std::string_view text) const {
    return std::make_unique<TokWholeStream>(text);
}
std::unique_ptr<TokenStream> LongTokenFilter::transform(std::unique_ptr<TokenStream> s) const {
    return std::make_unique<TokLongStream>(std::move(s), limit_);
}
std::unique_ptr<TokenStream> LowerCaseFilter::transform(std::unique_ptr<TokenStream> s) const {
    return std::make_unique<TokLowerStream>(std::move(s));
}
std::unique_ptr<TokenStream> StemFilter::transform(std::unique_ptr<TokenStream> s) const {
    return std::make_unique<TokStemStream>(std::move(s));
}

TextAnalyzer TextAnalyzer::from_tokenizer(const Tokenizer& t) {
    TextAnalyzer a;
    a.tokenizer_ = t.box_clone();
    return a;
}
// Clones the tokenizer and each filter, so the copies share no state. The source must hold a
// tokenizer, which a moved-from analyzer does not.
TextAnalyzer::TextAnalyzer(const TextAnalyzer& o) : tokenizer_(o.tokenizer_->box_clone()) {
    for (const auto& f : o.filters_) filters_.push_back(f->box_clone());
}
TextAnalyzer& TextAnalyzer::operator=(const TextAnalyzer& o) {
    // The copy is complete before the move assignment begins, so an exception while cloning leaves
    // this analyzer as it was.
    if (this != &o) *this = TextAnalyzer(o);
    return *this;
}
TextAnalyzer TextAnalyzer::filter(const TokenFilter& f) && {
    filters_.push_back(f.box_clone());
    return std::move(*this);
}
std::unique_ptr<TokenStream> TextAnalyzer::token_stream(std::string_view text) const {
    auto s = tokenizer_->token_stream(text);
    // The first filter added sits next to the tokenizer and the last is outermost, so tokens meet
    // the filters in the order they were added.
    for (const auto& f : filters_) s = f->transform(std::move(s));
    return s;
}

TokenizerManager::TokenizerManager() : inner_(std::make_shared<Inner>()) {}

TokenizerManager TokenizerManager::with_builtin() {
    TokenizerManager m;
    m.register_analyzer("raw", TextAnalyzer::from_tokenizer(WholeTextTokenizer()));
    // The length filter comes first, so it measures the source form of a token and long ones are
    // not lowered for nothing.
    m.register_analyzer("default", TextAnalyzer::from_tokenizer(AlphanumericTokenizer())
                                       .filter(LongTokenFilter(40))
                                       .filter(LowerCaseFilter()));
    // Lower-casing must come before stemming, because the English stemmer expects lower-case
    // words.
    m.register_analyzer("en_stem", TextAnalyzer::from_tokenizer(AlphanumericTokenizer())
                                       .filter(LongTokenFilter(40))
                                       .filter(LowerCaseFilter())
                                       .filter(StemFilter(Language::English)));
    // No filters here: case is kept and long tokens are not dropped.
    m.register_analyzer("whitespace", TextAnalyzer::from_tokenizer(AsciiWhitespaceTokenizer()));
    return m;
}

// Replaces an analyzer already registered under the name. Copies that get() returned earlier are
// separate clones and do not change.
void TokenizerManager::register_analyzer(const std::string& name, TextAnalyzer analyzer) const {
    std::unique_lock l(inner_->mu);
    inner_->analyzers.insert_or_assign(name, std::move(analyzer));
}

std::optional<TextAnalyzer> TokenizerManager::get(const std::string& name) const {
    std::shared_lock l(inner_->mu);
    auto it = inner_->analyzers.find(name);
    if (it == inner_->analyzers.end()) return std::nullopt;
    // Copies the analyzer while the shared lock is held, so the caller can use it without a lock
    // even if the name is registered anew meanwhile.
    return it->second;
}

// The first call gives the root as an empty text, and later calls lengthen the same text by one
// level. For "a\0b\0c" the texts are "", "a", "a\0b" and "a\0b\0c", after which it returns false.
// An empty facet gives the root alone. Offsets and position are left untouched.
bool FacetTokenStream::advance() {
    switch (state_) {
        case State::RootNotEmitted:
            state_ = encoded_.empty() ? State::Finished : State::UpTo;
            upto_ = 0;
            return true;
        case State::UpTo: {
            // upto_ rests on the separator that ended the previous level, so the search starts one
            // byte later; otherwise it would find that same separator again and add nothing. The
            // separator itself is then appended along with the next level.
            const size_t next = encoded_.find('\0', upto_ + 1);
            if (next != std::string_view::npos) {
                token_.text.append(encoded_.substr(upto_, next - upto_));
                upto_ = next;
            } else {
                token_.text.append(encoded_.substr(upto_));
                state_ = State::Finished;
            }
            return true;
        }
        case State::Finished: return false;
    }
    return false;
}

// The index starts at -1, so the first call lands on token 0, and an empty list returns false at
// once.
bool PreTokenizedStream::advance() {
    ++current_;
    return current_ < static_cast<int64_t>(s_.tokens.size());
}
// Meant for use after an advance() that returned true; the check catches a call made before the
// first one.
const Token& PreTokenizedStream::token() const {
    if (current_ < 0) common::panic("TokenStream not initialized. You should call advance() at least once.");
    return s_.tokens[static_cast<size_t>(current_)];
}
Token& PreTokenizedStream::token_mut() {
    if (current_ < 0) common::panic("TokenStream not initialized. You should call advance() at least once.");
    return s_.tokens[static_cast<size_t>(current_)];
}

}  // namespace lumidex
