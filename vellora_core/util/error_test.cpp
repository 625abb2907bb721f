#include "vellora_core/util/error.h"

#include <gtest/gtest.h>

#include "vellora_core/util/http_api_error.h"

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

TEST(ErrorTest, TheLogWritesAUserErrorsEnglishText) {
    Error e = Error::user("文件被占用", "The file is in use");
    EXPECT_EQ(e.message(), "文件被占用");
    EXPECT_EQ(e.to_user_message(), "文件被占用");
    EXPECT_EQ(e.debug(), "UserError(\"文件被占用\")");
    EXPECT_EQ(e.log_text(), "The file is in use");
    EXPECT_EQ(e.log_debug(), "UserError(\"The file is in use\")");
    // Without an English text, and for every other kind, the log writes what is shown.
    for (const Error& same : {Error::user("Invalid folder id"), Error::with_text(ErrorKind::InvalidPath, "a/b"),
                              Error::from_io(std::make_error_code(std::errc::no_such_file_or_directory))}) {
        EXPECT_EQ(same.log_text(), same.message());
        EXPECT_EQ(same.log_debug(), same.debug());
    }
    Error copied = e;
    EXPECT_EQ(copied.log_text(), "The file is in use");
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

namespace vellora::core {
namespace {

TEST(HttpApiErrorTest, DisplayDebugAndTheApplicationsObject) {
    ApiError forbidden{403, "forbidden", "developer detail", std::string("不允许"), std::nullopt};
    HttpApiError api{http_api_error::Api{forbidden}};
    EXPECT_EQ(api.message(), "Remote api error ApiError { code: 403, kind: \"forbidden\", message: \"developer detail\", "
                             "user_message: Some(\"不允许\"), data: None }");
    EXPECT_EQ(api.to_json(), R"({"code":403,"data":null,"kind":"forbidden","message":"不允许"})");
    ApiError bare;
    bare.code = 500;
    EXPECT_EQ(HttpApiError{http_api_error::Api{bare}}.to_json(),
              R"({"code":500,"data":null,"kind":"unknown type","message":null})");
    ApiError with_data{409, "exceeds_space_limit", "m", std::nullopt, std::string(R"({"limit":5})")};
    EXPECT_EQ(HttpApiError{http_api_error::Api{with_data}}.to_json(),
              R"({"code":409,"data":{"limit":5},"kind":"exceeds_space_limit","message":null})");
    for (const HttpApiError& other : {HttpApiError{http_api_error::Http{"timed out", "Timeout", false}},
                                      HttpApiError{http_api_error::Utf8{}},
                                      HttpApiError{http_api_error::UnexpectedResponse{"x"}}})
        EXPECT_EQ(other.to_json(), R"({"kind":"unknown","message":"请求失败"})");
    EXPECT_EQ(HttpApiError{http_api_error::Utf8{}}.message(), "Invalid UTF-8 data");
    EXPECT_EQ(HttpApiError{http_api_error::UnexpectedResponse{"x"}}.message(), "Unexpected response: x");

    Error e = Error::from_http_api(api);
    EXPECT_EQ(e.kind(), ErrorKind::HttpApi);
    EXPECT_EQ(e.message(), api.message());
    ASSERT_NE(e.http_api(), nullptr);
    ASSERT_NE(e.http_api()->api(), nullptr);
    EXPECT_EQ(e.http_api()->api()->code, 403);
    Error copy = e;
    EXPECT_EQ(copy.http_api()->api()->kind, "forbidden");
    EXPECT_EQ(Error::make(ErrorKind::AccessDenied).http_api(), nullptr);
}

}  // namespace
}  // namespace vellora::core
