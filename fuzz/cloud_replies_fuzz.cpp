// Arbitrary text into the readers of cloud replies and of the stored login:
// the token, device, account, login and release records, the older login form
// and the login grant. Nothing may crash, hang or leak whatever the text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "libs/codec/codec.h"
#include "vellora_core/records/account.h"
#include "vellora_core/records/progress.h"

using namespace vellora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = codec::parse(text);
    if (!v.ok()) return 0;
    (void)codec::read<core::records::Token>(*v);
    (void)codec::read<core::records::Device>(*v);
    (void)codec::read<core::records::Account>(*v);
    if (auto a = codec::read<core::records::Auth>(*v); a.ok()) (void)codec::read_text<core::records::Auth>(codec::write(*a));
    (void)codec::read<core::records::AuthV1>(*v);
    (void)codec::read<core::records::Owner>(*v);
    (void)codec::read<core::records::GrantType>(*v);
    (void)codec::read<core::records::Release>(*v);
    (void)codec::read<std::vector<core::records::Release>>(*v);
    if (v->is_object()) {
        if (const auto* d = v->find("device")) (void)codec::read<core::records::Device>(*d);
        if (const auto* r = v->find("releases")) (void)codec::read<std::vector<core::records::Release>>(*r);
    }
    return 0;
}
