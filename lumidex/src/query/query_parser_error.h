// The errors a query text can give, carried (not raised) by the engine: the
// library search keeps them inside its own error type and logs their debug
// form.
#pragma once
#include <cstdint>
#include <string>

namespace lumidex {

struct QueryParserError {
    enum class Kind : uint8_t {
        SyntaxError = 0,
        UnsupportedQuery,
        FieldDoesNotExist,
        ExpectedInt,
        ExpectedBase64,
        ExpectedFloat,
        ExpectedBool,
        AllButQueryForbidden,
        NoDefaultFieldDeclared,
        FieldNotIndexed,
        FieldDoesNotHavePositionsIndexed,
        UnknownTokenizer,
        RangeMustNotHavePhrase,
        DateFormatError,
        FacetFormatError,
        IpFormatError,
    };
    Kind kind = Kind::SyntaxError;
    // The text payload; for the parse-error kinds the debug form of the
    // parse error (`ExpectedBool` has none of its own: it prints
    // "ParseBoolError"); for `FacetFormatError` the facet parse error's text;
    // for `UnknownTokenizer` the tokenizer name.
    std::string text;
    std::string field;  // UnknownTokenizer

    static QueryParserError with_text(Kind kind, std::string text) { return {kind, std::move(text), {}}; }
    static QueryParserError unknown_tokenizer(std::string tokenizer, std::string field) {
        return {Kind::UnknownTokenizer, std::move(tokenizer), std::move(field)};
    }
    std::string debug() const;
};

const char* query_parser_error_name(QueryParserError::Kind kind);

}  // namespace lumidex
