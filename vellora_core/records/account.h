// The login of a library: the cloud tokens, this device's registration and
// the signed-in account, bundled as `Auth`; and the library's `Owner`. The
// JSON form carries the tokens as they are (the desktop application logs in
// again with them); `debug()` is the form for logs and never shows a token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace vellora::core::records
