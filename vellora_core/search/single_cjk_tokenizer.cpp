/*
 * Splits UTF-8 text into search tokens in one forward pass. CjkCharTokenizer hands out a
 * CjkCharStream, and each advance() call resumes at pos_, fills the one reused token_ and returns
 * true, or returns false once the text is used up. The stream holds only a view of the text, so
 * the text must outlive it.
 */
#include "vellora_core/search/single_cjk_tokenizer.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace vellora::core::search {

namespace {

bool cjk_ascii_alnum(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

bool cjk_alnum(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    // Numbers are tested by type because digits and signs such as '²' do not carry the alphabetic
    // property.
    const int8_t t = u_charType(u);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

class CjkCharStream final : public lumidex::TokenStream {
public:
    explicit CjkCharStream(std::string_view text) : text_(text) {}

    bool advance() override {
        token_.text.clear();
        // Counted before a token is found, so a fresh Token has to start one step below 0 for the
        // first token to get position 0.
        ++token_.position;
        while (pos_ < text_.size()) {
            const std::size_t start = pos_;
            const utf8::Decoded d = utf8::decode(text_, pos_);
            if (cjk_ascii_alnum(d.cp)) {
                // The character that ends the run is left for the next call,
                // so 'logo设计' still yields '设'.
                std::size_t end = start + 1;
                while (end < text_.size()) {
                    const char b = text_[end];
                    // Bytes from 0x80 up belong to multi-byte characters and end the run, so this
                    // loop needs no decoding.
                    if (b < 0 || !cjk_ascii_alnum(static_cast<char32_t>(b))) break;
                    ++end;
                }
                emit(start, end);
                pos_ = end;
                return true;
            }
            pos_ += d.len;
            // A malformed byte decodes as U+FFFD, which is neither letter nor digit.
            if (cjk_alnum(d.cp)) {
                emit(start, pos_);
                return true;
            }
        }
        return false;
    }
    const lumidex::Token& token() const override { return token_; }
    lumidex::Token& token_mut() override { return token_; }

private:
    void emit(std::size_t from, std::size_t to) {
        token_.offset_from = from;
        token_.offset_to = to;
        token_.text.append(text_.substr(from, to - from));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    lumidex::Token token_;
};

}  // namespace

std::unique_ptr<lumidex::TokenStream> CjkCharTokenizer::token_stream(std::string_view text) const {
    return std::make_unique<CjkCharStream>(text);
}

}  // namespace vellora::core::search
