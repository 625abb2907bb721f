/*
 * Blanks quoted strings out of text bound for the log, in one pass from left to right that copies
 * everything else unchanged. Both redactors use the same scan to jump over a whole quoted token,
 * so an escaped quote does not end one early. A request goes through the JSON redactor after it
 * has been serialised, except an upload, which is described by its sizes alone.
 */
#include "vellora_server/redact.h"

#include <variant>

#include "libs/codec/codec.h"

namespace vellora::server {

namespace {

// End of the string token that starts at `i` (at its opening quote): the index
// just past the closing quote, or the text's size when it is not closed.
std::size_t string_end(std::string_view t, std::size_t i) {
    for (std::size_t j = i + 1; j < t.size(); ++j) {
        // Skips the escaped character, so the inner quote of "s\"ecret" does not count as the end.
        // A backslash at the very end moves j past the text, and the size is returned.
        if (t[j] == '\\') {
            ++j;
        } else if (t[j] == '"') {
            return j + 1;
        }
    }
    return t.size();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string redact_json_strings(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    std::string_view last_key;
    std::size_t i = 0;
    while (i < t.size()) {
        if (t[i] != '"') {
            out += t[i++];
            continue;
        }
        const std::size_t end = string_end(t, i);
        // Only a colon after the token, with or without whitespace before it, tells a member name
        // from a value.
        std::size_t k = end;
        while (k < t.size() && is_space(t[k])) ++k;
        const std::string_view token = t.substr(i, end - i);
        if (k < t.size() && t[k] == ':') {
            // The token keeps its quotes, hence the quoted names compared below. It stays in force
            // until the next name, so each string in "list":["a","b"] is judged by "list".
            last_key = token;
            out += token;
        } else if (last_key == "\"type\"" || last_key == "\"ns\"") {
            out += token;
        } else {
            out += "\"***\"";
        }
        i = end;
    }
    return out;
}

std::string redact_error_text(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    constexpr std::string_view kVariant = "unknown variant `";
    std::size_t i = 0;
    while (i < t.size()) {
        if (t[i] == '"') {
            out += "\"***\"";
            i = string_end(t, i);
        } else if (t.substr(i, kVariant.size()) == kVariant) {
            // The word found where a variant name belongs is the sender's value.
            out += kVariant;
            const std::size_t close = t.find('`', i + kVariant.size());
            out += "***`";
            // Without a closing backtick the rest of the text is dropped, as it may all belong to
            // the value.
            i = close == std::string_view::npos ? t.size() : close + 1;
        } else {
            out += t[i++];
        }
    }
    return out;
}

std::string request_log_form(const protocol::Request& request) {
    // Taken before codec::write, so the file's bytes are not serialised just for a log line.
    if (const auto* u = std::get_if<protocol::request::UploadFile>(&request)) {
        return "{\"type\":\"upload_file\",\"file_data\":" + std::to_string(u->file_data.size()) +
               " bytes,\"thumb_data\":" + (u->thumb_data ? std::to_string(u->thumb_data->size()) + " bytes" : "none") +
               ",\"parent_id\":" + std::to_string(u->parent_id) + "}";
    }
    return redact_json_strings(codec::write(request));
}

}  // namespace vellora::server
