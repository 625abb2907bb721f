#include "vellora_uix/state/action_state.h"
#include "vellora_uix/engine/login_result.h"

#include <gtest/gtest.h>

#include "base/dynamic_thread_pool.h"
#include "libs/codec/json_text.h"
#include "libs/settings/app_dirs.h"
#include "tests/fakes/fake_known_folders.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/library/library.h"
#include "vellora_core/library/providers.h"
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
    PageContext ctx{nullptr, nullptr, senders, out.first, pool, app, sync, std::make_shared<state::ActionState>(), 3, nullptr,
                    platform::linux_file_system()};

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

// With a library open the reply names it; only the default library folder
// (the temporary one) gets a suggested place.
TEST(LoginResult, TheReplyNamesTheOpenLibraryAndSuggestsAPlaceOnlyForTheDefaultFolder) {
    test_support::TempDir tmp;
    fakes::FakeKnownFolders folders(tmp.root());
    struct Case {
        std::filesystem::path root;
        bool temporary;
    };
    for (const Case& c : {Case{settings::roaming_dir(), true}, Case{tmp.root() / "elsewhere", false}}) {
        std::filesystem::create_directories(c.root);
        auto [events, events_rx] = Channel<core::records::LibraryEvent>::unbounded();
        core::library::LibraryOptions o;
        o.library_path = c.root;
        o.local_mode = true;
        o.event_sender = events;
        auto lib = core::library::Library::open(o, core::library::Providers{});
        ASSERT_TRUE(lib.ok()) << lib.error().message();
        LoginFixture f;
        f.ctx.library = &*lib;
        core::records::Auth auth;
        auth.account.user_id = 42;
        auth.account.name = "Ann";
        apply_login_result(f.ctx, 7, f.ctx.generation, auth);
        auto v = codec::parse(f.reply());
        ASSERT_TRUE(v.ok());
        EXPECT_TRUE(v->find("success?")->as_bool());
        EXPECT_TRUE(v->find("user_id")->is_integer());
        EXPECT_EQ(v->find("name")->as_string(), "Ann");
        EXPECT_EQ(v->find("path")->as_string(), c.root.string());
        EXPECT_TRUE(v->find("status")->is_string());
        EXPECT_EQ(v->find("temporary?")->as_bool(), c.temporary);
        if (c.temporary) {
            ASSERT_TRUE(v->find("suggested_path")->is_string());
            EXPECT_FALSE(v->find("suggested_path")->as_string().empty());
        } else {
            EXPECT_TRUE(v->find("suggested_path")->is_null());
        }
        EXPECT_TRUE(static_cast<bool>(f.app.auth));  // the open library's login is kept
        lib->shutdown();
    }
}

}  // namespace
}  // namespace vellora::uix
