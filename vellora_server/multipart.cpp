/*
 * Splits a form body held in memory into named parts by walking from one boundary line to the
 * next. Each part's headers are scanned for its name, and its bytes are copied out, so the result
 * does not depend on the body staying alive. The first malformed part fails the whole parse, and
 * parts already collected are dropped.
 */
#include "vellora_server/multipart.h"

#include <cctype>
#include <optional>

#include "vellora_server/routes.h"

namespace vellora::server {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for negative char values other than EOF.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The `name` of a part's content disposition.
std::optional<std::string> disposition_name(std::string_view headers) {
    while (!headers.empty()) {
        std::size_t eol = headers.find("\r\n");
        std::string_view line = headers.substr(0, eol);
        // The last line has no line end; without this case npos + 2 would wrap to 1 and the scan
        // would go on inside the same line.
        headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!iequals(line.substr(0, colon), "content-disposition")) continue;
        // media_parameter reads "x; a=b" lists, which a disposition is.
        return media_parameter(line.substr(colon + 1), "name");
    }
    return std::nullopt;
}

}  // namespace

Result<std::vector<FormPart>, std::string> parse_multipart(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    // The line break before a boundary belongs to the boundary, not to the data: with boundary B,
    // "abc\r\n--B" yields the three bytes "abc".
    const std::string next_delimiter = "\r\n" + delimiter;
    std::size_t pos;
    if (body.substr(0, delimiter.size()) == delimiter) {
        pos = delimiter.size();
    } else {
        std::size_t at = body.find(next_delimiter);
        if (at == std::string_view::npos) return err(std::string("multipart: no boundary found"));
        pos = at + next_delimiter.size();
    }
    std::vector<FormPart> parts;
    // On each pass pos sits just past a delimiter and never beyond the body's end, so substr
    // cannot throw.
    for (;;) {
        if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
        // Optional spaces after a delimiter, then the line end.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != "\r\n") return err(std::string("multipart: malformed delimiter line"));
        pos += 2;
        std::size_t head_end = body.find("\r\n\r\n", pos);
        std::string_view headers;
        std::size_t data_start;
        // Tested before head_end is used, since that search may have found a blank line inside the
        // data.
        if (body.substr(pos, 2) == "\r\n") {  // no headers at all
            data_start = pos + 2;
        } else {
            if (head_end == std::string_view::npos) return err(std::string("multipart: unterminated part headers"));
            headers = body.substr(pos, head_end - pos);
            data_start = head_end + 4;
        }
        std::size_t data_end = body.find(next_delimiter, data_start);
        if (data_end == std::string_view::npos) return err(std::string("multipart: unexpected end of body"));
        auto name = disposition_name(headers);
        if (!name) return err(std::string("multipart: part without a form-data name"));
        const std::string_view data = body.substr(data_start, data_end - data_start);
        parts.push_back(FormPart{std::move(*name), std::vector<std::uint8_t>(data.begin(), data.end())});
        pos = data_end + next_delimiter.size();
    }
}

}  // namespace vellora::server
