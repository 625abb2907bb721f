// "cjk_char": runs of ASCII letters and digits are words, every other letter
// or digit (in practice each Chinese, Japanese or Korean character) is a token
// of its own, so CJK text is searchable without a dictionary.
#pragma once

#include <memory>
#include <string_view>

#include "lumidex/analysis.h"

namespace vellora::core::search {

class CjkCharTokenizer final : public lumidex::Tokenizer {
public:
    std::unique_ptr<lumidex::TokenStream> token_stream(std::string_view text) const override;
    std::unique_ptr<lumidex::Tokenizer> box_clone() const override { return std::make_unique<CjkCharTokenizer>(); }
};

}  // namespace vellora::core::search
