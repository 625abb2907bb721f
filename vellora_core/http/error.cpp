/*
 * Renders a cloud call error in three forms: a display text, a debug text and the JSON given to
 * the desktop application. message() and debug() pick the text by visiting the variant, while
 * to_json() and to_core() test the alternatives in turn. to_core() bundles a structured copy with
 * both texts, so a change to either text also changes the core error. The predicates at the end
 * recognise particular replies by exact comparison.
 */
#include "vellora_core/http/error.h"

#include "libs/codec/json_text.h"
#include "vellora_core/util/http_api_error.h"

namespace vellora::core::http {

namespace {
// Writing the text as a JSON string supplies the surrounding quotes and escapes inner ones, so a
// value holding a quote or a line break stays one readable token.
std::string apierr_quoted(const std::string& s) { return codec::to_text(codec::Value(s)); }
}  // namespace

std::string ApiError::debug() const {
    std::string out = "ApiError { code: " + std::to_string(code) + ", kind: " + apierr_quoted(kind) +
                      ", message: " + apierr_quoted(message) + ", user_message: ";
    // An absent user message prints None and an empty one prints Some(""), so the two stay
    // distinguishable.
    out += user_message ? "Some(" + apierr_quoted(*user_message) + ")" : std::string("None");
    out += ", data: ";
    out += data ? "Some(" + codec::to_text(*data) + ")" : std::string("None");
    return out + " }";
}

std::string HttpApiError::message() const {
    struct V {
        std::string operator()(const ApiError& e) const { return "Remote api error " + e.debug(); }
        std::string operator()(const curl_http::HttpError& e) const { return e.message(); }
        std::string operator()(const api_error::Io& e) const { return e.text; }
        std::string operator()(const api_error::UnexpectedResponse& e) const { return "Unexpected response: " + e.text; }
        std::string operator()(const api_error::Utf8&) const { return "Invalid UTF-8 data"; }
    };
    // The visitor needs an overload for each alternative; adding one to Variant without an
    // overload here fails to compile.
    return std::visit(V{}, v_);
}

std::string HttpApiError::debug() const {
    struct V {
        std::string operator()(const ApiError& e) const { return "Api(" + e.debug() + ")"; }
        std::string operator()(const curl_http::HttpError& e) const { return "Http(" + e.debug() + ")"; }
        std::string operator()(const api_error::Io& e) const { return "Io(" + apierr_quoted(e.text) + ")"; }
        std::string operator()(const api_error::UnexpectedResponse& e) const {
            return "UnexpectedResponse(" + apierr_quoted(e.text) + ")";
        }
        std::string operator()(const api_error::Utf8&) const { return "Utf8"; }
    };
    return std::visit(V{}, v_);
}

codec::Value HttpApiError::to_json(const HttpApiError& e) {
    codec::Value o = codec::Value::object();
    if (const ApiError* a = e.api()) {
        o.push("code", codec::Value(static_cast<std::int64_t>(a->code)));
        o.push("data", a->data ? *a->data : codec::Value(nullptr));
        o.push("kind", codec::Value(a->kind));
        // Only the user message leaves here, as null when absent; the internal `message` is left
        // out of the JSON.
        o.push("message", a->user_message ? codec::Value(*a->user_message) : codec::Value(nullptr));
        return o;
    }
    o.push("kind", codec::Value(std::string("unknown")));
    o.push("message", codec::Value(std::string("请求失败")));
    return o;
}

// The core error keeps the structured form too, so that the reply to the
// desktop application can be the cloud's own error.
Error HttpApiError::to_core() const {
    core::HttpApiError c;
    if (const ApiError* a = api()) {
        core::ApiError e;
        e.code = a->code;
        e.kind = a->kind;
        e.message = a->message;
        e.user_message = a->user_message;
        // The core error carries the data as JSON text, and data_json stays unset when the reply
        // had none.
        if (a->data) e.data_json = codec::to_text(*a->data);
        c.value = core::http_api_error::Api{std::move(e)};
    } else if (const curl_http::HttpError* h = http()) {
        c.value = core::http_api_error::Http{h->message(), h->debug(),
                                             h->kind == curl_http::HttpErrorKind::ResourceNotFound};
    } else if (const auto* io = std::get_if<api_error::Io>(&v_)) {
        c.value = core::http_api_error::Io{io->text};
    } else if (const auto* u = std::get_if<api_error::UnexpectedResponse>(&v_)) {
        c.value = core::http_api_error::UnexpectedResponse{u->text};
    } else {
        // The last branch takes whatever the tests above did not match, so a new alternative needs
        // its own branch before it; the compiler will not point this out.
        c.value = core::http_api_error::Utf8{};
    }
    return Error::from_http_api(std::move(c), message(), debug());
}

bool is_invalid_access_token(const HttpApiError& e) {
    return e.api() && e.api()->is(401, "invalid_grant", "Invalid access token");
}
bool is_invalid_refresh_token(const HttpApiError& e) {
    return e.api() && e.api()->is(401, "invalid_grant", "Invalid refresh token");
}
bool is_not_found(const HttpApiError& e) {
    // An Api error is judged by its code alone, whatever its kind or message.
    if (e.api()) return e.api()->code == 404;
    return e.http() && e.http()->kind == curl_http::HttpErrorKind::ResourceNotFound;
}

}  // namespace vellora::core::http
