/*
 * Walks a name once with a small state machine and emits the rest of the text from each word start
 * it finds. advance() consumes one character per step and may propose an offset; take() turns it
 * into the token, or refuses it because its letter is used up, and then the walk goes on. Only
 * ASCII letters count as letters, so a Chinese character acts as a separator.
 */
#include "vellora_core/search/suffix_tokenizer.h"

#include <cstdint>
#include <optional>

#include "base/utf8.h"

namespace vellora::core::search {

namespace {

enum class SuffixState { Start, NonLetter, Lower, OneUpper, UpperRun };

class SuffixStream final : public lumidex::TokenStream {
public:
    explicit SuffixStream(std::string_view text) : text_(text) {}

    bool advance() override {
        while (pos_ < text_.size()) {
            const std::size_t at = pos_;
            const unsigned char b = static_cast<unsigned char>(text_[at]);
            // Steps over the whole character before the switch, so the call after a returned token
            // resumes at the next character.
            pos_ += utf8::decode(text_, at).len;
            const bool upper = b >= 'A' && b <= 'Z';
            const bool lower = b >= 'a' && b <= 'z';
            std::optional<std::size_t> candidate;
            switch (state_) {
                case SuffixState::Start:
                    // The first character is proposed whatever it is, so a name that is not empty
                    // yields at least itself.
                    candidate = at;
                    state_ = upper ? SuffixState::OneUpper : lower ? SuffixState::Lower : SuffixState::NonLetter;
                    break;
                case SuffixState::NonLetter:
                    if (upper || lower) {
                        candidate = at;
                        state_ = upper ? SuffixState::OneUpper : SuffixState::Lower;
                    }
                    break;
                case SuffixState::Lower:
                    if (upper) {
                        candidate = at;
                        state_ = SuffixState::OneUpper;
                    } else if (!lower) {
                        state_ = SuffixState::NonLetter;
                    }
                    break;
                case SuffixState::OneUpper:
                    if (upper) {
                        last_upper_ = at;
                        state_ = SuffixState::UpperRun;
                    } else {
                        state_ = lower ? SuffixState::Lower : SuffixState::NonLetter;
                    }
                    break;
                case SuffixState::UpperRun:
                    if (upper) {
                        last_upper_ = at;
                    } else {
                        // The last capital of a run is known to start a word only now: in
                        // 'HTMLParser' the 'a' at 5 proposes the 'P' at 4. A run that reaches the
                        // end of the text proposes nothing, so 'ABC' gives one token.
                        candidate = last_upper_;
                        state_ = lower ? SuffixState::Lower : SuffixState::NonLetter;
                    }
                    break;
            }
            if (candidate && take(*candidate)) return true;
        }
        return false;
    }
    const lumidex::Token& token() const override { return token_; }
    lumidex::Token& token_mut() override { return token_; }

private:
    // A letter that already began a token (in either case) begins no other.
    bool take(std::size_t at) {
        const unsigned char b = static_cast<unsigned char>(text_[at]);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
            // Both cases share a bit: 'A' is 65 and 'a' is 97, and less one each leaves 0 modulo
            // 32; 'Z' and 'z' leave 25.
            const std::uint32_t bit = std::uint32_t{1} << ((b - 1u) % 32u);
            if (letters_ & bit) return false;
            letters_ |= bit;
        }
        token_.text.clear();
        token_.text.append(text_.substr(at));
        token_.offset_from = at;
        token_.offset_to = text_.size();
        token_.position = 0;
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    SuffixState state_ = SuffixState::Start;
    std::size_t last_upper_ = 0;
    std::uint32_t letters_ = 0;
    lumidex::Token token_;
};

}  // namespace

std::unique_ptr<lumidex::TokenStream> SuffixTokenizer::token_stream(std::string_view text) const {
    return std::make_unique<SuffixStream>(text);
}

}  // namespace vellora::core::search
