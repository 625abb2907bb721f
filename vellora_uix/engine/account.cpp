#include "vellora_uix/engine/account.h"

#include "base/dynamic_thread_pool.h"
#include "base/log.h"
#include "libs/settings/app_dirs.h"
#include "vellora_core/library/library.h"
#include "vellora_uix/engine/library_folder.h"
#include "vellora_uix/engine/login_result.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/state/initial_state.h"

namespace vellora::uix {

namespace {

constexpr const char* kAccountTarget = "vellora_uix::account";

class LibraryAccount final : public Account {
public:
    void login(PageContext& ctx, std::uint64_t seq, protocol::GrantType grant) override {
        if (!ctx.library) return reply_on(ctx.outbound, seq, error_reply("No library is open"));
        ctx.pool.execute([lib = *ctx.library, grant = std::move(grant), first = ctx.senders.first, seq,
                          generation = ctx.generation]() mutable {
            auto r = lib.login(grant);
            auto result = std::make_shared<Result<core::records::Auth, Error>>(
                r.ok() ? Result<core::records::Auth, Error>(std::move(r).value())
                       : Result<core::records::Auth, Error>(err(Error::library(r.error()))));
            // Not bound to the library: a login is answered even after a switch.
            post(first, Outcome{generation, outcome::Later{[seq, generation, result](PageContext& app) {
                                                               apply_login_result(app, seq, generation,
                                                                                  std::move(*result));
                                                           },
                                                           false}});
        });
    }

    void logout(const core::library::Library& library) override {
        if (auto r = library.logout(); !r.ok())
            log::error(kAccountTarget, "logout failed", {{"error", r.error().log_text()}});
    }
};

}  // namespace

std::shared_ptr<Account> make_library_account() { return std::make_shared<LibraryAccount>(); }

}  // namespace vellora::uix
