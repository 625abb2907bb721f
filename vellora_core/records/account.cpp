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
