// Error: the one error type of the core. It gathers the failures of the layers
// below into a closed set of kinds, each with a fixed display text. Foreign
// errors are kept as the two texts the core shows of them: their own display
// text and their debug form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "vellora_core/util/date_parse_error.h"

namespace vellora::core {

struct HttpApiError;

enum class ErrorKind : uint8_t {
    AccessDenied,
    ChannelRecv,
    ChannelRecvTimeout,
    ChannelSend,
    InvalidTransactionReply,
    DateParse,
    Chunker,
    ColorExtract,
    DbConnect,
    TransactionCommit,
    Sql,
    EntryAlreadyExists,
    EventSync,
    FileError,
    Files,
    FfmpegError,
    FolderAlreadyExists,
    FolderNotExists,
    FsCopyError,
    HashTreeSync,
    HttpApi,
    Image,
    Indexing,
    IndexingCustom,
    IndexingNotExists,
    InvalidAudio,
    InvalidColor,
    InvalidImage,
    InvalidGrant,
    InvalidPath,
    InvalidName,
    InvalidUrl,
    InvalidVideo,
    Io,
    Json,
    Keystore,
    MakeThumbnail,
    MaxFileSize,
    Media,
    NotEnoughDiskSpace,
    NotEnoughRemoteSpace,
    Notify,
    Path,
    QueryParser,
    RemoteNotFound,
    System,
    TagGroupNotExists,
    TempFile,
    Time,
    Trash,
    UnsupportedEntryOperation,
    UploadError,
    Url,
    UserError,
    WatchFileError,
    Waveform,
    WebP,
    WebSocket,
    WebSocketSend,
};

inline constexpr int kErrorKindCount = 59;

// How a kind carries its payload.
enum class PayloadKind : uint8_t { None, Text, Foreign };

PayloadKind payload_kind(ErrorKind kind);
std::string_view kind_name(ErrorKind kind);

// The kinds of database error the core tells apart.
// Busy: another connection held the database locked past the busy wait.
enum class SqlErrorKind : uint8_t { UniqueViolation, NotFound, Busy, Other };

class Error {
public:
    // A kind without payload (AccessDenied, InvalidColor, ...).
    static Error make(ErrorKind kind);
    // A kind that carries a text (FolderNotExists, InvalidPath, UserError, ...).
    static Error with_text(ErrorKind kind, std::string text);
    // A kind that carries an error of another component, given by its display
    // text and its debug form.
    static Error wrap(ErrorKind kind, std::string own_text, std::string debug_form);

    // A text the user reads that is English already serves the log as it is.
    static Error user(std::string text) { return with_text(ErrorKind::UserError, std::move(text)); }
    // The desktop application shows `display`; the log writes `english`.
    static Error user(std::string display, std::string english);
    static Error from_sql_error(SqlErrorKind sql_kind, std::string own_text, std::string debug_form);
    static Error from_io(std::error_code ec);
    static Error from_io(std::string own_text, std::string debug_form);
    static Error from_json(std::string own_text);
    static Error from_date_parse(DateParseError e);
    // HttpApi holding the cloud client's error, displayed as its own text.
    static Error from_http_api(HttpApiError e);
    // The same, with the texts the cloud client already rendered.
    static Error from_http_api(HttpApiError e, std::string own_text, std::string debug_form);
    static Error channel_recv();
    // `timed_out` false means the channel is empty and disconnected.
    static Error channel_recv_timeout(bool timed_out);

    // Out of line: every Result<T, Error> moves and destroys one.
    Error(const Error&);
    Error(Error&&) noexcept;
    Error& operator=(const Error&);
    Error& operator=(Error&&) noexcept;
    ~Error();

    ErrorKind kind() const { return kind_; }
    // The carried text, or the carried error's display text.
    const std::string& text() const { return text_; }
    // The carried error's debug form (empty for kinds without a foreign error).
    const std::string& debug_detail() const { return debug_; }
    SqlErrorKind sql_kind() const { return sql_kind_; }
    // The cloud client's error of an HttpApi error made by from_http_api.
    const HttpApiError* http_api() const { return http_api_.get(); }

    // The display text.
    std::string message() const;
    // Variant name, with the payload's debug form in parentheses.
    std::string debug() const;
    // The carried text of UserError; the display text of everything else.
    std::string to_user_message() const;
    // What a log line writes: message() and debug(), with a user error's
    // English text in place of the one the desktop application shows.
    std::string log_text() const;
    std::string log_debug() const;
    bool is_unique_violation() const;
    bool is_busy() const;
    bool is_path_error() const;

private:
    Error(ErrorKind kind, std::string text, std::string debug)
        : kind_(kind), text_(std::move(text)), debug_(std::move(debug)) {}

    ErrorKind kind_;
    SqlErrorKind sql_kind_ = SqlErrorKind::Other;
    std::string text_;
    std::string debug_;
    std::string english_;  // a user error's log text, when it differs
    std::shared_ptr<const HttpApiError> http_api_;
};

// A text as a quoted, escaped string, as debug forms write carried texts.
std::string debug_quote(std::string_view text);

}  // namespace vellora::core
