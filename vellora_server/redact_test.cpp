/*
 * Pins down what the log forms hide and what they leave readable, by comparing whole output
 * strings for the JSON and error redactors and by searching the upload form for its size and file
 * name.
 */
#include "vellora_server/redact.h"

#include <gtest/gtest.h>

#include "libs/codec/codec.h"

namespace vellora::server {
namespace {

TEST(Redact, StringValuesGoKeysAndVariantNamesStay) {
    // The escaped quote inside the password must not end it early; the number stays, and both
    // array elements are blanked.
    EXPECT_EQ(redact_json_strings(R"({"type":"login","data":{"password":"s\"ecret","n":5,"list":["a","b"]}})"),
              R"({"type":"login","data":{"password":"***","n":5,"list":["***","***"]}})");
    EXPECT_EQ(redact_json_strings(R"([94,{"ns":"client","type":"connect"}])"), R"([94,{"ns":"client","type":"connect"}])");
    // An unclosed string is blanked to the end of the text, and the output gets a closing quote.
    EXPECT_EQ(redact_json_strings(R"({"a":"unterminated)"), R"({"a":"***")");
}

TEST(Redact, ErrorTextsLoseTheValuesTheyQuote) {
    EXPECT_EQ(redact_error_text("invalid type: string \"hunter2\", expected u64 at line 1 column 9"),
              "invalid type: string \"***\", expected u64 at line 1 column 9");
    EXPECT_EQ(redact_error_text("unknown variant `hunter2`, expected one of `login`, `logout`"),
              "unknown variant `***`, expected one of `login`, `logout`");
    // Backticks alone are not redacted, only the word after "unknown variant".
    EXPECT_EQ(redact_error_text("missing field `password`"), "missing field `password`");
}

TEST(Redact, UploadsShowSizesOnly) {
    protocol::request::UploadFile up;
    up.file_data = std::vector<std::uint8_t>(1000, 'x');
    up.file_name = "secret-name.png";
    up.parent_id = 1;
    const std::string form = request_log_form(protocol::Request(up));
    EXPECT_NE(form.find("1000 bytes"), std::string::npos);
    EXPECT_EQ(form.find("secret-name"), std::string::npos);
}

}  // namespace
}  // namespace vellora::server
