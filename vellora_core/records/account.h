// The login of a library: the cloud tokens, this device's registration and
// the signed-in account, bundled as `Auth`; and the library's `Owner`. The
// JSON form carries the tokens as they are (the desktop application logs in
// again with them); `debug()` is the form for logs and never shows a token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "libs/codec/fwd.h"

namespace vellora::core::records {

struct Token {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::string debug() const;
    friend bool operator==(const Token&, const Token&) = default;
};
VL_CODEC_DECLARE_RECORD(Token);  // {"access_token":..,"refresh_token":..|null}; array of 1 or 2

struct Device {
    std::int64_t id = 0;  // a plain JSON number, never a string
    std::uint16_t seq = 0;
    std::string debug() const;
    friend bool operator==(const Device&, const Device&) = default;
};
VL_CODEC_DECLARE_RECORD(Device);

struct Account {
    std::int64_t user_id = 0;  // written as a decimal string
    std::string phone;
    std::string name;
    std::optional<std::string> avatar;
    std::string debug() const;
    friend bool operator==(const Account&, const Account&) = default;
};
VL_CODEC_DECLARE_RECORD(Account);

struct Auth {
    Token token;
    Device device;
    Account account;
    std::string debug() const;
    friend bool operator==(const Auth&, const Auth&) = default;
};
VL_CODEC_DECLARE_RECORD(Auth);

// The account a library belongs to (key store "owner").
struct Owner {
    std::int64_t user_id = 0;
    std::string name;
    std::string phone;
    std::string debug() const;
    friend bool operator==(const Owner&, const Owner&) = default;
};
VL_CODEC_DECLARE_RECORD(Owner);

// The flat form of a stored login written by older builds; only ever read.
struct AuthV1 {
    Token token;
    Device device;
    std::int64_t user_id = 0;
    std::string phone;
    std::string name;
    Auth to_auth() const;  // no avatar
    friend bool operator==(const AuthV1&, const AuthV1&) = default;
};
VL_CODEC_DECLARE_RECORD(AuthV1);

// How a login is requested: handed in with the login request, passed
// unchanged to the token request.
namespace grant {
struct Password {
    std::string username;
    std::string password;
    friend bool operator==(const Password&, const Password&) = default;
};
struct Code {
    std::string code;
    std::string redirect_uri;
    friend bool operator==(const Code&, const Code&) = default;
};
struct RefreshToken {
    std::string refresh_token;
    friend bool operator==(const RefreshToken&, const RefreshToken&) = default;
};
VL_CODEC_DECLARE_RECORD(Password);
VL_CODEC_DECLARE_RECORD(Code);
VL_CODEC_DECLARE_RECORD(RefreshToken);
}  // namespace grant

struct GrantType : std::variant<grant::Password, grant::Code, grant::RefreshToken> {
    using variant::variant;
    // The form for logs: the kind and the user name, never a password, code or token.
    std::string debug() const;
};
VL_CODEC_DECLARE_UNION(GrantType);

}  // namespace vellora::core::records
