#include "vellora_core/util/error.h"

#include <gtest/gtest.h>

namespace vellora::core {
namespace {

TEST(ErrorTest, FixedTextsHaveNoQuotesOrColon) {
    struct Case {
        ErrorKind kind;
        const char* text;
    } cases[] = {
        {ErrorKind::InvalidColor, "Invalid color"},
        {ErrorKind::InvalidGrant, "Invalid grant"},
        {ErrorKind::AccessDenied, "Access denied"},
        {ErrorKind::RemoteNotFound, "Entry not found in Remote"},
        {ErrorKind::ChannelSend, "Failed to send channel message"},
        {ErrorKind::InvalidTransactionReply, "Invalid transaction reply"},
        {ErrorKind::UnsupportedEntryOperation, "Unsupported entry operation"},
    };
    for (const auto& c : cases) {
        Error e = Error::make(c.kind);
        EXPECT_EQ(e.message(), c.text);
        EXPECT_EQ(e.debug(), kind_name(c.kind));
    }
    EXPECT_EQ(Error::channel_recv().message(), "Failed to receive channel message");
}

TEST(ErrorTest, TextKindsQuoteTheirDetail) {
    struct Case {
        ErrorKind kind;
        const char* shown;
    } cases[] = {
        {ErrorKind::FolderNotExists, "Folder not exists: 'ID: 42'"},
        {ErrorKind::InvalidPath, "Invalid path: 'ID: 42'"},
        {ErrorKind::TagGroupNotExists, "Tag group not exists: 'ID: 42'"},
        {ErrorKind::NotEnoughDiskSpace, "The hard drive is almost full: 'ID: 42'"},
        {ErrorKind::WebSocketSend, "Send to WebSocket inner failed: 'ID: 42'"},
        {ErrorKind::MakeThumbnail, "Make file thumbnail failed: 'ID: 42'"},
    };
    for (const auto& c : cases) EXPECT_EQ(Error::with_text(c.kind, "ID: 42").message(), c.shown);
}

TEST(ErrorTest, UserErrorIsShownUnchanged) {
    Error e = Error::user("文件被占用");
    EXPECT_EQ(e.message(), "文件被占用");
    EXPECT_EQ(e.to_user_message(), "文件被占用");
    EXPECT_EQ(Error::user("say \"hi\"\n").debug(), "UserError(\"say \\\"hi\\\"\\n\")");
}

TEST(ErrorTest, ForeignErrorsShowOwnTextOrDebugForm) {
    Error io = Error::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(io.message(), "No such file or directory (system error 2)");
    EXPECT_EQ(io.to_user_message(), io.message());
    EXPECT_EQ(io.debug().rfind("Io(", 0), 0u);

    Error sql = Error::from_sql_error(SqlErrorKind::Other, "no such table: x", "SQLite error (code 1): no such table: x");
    EXPECT_EQ(sql.message(), "Database error: 'SQLite error (code 1): no such table: x'");

    Error url = Error::wrap(ErrorKind::Url, "relative URL without a base", "RelativeUrlWithoutBase");
    EXPECT_EQ(url.message(), "Url parse error: 'relative URL without a base'");

    Error time = Error::wrap(ErrorKind::Time, "t", "SystemTimeError(5ms)");
    EXPECT_EQ(time.message(), "System time error: 'SystemTimeError(5ms)'");
    EXPECT_EQ(time.debug(), "Time(SystemTimeError(5ms))");

    EXPECT_EQ(Error::from_date_parse({DateParseErrorKind::TooLong}).message(), "trailing input");
    EXPECT_EQ(Error::channel_recv_timeout(true).message(), "timed out waiting on receive operation");
    EXPECT_EQ(Error::channel_recv_timeout(false).message(), "channel is empty and disconnected");
}

TEST(ErrorTest, Predicates) {
    EXPECT_TRUE(Error::with_text(ErrorKind::InvalidPath, "x").is_path_error());
    EXPECT_TRUE(Error::wrap(ErrorKind::Path, "x", "x").is_path_error());
    EXPECT_FALSE(Error::with_text(ErrorKind::InvalidName, "x").is_path_error());

    EXPECT_TRUE(Error::from_sql_error(SqlErrorKind::UniqueViolation, "UNIQUE", "u").is_unique_violation());
    EXPECT_FALSE(Error::from_sql_error(SqlErrorKind::NotFound, "none", "n").is_unique_violation());
    EXPECT_FALSE(Error::with_text(ErrorKind::EntryAlreadyExists, "a").is_unique_violation());
}

TEST(ErrorTest, EveryKindHasAName) {
    EXPECT_EQ(kind_name(ErrorKind::AccessDenied), "AccessDenied");
    EXPECT_EQ(kind_name(ErrorKind::WebSocketSend), "WebSocketSend");
    EXPECT_EQ(static_cast<int>(ErrorKind::WebSocketSend) + 1, kErrorKindCount);
    for (int i = 0; i < kErrorKindCount; ++i) EXPECT_FALSE(kind_name(static_cast<ErrorKind>(i)).empty());
}

}  // namespace
}  // namespace vellora::core
