#include "vellora_uix/engine/login_result.h"

#include "base/log.h"
#include "libs/keystore/key.h"
#include "libs/settings/app_dirs.h"
#include "vellora_core/library/library.h"
#include "vellora_uix/engine/sessions.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/initial_state.h"

namespace vellora::uix {

namespace {

constexpr std::string_view kLoginTarget = "vellora_uix::app::application";

bool login_same_folder(std::filesystem::path a, std::filesystem::path b) {
    a = a.lexically_normal();
    b = b.lexically_normal();
    if (!a.has_filename()) a = a.parent_path();
    if (!b.has_filename()) b = b.parent_path();
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

void apply_login_result(PageContext& ctx, std::uint64_t seq, std::uint64_t generation,
                        Result<core::records::Auth, Error> result) {
    if (!result.ok()) {
        log::error(kLoginTarget, "login failed", {{"error", result.error().log_debug()}});
        codec::Value v = codec::Value::object();
        v.push("success?", false);
        v.push("error", error_to_value(std::move(result).error()));
        reply_on(ctx.outbound, seq, ok(std::move(v)));
        return;
    }
    auto auth = std::move(result).value();
    log::info(kLoginTarget, "Login succeed", {{"name", auth.account.name}});
    // The library may have gone or changed meanwhile: answer, store nothing.
    const bool current = ctx.library && generation == ctx.generation;
    codec::Value v = codec::Value::object();
    v.push("success?", true);
    v.push("user_id", auth.account.user_id);
    v.push("name", auth.account.name);
    // A login that ran against a library switched away from names no library:
    // the open one is not the library it logged in to.
    if (!current) {
        v.push("path", codec::Value());
        v.push("status", codec::Value());
        v.push("temporary?", false);
        v.push("suggested_path", codec::Value());
    } else {
        const auto root = ctx.library->path();
        const bool temporary = login_same_folder(root, settings::roaming_dir());
        v.push("path", root);
        v.push("status", std::string(state::status_text(ctx.library->status())));
        v.push("temporary?", temporary);
        if (temporary) {
            auto key = keystore::KeySetting::from_setting(ctx.app_state.settings.keystore_key);
            Sessions sessions{key ? *key : keystore::KeySetting::builtin(), ctx.files};
            v.push("suggested_path", sessions
                                         .suggest_library_location(ctx.app_state.settings.libraries,
                                                                   ctx.app_state.settings.dev_mode, auth.account.user_id)
                                         .string());
        } else {
            v.push("suggested_path", codec::Value());
        }
    }
    if (current) {
        ctx.app_state.auth = std::move(auth);
        state::sync_auth_state(ctx.state_sync, ctx.app_state);
    }
    reply_on(ctx.outbound, seq, ok(std::move(v)));
}

}  // namespace vellora::uix
