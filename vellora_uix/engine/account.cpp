#include "vellora_uix/engine/account.h"

#include "base/log.h"
#include "libs/settings/app_dirs.h"
#include "vellora_core/config/status.h"
#include "vellora_core/library/library.h"
#include "vellora_core/task/dynamic_thread_pool.h"
#include "vellora_uix/engine/library_folder.h"
#include "vellora_uix/engine/message.h"
#include "vellora_uix/state/initial_state.h"

namespace vellora::uix {

namespace {

constexpr const char* kAccountTarget = "vellora_uix::account";

class LibraryAccount final : public Account {
public:
    void login(PageContext& ctx, std::uint64_t seq, protocol::GrantType grant) override {
        if (!ctx.library) return reply_on(ctx.outbound, seq, error_reply("No library is open"));
        state::AppState* app = &ctx.app_state;
        state::StateSync* sync = &ctx.state_sync;
        ctx.pool.execute([lib = *ctx.library, grant = std::move(grant), first = ctx.senders.first,
                          out = ctx.outbound, seq, app, sync, generation = ctx.generation]() mutable {
            auto r = lib.login(grant);
            // Applied on the engine thread: the login state and the reply.
            auto apply = [lib, r = std::move(r), out, seq, app, sync]() mutable {
                if (!r.ok()) {
                    log::error(kAccountTarget, "login failed", {{"error", r.error().message()}});
                    codec::Value failure = error_to_value(Error::library(r.error()));
                    codec::Value o = codec::Value::object();
                    o.push("success?", false);
                    o.push("error", std::move(failure));
                    return reply_on(out, seq, ok(std::move(o)));
                }
                const core::records::Auth& auth = *r;
                log::info(kAccountTarget, "Login succeed", {{"name", auth.account.name}});
                const bool temporary = path_within(lib.path(), settings::roaming_dir()) &&
                                       path_within(settings::roaming_dir(), lib.path());
                codec::Value o = codec::Value::object();
                o.push("success?", true);
                o.push("user_id", codec::Value(auth.account.user_id));
                o.push("name", auth.account.name);
                o.push("path", lib.path().string());
                o.push("status", std::string(core::config::wire_name(lib.status())));
                o.push("temporary?", temporary);
                // The suggested location of a temporary library comes with the library pages.
                o.push("suggested_path", codec::Value());
                app->auth = auth;
                state::sync_auth_state(*sync, *app);
                reply_on(out, seq, ok(std::move(o)));
            };
            post(first, Outcome{generation, outcome::Later{std::move(apply)}});
        });
    }

    void logout(const core::library::Library& library) override {
        if (auto r = library.logout(); !r.ok())
            log::error(kAccountTarget, "logout failed", {{"error", r.error().message()}});
    }
};

}  // namespace

std::shared_ptr<Account> make_library_account() { return std::make_shared<LibraryAccount>(); }

}  // namespace vellora::uix
