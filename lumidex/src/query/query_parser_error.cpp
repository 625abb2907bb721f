/*
 * Turns a query parser error into the text that gets logged: the kind's name, followed by whatever
 * payload that kind carries. The name comes from a table indexed by the enum, and `debug()` picks
 * the punctuation around the payload.
 */
#include "lumidex/src/query/query_parser_error.h"

#include "base/debug_text.h"

namespace lumidex {

const char* query_parser_error_name(QueryParserError::Kind kind) {
    // Indexed by the enum's value, so the order must stay that of `Kind`: UnknownTokenizer is 11
    // and finds its name at index 11. A new kind needs its name at the same position.
    static const char* const names[] = {"SyntaxError",
                                        "UnsupportedQuery",
                                        "FieldDoesNotExist",
                                        "ExpectedInt",
                                        "ExpectedBase64",
                                        "ExpectedFloat",
                                        "ExpectedBool",
                                        "AllButQueryForbidden",
                                        "NoDefaultFieldDeclared",
                                        "FieldNotIndexed",
                                        "FieldDoesNotHavePositionsIndexed",
                                        "UnknownTokenizer",
                                        "RangeMustNotHavePhrase",
                                        "DateFormatError",
                                        "FacetFormatError",
                                        "IpFormatError"};
    return names[static_cast<size_t>(kind)];
}

std::string QueryParserError::debug() const {
    using K = Kind;
    const std::string name = query_parser_error_name(kind);
    switch (kind) {
        case K::AllButQueryForbidden:
        case K::NoDefaultFieldDeclared:
        case K::RangeMustNotHavePhrase: return name;
        case K::SyntaxError:
        case K::UnsupportedQuery:
        case K::FieldDoesNotExist:
        case K::FieldNotIndexed:
        case K::FieldDoesNotHavePositionsIndexed: return name + "(" + vellora::debug_quoted(text) + ")";
        // `text` is not printed for this kind.
        case K::ExpectedBool: return name + "(ParseBoolError)";
        case K::FacetFormatError: return name + "(FacetParseError(" + vellora::debug_quoted(text) + "))";
        case K::UnknownTokenizer:
            return name + " { tokenizer: " + vellora::debug_quoted(text) + ", field: " + vellora::debug_quoted(field) + " }";
        case K::ExpectedInt:
        case K::ExpectedBase64:
        case K::ExpectedFloat:
        case K::DateFormatError:
        // Unquoted, because `text` already holds the debug form of the parse error; quoting would
        // escape it twice.
        case K::IpFormatError: return name + "(" + text + ")";
    }
    // Every enumerator returns inside the switch, so this only closes the function.
    return name;
}

}  // namespace lumidex
