// Tokenizers cut text into tokens, filters change or drop them, an analyzer
// is one tokenizer and its filters, and the manager keeps analyzers by name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lumidex/src/tokenizer/token.h"

namespace lumidex {

// A cursor that stands before the first token until advance() is called. token() and token_mut()
// refer to the current token while the last advance() returned true. The referenced token may be
// overwritten by the next advance(), so a caller that wants to keep it must copy it.
class TokenStream {
public:
    virtual ~TokenStream() = default;
    virtual bool advance() = 0;
    virtual const Token& token() const = 0;
    virtual Token& token_mut() = 0;
    // Advances and returns the current token, or null at the end; the pointer has the same short
    // life as the reference from token().
    const Token* next() { return advance() ? &token() : nullptr; }
    // Drains the stream from where it stands, so tokens already taken by advance() are not passed
    // to the sink.
    void process(const std::function<void(const Token&)>& sink) {
        while (advance()) sink(token());
    }
};

// A factory for streams. token_stream() is const and each call makes a new stream, so the progress
// through a text lives in the stream and not in the tokenizer.
class Tokenizer {
public:
    virtual ~Tokenizer() = default;
    // The stream reads `text`, which must outlive it.
    virtual std::unique_ptr<TokenStream> token_stream(std::string_view text) const = 0;
    // Copies through the base pointer; TextAnalyzer needs this to own and duplicate tokenizers
    // whose concrete type it does not know.
    virtual std::unique_ptr<Tokenizer> box_clone() const = 0;
};

class TokenFilter {
public:
    virtual ~TokenFilter() = default;
    // Takes ownership of the inner stream and returns the one that wraps it.
    virtual std::unique_ptr<TokenStream> transform(std::unique_ptr<TokenStream> stream) const = 0;
    virtual std::unique_ptr<TokenFilter> box_clone() const = 0;
};

class AlphanumericTokenizer final : public Tokenizer {
public:
    std::unique_ptr<TokenStream> token_stream(std::string_view text) const override;
    std::unique_ptr<Tokenizer> box_clone() const override { return std::make_unique<AlphanumericTokenizer>(); }
};
class AsciiWhitespaceTokenizer final : public Tokenizer {
public:
    std::unique_ptr<TokenStream> token_stream(std::string_view text) const override;
    std::unique_ptr<Tokenizer> box_clone() const override { return std::make_unique<AsciiWhitespaceTokenizer>(); }
};
class WholeTextTokenizer final : public Tokenizer {
public:
    std::unique_ptr<TokenStream> token_stream(std::string_view text) const override;
    std::unique_ptr<Tokenizer> box_clone() const override { return std::make_unique<WholeTextTokenizer>(); }
};

class LongTokenFilter final : public TokenFilter {
public:
    // An exclusive limit in bytes of UTF-8: a token passes only if its text is shorter than this.
    explicit LongTokenFilter(size_t limit) : limit_(limit) {}
    std::unique_ptr<TokenStream> transform(std::unique_ptr<TokenStream> stream) const override;
    std::unique_ptr<TokenFilter> box_clone() const override { return std::make_unique<LongTokenFilter>(limit_); }

private:
    size_t limit_;
};
class LowerCaseFilter final : public TokenFilter {
public:
    std::unique_ptr<TokenStream> transform(std::unique_ptr<TokenStream> stream) const override;
    std::unique_ptr<TokenFilter> box_clone() const override { return std::make_unique<LowerCaseFilter>(); }
};
enum class Language { English };
class StemFilter final : public TokenFilter {
public:
    explicit StemFilter(Language l = Language::English) : language_(l) {}
    std::unique_ptr<TokenStream> transform(std::unique_ptr<TokenStream> stream) const override;
    std::unique_ptr<TokenFilter> box_clone() const override { return std::make_unique<StemFilter>(language_); }

private:
    Language language_;
};

// The lower case of a text, one code point at a time (no context rules).
std::string lower_case_text(std::string_view text);

// Owns one tokenizer and a list of filters as clones, so the objects it was built from may be
// temporaries. Copying clones them all, while moving just hands over the pointers and leaves the
// source without a tokenizer, fit only to be assigned to or destroyed.
class TextAnalyzer {
public:
    static TextAnalyzer from_tokenizer(const Tokenizer& t);
    TextAnalyzer(const TextAnalyzer& o);
    TextAnalyzer& operator=(const TextAnalyzer& o);
    TextAnalyzer(TextAnalyzer&&) noexcept = default;
    TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;
    // Callable on an rvalue only, which allows chains such as
    // from_tokenizer(...).filter(...).filter(...) to move one analyzer along without cloning it at
    // each step.
    TextAnalyzer filter(const TokenFilter& f) &&;
    std::unique_ptr<TokenStream> token_stream(std::string_view text) const;

private:
    // Private because it leaves tokenizer_ null, which token_stream() and the copy constructor
    // dereference; from_tokenizer() fills it in before handing the object out.
    TextAnalyzer() = default;
    std::unique_ptr<Tokenizer> tokenizer_;
    std::vector<std::unique_ptr<TokenFilter>> filters_;
};

// Shared between all its copies.
class TokenizerManager {
public:
    TokenizerManager();
    static TokenizerManager with_builtin();
    // Const although it changes the map: the manager itself holds only a pointer, and the new
    // entry is seen through all copies that share it.
    void register_analyzer(const std::string& name, TextAnalyzer analyzer) const;
    std::optional<TextAnalyzer> get(const std::string& name) const;

private:
    struct Inner {
        // Guards analyzers: lookups take it shared, registration takes it exclusively.
        mutable std::shared_mutex mu;
        std::map<std::string, TextAnalyzer> analyzers;
    };
    std::shared_ptr<Inner> inner_;
};

// The root and every ancestor of a facet down to the facet itself.
class FacetTokenStream final : public TokenStream {
public:
    explicit FacetTokenStream(std::string_view encoded) : encoded_(encoded) {}
    bool advance() override;
    const Token& token() const override { return token_; }
    Token& token_mut() override { return token_; }

private:
    // A view, so the encoded facet must outlive the stream. Levels are separated by a zero byte.
    std::string_view encoded_;
    enum class State { RootNotEmitted, UpTo, Finished } state_ = State::RootNotEmitted;
    size_t upto_ = 0;
    // Its text grows from one advance() to the next, so a change made through token_mut() carries
    // over into the deeper levels.
    Token token_;
};

// Owns its text and tokens, so it depends on no outside buffer. token_mut() edits the stored
// tokens themselves.
class PreTokenizedStream final : public TokenStream {
public:
    explicit PreTokenizedStream(PreTokenizedString s) : s_(std::move(s)) {}
    bool advance() override;
    const Token& token() const override;
    Token& token_mut() override;

private:
    PreTokenizedString s_;
    // Signed, so that -1 can stand for "not yet advanced".
    int64_t current_ = -1;
};

}  // namespace lumidex
