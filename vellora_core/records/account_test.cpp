// The login bundle and the owner on the wire, and their log forms.
#include "vellora_core/records/account.h"

#include <gtest/gtest.h>

#include "vellora_core/records/test_support.h"

namespace vellora::core::records {
namespace {

using namespace testing;

Auth sample() { return Auth{{"at-secret", "rt-secret"}, {77, 3}, {123, "138", "Ann", std::nullopt}}; }
constexpr std::string_view kAuth =
    R"({"token":{"access_token":"at-secret","refresh_token":"rt-secret"},"device":{"id":77,"seq":3},)"
    R"("account":{"user_id":"123","phone":"138","name":"Ann","avatar":null}})";

TEST(AuthWire, CarriesTheTokensAsStored) {
    EXPECT_EQ(codec::write(sample()), kAuth);
    EXPECT_EQ(*codec::read_text<Auth>(kAuth), sample());
    EXPECT_EQ(codec::write(Token{"a", std::nullopt}), R"({"access_token":"a","refresh_token":null})");
    EXPECT_EQ(codec::write(Owner{5, "Ann", "138"}), R"({"user_id":"5","name":"Ann","phone":"138"})");
    auto owner = codec::read_text<Owner>(R"([5,"Ann","138"])");
    ASSERT_TRUE(owner.ok());
    EXPECT_EQ(*owner, (Owner{5, "Ann", "138"}));
    auto arrays = codec::read_text<Auth>(R"([["at",null],[77,3],{"user_id":123,"phone":"1","name":"n"}])");
    ASSERT_TRUE(arrays.ok()) << arrays.error().text;
    EXPECT_EQ(arrays->account.user_id, 123);
}

TEST(AuthWire, LogFormsHideTokens) {
    const std::string log = sample().debug();
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_NE(log.find("Ann"), std::string::npos);
    EXPECT_EQ((Token{"x", std::nullopt}.debug()), R"(Token { access_token: "<redacted>", refresh_token: None })");
}

TEST(AuthRead, ValuesAndRefusals) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case tokens[] = {
        {R"({"access_token":"a"})", "<ok>"},
        {R"({"access_token":"a","refresh_token":null})", "<ok>"},
        {R"(["a"])", "<ok>"},
        {R"(["a",null,1])", "invalid length 3, expected 2 elements in sequence"},
        {R"([])", "invalid length 0, expected struct Token with 2 elements"},
        {R"({"refresh_token":"r"})", "missing field `access_token`"},
        {R"({"access_token":null})", "invalid type: null, expected a string"},
        {R"("a")", "invalid type: string \"a\", expected struct Token"},
    };
    for (auto [text, error] : tokens) EXPECT_EQ(error_of<Token>(json(text)), error) << text;
    const Case devices[] = {
        {R"({"id":"77","seq":1})", "invalid type: string \"77\", expected i64"},
        {R"({"id":1,"seq":65535})", "<ok>"},
        {R"({"id":1,"seq":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"id":1,"seq":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"id":1,"seq":1.0})", "invalid type: floating point `1.0`, expected u16"},
        {R"([1])", "invalid length 1, expected struct Device with 2 elements"},
    };
    for (auto [text, error] : devices) EXPECT_EQ(error_of<Device>(json(text)), error) << text;
    const Case accounts[] = {
        {R"({"user_id":"","phone":"1","name":"n"})", "cannot parse integer from empty string"},
        {R"({"user_id":null,"phone":"1","name":"n"})", "<ok>"},
        {R"(["1","p","n"])", "invalid length 3, expected struct Account with 4 elements"},
        {R"(["1","p","n",null])", "<ok>"},
        {R"({"user_id":"1","name":"n"})", "missing field `phone`"},
    };
    for (auto [text, error] : accounts) EXPECT_EQ(error_of<Account>(json(text)), error) << text;
    auto loose = codec::read_text<Account>(R"({"user_id":4.5,"phone":"1","name":"n"})");
    ASSERT_TRUE(loose.ok());
    EXPECT_EQ(loose->user_id, 0);

    EXPECT_EQ(error_of<Auth>(json(R"({"token":{"access_token":"a"}})")), "missing field `device`");
    EXPECT_EQ(error_of<Auth>(json(R"({"token":{"access_token":"a"},"device":[1,2],"account":{"user_id":"1","name":"n"}})")),
              "missing field `phone`");
    EXPECT_EQ(error_of<Auth>(twice(json(kAuth), "token", R"({"access_token":"b"})")), "duplicate field `token`");
    EXPECT_EQ(error_of<Auth>(with(json(kAuth), "extra", R"({"deep":[null]})")), "<ok>");
    EXPECT_EQ(error_of<Owner>(json(R"({"user_id":"1","name":"n","name":"m","phone":"p"})")),
              "duplicate field `name`");
}

}  // namespace
}  // namespace vellora::core::records
