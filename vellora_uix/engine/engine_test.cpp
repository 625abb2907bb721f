// The engine driven through its channels against real libraries on disk.
#include "vellora_uix/engine/engine.h"

#include <set>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <fstream>
#include <functional>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "vellora_core/metadata/metadata.h"
#include "libs/settings/app_dirs.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/fakes/fake_known_folders.h"
#include "platform/file_system.h"
#include "tests/support/sqlite_rows.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unfit_tag_names.h"
#include "vellora_uix/engine/library_folder.h"
#include "vellora_uix/engine/message.h"

namespace vellora::uix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Message;

// Runs a real engine over a temporary folder and talks to it as a client would, through its
// inbound and outbound channels. Tests send commands, events and numbered requests in, and `next`
// picks the matching message out of what comes back. Messages it passes over wait in `seen`, so a
// test may look for a reply, a patch or a state change in an order other than that of arrival. A
// test that stops the engine and starts another clears `seen` in between, or it would read the old
// engine's messages as the new one's.
class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        // Made before the first question about a settings path and released in TearDown after the
        // engine has stopped, so the engine runs wholly within its lifetime.
        folders = std::make_unique<fakes::FakeKnownFolders>(tmp.root());
        fs::create_directories(tmp / "lib");
        fs::create_directories(settings::settings_file().parent_path());
    }
    void TearDown() override {
        // A failed ASSERT leaves the test body with the engine still running, and TearDown is
        // where it gets stopped. After a test's own `stop` the handle is empty and there is
        // nothing to do.
        if (handle) stop();
        folders.reset();
    }

    // `handle` is filled when the start succeeds. The ASSERT ends this helper alone, not the test
    // that called it, so a caller that must not go on after a failed start wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    void start_engine(fs::path library, Services services = {}, std::optional<std::string> ca_file = std::nullopt,
                      std::string_view preferences_json = {}) {
        settings::Settings s;
        s.library_path = std::move(library);
        s.ca_file = std::move(ca_file);
        // Empty text leaves the preferences as a default Settings has them.
        if (!preferences_json.empty()) s.preferences.apply_json(preferences_json);
        auto h = start(std::move(s), std::nullopt, std::move(services));
        ASSERT_TRUE(h.ok());
        handle.emplace(std::move(h).value());
    }
    // Needs a running engine, since `handle` is dereferenced unchecked. What arrives while it
    // waits is dropped rather than put in `seen`. The wait is bounded by 600 receives of at most
    // 100 ms, about a minute on a silent channel, so an engine that hangs cannot hang the test
    // run.
    void stop() {
        handle->input.send_command(protocol::Command(protocol::command::Shutdown{}));
        // The outbound channel closes once the engine and its tasks are gone.
        for (int i = 0; i < 600; ++i) {
            // A time-out is an error result too, so the kind of error is compared: a quiet 100 ms
            // means the engine is still closing and the wait goes on.
            auto m = handle->output.recv_timeout(100ms);
            if (!m.ok() && m.error() == protocol::EngineRecvError::Disconnected) break;
        }
        // Emptied so that TearDown does not stop a second time and a test can start another
        // engine.
        handle.reset();
    }

    // The next outbound message that `pred` accepts, in arrival order; the
    // others stay for later calls.
    template <class P>
    std::optional<Message> next(P pred, std::chrono::milliseconds within = 20s) {
        // Messages set aside by earlier calls are searched first, oldest first, because they
        // arrived before anything still in the channel.
        for (auto it = seen.begin(); it != seen.end(); ++it) {
            if (pred(*it)) {
                // Moved out before the erase, which destroys the element and invalidates the
                // iterator.
                Message m = std::move(*it);
                seen.erase(it);
                return m;
            }
        }
        // The limit covers the whole wait, not one receive. It is checked between receives of up
        // to 100 ms, so a call can run over by about that much.
        auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            auto m = handle->output.recv_timeout(100ms);
            if (!m.ok()) continue;
            if (pred(*m)) return std::move(m).value();
            // Appending keeps `seen` in arrival order, which the search above relies on.
            seen.push_back(std::move(m).value());
        }
        return std::nullopt;
    }
    // Sends one request and waits for the reply with the same number; patches and events that come
    // in meanwhile land in `seen`. The reply is taken out of the stream, so a number can be used
    // again once its answer has been read.
    protocol::Response request(std::uint64_t seq, protocol::Request r) {
        handle->input.send_request(seq, std::move(r));
        auto m = next([&](const Message& m) {
            auto* resp = std::get_if<protocol::message::Response>(&m);
            return resp && resp->seq == seq;
        });
        // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal
        // form. The Error made up below then lets the caller's own comparison fail with readable
        // text.
        EXPECT_TRUE(m) << "no reply to " << seq;
        if (!m) return protocol::Response(protocol::response::Error{"no reply"});
        return std::get<protocol::message::Response>(*m).response;
    }
    // Takes the oldest patch message not yet read, which may be one from `seen`. On a time-out it
    // records a failure and gives an empty list, so callers check the size before indexing.
    std::vector<protocol::Patch> next_patch() {
        auto m = next([](const Message& m) { return std::holds_alternative<protocol::message::Patch>(m); });
        EXPECT_TRUE(m);
        return m ? std::get<protocol::message::Patch>(*m).patches : std::vector<protocol::Patch>{};
    }
    // Takes the next AppEvent of whatever kind and gives a value if it is a StateChanged. An empty
    // result therefore means that no AppEvent came in time or that the next one was of another
    // kind. Since the event is consumed, successive calls walk through successive announcements.
    std::optional<protocol::app_event::StateChanged> state_changed(std::chrono::milliseconds within = 20s) {
        auto m = next([](const Message& m) {
            auto* e = std::get_if<protocol::Event>(&m);
            return e && std::holds_alternative<protocol::AppEvent>(*e);
        }, within);
        if (!m) return std::nullopt;
        auto& app = std::get<protocol::AppEvent>(std::get<protocol::Event>(*m));
        if (auto* sc = std::get_if<protocol::app_event::StateChanged>(&app)) return *sc;
        return std::nullopt;
    }
    void connect() { handle->input.send_event(protocol::Event(protocol::ClientEvent(protocol::client::Connect{}))); }

    // Gives an Ok result as JSON text, so a string keeps its quotes: the reply to a ping reads
    // "pong" with them. An error becomes plain text with a prefix, so a comparison that fails
    // shows the engine's message.
    static std::string ok_text(const protocol::Response& r) {
        if (auto* o = std::get_if<protocol::response::Ok>(&r)) return codec::to_text(o->result);
        return "error: " + std::get<protocol::response::Error>(r).message;
    }
    // The counterpart for requests expected to fail: an unexpected success shows its result behind
    // "ok: ".
    static std::string error_text(const protocol::Response& r) {
        auto* e = std::get_if<protocol::response::Error>(&r);
        return e ? e->message : "ok: " + ok_text(r);
    }

    // Twenty rounds of eight asks sent at once, each round for a new name
    // (`prefix` and the round); each round's answers, in the order asked, go to
    // `check`. A fatal failure ends the rounds.
    template <class Ask, class Check>
    void asks_at_once(const std::string& prefix, Ask ask, Check check) {
        // Eight asks per round make an overlap likely, and the twenty rounds repeat the chance
        // with a fresh name, since a name can be new just once per library.
        constexpr int kAsks = 8;
        for (int round = 0; round < 20; ++round) {
            const std::string name = prefix + std::to_string(round);
            // Gives each round its own block of numbers: round 0 uses 100 to 107, round 1 uses 108
            // to 115, and round 19 ends at 259. A reply can so never be taken for one of another
            // round.
            const std::uint64_t base = 100 + std::uint64_t(round) * kAsks;
            // All eight go out before any answer is read; waiting for each in turn would leave
            // nothing to overlap.
            for (int k = 0; k < kAsks; ++k) handle->input.send_request(base + k, ask(name));
            std::vector<std::string> answers;
            for (int k = 0; k < kAsks; ++k) {
                // Answers may come back in any order. `next` sets the others aside, so `answers`
                // still ends up in the order of asking.
                auto m = next([&](const Message& m) {
                    auto* resp = std::get_if<protocol::message::Response>(&m);
                    return resp && resp->seq == base + k;
                });
                ASSERT_TRUE(m) << name;
                answers.push_back(ok_text(std::get<protocol::message::Response>(*m).response));
            }
            check(name, answers);
            // An ASSERT inside `check` returns from `check` alone, so its failure has to be looked
            // up here to end the rounds.
            if (HasFatalFailure()) return;
        }
    }

    // Members are destroyed in reverse order, so the temporary folder, declared first, outlives
    // everything that works inside it.
    test_support::TempDir tmp;
    std::unique_ptr<fakes::FakeKnownFolders> folders;
    std::optional<EngineHandle> handle;
    // Received but not yet accepted messages, oldest first. `stop` does not clear it.
    std::deque<Message> seen;
};

TEST_F(Engine, AnnouncesTheLibraryAndAnswersPing) {
    start_engine(tmp / "lib");
    // The engine announces the library it serves without being asked: no Connect has been sent
    // here.
    auto sc = state_changed();
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->path, (tmp / "lib").string());
    EXPECT_EQ(ok_text(request(7, protocol::Request(protocol::request::Ping{}))), "\"pong\"");
    // A library just made has counted nothing yet: both sources stand at 0 done with no known
    // total.
    EXPECT_EQ(ok_text(request(8, protocol::Request(protocol::request::GetLibraryStatus{}))),
              R"({"import":{"fs":{"done":0,"total":null},"remote":{"done":0,"total":null}},"status":"init"})");
}

// The update request asks for every newer release: one the release list does
// not announce is still reported, which the automatic check would not do.
TEST_F(Engine, TheUpdateRequestReportsEveryNewerRelease) {
    fs::create_directories(tmp / "pem");
    fakes::FakeCloud cloud(tmp / "pem", "Basic -");
    ASSERT_TRUE(cloud.ok());
    // Neither `alert` nor `force` is set, which makes this the unannounced kind of release. The
    // version is far above the program's own, so it counts as newer.
    cloud.set_releases(R"([{"version":"99.0.0","content":"n","alert":false,"force":false,"created_at":"2024-01-01 00:00:00"}])");
    // The environment belongs to the whole process and would leak into later tests, so the old
    // value is put back at the end. The text is copied because setenv may invalidate the pointer
    // getenv returned; from then on `before` just tells whether the variable was set at all.
    const char* before = std::getenv("VL_ENDPOINT");
    const std::string saved = before ? before : "";
    ::setenv("VL_ENDPOINT", cloud.base().c_str(), 1);
    start_engine(tmp / "lib", {}, cloud.ca_file().string());
    ASSERT_TRUE(state_changed());
    const std::string reply = ok_text(request(5, protocol::Request(protocol::request::CheckForUpdates{})));
    EXPECT_NE(reply.find(R"("99.0.0")"), std::string::npos) << reply;
    // One call, the request's own: no automatic check has added a second by now.
    EXPECT_EQ(cloud.count("/release/releases"), 1u);
    if (before) {
        ::setenv("VL_ENDPOINT", saved.c_str(), 1);
    } else {
        ::unsetenv("VL_ENDPOINT");
    }
}

// The library's update results as the engine receives them; a library that
// finished its import is initialised again, as the navigation's handling does.
class UpdatesSeen final : public EventHandling {
public:
    // Called by the engine while the test's thread reads the results through `seen`, hence the
    // lock. An event holds one kind of value, so at most one of the two branches does anything.
    void library_event(PageContext& ctx, core::records::LibraryEvent event) override {
        using S = core::config::LibraryStatus;
        // These events come to this object in place of the usual handling, so the follow-up
        // message has to be posted here. Without it the library would not be initialised after its
        // import.
        if (auto* s = std::get_if<S>(&event); s && (*s == S::FinishImport || *s == S::Ready))
            post(ctx.senders.first, internal::InitializeLibrary{});
        if (auto* u = std::get_if<core::records::Updates>(&event)) {
            std::lock_guard l(mu_);
            seen_.push_back(*u);
        }
    }
    void tick(PageContext&) override {}
    void collect_garbage(PageContext&, std::vector<internal::GcBatch>&) override {}
    // Returns a copy made under the lock, so the caller can look through it while further events
    // arrive.
    std::vector<core::records::Updates> seen() const {
        std::lock_guard l(mu_);
        return seen_;
    }

private:
    // Mutable because the const reader locks it as well.
    mutable std::mutex mu_;
    std::vector<core::records::Updates> seen_;
};

// The automatic check after the library is ready is not a manual one and
// passes the version the user chose to skip; the request is manual and
// passes none, so it still offers that version.
TEST_F(Engine, TheAutomaticUpdateCheckHoldsBackTheIgnoredVersionTheRequestDoesNot) {
    fs::create_directories(tmp / "pem");
    fakes::FakeCloud cloud(tmp / "pem", "Basic -");
    ASSERT_TRUE(cloud.ok());
    // With `alert` set this is a release the automatic check would report, so the ignored version
    // is the one thing left to hold it back.
    cloud.set_releases(R"([{"version":"99.0.0","content":"n","alert":true,"force":false,"created_at":"2024-01-01 00:00:00"}])");
    const char* before = std::getenv("VL_ENDPOINT");
    const std::string saved = before ? before : "";
    ::setenv("VL_ENDPOINT", cloud.base().c_str(), 1);
    {
        // A library past its import: the automatic checks run for it.
        fs::create_directories(core::metadata::LibraryMetadata::keystore_path(tmp / "lib").parent_path());
        // Opened in a block of its own so that the metadata is closed again before the engine
        // opens the same library. The status written here is what the engine finds on its start.
        auto meta = core::metadata::LibraryMetadata::open(tmp / "lib", keystore::KeySetting::builtin(), platform::linux_file_system());
        ASSERT_TRUE(meta.ok());
        ASSERT_TRUE(meta->write_status(core::config::LibraryStatus::Ready).ok());
    }
    // Shared between the test and the engine's services, so the test can go on reading it while
    // the engine runs.
    auto updates = std::make_shared<UpdatesSeen>();
    Services services;
    services.events = updates;
    start_engine(tmp / "lib", services, cloud.ca_file().string(), R"({"ignore_version":"99.0.0"})");
    ASSERT_TRUE(state_changed());
    // The first automatic check is due five seconds after the library is ready.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (updates->seen().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    const auto automatic = updates->seen();
    // Fatal, because element 0 is read next. The check does deliver a result even when it has
    // nothing to offer; that result is empty.
    ASSERT_EQ(automatic.size(), 1u);
    EXPECT_FALSE(automatic[0].new_version.has_value());
    EXPECT_TRUE(automatic[0].new_releases.empty());
    // Shows that the server was really asked. Without this, the empty result above could just as
    // well come from a check that never went out.
    ASSERT_EQ(cloud.count("/release/releases"), 1u);
    // Ends up as the last journal path that matches, which is the automatic check's, as the manual
    // request is sent further down.
    std::string query;
    for (const auto& r : cloud.journal())
        if (r.path.find("/release/releases") != std::string::npos) query = r.path;
    EXPECT_NE(query.find("platform=linux"), std::string::npos) << query;

    // Same server, same release and same preference as before; the one difference is that the
    // check is asked for, and now the version is offered.
    const std::string reply = ok_text(request(5, protocol::Request(protocol::request::CheckForUpdates{})));
    EXPECT_NE(reply.find(R"("99.0.0")"), std::string::npos) << reply;
    EXPECT_EQ(cloud.count("/release/releases"), 2u);
    if (before) {
        ::setenv("VL_ENDPOINT", saved.c_str(), 1);
    } else {
        ::unsetenv("VL_ENDPOINT");
    }
}

TEST_F(Engine, MissingLibraryFolderOpensTheScratchLibrary) {
    const fs::path scratch = settings::roaming_dir();
    fs::create_directories(scratch);
    // The file is what makes the folder worth keeping. A scratch folder with nothing of the user's
    // in it is reset and leaves no "-(1)" copy, as the logout test further down shows.
    std::ofstream(scratch / "kept.txt") << "mine";
    start_engine(tmp / "nowhere");
    auto sc = state_changed();
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->path, scratch.string());
    // What the user had put in the old scratch folder was moved aside, not deleted.
    EXPECT_TRUE(fs::exists(fs::path(scratch.string() + "-(1)") / "kept.txt"));
}

TEST_F(Engine, ConnectGivesTheFullStateThenPatches) {
    start_engine(tmp / "lib");
    connect();
    auto full = next_patch();
    // A new subscriber gets one patch that merges the entire tree at the root, not a series of
    // small ones.
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].kind, protocol::PatchKind::Merge);
    EXPECT_EQ(full[0].path, "/");
    auto tree = codec::parse(*full[0].value);
    ASSERT_TRUE(tree.ok());
    const auto* layout = tree->find("settings")->find("layout");
    ASSERT_TRUE(layout);
    // Nothing in this test has placed a window, so these numbers are the defaults for the main
    // one.
    EXPECT_EQ(codec::to_text(layout->find("main")->normalized()), R"({"h":548,"w":600,"x":220,"y":52})");

    handle->input.send_command(protocol::Command(protocol::command::OpenModal{codec::Value("about")}));
    // The library's lists may still arrive and rewrite the whole tree first,
    // as often as the machine's pace makes it: wait for the modal itself.
    auto patch_at = [](const Message& m, std::string_view path) -> const protocol::Patch* {
        // The returned pointer leads into `m`, so it holds just as long as that message does.
        auto* p = std::get_if<protocol::message::Patch>(&m);
        if (!p) return nullptr;
        for (auto& patch : p->patches)
            if (patch.path == path) return &patch;
        return nullptr;
    };
    // A rewrite of the whole tree that follows the command may carry the modal
    // in place of its own patch.
    auto modal = next([&](const Message& m) {
        // Either form counts: the modal's own patch, or a merge of the whole tree that already
        // contains it.
        if (patch_at(m, "/modal")) return true;
        const protocol::Patch* full = patch_at(m, "/");
        return full && full->kind == protocol::PatchKind::Merge &&
               full->value->find("\"modal\":\"about\"") != std::string::npos;
    });
    ASSERT_TRUE(modal);
    // When the modal came inside a whole tree there is no separate patch to compare, and the exact
    // form is then not checked.
    if (const auto* p = patch_at(*modal, "/modal")) {
        EXPECT_EQ(protocol::to_json(*p), R"({"type":"assoc","path":"/modal","value":"about"})");
    }

    connect();  // a second subscriber gets the whole tree, modal included
    auto again = next([&](const Message& m) {
        const protocol::Patch* full = patch_at(m, "/");
        return full && full->kind == protocol::PatchKind::Merge &&
               full->value->find("\"modal\":\"about\"") != std::string::npos;
    });
    ASSERT_TRUE(again);
    // As with the first subscriber, the tree comes as a single patch: the modal is part of it and
    // not sent after it.
    EXPECT_EQ(std::get<protocol::message::Patch>(*again).patches.size(), 1u);
}

TEST_F(Engine, CreateFolderWithoutNameTakesTheNextFreeName) {
    start_engine(tmp / "lib");
    protocol::request::CreateFolder unnamed;
    // Gives the error text in place of the name on failure, so the comparison below reports the
    // cause.
    auto name_of = [&](std::uint64_t seq) {
        auto r = request(seq, protocol::Request(unnamed));
        auto* o = std::get_if<protocol::response::Ok>(&r);
        if (!o) return "error: " + std::get<protocol::response::Error>(r).message;
        return o->result.find("name")->as_string();
    };
    // The default name is free the first time. The second time it is taken, so "-(1)" is appended.
    EXPECT_EQ(name_of(1), "未命名文件夹");
    EXPECT_EQ(name_of(2), "未命名文件夹-(1)");
    // Parent 1 is the library's top folder: a folder made this way appears directly under the
    // library on disk, as the switch test checks.
    protocol::request::CreateFolder named{std::string("A"), std::int64_t{1}};
    EXPECT_EQ(ok_text(request(3, protocol::Request(named))).substr(0, 1), "{");
    // A name the user gave is not changed to a free one, unlike the default name above: the second
    // request for it is refused.
    EXPECT_EQ(error_text(request(4, protocol::Request(named))), "文件夹 'A' 已经存在");
}

TEST_F(Engine, TagsAreFoundOrMadeOnce) {
    start_engine(tmp / "lib");
    auto first = request(1, protocol::Request(protocol::request::GetTags{"x"}));
    auto again = request(2, protocol::Request(protocol::request::GetTags{"x"}));
    // The texts are compared whole, so the second ask has to give the same tag with all its
    // fields, not another tag of the same name.
    EXPECT_EQ(ok_text(first), ok_text(again));
    EXPECT_NE(ok_text(first).find("\"name\":\"x\""), std::string::npos);
    auto existing = request(3, protocol::Request(protocol::request::CreateTag{"x", std::nullopt}));
    EXPECT_NE(ok_text(existing).find("\"message\":\"already exists\""), std::string::npos);
    auto group = request(4, protocol::Request(protocol::request::CreateTagGroup{"g", std::nullopt}));
    EXPECT_NE(ok_text(group).find("\"message\":\"created\""), std::string::npos);
    // A colour given for a group that exists does not make a second group; the answer is still
    // "already exists".
    auto group_again = request(5, protocol::Request(protocol::request::CreateTagGroup{"g", std::string("#fff")}));
    EXPECT_NE(ok_text(group_again).find("\"message\":\"already exists\""), std::string::npos);
    // Names are stored trimmed: a name typed with spaces around it finds the stored one.
    EXPECT_EQ(ok_text(request(6, protocol::Request(protocol::request::GetTags{" x\u3000"}))), ok_text(first));
    // A tab in front and a space behind are trimmed as well, so this is a create of the tag "x"
    // that exists.
    auto spaced = request(7, protocol::Request(protocol::request::CreateTag{"\tx ", std::nullopt}));
    EXPECT_NE(ok_text(spaced).find("\"message\":\"already exists\""), std::string::npos);
    auto spaced_group = request(8, protocol::Request(protocol::request::CreateTagGroup{" g ", std::nullopt}));
    EXPECT_NE(ok_text(spaced_group).find("\"message\":\"already exists\""), std::string::npos);
    // The reply carries the stored name, not the one typed with spaces.
    EXPECT_NE(ok_text(spaced_group).find("\"name\":\"g\""), std::string::npos);
}

// A blank name asked for, or one holding a line feed or a NUL, is refused as
// a name, not answered as a database failure, and no tag is made.
TEST_F(Engine, UnfitTagNamesAreRefusedAsNames) {
    start_engine(tmp / "lib");
    std::uint64_t seq = 1;
    using namespace std::string_literals;
    auto refused = test_support::unfit_tag_names();
    // The `s` suffix keeps the whole name: as a plain C string it would end at the NUL and arrive
    // as the valid name "p". The refusal shows the NUL in escaped form so that the message stays
    // printable.
    refused.push_back({"p\0q"s, "标签名不合法：p\\u{0}q"});
    for (const auto& [blank, text] : refused) {
        // The three kinds of request that can make a tag or a group, each tried with each unfit
        // name.
        for (auto ask : {protocol::Request(protocol::request::GetTags{blank}),
                         protocol::Request(protocol::request::CreateTag{blank, std::nullopt}),
                         protocol::Request(protocol::request::CreateTagGroup{blank, std::nullopt})}) {
            const std::string said = error_text(request(seq++, std::move(ask)));
            // `seq` has already moved on, so the request that failed is `seq - 1`.
            EXPECT_NE(said.find(text), std::string::npos) << seq - 1 << " answered " << said;
        }
    }
    // Read straight from the database file, past the engine. One sum covers both tables, so a
    // single row in either would show up as something other than "0".
    EXPECT_EQ(test_support::column_rows(tmp / "lib" / ".vellora" / "database" / "main.db",
                                        "SELECT (SELECT count(*) FROM tags) + (SELECT count(*) FROM tag_groups)"),
              std::vector<std::string>{"0"});
}

// Several asks for one new tag name at once (the desktop application's tag
// box, or a tagging action beside it): one makes the tag, and every ask is
// answered with that tag, never with a database error.
TEST_F(Engine, AsksForOneNewTagAtOnceAllGetTheOneTag) {
    start_engine(tmp / "lib");
    asks_at_once("tag", [](const std::string& name) { return protocol::Request(protocol::request::GetTags{name}); },
                 [](const std::string& name, const std::vector<std::string>& said) {
                     // Equal answers collapse into one element. If there are more, the first and
                     // the last of the sorted set are two that differ, and these are printed.
                     const std::set<std::string> answers(said.begin(), said.end());
                     ASSERT_EQ(answers.size(), 1u) << *answers.begin() << " / " << *answers.rbegin();
                     EXPECT_NE(answers.begin()->find("\"name\":\"" + name + "\""), std::string::npos)
                         << *answers.begin();
                 });
}

// Creates of one new tag name at once: one is answered "created", every
// other one "already exists" with that same tag, as a second create would be.
TEST_F(Engine, CreatesOfOneTagNameAtOnceAreAnsweredWithTheOneTag) {
    start_engine(tmp / "lib");
    asks_at_once(
        "made", [](const std::string& name) { return protocol::Request(protocol::request::CreateTag{name, std::nullopt}); },
        [](const std::string& name, const std::vector<std::string>& answers) {
            int created = 0;
            std::set<std::string> tags;
            for (const auto& said : answers) {
                // In the reply's text `tag` comes after `message`, so the part from here to the
                // end is the tag alone. A "created" and an "already exists" answer then compare
                // equal when they name the same tag.
                const auto tag = said.find("\"tag\":");
                ASSERT_NE(tag, std::string::npos) << name << " answered " << said;
                tags.insert(said.substr(tag));
                if (said.find("\"message\":\"created\"") != std::string::npos) ++created;
                else EXPECT_NE(said.find("\"message\":\"already exists\""), std::string::npos) << said;
            }
            // With eight creates per round, one "created" leaves seven that must have found the
            // tag existing.
            EXPECT_EQ(created, 1) << name;
            EXPECT_EQ(tags.size(), 1u) << name;
        });
}

// Creates of one new group name at once: one is answered "created", every
// other one "already exists" with that same group.
TEST_F(Engine, CreatesOfOneGroupNameAtOnceAreAnsweredWithTheOneGroup) {
    start_engine(tmp / "lib");
    asks_at_once(
        "set",
        [](const std::string& name) { return protocol::Request(protocol::request::CreateTagGroup{name, std::nullopt}); },
        [](const std::string& name, const std::vector<std::string>& answers) {
            int created = 0;
            std::set<std::string> groups;
            for (const auto& said : answers) {
                // Here `group` comes before `message`, so the group is cut out between the two.
                // Taking the rest of the text, as for tags, would include the message and make
                // equal groups look different.
                const auto group = said.find("\"group\":");
                const auto message = said.find(",\"message\":");
                ASSERT_TRUE(group != std::string::npos && message != std::string::npos) << name << " answered " << said;
                groups.insert(said.substr(group, message - group));
                if (said.find("\"message\":\"created\"") != std::string::npos) ++created;
                else EXPECT_NE(said.find("\"message\":\"already exists\""), std::string::npos) << said;
            }
            EXPECT_EQ(created, 1) << name;
            EXPECT_EQ(groups.size(), 1u) << name;
        });
}

TEST_F(Engine, SwitchesAndBackAndSurvivesAFailedSwitch) {
    start_engine(tmp / "lib");
    ASSERT_TRUE(state_changed());
    fs::create_directories(tmp / "other");
    // The trailing slash makes the text differ while the folder is the same. This must not count
    // as a switch: the next announcement read below has to be the other folder's.
    auto same = request(1, protocol::Request(protocol::request::SwitchLibrary{(tmp / "lib/").string(), false}));
    EXPECT_EQ(ok_text(same), "null");

    EXPECT_EQ(ok_text(request(2, protocol::Request(protocol::request::SwitchLibrary{(tmp / "other").string(), false}))),
              "null");
    auto sc = state_changed();
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->path, (tmp / "other").string());
    // The folder was empty before the switch, so the database there shows that a library was made
    // in it.
    EXPECT_TRUE(fs::exists(tmp / "other" / ".vellora" / "database" / "main.db"));
    EXPECT_EQ(ok_text(request(3, protocol::Request(protocol::request::SwitchLibrary{(tmp / "lib").string(), false}))),
              "null");
    sc = state_changed();
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->path, (tmp / "lib").string());

    // A plain file cannot hold a library: the switch fails and the old library serves again.
    std::ofstream(tmp / "a-file") << "x";
    auto failed = request(4, protocol::Request(protocol::request::SwitchLibrary{(tmp / "a-file").string(), false}));
    EXPECT_EQ(error_text(failed), "文件读写错误，请更换存储位置");
    // The failed switch announces the old library again, so a client that follows the
    // announcements ends up with the right path.
    sc = state_changed();
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->path, (tmp / "lib").string());
    EXPECT_EQ(ok_text(request(5, protocol::Request(protocol::request::Ping{}))), "\"pong\"");
    // Nor can a path that names no place for good: relative, or cut by a NUL.
    const fs::path was = fs::current_path();
    // The relative path is resolved against the working directory. Moving that into the temporary
    // folder puts a wrongly made "rel" where the check below looks for it.
    fs::current_path(tmp.root());
    // A C call given the second path would see it end at the NUL, that is, as `cut`. The later
    // check for a folder of that name shows whether that happened.
    for (const std::string& p : {std::string("rel"), (tmp / "cut").string() + std::string(1, '\0') + "x"}) {
        EXPECT_EQ(error_text(request(7, protocol::Request(protocol::request::SwitchLibrary{p, false}))),
                  "文件读写错误，请更换存储位置");
    }
    // The working directory is the whole process's, so it is put back for the tests that follow.
    fs::current_path(was);
    EXPECT_FALSE(fs::exists(tmp / "rel"));
    EXPECT_FALSE(fs::exists(tmp / "cut"));
    // A ping alone would not touch the library. Making a folder and finding it on disk shows that
    // the reopened one still takes writes.
    protocol::request::CreateFolder named{std::string("after"), std::int64_t{1}};
    EXPECT_EQ(ok_text(request(6, protocol::Request(named))).substr(0, 1), "{");
    EXPECT_TRUE(fs::is_directory(tmp / "lib" / "after"));
}

// A library's metadata and cache folders are its own jobs' to clear and
// replace: no library is made there, by a switch or at start.
TEST_F(Engine, NoLibraryLiesInsideALibrarysMetadataOrCacheFolder) {
    const fs::path lib = tmp / "lib";
    fs::create_directories(lib / ".vellora" / "trash");
    // StartError carries one fixed text, and the cause goes to the log. The sink is what lets the
    // test tell this refusal from some other failed start.
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    settings::Settings at_start;
    at_start.library_path = lib / ".vellora" / "trash";
    at_start.local_mode = true;  // would be made as given
    EXPECT_FALSE(start(std::move(at_start)).ok());
    // The refusal has to come before anything is written: the folder handed in gained no metadata
    // folder of its own.
    EXPECT_FALSE(fs::exists(lib / ".vellora" / "trash" / ".vellora"));
    bool said = false;
    for (const auto& r : sink->records()) {
        said = said || log::format_line(r).find("inside a library's metadata or cache folder") != std::string::npos;
    }
    EXPECT_TRUE(said);

    start_engine(lib);
    ASSERT_TRUE(state_changed());
    // The links' own paths contain neither folder name, so a check of the path's text alone would
    // let them through; they have to be followed first.
    fs::create_directory_symlink(lib / ".vellora", tmp / "meta-link");
    fs::create_directory_symlink(lib / ".vellora.cache", tmp / "cache-link");
    std::uint64_t seq = 1;
    // Covers the two folders themselves, folders inside them, one that does not exist yet, and the
    // ways in through the links.
    for (const fs::path& p : {lib / ".vellora", lib / ".vellora" / "trash", lib / ".vellora" / "database",
                              lib / ".vellora.cache", lib / ".vellora" / "trash" / "not-yet", tmp / "meta-link" / "trash",
                              tmp / "cache-link"}) {
        SCOPED_TRACE(p.string());
        // These are refused while the open library goes on serving, unlike the plain file in the
        // switch test, where the old library is opened and announced anew.
        EXPECT_EQ(error_text(request(seq++, protocol::Request(protocol::request::SwitchLibrary{p.string(), false}))),
                  "文件读写错误，请更换存储位置");
        EXPECT_FALSE(fs::exists(p / ".vellora"));
        EXPECT_FALSE(fs::exists(p / ".vellora.cache"));
    }
    // The library open before went on serving: never closed, never announced again.
    EXPECT_FALSE(state_changed(1s));
    // The open library must still accept a write after all those refusals.
    protocol::request::CreateFolder named{std::string("after"), std::int64_t{1}};
    EXPECT_EQ(ok_text(request(seq++, protocol::Request(named))).substr(0, 1), "{");
    EXPECT_TRUE(fs::is_directory(lib / "after"));
}

// What changed in the settings just before a switch, and was not saved yet,
// is still in the settings file after it.
TEST_F(Engine, ASwitchKeepsTheSettingsChangedJustBefore) {
    const fs::path lib = tmp / "lib";
    const fs::path other = tmp / "other";
    const fs::path gone = tmp / "gone";
    fs::create_directories(other);
    // The text of the settings file's library list.
    const auto listed = [] {
        // Works on the file's text and not on parsed settings, so it depends on the space after
        // the colon. The list is cut at the first closing bracket; without a list the result is
        // empty.
        std::ifstream in(settings::settings_file());
        const std::string text(std::istreambuf_iterator<char>(in), {});
        const auto from = text.find("\"libraries\": [");
        return from == std::string::npos ? std::string() : text.substr(from, text.find(']', from) - from);
    };
    // `before` may just send its change and not wait for the answer, so the change can still be
    // unsaved when the switch is handled.
    struct Case {
        const char* what;
        std::function<void()> before;  // sent right before the switch
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"a preference set",
         [this] {
             handle->input.send_command(
                 protocol::Command(protocol::command::SetPreferences{codec::parse(R"({"cell_space":37})").value()}));
         },
         [] {
             std::ifstream in(settings::settings_file());
             const std::string text(std::istreambuf_iterator<char>(in), {});
             EXPECT_NE(text.find("\"cell_space\": 37"), std::string::npos) << text;
         }},
        {"a session removed",
         [&] { handle->input.send_request(90, protocol::Request(protocol::request::RemoveSession{gone.string()})); },
         [&] { EXPECT_EQ(listed().find(gone.string()), std::string::npos) << listed(); }},
        {"the library set up",
         [this] { EXPECT_EQ(ok_text(request(91, protocol::Request(protocol::request::FinishSetup{}))), "null"); },
         [&] { EXPECT_NE(listed().find("\"" + lib.string() + "\""), std::string::npos) << listed(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case begins with a library folder that is empty, so nothing set up in one case
        // carries over to the next. `other` is kept and is an existing library from the second
        // case on.
        fs::remove_all(lib);
        fs::create_directories(lib);
        {
            // The inner block closes the stream, which writes the file out before the engine
            // starts.
            std::ofstream(settings::settings_file()) << R"({"libraries": [")" << gone.string() << R"("]})";
        }
        // Built by hand because `start_engine` takes no library list. The list matches the file's,
        // so whatever differs afterwards is the engine's doing.
        settings::Settings s;
        s.library_path = lib;
        s.libraries = {gone.string()};
        auto h = start(std::move(s));
        ASSERT_TRUE(h.ok());
        handle.emplace(std::move(h).value());
        ASSERT_TRUE(state_changed());
        // Nothing comes between the change and the switch: a pause here would give an ordinary
        // save the time to hide a lost change.
        c.before();
        EXPECT_EQ(ok_text(request(1, protocol::Request(protocol::request::SwitchLibrary{other.string(), false}))), "null");
        // Checked while the engine still runs, so the change must be on disk by the time the
        // switch is answered; a save at shutdown would come too late.
        c.check();
        stop();
        // An announcement of this case left unread would otherwise satisfy the next case's wait
        // for its library.
        seen.clear();
    }
}

TEST_F(Engine, MovingDataCopiesTheLibraryAndRefusesAnOverlap) {
    start_engine(tmp / "lib");
    std::ofstream(tmp / "lib" / "photo.jpg") << "p";
    // The `true` asks for the library's data to be brought along. A target inside the source would
    // make the copy part of what is being copied.
    auto inside = request(1, protocol::Request(protocol::request::SwitchLibrary{(tmp / "lib" / "sub").string(), true}));
    EXPECT_EQ(error_text(inside), "文件读写错误，请更换存储位置");
    EXPECT_FALSE(fs::exists(tmp / "lib" / "sub"));

    fs::create_directories(tmp / "busy");
    // The same file name exists on both sides, so the copy would have to overwrite one. It is
    // refused, and the content check below shows the user's file unchanged.
    std::ofstream(tmp / "busy" / "photo.jpg") << "user's own";
    auto busy = request(2, protocol::Request(protocol::request::SwitchLibrary{(tmp / "busy").string(), true}));
    EXPECT_EQ(error_text(busy), "文件读写错误，请更换存储位置");
    std::ifstream in(tmp / "busy" / "photo.jpg");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "user's own");

    auto moved = request(3, protocol::Request(protocol::request::SwitchLibrary{(tmp / "moved").string(), true}));
    EXPECT_EQ(ok_text(moved), "null");
    EXPECT_TRUE(fs::exists(tmp / "moved" / "photo.jpg"));
    // The source keeps its file: the data is copied, not taken away.
    EXPECT_TRUE(fs::exists(tmp / "lib" / "photo.jpg"));
    EXPECT_TRUE(fs::exists(tmp / "moved" / ".vellora" / "database" / "main.db"));
}

// A folder whose path leaves no room for the library's own folders is
// refused before the copy: nothing is made or copied there.
TEST_F(Engine, MovingDataToAFolderWithTooLongAPathWritesNothingThere) {
    start_engine(tmp / "lib");
    ASSERT_TRUE(state_changed());
    std::ofstream(tmp / "lib" / "photo.jpg") << "p";
    // With its separators "long" adds 5 characters and the three 80-letter names 243, so the
    // target has at least 248 even before the temporary folder's own path. The pieces stay at 80
    // because a single name has a limit of its own.
    const fs::path parent = tmp / "long" / std::string(80, 'd') / std::string(80, 'e');
    fs::create_directories(parent);
    const fs::path target = parent / std::string(80, 'f');
    ASSERT_GT(target.string().size(), 247u);
    auto r = request(1, protocol::Request(protocol::request::SwitchLibrary{target.string(), true}));
    EXPECT_EQ(error_text(r), "文件读写错误，请更换存储位置");
    EXPECT_FALSE(fs::exists(target));
    // The parent exists beforehand and must stay empty, which also rules out leftovers under
    // another name.
    EXPECT_TRUE(fs::is_empty(parent));
    auto sc = state_changed();  // the old library serves again
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->path, (tmp / "lib").string());
}

TEST_F(Engine, MovingDataRefusesALibraryOfAnotherOwner) {
    const fs::path target = tmp / "theirs";
    fs::create_directories(target / ".vellora" / "database");
    // An empty file is enough for the folder to have the layout of a library.
    std::ofstream(target / ".vellora" / "database" / "main.db");
    {
        // The block closes the metadata before the engine touches the folder, and `save` is what
        // brings the owner to disk.
        auto meta = core::metadata::LibraryMetadata::open(target, keystore::KeySetting::builtin(), platform::linux_file_system());
        ASSERT_TRUE(meta.ok());
        core::records::Owner owner{5, "someone", "123"};
        ASSERT_TRUE(meta->keystore().set_json("owner", codec::write(owner)).ok());
        ASSERT_TRUE(meta->keystore().save().ok());
    }
    // Makes sure the target passes the file check, so the refusal below comes from the owner and
    // not from a folder that does not look like a library.
    ASSERT_TRUE(LibraryFolder::check_files(*platform::linux_file_system(), target));
    start_engine(tmp / "lib");
    ASSERT_TRUE(state_changed());
    auto r = request(1, protocol::Request(protocol::request::SwitchLibrary{target.string(), true}));
    EXPECT_EQ(error_text(r), "文件读写错误，请更换存储位置");
    auto sc = state_changed();  // nobody is logged in: the old library serves again
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->path, (tmp / "lib").string());
    // Opened anew from disk: the refused move must not have replaced the owner's entry.
    auto meta = core::metadata::LibraryMetadata::open(target, keystore::KeySetting::builtin(), platform::linux_file_system());
    ASSERT_TRUE(meta.ok());
    auto owner = meta->owner();
    // Two things can be lacking: the read may fail, or it may succeed and find no owner.
    ASSERT_TRUE(owner.ok() && *owner);
    EXPECT_EQ((*owner)->user_id, 5);
}

TEST_F(Engine, LogoutKeepsAScratchLibraryThatHoldsFiles) {
    start_engine(tmp / "nowhere");  // serves the scratch library
    const fs::path scratch = settings::roaming_dir();
    ASSERT_TRUE(state_changed());
    // Written after the start, so the file lies in the scratch library being served and not in an
    // older folder that the start moved aside.
    std::ofstream(scratch / "work.psd") << "w";
    EXPECT_EQ(ok_text(request(1, protocol::Request(protocol::request::Logout{}))), R"({"success":true})");
    auto sc = state_changed();
    ASSERT_TRUE(sc);
    // The path is the same as before, but the library is a fresh one: the old folder, with the
    // file in it, now carries the "-(1)".
    EXPECT_EQ(sc->path, scratch.string());
    EXPECT_TRUE(fs::exists(fs::path(scratch.string() + "-(1)") / "work.psd"));
    EXPECT_FALSE(fs::exists(scratch / "work.psd"));
    EXPECT_EQ(ok_text(request(2, protocol::Request(protocol::request::Ping{}))), "\"pong\"");
}

// Reads one value from the library's database over a read-only connection of its own, so it cannot
// change what it checks. A file that does not open, a missing table and a missing key all give an
// empty string.
std::string stored(const fs::path& main_db, const char* key) {
    sqlite3* db = nullptr;
    std::string v;
    if (sqlite3_open_v2(main_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT v FROM kvs WHERE k = ?", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
            // The text belongs to the statement, so it is copied into `v` before the statement is
            // finalized.
            if (sqlite3_step(st) == SQLITE_ROW) v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
    }
    // Also needed when the open failed, since SQLite usually hands out a connection even then;
    // closing a null one does nothing.
    sqlite3_close(db);
    return v;
}

// The first column of each row of `sql`, as SQLite reads it.
std::vector<std::string> stored_rows(const fs::path& main_db, const char* sql) {
    return test_support::column_rows(main_db, sql);
}

// The `folders` rows in the sidebar's order (ranking, then id), the trash
// left out: "id files folders ranking" each.
std::vector<std::string> stored_folders(const fs::path& main_db) {
    // One string per row lets a single comparison cover the values and, through the vector, the
    // order too.
    return stored_rows(main_db, "SELECT entry_id || ' ' || file_count || ' ' || folder_count || ' ' || ranking FROM folders "
                                "WHERE entry_id <> 2 ORDER BY ranking, entry_id");
}

// After a start the sidebar's folders carry their stored counts and
// rankings, not those of a folder just made: the folder tree shows how many
// files each holds and keeps the folders' order.
TEST_F(Engine, FoldersKeepTheirCountsAndOrderAfterAStart) {
    start_engine(tmp / "lib");
    // Gives the new folder's id, which the reply carries as text, or 0 when the request failed.
    auto folder = [&](std::uint64_t seq, const char* name) {
        auto r = request(seq, protocol::Request(protocol::request::CreateFolder{std::string(name), std::int64_t{1}}));
        auto* o = std::get_if<protocol::response::Ok>(&r);
        return o ? std::stoll(o->result.find("id")->as_string()) : std::int64_t{0};
    };
    // The initialisers run from left to right, so "First" is made before "Second".
    const auto first = folder(1, "First"), second = folder(2, "Second");
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    protocol::request::CreateEntry files;
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) {
        std::ofstream(tmp / n) << n;
        files.sources.push_back(core::api::EntrySource::make(second, "file://" + (tmp / n).string()));
    }
    // The reply is not used: what counts is when the files show up in the stored counts, which is
    // waited for below.
    request(3, protocol::Request(files));
    const fs::path main_db = tmp / "lib" / ".vellora" / "database" / "main.db";
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The start of the row to wait for: with id 7 it is "7 3 ". The trailing space keeps a count
    // of 30 from matching.
    const std::string second_row_prefix = std::to_string(second) + " 3 ";
    auto holds_three = [&] {
        auto rows = stored_folders(main_db);
        return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.rfind(second_row_prefix, 0) == 0; });
    };
    while (!holds_three() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(holds_three());
    // The engine has to be gone and started again, or the folders would be answered from what the
    // running one already knows.
    stop();
    seen.clear();

    start_engine(tmp / "lib");
    const auto want = stored_folders(main_db);
    // The two folders made here and one of the library's own; the trash is left out by the query.
    ASSERT_EQ(want.size(), 3u);
    std::vector<std::string> got;
    deadline = std::chrono::steady_clock::now() + 20s;
    std::uint64_t seq = 10;
    // The list may not be complete right after the start, so the question is repeated until it
    // matches or the time is up.
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = request(++seq, protocol::Request(protocol::request::GetAllFolders{}));
        got.clear();
        if (auto* o = std::get_if<protocol::response::Ok>(&r)) {
            // Builds the same "id files folders ranking" strings as `stored_folders`, in the order
            // of the reply, so a wrong order fails as well as a wrong count.
            for (const auto& f : o->result.as_array())
                got.push_back(f.find("id")->as_string() + " " + std::to_string(f.find("file_count")->as_uint()) + " " +
                              std::to_string(f.find("folder_count")->as_uint()) + " " + f.find("ranking")->as_string());
        }
        if (got == want) break;
        std::this_thread::sleep_for(100ms);
    }
    // Compared once more after the loop, so that a time-out shows the last answer next to the
    // expected rows.
    EXPECT_EQ(got, want);
}

// Local mode given on the command line is the process's: a library switched
// to opens in it as well, and so is scanned without a login.
TEST_F(Engine, ALibrarySwitchedToKeepsTheCommandLinesLocalMode) {
    settings::Settings s;
    s.library_path = tmp / "lib";
    s.local_mode_arg = true;
    // Applied before the start so that the argument takes effect on the settings the engine
    // receives.
    settings::apply_switch_args(s);
    auto h = start(std::move(s));
    ASSERT_TRUE(h.ok());
    handle.emplace(std::move(h).value());
    ASSERT_TRUE(state_changed());
    fs::create_directories(tmp / "other");
    // Placed there before the folder is a library, so no request adds it: it can get into the
    // database through a scan alone.
    std::ofstream(tmp / "other" / "waiting.txt") << "there before the switch";
    EXPECT_EQ(ok_text(request(1, protocol::Request(protocol::request::SwitchLibrary{(tmp / "other").string(), false}))),
              "null");
    const fs::path main_db = tmp / "other" / ".vellora" / "database" / "main.db";
    const char* files = "SELECT name FROM entries WHERE kind = 1 ORDER BY name";
    const std::vector<std::string> want{"waiting.txt"};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The scan runs on after the switch has been answered, so its result is waited for.
    while (stored_rows(main_db, files) != want && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stored_rows(main_db, files), want);
}

TEST_F(Engine, ShutdownClosesTheLibraryGracefullyAndEndsTheEngine) {
    start_engine(tmp / "lib");
    EXPECT_EQ(ok_text(request(1, protocol::Request(protocol::request::Ping{}))), "\"pong\"");
    stop();  // returns once the engine's outbound channel has closed
    // Read after the engine has gone, when the closing has written its last word.
    EXPECT_EQ(stored(tmp / "lib" / ".vellora" / "database" / "main.db", "config.library.shutdown"),
              R"({"status":"graceful"})");
}

TEST_F(Engine, KeyStoresUseTheConfiguredKeyAndAMalformedKeyStopsTheStart) {
    // A library whose key store was written with the configured key opens only with it.
    const std::string hex(64, '7');
    // 64 hex digits make 32 bytes of key.
    const auto key = keystore::KeySetting::from_hex(hex);
    ASSERT_TRUE(key);
    const auto path = core::metadata::LibraryMetadata::keystore_path(tmp / "lib");
    fs::create_directories(path.parent_path());
    {
        // The block lets go of the key store before the engine opens the same file.
        auto ks = keystore::Keystore::open(platform::linux_file_system(), path, *key);
        ASSERT_TRUE(ks.ok());
        ASSERT_TRUE(ks->set_json("probe", "1").ok());
        ASSERT_TRUE(ks->save().ok());
    }
    // The same file must not open without the key. Otherwise the successful start below would say
    // nothing about which key the engine used.
    ASSERT_FALSE(keystore::Keystore::open(platform::linux_file_system(), path).ok());

    settings::Settings s;
    s.library_path = tmp / "lib";
    s.keystore_key = hex;
    auto h = start(std::move(s));
    ASSERT_TRUE(h.ok());
    handle.emplace(std::move(h).value());
    EXPECT_EQ(ok_text(request(1, protocol::Request(protocol::request::Ping{}))), "\"pong\"");
    stop();
    // The library was not just opened with the key but also closed in good order.
    EXPECT_EQ(stored(tmp / "lib" / ".vellora" / "database" / "main.db", "config.library.shutdown"),
              R"({"status":"graceful"})");

    // A key that cannot be read stops the start; the engine does not fall back to another key.
    settings::Settings bad;
    bad.library_path = tmp / "lib";
    bad.keystore_key = "not-a-key";
    EXPECT_FALSE(start(std::move(bad)).ok());
}

TEST_F(Engine, ALoginEntryThatDoesNotReadOpensTheLibraryLoggedOut) {
    // A well-formed login, used where the version is the broken part, so that nothing else can be
    // the reason it is not read.
    const std::string login =
        R"({"token":{"access_token":"at-1","refresh_token":"rt-1"},"device":{"id":77,"seq":3},)"
        R"("account":{"user_id":"42","phone":"555","name":"Ann","avatar":null}})";
    // `version` and `auth` are JSON texts: "5" is a number where an object is expected, and the
    // quoted "two" is a string where a number is expected. The last case has the right shapes but
    // lacks most of the login.
    const struct {
        const char* name;
        const char* version;
        std::string auth;
    } cases[] = {
        {"auth of the wrong shape", "2", "5"},
        {"version of the wrong shape", R"("two")", login},
        {"a version 1 entry missing its fields", "1", R"({"token":{"access_token":"at-1"}})"},
    };
    const auto path = core::metadata::LibraryMetadata::keystore_path(tmp / "lib");
    fs::create_directories(path.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Both entries are rewritten in every round, so the library made in the first round
            // can be used again. The block ends before the engine opens the key store.
            auto ks = keystore::Keystore::open(platform::linux_file_system(), path);
            ASSERT_TRUE(ks.ok());
            ASSERT_TRUE(ks->set_json("auth_version", c.version).ok());
            ASSERT_TRUE(ks->set_json("auth", c.auth).ok());
            ASSERT_TRUE(ks->save().ok());
        }
        // Without the wrapper a failed start would end the helper alone, and the lines below would
        // use an empty handle.
        ASSERT_NO_FATAL_FAILURE(start_engine(tmp / "lib"));
        auto sc = state_changed();
        ASSERT_TRUE(sc);
        EXPECT_EQ(sc->path, fs::canonical(tmp / "lib").string());
        // The library opens all the same: the unreadable login is treated as none and does not
        // fail the start.
        EXPECT_FALSE(sc->auth.has_value());
        EXPECT_EQ(ok_text(request(1, protocol::Request(protocol::request::Ping{}))), "\"pong\"");
        stop();
        // Otherwise the next round could read an announcement left over from this one.
        seen.clear();
    }
}

TEST_F(Engine, LogoutFromALibrarySwitchesToAFreshScratchLibrary) {
    const fs::path scratch = settings::roaming_dir();
    fs::create_directories(scratch / ".vellora" / "trash");  // an empty scratch library left behind
    start_engine(tmp / "lib");
    ASSERT_TRUE(state_changed());
    // A cache folder belongs to the library and not to the user, so with it the scratch folder
    // still counts as empty.
    fs::create_directories(scratch / ".vellora.cache");
    EXPECT_EQ(ok_text(request(1, protocol::Request(protocol::request::Logout{}))), R"({"success":true})");
    auto sc = state_changed();
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->path, scratch.string());
    EXPECT_FALSE(fs::exists(fs::path(scratch.string() + "-(1)")));  // empty: reset, not kept
    // Logging out leaves the library that was open where it is; the engine just no longer serves
    // it.
    EXPECT_TRUE(fs::exists(tmp / "lib" / ".vellora" / "database" / "main.db"));
}

TEST_F(Engine, ReplyLeavesWithTheRequestsId) {
    start_engine(tmp / "lib");
    // A Response put into the inbound channel comes out of the outbound one with its number
    // unchanged, which is how a client matches answers to its requests. No request 42 was sent.
    handle->input.send(Message(protocol::message::Response{42, protocol::Response(protocol::response::Ok{"x"})}));
    auto m = next([](const Message& m) { return std::holds_alternative<protocol::message::Response>(m); });
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<protocol::message::Response>(*m).seq, 42u);
    // An ordinary request still works after that, and with nothing selected its result is null.
    EXPECT_EQ(ok_text(request(9, protocol::Request(protocol::request::GetSelectedEntries{}))), "null");
}

}  // namespace
}  // namespace vellora::uix
