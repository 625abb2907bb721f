// The engine's cloud account: the login task on the pool over
// Library::login, its outcome applied on the engine thread (the login state
// in the client state, then the reply), and the logout over Library::logout.
#pragma once

#include <memory>

#include "vellora_uix/engine/services.h"

namespace vellora::uix {

std::shared_ptr<Account> make_library_account();

}  // namespace vellora::uix
