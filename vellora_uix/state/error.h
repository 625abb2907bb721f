// uix::Error: the error of the UI-state engine. It wraps the failures of the
// layers below with their own texts and adds two conditions of its own. The
// display form goes only to logs and to the local server's own error; replies
// to the desktop application use the texts of reply_text.h or the debug form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "libs/codec/error.h"
#include "libs/codec/value.h"
#include "libs/system_api/system_error.h"
#include "vellora_core/library/library.h"
#include "vellora_core/records/error.h"

namespace vellora::uix {

enum class ErrorKind : std::uint8_t { Http, Io, Json, PeerDisconnected, Library, System, Image, PluginInstall };
std::string_view kind_name(ErrorKind k);  // "Http", "Io", ...

// An error of another component kept as its two texts: the HTTP client's and
// the image codec's errors come in this form.
struct ForeignError {
    std::string display;
    std::string debug;
};

class Error {
public:
    static Error http(ForeignError e);
    static Error io(std::error_code ec);
    static Error io(ForeignError e);
    static Error json(codec::Error e);
    static Error json(ForeignError e);
    static Error peer_disconnected();
    static Error library(core::Error e);
    static Error system(system_api::SystemError e);
    static Error image(ForeignError e);
    static Error plugin_install();

    // The automatic conversions.
    Error(core::Error e);
    Error(system_api::SystemError e);
    Error(codec::Error e);

    ErrorKind kind() const { return kind_; }
    // The carried core error; only for kind Library.
    const core::Error* core_error() const;

    // "Library error: " + the core error's display text; "IO error " + ...;
    // "Invalid json " + ...; the HTTP, system and image errors unchanged.
    std::string message() const;
    // The variant name, with the carried error's debug text in parentheses.
    std::string debug() const;
    // The same two as a log line writes them: a core user error's English text.
    std::string log_text() const;
    std::string log_debug() const;

private:
    Error(ErrorKind kind, ForeignError carried) : kind_(kind), carried_(std::move(carried)) {}
    ErrorKind kind_;
    ForeignError carried_;  // the carried error's texts (empty for the two own kinds)
    std::variant<std::monostate, core::Error> core_;
};

// The error as data for the desktop application: {"kind":"json","message":..}
// for a JSON error, the cloud API error's own form for a core HttpApi error
// that carries the cloud client's error, and {"kind":"unknown"} for everything else.
codec::Value error_to_value(Error error);

}  // namespace vellora::uix
