/*
 * Builds the UI-state engine's error from the failures of other layers and turns it into text or
 * data. The factories reduce each failure to a display and a debug text next to its kind, and only
 * library keeps the whole core error as well. message and debug work from those texts, while the
 * log forms and error_to_value go back to the core error when there is one.
 */
#include "vellora_uix/state/error.h"

#include "libs/codec/json_text.h"
#include "vellora_core/records/error.h"

namespace vellora::uix {

std::string_view kind_name(ErrorKind k) {
    switch (k) {
        case ErrorKind::Http: return "Http";
        case ErrorKind::Io: return "Io";
        case ErrorKind::Json: return "Json";
        case ErrorKind::PeerDisconnected: return "PeerDisconnected";
        case ErrorKind::Library: return "Library";
        case ErrorKind::System: return "System";
        case ErrorKind::Image: return "Image";
        case ErrorKind::PluginInstall: return "PluginInstall";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new kind is left out.
    return "Io";
}

Error Error::http(ForeignError e) { return Error(ErrorKind::Http, std::move(e)); }
Error Error::io(std::error_code ec) {
    // The same two texts the core gives an operating-system error.
    core::Error c = core::Error::from_io(ec);
    return Error(ErrorKind::Io, {c.text(), c.debug_detail()});
}
Error Error::io(ForeignError e) { return Error(ErrorKind::Io, std::move(e)); }
Error Error::json(codec::Error e) {
    core::Error c = core::Error::from_json(e.text);
    return Error(ErrorKind::Json, {c.text(), c.debug_detail()});
}
Error Error::json(ForeignError e) { return Error(ErrorKind::Json, std::move(e)); }
Error Error::peer_disconnected() { return Error(ErrorKind::PeerDisconnected, {}); }
Error Error::library(core::Error e) {
    // Both texts must be taken before e is moved into core_ on the next line.
    Error out(ErrorKind::Library, {e.message(), e.debug()});
    out.core_ = std::move(e);
    return out;
}
Error Error::system(system_api::SystemError e) { return Error(ErrorKind::System, {e.message(), e.debug()}); }
Error Error::image(ForeignError e) { return Error(ErrorKind::Image, std::move(e)); }
Error Error::plugin_install() { return Error(ErrorKind::PluginInstall, {}); }

// These conversions delegate to the factories, so an error converted implicitly has the same kind
// and texts as one made by name.
Error::Error(core::Error e) : Error(library(std::move(e))) {}
Error::Error(system_api::SystemError e) : Error(system(std::move(e))) {}
Error::Error(codec::Error e) : Error(json(std::move(e))) {}

const core::Error* Error::core_error() const { return std::get_if<core::Error>(&core_); }

std::string Error::message() const {
    switch (kind_) {
        case ErrorKind::Io: return "IO error " + carried_.display;
        case ErrorKind::Json: return "Invalid json " + carried_.display;
        case ErrorKind::PeerDisconnected: return "Peer disconnected";
        case ErrorKind::Library: return "Library error: " + carried_.display;
        case ErrorKind::PluginInstall: return "Plugin install failed";
        case ErrorKind::Http:
        case ErrorKind::System:
        case ErrorKind::Image: return carried_.display;
    }
    return carried_.display;
}

std::string Error::debug() const {
    // The two own kinds carry empty texts, so they print the bare name instead of
    // "PeerDisconnected()".
    if (kind_ == ErrorKind::PeerDisconnected || kind_ == ErrorKind::PluginInstall) return std::string(kind_name(kind_));
    return std::string(kind_name(kind_)) + "(" + carried_.debug + ")";
}

std::string Error::log_text() const {
    const core::Error* c = core_error();
    // Repeats the "Library error: " prefix of message, because the carried display text may differ
    // from the core's log text. The two prefixes have to stay alike.
    return c ? "Library error: " + c->log_text() : message();
}

std::string Error::log_debug() const {
    const core::Error* c = core_error();
    return c ? std::string(kind_name(kind_)) + "(" + c->log_debug() + ")" : debug();
}

codec::Value error_to_value(Error error) {
    if (error.kind() == ErrorKind::Json) {
        // The JSON error's own display text, without our prefix.
        codec::Value o = codec::Value::object();
        o.push("kind", "json");
        // message always begins with the prefix for this kind, so the cut is in range: "Invalid
        // json bad token" gives "bad token". A new wording in message needs the same change here,
        // or the cut falls in the wrong place.
        const std::string text = error.message();
        constexpr std::string_view prefix = "Invalid json ";
        o.push("message", text.substr(prefix.size()));
        return o;
    }
    // All three conditions are needed: another kind has no core error, and an HttpApi error may
    // come without the client's error. If its JSON does not parse, the result falls through to
    // "unknown".
    if (const core::Error* c = error.core_error(); c && c->kind() == core::ErrorKind::HttpApi && c->http_api()) {
        if (auto form = codec::parse(c->http_api()->to_json()); form.ok()) return std::move(*form);
    }
    codec::Value o = codec::Value::object();
    o.push("kind", "unknown");
    return o;
}

}  // namespace vellora::uix
