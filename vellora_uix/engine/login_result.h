// What follows the cloud call of a login: the stored login and the reply to
// the requester. The cloud account posts it back in an Outcome::Later.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "vellora_core/records/account.h"
#include "vellora_uix/engine/services.h"
#include "vellora_uix/state/error.h"

namespace vellora::uix {

// `generation` is the library the login ran against: a login for a library
// switched away from is answered but not stored.
void apply_login_result(PageContext& ctx, std::uint64_t seq, std::uint64_t generation,
                        Result<core::records::Auth, Error> result);

}  // namespace vellora::uix
