#include "vellora_core/util/error.h"

#include <array>
#include <cstdio>

#include "base/debug_text.h"
#include "vellora_core/util/http_api_error.h"

namespace vellora::core {

Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

namespace {

// How the display text is made: the fixed text alone; prefix + 'carried text';
// prefix + 'debug form of the carried error'; the carried text alone.
enum class Style : uint8_t { Fixed, Quoted, QuotedDebug, Bare };

struct KindInfo {
    std::string_view name;
    PayloadKind payload;
    Style style;
    std::string_view prefix;  // the whole text for Fixed
};

using P = PayloadKind;
using S = Style;

constexpr std::array<KindInfo, kErrorKindCount> kKinds = {{
    {"AccessDenied", P::None, S::Fixed, "Access denied"},
    {"ChannelRecv", P::Foreign, S::Fixed, "Failed to receive channel message"},
    {"ChannelRecvTimeout", P::Foreign, S::Bare, ""},
    {"ChannelSend", P::None, S::Fixed, "Failed to send channel message"},
    {"InvalidTransactionReply", P::None, S::Fixed, "Invalid transaction reply"},
    {"DateParse", P::Foreign, S::Bare, ""},
    {"Chunker", P::Foreign, S::Bare, ""},
    {"ColorExtract", P::Text, S::Quoted, "Color extract error: "},
    {"DbConnect", P::Foreign, S::QuotedDebug, "Database connection error: "},
    {"TransactionCommit", P::Text, S::Quoted, "Database transaction commit error: "},
    {"Sql", P::Foreign, S::QuotedDebug, "Database error: "},
    {"EntryAlreadyExists", P::Text, S::Quoted, "Entry already exists: "},
    {"EventSync", P::Foreign, S::Bare, ""},
    {"FileError", P::Text, S::Quoted, "File error: "},
    {"Files", P::Foreign, S::Bare, ""},
    {"FfmpegError", P::Foreign, S::Bare, ""},
    {"FolderAlreadyExists", P::Text, S::Quoted, "Folder already exists: "},
    {"FolderNotExists", P::Text, S::Quoted, "Folder not exists: "},
    {"FsCopyError", P::Foreign, S::Bare, ""},
    {"HashTreeSync", P::Text, S::Quoted, "Remote hashtree sync error: "},
    {"HttpApi", P::Foreign, S::Bare, ""},
    {"Image", P::Foreign, S::Bare, ""},
    {"Indexing", P::Foreign, S::QuotedDebug, "Indexing error: "},
    {"IndexingCustom", P::Text, S::Quoted, "Indexing custom error: "},
    {"IndexingNotExists", P::Text, S::Quoted, "Indexing not exists: "},
    {"InvalidAudio", P::Text, S::Quoted, "Invalid audio file: "},
    {"InvalidColor", P::None, S::Fixed, "Invalid color"},
    {"InvalidImage", P::Text, S::Quoted, "Invalid image file: "},
    {"InvalidGrant", P::None, S::Fixed, "Invalid grant"},
    {"InvalidPath", P::Text, S::Quoted, "Invalid path: "},
    {"InvalidName", P::Text, S::Quoted, "Invalid name: "},
    {"InvalidUrl", P::Text, S::Quoted, "Invalid url: "},
    {"InvalidVideo", P::Text, S::Quoted, "Invalid video file: "},
    {"Io", P::Foreign, S::Bare, ""},
    {"Json", P::Foreign, S::Bare, ""},
    {"Keystore", P::Foreign, S::Bare, ""},
    {"MakeThumbnail", P::Text, S::Quoted, "Make file thumbnail failed: "},
    {"MaxFileSize", P::Text, S::Quoted, "Exceed maximum file size: "},
    {"Media", P::Foreign, S::Bare, ""},
    {"NotEnoughDiskSpace", P::Text, S::Quoted, "The hard drive is almost full: "},
    {"NotEnoughRemoteSpace", P::Text, S::Quoted, "The remote has no space left: "},
    {"Notify", P::Foreign, S::QuotedDebug, "Notify error: "},
    {"Path", P::Foreign, S::Bare, ""},
    {"QueryParser", P::Foreign, S::QuotedDebug, "Parsing query failed: "},
    {"RemoteNotFound", P::None, S::Fixed, "Entry not found in Remote"},
    {"System", P::Foreign, S::Bare, ""},
    {"TagGroupNotExists", P::Text, S::Quoted, "Tag group not exists: "},
    {"TempFile", P::Foreign, S::QuotedDebug, "TempFile Persist failed: "},
    {"Time", P::Foreign, S::QuotedDebug, "System time error: "},
    {"Trash", P::Text, S::Quoted, "Trash error: "},
    {"UnsupportedEntryOperation", P::None, S::Fixed, "Unsupported entry operation"},
    {"UploadError", P::Text, S::Quoted, "Upload error: "},
    {"Url", P::Foreign, S::Quoted, "Url parse error: "},
    {"UserError", P::Text, S::Bare, ""},
    {"WatchFileError", P::Foreign, S::QuotedDebug, "WatchFileError error: "},
    {"Waveform", P::Text, S::Quoted, "Waveform error: "},
    {"WebP", P::Text, S::Quoted, "WebP error: "},
    {"WebSocket", P::Foreign, S::QuotedDebug, "WebSocket error: "},
    {"WebSocketSend", P::Text, S::Quoted, "Send to WebSocket inner failed: "},
}};

const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<size_t>(kind)]; }

}  // namespace

PayloadKind payload_kind(ErrorKind kind) { return info(kind).payload; }
std::string_view kind_name(ErrorKind kind) { return info(kind).name; }

std::string debug_quote(std::string_view text) { return debug_quoted(text); }

Error Error::make(ErrorKind kind) { return Error(kind, {}, {}); }

Error Error::from_http_api(HttpApiError e) {
    Error out(ErrorKind::HttpApi, e.message(), e.debug());
    out.http_api_ = std::make_shared<const HttpApiError>(std::move(e));
    return out;
}

Error Error::from_http_api(HttpApiError e, std::string own_text, std::string debug_form) {
    Error out(ErrorKind::HttpApi, std::move(own_text), std::move(debug_form));
    out.http_api_ = std::make_shared<const HttpApiError>(std::move(e));
    return out;
}

Error Error::with_text(ErrorKind kind, std::string text) { return Error(kind, std::move(text), {}); }

Error Error::user(std::string display, std::string english) {
    Error e(ErrorKind::UserError, std::move(display), {});
    e.english_ = std::move(english);
    return e;
}

Error Error::wrap(ErrorKind kind, std::string own_text, std::string debug_form) {
    return Error(kind, std::move(own_text), std::move(debug_form));
}

Error Error::from_sql_error(SqlErrorKind sql_kind, std::string own_text, std::string debug_form) {
    Error e(ErrorKind::Sql, std::move(own_text), std::move(debug_form));
    e.sql_kind_ = sql_kind;
    return e;
}

Error Error::from_io(std::error_code ec) {
    std::string text = ec.message() + " (system error " + std::to_string(ec.value()) + ")";
    std::string dbg = "system error " + std::to_string(ec.value()) + ": " + debug_quote(ec.message());
    return Error(ErrorKind::Io, std::move(text), std::move(dbg));
}

Error Error::from_io(std::string own_text, std::string debug_form) {
    return Error(ErrorKind::Io, std::move(own_text), std::move(debug_form));
}

Error Error::from_json(std::string own_text) {
    std::string dbg = "Error(" + debug_quote(own_text) + ")";
    return Error(ErrorKind::Json, std::move(own_text), std::move(dbg));
}

Error Error::from_date_parse(DateParseError e) {
    return Error(ErrorKind::DateParse, std::string(e.message()), "ParseError(" + std::string(e.name()) + ")");
}

Error Error::channel_recv() { return Error(ErrorKind::ChannelRecv, {}, "RecvError"); }

Error Error::channel_recv_timeout(bool timed_out) {
    return timed_out ? Error(ErrorKind::ChannelRecvTimeout, "timed out waiting on receive operation", "Timeout")
                     : Error(ErrorKind::ChannelRecvTimeout, "channel is empty and disconnected", "Disconnected");
}

std::string Error::message() const {
    const KindInfo& k = info(kind_);
    switch (k.style) {
        case Style::Fixed: return std::string(k.prefix);
        case Style::Quoted: return std::string(k.prefix) + "'" + text_ + "'";
        case Style::QuotedDebug: return std::string(k.prefix) + "'" + debug_ + "'";
        case Style::Bare: return text_;
    }
    return text_;
}

std::string Error::debug() const {
    const KindInfo& k = info(kind_);
    switch (k.payload) {
        case PayloadKind::None: return std::string(k.name);
        case PayloadKind::Text: return std::string(k.name) + "(" + debug_quote(text_) + ")";
        case PayloadKind::Foreign: return std::string(k.name) + "(" + debug_ + ")";
    }
    return std::string(k.name);
}

std::string Error::to_user_message() const {
    return kind_ == ErrorKind::UserError ? text_ : message();
}

std::string Error::log_text() const {
    return kind_ == ErrorKind::UserError && !english_.empty() ? english_ : message();
}

std::string Error::log_debug() const {
    if (kind_ == ErrorKind::UserError && !english_.empty())
        return std::string(kind_name(kind_)) + "(" + debug_quote(english_) + ")";
    return debug();
}

bool Error::is_unique_violation() const {
    return kind_ == ErrorKind::Sql && sql_kind_ == SqlErrorKind::UniqueViolation;
}

bool Error::is_busy() const { return kind_ == ErrorKind::Sql && sql_kind_ == SqlErrorKind::Busy; }

bool Error::is_path_error() const { return kind_ == ErrorKind::InvalidPath || kind_ == ErrorKind::Path; }

}  // namespace vellora::core
