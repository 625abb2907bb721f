#include "vellora_core/records/account.h"

#include "libs/codec/codec.h"

namespace vellora::core::records {

VL_CODEC_RECORD(Token, "struct Token",
                field<&Token::access_token>("access_token"),
                field<&Token::refresh_token>("refresh_token", defaulted))
VL_CODEC_RECORD(Device, "struct Device",
                field<&Device::id>("id"),
                field<&Device::seq>("seq"))
VL_CODEC_RECORD(Account, "struct Account",
                field<&Account::user_id, Id>("user_id"),
                field<&Account::phone>("phone"),
                field<&Account::name>("name"),
                field<&Account::avatar>("avatar", optional))
VL_CODEC_RECORD(Auth, "struct Auth",
                field<&Auth::token>("token"),
                field<&Auth::device>("device"),
                field<&Auth::account>("account"))
VL_CODEC_RECORD(Owner, "struct Owner",
                field<&Owner::user_id, Id>("user_id"),
                field<&Owner::name>("name"),
                field<&Owner::phone>("phone"))
VL_CODEC_RECORD(AuthV1, "struct AuthV1",
                field<&AuthV1::token>("token"),
                field<&AuthV1::device>("device"),
                field<&AuthV1::user_id, Id>("user_id"),
                field<&AuthV1::phone>("phone"),
                field<&AuthV1::name>("name"))

namespace grant {
VL_CODEC_RECORD(Password, "struct variant GrantType::Password",
                field<&Password::username>("username"),
                field<&Password::password>("password"))
VL_CODEC_RECORD(Code, "struct variant GrantType::Code",
                field<&Code::code>("code"),
                field<&Code::redirect_uri>("redirect_uri"))
VL_CODEC_RECORD(RefreshToken, "struct variant GrantType::RefreshToken",
                field<&RefreshToken::refresh_token>("refresh_token"))
}  // namespace grant

VL_CODEC_UNION(GrantType, "GrantType", internally("type"),
               record("password", "Password"), record("code", "Code"), record("refresh_token", "RefreshToken"))

Auth AuthV1::to_auth() const { return Auth{token, device, Account{user_id, phone, name, std::nullopt}}; }

std::string GrantType::debug() const {
    if (auto* p = std::get_if<grant::Password>(this)) {
        return "Password { username: \"" + p->username + "\", password: <redacted> }";
    }
    if (std::holds_alternative<grant::Code>(*this)) {
        return "Code { code: <redacted>, redirect_uri: \"" + std::get<grant::Code>(*this).redirect_uri + "\" }";
    }
    return "RefreshToken { refresh_token: <redacted> }";
}

namespace {
std::string quoted(const std::string& s) { return codec::write(s); }
std::string opt(const std::optional<std::string>& s) { return s ? "Some(" + quoted(*s) + ")" : "None"; }
}  // namespace

// Tokens are credentials: the log form says whether they are there, never what they are.
std::string Token::debug() const {
    return std::string("Token { access_token: \"<redacted>\", refresh_token: ") +
           (refresh_token ? "Some(\"<redacted>\")" : "None") + " }";
}

std::string Device::debug() const {
    return "Device { id: " + std::to_string(id) + ", seq: " + std::to_string(seq) + " }";
}

std::string Account::debug() const {
    return "Account { user_id: " + std::to_string(user_id) + ", phone: " + quoted(phone) + ", name: " + quoted(name) +
           ", avatar: " + opt(avatar) + " }";
}

std::string Auth::debug() const {
    return "Auth { token: " + token.debug() + ", device: " + device.debug() + ", account: " + account.debug() + " }";
}

std::string Owner::debug() const {
    return "Owner { user_id: " + std::to_string(user_id) + ", name: " + quoted(name) + ", phone: " + quoted(phone) +
           " }";
}

}  // namespace vellora::core::records
