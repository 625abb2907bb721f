#include "vellora_uix/state/action_state.h"
#include "vellora_uix/engine/login_result.h"

#include <gtest/gtest.h>

#include "libs/codec/json_text.h"
#include "vellora_core/task/dynamic_thread_pool.h"
#include "vellora_uix/state/app_state.h"
#include "vellora_uix/state/sync.h"

namespace vellora::uix {
namespace {

struct LoginFixture {
    std::pair<Sender<Message>, Receiver<Message>> first = Channel<Message>::unbounded();
    std::pair<Sender<Message>, Receiver<Message>> out = Channel<Message>::unbounded();
    core::task::DynamicThreadPool pool =
        core::task::dynamic_thread_pool::Builder().name("blocking-worker").max_threads(1).build();
    state::AppState app;
    state::StateSync sync{[] {}, out.first};
    EngineSenders senders{first.first, first.first};
    PageContext ctx{nullptr, nullptr, senders, out.first, pool, app, sync, std::make_shared<state::ActionState>(), 3};

    std::string reply() {
        while (true) {
            auto m = out.second.try_recv();
            if (!m.ok()) return "none";
            if (auto* r = std::get_if<protocol::message::Response>(&*m)) {
                if (auto* o = std::get_if<protocol::response::Ok>(&r->response)) return codec::to_text(o->result);
                return "error";
            }
        }
    }
};

TEST(LoginResult, FailureIsASuccessReplyWithTheErrorForm) {
    LoginFixture f;
    apply_login_result(f.ctx, 5, 3, err(Error::io(std::make_error_code(std::errc::timed_out))));
    EXPECT_EQ(f.reply(), R"({"success?":false,"error":{"kind":"unknown"}})");
    EXPECT_FALSE(f.app.auth);
}

TEST(LoginResult, ALoginIsAnsweredButStoredOnlyForTheOpenLibrary) {
    LoginFixture f;
    core::records::Auth auth;
    auth.account.user_id = 42;
    auth.account.name = "Ann";
    apply_login_result(f.ctx, 6, 2, auth);  // no library open now
    auto r = f.reply();
    EXPECT_NE(r.find(R"("success?":true,"user_id":42,"name":"Ann")"), std::string::npos) << r;
    EXPECT_FALSE(f.app.auth);
}

}  // namespace
}  // namespace vellora::uix
