// "suffix": the suffixes of a whole name that begin at its word starts (after
// a non-letter, at a lower-to-upper change, at the last capital of a run of
// capitals). No two of them begin with the same ASCII letter, whatever its
// case, which the fuzzy name query relies on.
#pragma once

#include <memory>
#include <string_view>

#include "lumidex/analysis.h"

namespace vellora::core::search {

class SuffixTokenizer final : public lumidex::Tokenizer {
public:
    std::unique_ptr<lumidex::TokenStream> token_stream(std::string_view text) const override;
    std::unique_ptr<lumidex::Tokenizer> box_clone() const override { return std::make_unique<SuffixTokenizer>(); }
};

}  // namespace vellora::core::search
