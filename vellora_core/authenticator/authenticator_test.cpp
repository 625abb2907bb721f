// The stored login against a real key-store file.
#include "vellora_core/authenticator/authenticator.h"
#include "platform/file_system.h"
#include "platform/hidden.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::authenticator {
namespace {

// The key store keeps its document with sorted keys: compare as JSON.
std::string same_json(const std::optional<std::string>& text) {
    // The two marker texts are not JSON, so an absent or malformed value cannot match a real
    // document.
    if (!text) return "<absent>";
    auto v = codec::parse(*text);
    return v.ok() ? codec::to_text(v->normalized()) : "<bad json>";
}
std::string same_json(const std::string& text) { return same_json(std::optional<std::string>(text)); }
std::string same_json(const char* text) { return same_json(std::string(text)); }

using records::Account;
using records::Auth;
using records::Device;
using records::Token;

// Called without arguments it gives the same login each time, so tests use it both as input and as
// the expected value.
Auth sample(std::string access = "at-1", std::optional<std::string> refresh = "rt-1") {
    return Auth{Token{std::move(access), std::move(refresh)}, Device{77, 3}, Account{42, "555", "Ann", std::nullopt}};
}

// Each test gets its own library directory with a real key-store file. `meta` is the open library
// under test, and `events` receives what the authenticator loaded last has posted.
class StoredLogin : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(tmp / "lib");
        ASSERT_TRUE(metadata::LibraryMetadata::create(tmp / "lib", platform::hidden_attr(), *platform::linux_file_system()).ok());
        reopen();
    }
    void reopen() {
        auto md = metadata::LibraryMetadata::open(tmp / "lib", keystore::KeySetting::builtin(), platform::linux_file_system());
        ASSERT_TRUE(md.ok()) << md.error().message();
        meta.emplace(std::move(md).value());
    }
    // Replaces the receiver, so `take` sees only events of the authenticator returned here.
    std::shared_ptr<StoredAuthenticator> load_now() {
        auto [tx, rx] = Channel<AuthEvent>::unbounded();
        events.emplace(std::move(rx));
        return load(*meta, std::move(tx));
    }
    // Drains without blocking. Events are sent before a setter returns, so nothing is still on its
    // way, and a second call shows only what came later.
    std::vector<AuthEvent> take() {
        std::vector<AuthEvent> out;
        while (auto e = events->try_recv()) out.push_back(std::move(*e));
        return out;
    }
    // What a fresh open of the library's key-store file holds.
    std::optional<std::string> on_disk(const std::string& key) {
        // Opens the file anew instead of asking `meta`, whose document could hold changes that
        // were not written yet.
        auto md = metadata::LibraryMetadata::open(tmp / "lib", keystore::KeySetting::builtin(), platform::linux_file_system());
        EXPECT_TRUE(md.ok());
        return md->keystore().get_json(key);
    }
    test_support::TempDir tmp;
    std::optional<metadata::LibraryMetadata> meta;
    std::optional<Receiver<AuthEvent>> events;
};

// Walks through the states with steps out of order as well: a device before the token and an
// account before the device are accepted but have no effect.
TEST_F(StoredLogin, AStepwiseLoginIsPersistedAndAnnouncedOnlyWhenComplete) {
    auto a = load_now();
    EXPECT_FALSE(a->is_logged_in());
    // The account alone changes nothing.
    ASSERT_TRUE(a->set_account(Account{1, "p", "n", std::nullopt}).ok());
    ASSERT_TRUE(a->set_device(Device{1, 1}).ok());
    // The device given above was dropped, not kept for when a token arrives.
    EXPECT_EQ(a->device(), std::nullopt);
    ASSERT_TRUE(a->set_token(sample().token).ok());
    EXPECT_EQ(a->token(), sample().token);
    EXPECT_EQ(a->get_auth(), std::nullopt);
    ASSERT_TRUE(a->set_account(Account{9, "p", "n", std::nullopt}).ok());  // still only tokens
    ASSERT_TRUE(a->set_device(sample().device).ok());
    EXPECT_EQ(a->device(), sample().device);
    // Five successful setter calls so far and no event, because the login was never complete.
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(same_json(on_disk("auth")), same_json(std::nullopt));
    ASSERT_TRUE(a->set_account(sample().account).ok());
    EXPECT_EQ(a->get_auth(), sample());
    auto ev = take();
    ASSERT_EQ(ev.size(), 1u);
    auto* changed = std::get_if<auth_event::Changed>(&ev[0]);
    ASSERT_NE(changed, nullptr);
    // A partial login does not count as a former one, so the first `Changed` carries no old login.
    EXPECT_EQ(changed->old, std::nullopt);
    // On disk before the call returned, in form 2 with the owner.
    EXPECT_EQ(on_disk("auth_version"), "2");
    EXPECT_EQ(same_json(on_disk("auth")), same_json(codec::write(sample())));
    EXPECT_EQ(same_json(on_disk("owner")), same_json(R"({"user_id":"42","name":"Ann","phone":"555"})"));
    EXPECT_TRUE(AuthLoginState(a).is_logged_in());
    EXPECT_FALSE(AuthLoginState(nullptr).is_logged_in());
    // The same login again writes and posts nothing.
    ASSERT_TRUE(a->save_auth(sample()).ok());
    EXPECT_TRUE(take().empty());
}

// Follows one login through refresh, an unchanged refresh and deletion, counting the events at
// each stage.
TEST_F(StoredLogin, ARefreshWithoutARefreshTokenKeepsTheOldOneAndDeletionKeepsTheOwner) {
    auto a = load_now();
    ASSERT_TRUE(a->save_auth(sample()).ok());
    ASSERT_TRUE(a->set_token(Token{"at-2", std::nullopt}).ok());
    EXPECT_EQ(a->token(), (Token{"at-2", "rt-1"}));
    ASSERT_TRUE(a->set_token(Token{"at-2", "rt-1"}).ok());  // equal: nothing
    // One event for the save and one for the refresh to at-2; the equal token in between added
    // none.
    EXPECT_EQ(take().size(), 2u);
    ASSERT_TRUE(a->delete_auth().ok());
    auto ev = take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<auth_event::Deleted>(ev[0]));
    EXPECT_FALSE(a->is_logged_in());
    EXPECT_EQ(same_json(on_disk("auth")), same_json(std::nullopt));
    EXPECT_EQ(on_disk("auth_version"), std::nullopt);
    // The owner record outlives the login, while both the login and its version are gone from the
    // file.
    EXPECT_TRUE(on_disk("owner").has_value());
    // Deleting again: nothing, nothing posted.
    ASSERT_TRUE(a->delete_auth().ok());
    EXPECT_TRUE(take().empty());
}

TEST_F(StoredLogin, StoredFormsByVersion) {
    // The older form is flat: the account's fields stand beside the token, and the user id is a
    // number.
    const std::string v1 = R"({"token":{"access_token":"a","refresh_token":null},"device":{"id":5,"seq":2},"user_id":7,"phone":"1","name":"Bo"})";
    struct Case { std::optional<std::string> version; std::optional<std::string> auth; bool logged_in; bool warned; };
    // A missing version reads as form 1. An unknown version, 3, gives no login and no warning,
    // whereas a known version whose content does not fit (form 1 text under version 2, id 1.5, seq
    // 70000) gives a warning too.
    for (const Case& c : {Case{std::nullopt, v1, true, false}, Case{"1", v1, true, false},
                          Case{"2", codec::write(sample()), true, false}, Case{"2", std::nullopt, false, false},
                          Case{"3", codec::write(sample()), false, false}, Case{"2", v1, false, true},
                          Case{"2", R"({"token":{"access_token":"a"},"device":{"id":1.5,"seq":1},"account":{"user_id":"1","phone":"","name":""}})", false, true},
                          Case{"2", R"({"token":{"access_token":"a"},"device":{"id":1,"seq":70000},"account":{"user_id":"1","phone":"","name":""}})", false, true}}) {
        auto& ks = meta->keystore();
        // Both keys go first, so that a row without a version or login does not inherit the
        // previous row's.
        ks.remove("auth_version");
        ks.remove("auth");
        if (c.version) {
            ASSERT_TRUE(ks.set_json("auth_version", *c.version).ok());
        }
        if (c.auth) {
            ASSERT_TRUE(ks.set_json("auth", *c.auth).ok());
        }
        auto sink = std::make_shared<log::CaptureSink>();
        log::set_sinks({sink});
        auto a = load_now();
        // Captured only around the load, so later messages do not reach the sink examined below.
        log::set_sinks({});
        EXPECT_EQ(a->is_logged_in(), c.logged_in) << c.version.value_or("-") << " " << c.auth.value_or("-");
        bool warned = false;
        // Zero means the message starts with this text; the error's own wording after it is left
        // open.
        for (const auto& r : sink->records()) warned = warned || r.message.find("Failed get credential from db ") == 0;
        EXPECT_EQ(warned, c.warned) << c.auth.value_or("-");
        // Just the two form 1 rows go on: they show that an old login is read in full and
        // rewritten in form 2, with an owner, on its next change.
        if (c.logged_in && c.auth == v1) {
            EXPECT_EQ(a->get_auth(), (Auth{Token{"a", std::nullopt}, Device{5, 2}, Account{7, "1", "Bo", std::nullopt}}));
            // The next change stores form 2.
            ASSERT_TRUE(a->set_token(Token{"b", "r"}).ok());
            EXPECT_EQ(meta->keystore().get_json("auth_version"), "2");
            EXPECT_TRUE(meta->keystore().get_json("owner").has_value());
        }
    }
}

// Both spellings of the user id must give equal records, and a null avatar must equal a missing
// one.
TEST(AccountRecord, UserIdReadsFromTextOrNumberAndIsWrittenAsText) {
    auto a = codec::read_text<Account>(R"({"user_id":"42","phone":"p","name":"n"})");
    auto b = codec::read_text<Account>(R"({"user_id":42,"phone":"p","name":"n","avatar":null})");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
    EXPECT_NE(codec::write(*a).find(R"("user_id":"42")"), std::string::npos);
    // `debug()` goes into the log on every save and deletion, so neither token may appear in it.
    EXPECT_EQ(sample().debug().find("at-1"), std::string::npos);
    EXPECT_EQ(sample().debug().find("rt-1"), std::string::npos);
}

}  // namespace
}  // namespace vellora::core::authenticator
