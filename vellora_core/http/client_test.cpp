// The cloud client, login, logout and update check of a real library against
// the fake cloud over TLS on 127.0.0.1.
#include "vellora_core/http/client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "platform/file_system.h"
#include "platform/spawn.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/entry_state/cloud.h"
#include "vellora_core/syncer/worker/remote_steps.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::http {
namespace {

// The key store keeps its document with sorted keys: compare as JSON.
std::string same_json(const std::optional<std::string>& text) {
    // The two markers are not JSON texts, so no parsed value can print as them: a missing key
    // differs from a stored null, and an unreadable text differs from any readable one.
    if (!text) return "<absent>";
    auto v = codec::parse(*text);
    return v.ok() ? codec::to_text(v->normalized()) : "<bad json>";
}
std::string same_json(const std::string& text) { return same_json(std::optional<std::string>(text)); }
// Raw literals need this overload: a `const char*` converts equally well to `std::string` and to
// `std::optional<std::string>`, so the call would be ambiguous with the other two alone.
std::string same_json(const char* text) { return same_json(std::string(text)); }

using namespace std::chrono_literals;
using fakes::ScriptedReply;

// One credential for both sides: the fake cloud gets the header made from it, and the library is
// installed with the same two texts. `TearDown` searches the log for both parts as well.
const ClientCredential kCredential{"0123456789abcdef0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};
// Must match the user that `SetUp` adds to the fake cloud; the password is also one of the texts
// `TearDown` looks for in the log.
const records::GrantType kAnn = records::grant::Password{"ann", "pw-s3cret"};

// Used as failure text: shows the whole header list in the order received when the header
// comparison fails.
std::string headers_text(const fakes::RecordedRequest& r) {
    std::string out;
    for (const auto& [k, v] : r.header_list) out += k + ": " + v + "\n";
    return out;
}

// Each test gets a fresh directory, a fake cloud of its own and one open library that points at
// it. A test may shut the library down, reset `lib` and call `open()` again: the directory and the
// cloud stay, so this stands for a restart of the program. The log of the whole run is captured
// and searched for secrets at the end, so each test here is also a test of the logging.
class Cloud : public ::testing::Test {
protected:
    // The order matters: the directories exist before the fake cloud and the library are given
    // them, the HTTP client knows the fake's CA file before a request is sent, and the sink is in
    // place before `open()`, so lines logged while opening are checked too.
    void SetUp() override {
        std::filesystem::create_directories(tmp / "pem");
        std::filesystem::create_directories(tmp / "lib");
        cloud = std::make_unique<fakes::FakeCloud>(tmp / "pem", client::app_authorization(kCredential));
        ASSERT_TRUE(cloud->ok());
        cloud->add_user({"ann", "pw-s3cret", 42, "555-0100", "Ann"});
        // Without this file the HTTP client refuses the fake's certificate, as
        // `AServerTheCaFileDidNotSignIsRefused` shows. The setting belongs to the process, not to
        // the library, so `TearDown` takes it back.
        configure_client(false, cloud->ca_file().string());
        sink = std::make_shared<log::CaptureSink>();
        log::set_sinks({sink});
        open();
    }
    // The library is shut down before the log is read, so that lines written during the shutdown
    // are searched as well.
    void TearDown() override {
        if (lib) lib->shutdown();
        lib.reset();
        // No line of the run carries a secret.
        for (const auto& r : sink->records()) {
            // `substr(6)` drops the leading "Basic " and leaves the encoded credential, which
            // would give the secret away just as the plain parts would. The two `tok-` texts are
            // fragments: a longer token that contains one is found too.
            for (const std::string& secret : {std::string("pw-s3cret"), kCredential.app_key, kCredential.client_id,
                                              client::app_authorization(kCredential).substr(6), std::string("tok-at-"),
                                              std::string("tok-rt-")}) {
                EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
                // A secret can also sit in a structured field while the message text looks
                // harmless, so the field values are searched one by one.
                for (const auto& f : r.fields) EXPECT_EQ(f.value.find(secret), std::string::npos) << f.value;
            }
        }
        // The sinks and the HTTP client's settings outlive the fixture; left in place they would
        // carry over into the next test of the process.
        log::set_sinks({});
        configure_client(false, std::nullopt);
    }
    // Opens the library over `tmp / "lib"` and, unless told otherwise, stores the fake's hosts in
    // it. On a second call `lib` must already be shut down and reset, since the directory is the
    // same one.
    void open(bool with_credential = true, bool store_hosts = true) {
        library::Providers p;
        install(p);
        // Either both halves of the credential are given or neither: `open(false)` builds a
        // library whose logins have nothing to authorise themselves with.
        install_cloud(p, with_credential ? std::optional(kCredential.client_id) : std::nullopt,
                      with_credential ? std::optional(kCredential.app_key) : std::nullopt);
        authenticator::install(p);
        // Set after the install calls, so nothing they put there can replace it. The library gets
        // its file system when it opens, which is why a test must set `files` and then reopen.
        if (files) p.file_system = files;
        // Kept for `opens_with_auth`, which needs the installed `read_stored_auth` long after `p`
        // is gone.
        providers = p;
        // A new channel for each opening: `emplace` drops the old receiver, so events of an
        // earlier library that were not read are not mixed with those of the new one.
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        events.emplace(std::move(rx));
        library::LibraryOptions o;
        o.event_sender = tx;
        o.library_path = tmp / "lib";
        o.local_mode = true;
        auto opened = library::Library::open(std::move(o), p);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        lib.emplace(std::move(opened).value());
        if (store_hosts) set_hosts(cloud->hosts_json());
    }
    // Works on a library that is already open: the cloud client uses the new hosts from the next
    // request on. `open()` relies on this, and so does the test that swaps the bases for plain
    // HTTP ones.
    void set_hosts(const std::string& json) {
        auto hosts = codec::read_text<config::Hosts>(json);
        ASSERT_TRUE(hosts.ok()) << hosts.error().message();
        ASSERT_TRUE(context_of(*lib).config.set_hosts(context_of(*lib).database(), *hosts).ok());
    }
    // The context holds the cloud behind its interface while the `client::` functions take the
    // concrete class. The reference cast throws if another implementation was installed. The
    // result belongs to the present library, so call this again after a reopen instead of keeping
    // it.
    ApiClient& api() { return dynamic_cast<ApiClient&>(*context_of(*lib).cloud); }
    // Library events until `want` events of kind T arrived or the time passed.
    template <class T>
    std::vector<records::LibraryEvent> wait_for(std::size_t want, std::chrono::milliseconds limit = 30s) {
        // Events of other kinds are kept too, in order of arrival, so that a caller can check what
        // came before what. They are taken out of the channel: a later call starts after the last
        // one returned here.
        std::vector<records::LibraryEvent> out;
        std::size_t seen = 0;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (seen < want && std::chrono::steady_clock::now() < deadline) {
            // The short wait lets the loop look at the deadline again even when no event comes.
            // Running out of time is no error here; the caller sees it in the number of events
            // returned.
            if (auto e = events->recv_timeout(50ms)) {
                if (std::holds_alternative<T>(*e)) ++seen;
                out.push_back(std::move(*e));
            }
        }
        return out;
    }
    template <class T>
    static std::ptrdiff_t index_of(const std::vector<records::LibraryEvent>& ev) {
        // Gives -1 when there is no such event, and -1 is less than any real index. A check that A
        // comes before B would therefore hold with A missing, so callers first check that A
        // arrived.
        for (std::size_t i = 0; i < ev.size(); ++i)
            if (std::holds_alternative<T>(ev[i])) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    template <class T>
    static std::vector<const T*> only(const std::vector<records::LibraryEvent>& ev) {
        // The pointers lead into `ev` and die with it. After `ev` is assigned anew the list has to
        // be built again, as the logout half of the first test does.
        std::vector<const T*> out;
        for (const auto& e : ev)
            if (auto* p = std::get_if<T>(&e)) out.push_back(p);
        return out;
    }
    std::optional<std::string> on_disk(const std::string& key) {
        // Opens the metadata a second time from the directory, with the real file system and not
        // `files`. It thus shows what has been written, not what the open library holds in memory,
        // and still works while the library's own writes are made to fail.
        auto md = metadata::LibraryMetadata::open(tmp / "lib", keystore::KeySetting::builtin(), platform::linux_file_system());
        EXPECT_TRUE(md.ok());
        return md->keystore().get_json(key);
    }
    bool opens_with_auth() {
        auto r = metadata::LibraryMetadata::open_with_auth(tmp / "lib", keystore::KeySetting::builtin(),
                                                           providers.read_stored_auth, platform::linux_file_system());
        // False both when the metadata cannot be opened and when it opens without a stored login;
        // callers do not learn which.
        return r.ok() && *r;
    }

    // Declared first and so destroyed last: the directory outlives the library and the fake cloud,
    // which use paths inside it.
    test_support::TempDir tmp;
    // The library's own file calls, when a test needs them to fail.
    std::shared_ptr<platform::FaultyFileSystem> files;
    std::unique_ptr<fakes::FakeCloud> cloud;
    std::shared_ptr<log::CaptureSink> sink;
    library::Providers providers;
    // Optional so that a test can end the library and open another over the same directory.
    std::optional<library::Library> lib;
    std::optional<Receiver<records::LibraryEvent>> events;
};

TEST_F(Cloud, APasswordLoginIsStoredAnnouncedAndSentAsThePartSays) {
    // The starting point: a true answer after the login can then come from the login alone.
    EXPECT_FALSE(opens_with_auth());
    auto auth = lib->login(kAnn);
    ASSERT_TRUE(auth.ok()) << auth.error().message();
    EXPECT_EQ(auth->account.user_id, 42);
    EXPECT_EQ(auth->account.name, "Ann");
    EXPECT_EQ(auth->device.seq, 1);
    EXPECT_EQ(lib->get_auth(), *auth);
    // On disk when login returned.
    EXPECT_EQ(on_disk("auth_version"), "2");
    EXPECT_EQ(same_json(on_disk("auth")), same_json(codec::write(*auth)));
    // The user id is stored as a JSON string here, although `account.user_id` above is a number.
    EXPECT_EQ(same_json(on_disk("owner")), same_json(R"({"user_id":"42","name":"Ann","phone":"555-0100"})"));
    EXPECT_EQ(lib->status(), config::LibraryStatus::FinishLogin);
    EXPECT_TRUE(opens_with_auth());
    // Ids made now carry the device's seq as node.
    auto id = context_of(*lib).flake->next_id();
    ASSERT_TRUE(id.ok());
    // The shift drops the bits below the node and the mask those above it. What is left must be 1,
    // the device's seq checked above, so the login has already handed its seq to the id generator.
    EXPECT_EQ((*id >> db::Flake::kShiftNode) & db::Flake::kMaxNodeId, 1);

    auto journal = cloud->journal();
    // Two requests make up a login: the token under the program's credential, then the account
    // under the access token just received.
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].path, "/token");
    EXPECT_EQ(journal[0].headers["authorization"], client::app_authorization(kCredential));
    EXPECT_EQ(journal[0].body, "grant_type=password&username=ann&password=pw-s3cret");
    EXPECT_EQ(journal[1].path, "/users/get-current-account");
    // Collects the client's own headers and leaves out what the HTTP library adds. Comparing the
    // whole list checks the order and would also show a header sent twice.
    std::vector<std::string> ours;
    for (const auto& [k, v] : journal[1].header_list) {
        // Header names travel in lower case; their order is what counts.
        for (const char* n : {"authorization", "accept-language", "content-type", "vl-client-version"})
            if (k == n) ours.push_back(k + ": " + v);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"authorization: Bearer " + auth->token.access_token, "accept-language: zh",
                                              "content-type: application/x-www-form-urlencoded",
                                              "vl-client-version: 0.5.2"}))
        << headers_text(journal[1]);
    // Nothing went to the fake's plain HTTP side.
    EXPECT_TRUE(cloud->plain_journal().empty());

    // Waits for the status event because it has to be the later of the two. If the auth event came
    // after it, it would be missing from `ev` and the count below would fail.
    auto ev = wait_for<config::LibraryStatus>(1);
    EXPECT_EQ(only<records::library_event::AuthChanged>(ev).size(), 1u);
    auto statuses = only<config::LibraryStatus>(ev);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(*statuses[0], config::LibraryStatus::FinishLogin);
    EXPECT_LT(index_of<records::library_event::AuthChanged>(ev), index_of<config::LibraryStatus>(ev));

    ASSERT_TRUE(lib->logout().ok());
    EXPECT_EQ(lib->get_auth(), std::nullopt);
    // Compares with the marker for an absent key: logout removes the stored login, while the owner
    // checked next stays.
    EXPECT_EQ(same_json(on_disk("auth")), same_json(std::nullopt));
    EXPECT_TRUE(on_disk("owner").has_value());
    // Read from the open library's key store and not through `on_disk`, so it shows the state this
    // library works with.
    EXPECT_EQ(context_of(*lib).metadata->keystore().get_json("status"), R"({"status":"init"})");
    EXPECT_FALSE(opens_with_auth());
    // Assigning `ev` ends the life of the events `statuses` pointed to; it is filled again below
    // before it is used.
    ev = wait_for<config::LibraryStatus>(1);
    EXPECT_EQ(only<records::library_event::AuthDeleted>(ev).size(), 1u);
    statuses = only<config::LibraryStatus>(ev);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(*statuses[0], config::LibraryStatus::Init);
    EXPECT_LT(index_of<records::library_event::AuthDeleted>(ev), index_of<config::LibraryStatus>(ev));
    // Logout while logged out is fine.
    EXPECT_TRUE(lib->logout().ok());
}

TEST_F(Cloud, FailedLoginsChangeNothing) {
    struct Case {
        const char* name;
        std::optional<ScriptedReply> token_fault;
        records::GrantType grant;
    };
    // Left without its closing brace on purpose: each case adds either the brace alone, which
    // gives a reply with no device, or a device and then the brace.
    const std::string tok = R"({"access_token":"at-x","refresh_token":"rt-x")";
    // The first case scripts no reply and lets the fake judge the password itself. The values
    // after a reply's body go by position, so `std::nullopt` holds the fourth place where just the
    // fifth is set.
    for (const Case& c : {Case{"wrong password", std::nullopt, records::grant::Password{"ann", "nope"}},
                          Case{"no device", ScriptedReply{200, {}, tok + "}"}, kAnn},
                          Case{"seq 4096", ScriptedReply{200, {}, tok + R"(,"device":{"id":1,"seq":4096}})"}, kAnn},
                          Case{"empty 200", ScriptedReply{200, {}, ""}, kAnn},
                          Case{"html 502", ScriptedReply{502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>"}, kAnn},
                          Case{"cut short", ScriptedReply{200, {}, tok + R"(,"device":{"id":1,"seq":1}})", std::size_t{20}}, kAnn},
                          Case{"dropped", ScriptedReply{200, {}, "{}", std::nullopt, std::size_t{10}}, kAnn},
                          Case{"wrong types", ScriptedReply{200, {}, R"({"access_token":5,"device":{"id":1,"seq":1}})"}, kAnn}}) {
        if (c.token_fault) cloud->fault("/token", *c.token_fault);
        auto r = lib->login(c.grant);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::HttpApi) << c.name;
        EXPECT_EQ(lib->get_auth(), std::nullopt) << c.name;
        // The directory is new in each test, so an absent key means that no case has stored a
        // login, not even for a moment that a later step undid.
        EXPECT_EQ(on_disk("auth"), std::nullopt) << c.name;
        EXPECT_EQ(on_disk("status"), std::nullopt) << c.name;
        // A token reply that cannot be used ends the login at once: the second request, for the
        // account, is not sent.
        EXPECT_EQ(cloud->count("/users/get-current-account"), 0u) << c.name;
        // A scripted reply stays until it is replaced or cleared, so it is taken away before the
        // next case.
        cloud->clear_fault("/token");
    }
    // Absence can only be shown by waiting: the full second passes when no event arrives. One wait
    // after the loop covers all the cases.
    EXPECT_TRUE(only<records::library_event::AuthChanged>(wait_for<records::library_event::AuthChanged>(1, 1s)).empty());
}

// The entry pipeline's thumbnail calls go through the library's cloud client
// under the user's authorisation; a hash the cloud does not know is a 404 the
// pipeline takes for "not there", and so is a missing object.
TEST_F(Cloud, ThePipelinesThumbnailCallsReachTheCloud) {
    ASSERT_TRUE(lib->login(kAnn).ok());
    const auto& ctx = context_of(*lib);
    cloud->set_thumbnail("fh", R"({"hash":"th","bucket":"b1","suffix":"s","secret":"k","chunker":"c",)"
                               R"("size":12,"content_type":"image/webp","width":3,"height":4})");
    // This overload takes the library's context and returns the decoded descriptor; the one
    // declared in the client's header takes an `ApiClient` and returns the JSON value.
    auto t = http::client::get_thumbnail(ctx, "fh");
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->hash, "th");
    EXPECT_EQ(t->bucket, "b1");
    EXPECT_EQ(t->size, std::optional<std::int32_t>(12));
    EXPECT_EQ(t->content_type, std::optional<std::string>("image/webp"));
    EXPECT_EQ(t->width, 3);
    EXPECT_EQ(t->height, 4);
    auto unknown = http::client::get_thumbnail(ctx, "other");
    ASSERT_FALSE(unknown.ok());
    EXPECT_TRUE(entry_state::is_cloud_not_found(unknown.error())) << unknown.error().message();
    // A reply of the wrong shape is an error but must not pass for "not there": the pipeline would
    // take a broken answer for a missing thumbnail.
    cloud->set_thumbnail("bad", R"({"hash":5})");
    auto bad = http::client::get_thumbnail(ctx, "bad");
    ASSERT_FALSE(bad.ok());
    EXPECT_FALSE(entry_state::is_cloud_not_found(bad.error()));

    ASSERT_TRUE(http::client::create_thumbnail(ctx, "fh", "bh", 12, "image/webp", 3, 4).ok());
    const auto journal = cloud->journal();
    // Searched for by path because the login and the thumbnail reads are in the journal before it.
    const auto made = std::find_if(journal.begin(), journal.end(),
                                   [](const fakes::RecordedRequest& r) { return r.path.find("/files/create-thumbnail") != std::string::npos; });
    ASSERT_NE(made, journal.end());
    // The pairs keep their order, and the slash of the content type is escaped as %2F.
    EXPECT_EQ(made->body, "file_hash=fh&blob_hash=bh&size=12&content_type=image%2Fwebp&width=3&height=4");
    // `rfind` with position 0 can match only at the start, so a result of 0 means that the value
    // begins with "Bearer ".
    EXPECT_EQ(made->headers.at("authorization").rfind("Bearer ", 0), 0u);

    auto missing = http::client::download_object(cloud->base() + "/objects/none");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(entry_state::is_cloud_not_found(missing.error())) << missing.error().message();
}

// An upload names its blob by the blob's hash and keeps to the user's upload
// limit: 3 MiB at 1 MiB/s cannot arrive in much under 3 s (only a lower
// bound: a loaded machine may take longer).
TEST_F(Cloud, UploadsNameTheBlobByItsHashAndKeepToTheUploadLimit) {
    ASSERT_TRUE(lib->login(kAnn).ok());
    // Stands in for a hash and is not computed from the bytes; the test is about the name the
    // upload carries.
    const std::string hash(64, 'c');
    auto small = client::upload_blob(api(), 5, hash, "SUFFIX01", std::string(32, 's'), "3:2:2:0", std::vector<std::uint8_t>(5, 1));
    ASSERT_TRUE(small.ok()) << small.error().message();

    constexpr std::uint64_t kMiB = 1024 * 1024;
    // The second argument is the upload limit in bytes per second. It is set after the small
    // upload, so only the second one is slowed.
    lib->apply_settings(std::nullopt, kMiB, std::nullopt, false, std::nullopt, 0, {});
    const auto began = std::chrono::steady_clock::now();
    auto limited = client::upload_blob(api(), 3 * kMiB, hash, "SUFFIX02", std::string(32, 's'), "3:2:2:0",
                                       std::vector<std::uint8_t>(3 * kMiB, 2));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(limited.ok()) << limited.error().message();
    // 3 MiB at 1 MiB/s take about 3 s; asking for 2 s leaves a second for a first burst that goes
    // out ahead of the limit.
    EXPECT_GE(took, 2s);

    const auto ups = cloud->objects().uploads();
    ASSERT_EQ(ups.size(), 2u);
    for (const auto& u : ups) EXPECT_EQ(u.file_name, hash);
    // The second entry is the limited upload, so the object arrived whole despite the slow
    // transfer.
    EXPECT_EQ(ups[1].file_size, 3 * kMiB);
}

// The syncer worker's pull cursor comes from the cloud; a cloud without
// events answers 404, which is no cursor.
TEST_F(Cloud, TheWorkersLatestCursorComesFromTheCloud) {
    ASSERT_TRUE(lib->login(kAnn).ok());
    syncer::RemoteSteps steps;
    // The fake has no cursor yet. Its 404 must come back as a success with an empty optional, not
    // as an error.
    auto none = steps.get_latest_cursor(context_of(*lib));
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_EQ(*none, std::nullopt);
    cloud->set_latest_cursor(77);
    auto some = steps.get_latest_cursor(context_of(*lib));
    ASSERT_TRUE(some.ok()) << some.error().message();
    EXPECT_EQ(*some, std::optional<std::int64_t>(77));
    // Both questions reached the cloud: the first, empty answer was not remembered.
    EXPECT_EQ(cloud->count("/events/pull/get-latest-cursor"), 2u);
}

// Pushed events travel as one JSON array text after the device id, in the
// order given, under the user's authorisation.
TEST_F(Cloud, PushedEventsGoAsOneArrayAfterTheDevice) {
    auto auth = lib->login(kAnn);
    ASSERT_TRUE(auth.ok());
    // `data` is itself JSON text inside a string. It has to arrive as that string and not be
    // unfolded into an object or array.
    std::vector<codec::Value> events{codec::parse(R"({"id":1,"revision":1,"data":"{}","created_at":"a"})").value(),
                                     codec::parse(R"({"id":2,"revision":3,"data":"[]","created_at":"b"})").value()};
    auto r = client::push_events(api(), events);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto journal = cloud->journal();
    const auto push = std::find_if(journal.begin(), journal.end(),
                                   [](const fakes::RecordedRequest& q) { return q.path.find("/events/push") != std::string::npos; });
    ASSERT_NE(push, journal.end());
    // The helper encodes a pair with an empty key, which gives "=" and the encoded text;
    // `substr(1)` takes the "=" off. The expected value thus goes through the same escaping as the
    // real form.
    EXPECT_EQ(push->body, "device_id=" + std::to_string(auth->device.id) + "&events=" +
                              client::form_encode({{"", R"([{"id":1,"revision":1,"data":"{}","created_at":"a"},)"
                                                        R"({"id":2,"revision":3,"data":"[]","created_at":"b"}])"}})
                                  .substr(1));
    EXPECT_EQ(push->headers.at("authorization").rfind("Bearer ", 0), 0u);
}

TEST_F(Cloud, HostileAccountRepliesFailTheCallAndKeepTheLogin) {
    ASSERT_TRUE(lib->login(kAnn).ok());
    const auto before = lib->get_auth();
    struct Case { const char* name; ScriptedReply reply; };
    // None of these replies is the cloud's own refusal of the access token, so none may lead to a
    // refresh or cost the user the login.
    for (const Case& c : {Case{"empty 200", ScriptedReply{200, {}, ""}},
                          Case{"html 502", ScriptedReply{502, {}, "<html>bad gateway</html>"}},
                          Case{"cut short", ScriptedReply{200, {}, R"({"user_id":"42","phone":"1","name":"A"})", std::size_t{12}}},
                          Case{"dropped", ScriptedReply{200, {}, "{}", std::nullopt, std::size_t{5}}},
                          Case{"wrong types", ScriptedReply{200, {}, R"({"user_id":[1],"phone":1,"name":2})"}},
                          Case{"not utf-8", ScriptedReply{200, {}, "\"\xff\xfe\""}},
                          Case{"held past the time-out", ScriptedReply{200, {}, "{}", std::nullopt, std::nullopt, 2s}}}) {
        cloud->fault("/users/get-current-account", c.reply);
        // Shorter than the 2 s by which the last reply is held back, so that case ends by the
        // time-out instead of waiting for the answer.
        api().set_timeout(300ms);
        auto r = client::get_current_account(api());
        EXPECT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(lib->get_auth(), before) << c.name;
    }
    cloud->clear_fault("/users/get-current-account");
    // The one token request is the login's.
    EXPECT_EQ(cloud->count("/token"), 1u);
}

// The count of `/token` requests tells the story: 1 after the login, 2 after a refresh that works,
// still 2 after errors that merely look alike, 3 when the repeat fails again, 4 when the refresh
// itself is refused, and no more once logged out.
TEST_F(Cloud, TheRefreshRule) {
    ASSERT_TRUE(lib->login(kAnn).ok());
    // Expired: one refresh, one repeat.
    cloud->expire_access_tokens();
    auto again = client::get_current_account(api());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(cloud->count("/token"), 2u);
    // The refresh has replaced the login on disk as well as in memory.
    EXPECT_EQ(same_json(on_disk("auth")), same_json(codec::write(*lib->get_auth())));
    // Any other text, a letter case apart: no refresh.
    for (const char* body : {R"({"type":"invalid_grant","message":"invalid access token"})",
                             R"({"type":"invalid_token","message":"Invalid access token"})"}) {
        // The first body has the right type but a small letter in the message, the second the
        // right message but another type. Both must match exactly before a refresh is tried.
        cloud->fault("/users/get-current-account", ScriptedReply{401, {}, body});
        auto r = client::get_current_account(api());
        ASSERT_FALSE(r.ok());
        ASSERT_NE(r.error().api(), nullptr);
        EXPECT_EQ(r.error().api()->code, 401);
    }
    EXPECT_EQ(cloud->count("/token"), 2u);
    // A repeat that fails the same way is not refreshed twice.
    cloud->fault("/users/get-current-account",
                 ScriptedReply{401, {}, R"({"type":"invalid_grant","message":"Invalid access token"})"});
    // The scripted 401 covers the account path but not `/token`: the refresh succeeds, the
    // repeated call gets the same 401, and that error goes to the caller.
    auto twice = client::get_current_account(api());
    ASSERT_FALSE(twice.ok());
    EXPECT_TRUE(is_invalid_access_token(twice.error()));
    EXPECT_EQ(cloud->count("/token"), 3u);
    cloud->clear_fault("/users/get-current-account");
    // A refused refresh token deletes the login.
    cloud->expire_access_tokens();
    cloud->revoke_refresh_tokens();
    // The caller receives the error of the refused refresh, not the 401 that led to it.
    auto refused = client::get_current_account(api());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(is_invalid_refresh_token(refused.error()));
    EXPECT_EQ(lib->get_auth(), std::nullopt);
    EXPECT_EQ(same_json(on_disk("auth")), same_json(std::nullopt));
    EXPECT_TRUE(on_disk("owner").has_value());
    // Logged out: no credential, no refresh.
    auto anon = client::get_current_account(api());
    ASSERT_FALSE(anon.ok());
    // The request is still sent without a login, but with no authorization header at all.
    EXPECT_EQ(cloud->journal().back().headers.count("authorization"), 0u);
    EXPECT_EQ(cloud->count("/token"), 4u);
}

// A refresh token works once, so callers that find the access token expired at the same time must
// not each spend it. They take turns at the lock, and those that come later go on with the token
// the first one fetched.
TEST_F(Cloud, EightCallersOfAnExpiredTokenShareOneRefresh) {
    ASSERT_TRUE(lib->login(kAnn).ok());
    cloud->expire_access_tokens();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        // The callers share one `ApiClient` and with it one lock; a client for each thread would
        // not test the rule.
        threads.emplace_back([&] {
            if (client::get_current_account(api()).ok()) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(cloud->count("/token"), 2u);  // the login's and one refresh
}

TEST_F(Cloud, ARefreshOnAFullDiskGoesOnWithTheRotatedTokenAndStoresItOnceThereIsRoom) {
    // The library from `SetUp` runs on the normal file system and cannot be switched over, so it
    // is replaced by one opened with the faulty one.
    lib->shutdown();
    lib.reset();
    files = std::make_shared<platform::FaultyFileSystem>();
    open();
    // The login comes before the fault is set, so a complete login is on disk to compare with.
    ASSERT_TRUE(lib->login(kAnn).ok());
    const std::string before = same_json(on_disk("auth"));
    const auto keystore_tmp = std::filesystem::canonical(tmp / "lib") / ".vellora" / "keystore.tmp";
    // Writes to this one temporary file of the key store fail as on a full disk; writes to other
    // paths are left alone.
    files->fail_path("write", keystore_tmp.string(), ENOSPC);

    // Two refreshes while the key store cannot be written: each goes on with
    // the token the cloud has just issued, never the spent one.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        cloud->expire_access_tokens();
        auto r = client::get_current_account(api());
        ASSERT_TRUE(r.ok()) << r.error().message();
        // One refresh in each round: 2 token requests after the first and 3 after the second.
        EXPECT_EQ(cloud->count("/token"), 1u + round);
        auto now = lib->get_auth();
        ASSERT_TRUE(now);
        ASSERT_TRUE(now->token.refresh_token);
        // Exactly one refresh token is valid at the cloud, and it is the one in memory. The second
        // round can succeed only because the first kept it although it could not be stored.
        EXPECT_EQ(cloud->live_refresh_tokens(), std::set<std::string>{*now->token.refresh_token});
        // The disk still has the login from before the fault, whose refresh token is spent by now.
        EXPECT_EQ(same_json(on_disk("auth")), before);
    }
    // Shows that the library did try to write and was refused, so the unchanged disk is not due to
    // a save that was never attempted.
    EXPECT_GT(files->failures(), 0u);

    // Room again: the next save of the key store writes the login in memory,
    // and a new start goes on with it.
    files->reset();
    ASSERT_TRUE(lib->save_keystore().ok());
    const auto kept = lib->get_auth();
    ASSERT_TRUE(kept);
    EXPECT_EQ(same_json(on_disk("auth")), same_json(codec::write(*kept)));
    // A restart drops the login held in memory; what follows works from the disk alone.
    lib->shutdown();
    lib.reset();
    open();
    EXPECT_EQ(lib->get_auth(), kept);
    cloud->expire_access_tokens();
    EXPECT_TRUE(client::get_current_account(api()).ok());
    // One login and three refreshes. The last works only if the saved refresh token is the live
    // one.
    EXPECT_EQ(cloud->count("/token"), 4u);
    EXPECT_TRUE(lib->get_auth().has_value());
}

// Runs in a child process started by the test below: refreshes, then dies at once.
TEST(CloudChild, RefreshThenKilled) {
    // Unset in an ordinary run of the tests, which makes this one skip itself. The parent sets it,
    // together with the CA path, just before starting the child.
    const char* lib_dir = std::getenv("VL_TEST_CHILD_LIBRARY");
    if (!lib_dir) GTEST_SKIP() << "runs as the child of KilledRightAfterARefresh only";
    configure_client(false, std::string(std::getenv("VL_TEST_CHILD_CA")));
    library::Providers p;
    install(p);
    // The setup of `open()` repeated without the fixture, whose directory and cloud would be new
    // ones. No hosts are set: the child uses those the parent's library stored.
    install_cloud(p, kCredential.client_id, kCredential.app_key);
    authenticator::install(p);
    auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
    library::LibraryOptions o;
    o.event_sender = tx;
    o.library_path = lib_dir;
    o.local_mode = true;
    auto lib = library::Library::open(std::move(o), p);
    ASSERT_TRUE(lib.ok());
    // The pointer form of the cast gives null for another implementation, which the next check
    // reports, where the reference form in `api()` would throw.
    auto* api = dynamic_cast<ApiClient*>(context_of(*lib).cloud.get());
    ASSERT_NE(api, nullptr);
    // The parent has expired the access token, so this call refreshes it. Once it returns the new
    // token must be on disk: the kill signal that follows lets no destructor or later save run.
    ASSERT_TRUE(client::get_current_account(*api).ok());
    ::raise(SIGKILL);
}

TEST_F(Cloud, KilledRightAfterARefreshLeavesTheRotatedTokenOnDisk) {
    ASSERT_TRUE(lib->login(kAnn).ok());
    // The child opens the same directory, so this process lets go of it first.
    lib->shutdown();
    lib.reset();
    cloud->expire_access_tokens();
    ::setenv("VL_TEST_CHILD_LIBRARY", (tmp / "lib").c_str(), 1);
    ::setenv("VL_TEST_CHILD_CA", cloud->ca_file().c_str(), 1);
    // Runs this same test program again, with a filter that picks out the child test alone.
    auto r = platform::run_and_wait({"/proc/self/exe", "--gtest_filter=CloudChild.*"});
    ::unsetenv("VL_TEST_CHILD_LIBRARY");
    ::unsetenv("VL_TEST_CHILD_CA");
    ASSERT_TRUE(r);
    // The login's request and the child's. As the child ends by a signal in any case, this count
    // is what shows that its refresh took place.
    EXPECT_EQ(cloud->count("/token"), 2u);
    // The login's refresh token was used up; the one live token is the one the child stored.
    auto live = cloud->live_refresh_tokens();
    ASSERT_EQ(live.size(), 1u);
    open();
    auto stored = lib->get_auth();
    ASSERT_TRUE(stored);
    // The fixture's new library has read its login from disk, so the live token can have got here
    // only through the child's save.
    EXPECT_TRUE(live.count(*stored->token.refresh_token));
    cloud->expire_access_tokens();
    EXPECT_TRUE(client::get_current_account(api()).ok());
    EXPECT_EQ(cloud->count("/token"), 3u);
}

TEST_F(Cloud, CredentialsNeverTravelToAnHttpBase) {
    std::string hosts = cloud->hosts_json();
    const std::string https_base = cloud->base(), http_base = cloud->plain_base();
    // Replaces each occurrence, starting from the front every time. The loop ends because the
    // plain base does not contain the TLS base, so each round leaves one fewer.
    for (std::size_t at; (at = hosts.find(https_base)) != std::string::npos;) hosts.replace(at, https_base.size(), http_base);
    set_hosts(hosts);
    auto r = lib->login(kAnn);
    ASSERT_FALSE(r.ok());
    // Both sides of the fake are checked: the login is refused before anything is sent, not after
    // the credential has gone out.
    EXPECT_TRUE(cloud->plain_journal().empty());
    EXPECT_TRUE(cloud->journal().empty());
}

TEST_F(Cloud, WithoutTheClientCredentialLoginFailsAndSendsNothing) {
    lib->shutdown();
    lib.reset();
    // The hosts are stored as usual, so the missing credential is the one thing that can make the
    // login fail.
    open(false);
    auto r = lib->login(kAnn);
    ASSERT_FALSE(r.ok());
    // The message names the missing setting, so that the user can tell this from a wrong password.
    EXPECT_NE(r.error().message().find("client_id"), std::string::npos);
    EXPECT_TRUE(cloud->journal().empty());
}

TEST_F(Cloud, AServerTheCaFileDidNotSignIsRefused) {
    // Takes effect although the library is already open. Without the CA file, nothing vouches for
    // the fake's certificate.
    configure_client(false, std::nullopt);
    EXPECT_FALSE(lib->login(kAnn).ok());
    // The connection fails during the TLS handshake, before an HTTP request with the password in
    // it could be sent.
    EXPECT_TRUE(cloud->journal().empty());
}

TEST_F(Cloud, UpdateCheckTable) {
    ::setenv("VL_CLIENT_VERSION", "1.2.0", 1);
    ::unsetenv("VL_UPDATE_CHANNEL");
    // Builds one release as JSON text; the tests vary the version and the two flags.
    auto rel = [](const char* v, bool alert, bool force) {
        return std::string(R"({"version":")") + v + R"(","content":"notes","alert":)" + (alert ? "true" : "false") +
               R"(,"force":)" + (force ? "true" : "false") + R"(,"created_at":"2024-05-01 10:00:00"})";
    };
    // Against the running 1.2.0 the first two are newer and the third is older. Of the newer ones,
    // just 1.2.1 asks for an alert and is forced.
    cloud->set_releases("[" + rel("1.3.0", false, false) + "," + rel("1.2.1", true, true) + "," + rel("1.1.0", true, false) + "]");
    auto automatic = lib->check_for_updates(false, std::nullopt);
    ASSERT_TRUE(automatic.ok()) << automatic.error().message();
    EXPECT_EQ(automatic->new_version, "1.3.0");
    ASSERT_EQ(automatic->new_releases.size(), 2u);
    // The result is forced because 1.2.1 is, although the newest release, 1.3.0, is not.
    EXPECT_TRUE(automatic->force);
    auto skipped = lib->check_for_updates(false, std::string("1.2.1"));
    ASSERT_TRUE(skipped.ok());
    // With 1.2.1 ignored, the newer release that remains, 1.3.0, has no alert. The automatic check
    // then reports nothing at all, not 1.3.0 by itself.
    EXPECT_EQ(skipped->new_version, std::nullopt);
    EXPECT_TRUE(skipped->new_releases.empty());
    EXPECT_FALSE(skipped->force);
    auto manual = lib->check_for_updates(true, std::string("1.2.1"));
    ASSERT_TRUE(manual.ok());
    // A check the user asked for lists both newer releases, whatever their alert flag and despite
    // the version to ignore.
    EXPECT_EQ(manual->new_releases.size(), 2u);
    cloud->set_releases("[]");
    auto none = lib->check_for_updates(true, std::nullopt);
    ASSERT_TRUE(none.ok());
    // The running version is reported even when there is no release to offer.
    EXPECT_EQ(none->current_version, "1.2.0");
    auto q = cloud->journal().back().path;
    // Checked up to `arch=` only, because the value after it depends on the machine the test was
    // built for.
    EXPECT_EQ(q.rfind("/releases?channel=stable&platform=linux&arch=", 0), 0u) << q;
    EXPECT_NE(q.find("&since_version=1.2.0&t="), std::string::npos) << q;
    // No credential and no client header on the release list.
    EXPECT_EQ(cloud->journal().back().headers.count("authorization"), 0u);
    EXPECT_EQ(cloud->journal().back().headers.count("vl-client-version"), 0u);
    auto ev = wait_for<records::Updates>(4);
    // One event for each of the four checks so far, the two without a new version included.
    EXPECT_EQ(only<records::Updates>(ev).size(), 4u);
    // The release has a version but none of its other fields; the check fails instead of filling
    // the gaps.
    cloud->fault("/releases", ScriptedReply{200, {}, R"({"releases":[{"version":"2.0.0"}]})"});
    EXPECT_FALSE(lib->check_for_updates(true, std::nullopt).ok());
    ::unsetenv("VL_CLIENT_VERSION");
}

TEST_F(Cloud, ObjectDownloadsReturnOnly2xxBodies) {
    cloud->fault("/obj", ScriptedReply{200, {}, "bytes"});
    cloud->fault("/forbidden", ScriptedReply{403, {{"Content-Type", "text/html"}}, "<p>denied</p>"});
    auto ok = client::download(cloud->base() + "/obj");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(std::string(ok->begin(), ok->end()), "bytes");
    auto denied = client::download(cloud->base() + "/forbidden");
    ASSERT_FALSE(denied.ok());
    ASSERT_NE(denied.error().http(), nullptr);
    // The status alone decides: the HTML page is neither returned as the object nor read as an API
    // error.
    EXPECT_EQ(denied.error().http()->kind, curl_http::HttpErrorKind::UnexpectedStatusCode);
    // No reply is scripted for this path, so the answer is the fake's own 404.
    auto missing = client::download(cloud->base() + "/none");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(is_not_found(missing.error()));
}

TEST_F(Cloud, ErrorRepliesAndTheirLogLines) {
    ASSERT_TRUE(lib->login(kAnn).ok());
    struct Case { int status; const char* body; std::string kind; std::string message; bool logged; };
    // A 404 is an expected answer and is not logged; the other statuses are. The fields are read
    // one by one: with a `type` of 5 the kind falls back to "unknown type" while the message
    // survives, and an array loses both.
    for (const Case& c : {Case{404, R"({"type":"not_found","message":"gone"})", "not_found", "gone", false},
                          Case{403, R"({"type":"forbidden","message":"dev text","user_message":"你不能"})", "forbidden", "dev text", true},
                          Case{409, R"({"type":5,"message":"m"})", "unknown type", "m", true},
                          Case{400, R"([1,2])", "unknown type", "unknown message", true}}) {
        // Cleared for each case, or a line logged by an earlier one would satisfy the check below.
        sink->clear();
        cloud->fault("/files/get", ScriptedReply{c.status, {}, c.body});
        // The path has no leading slash and still reaches the reply scripted for "/files/get",
        // since the URL is joined with exactly one.
        auto r = client::post_pairs(api(), cloud->base(), "files/get", {{"id", "1"}});
        ASSERT_FALSE(r.ok());
        ASSERT_NE(r.error().api(), nullptr) << c.body;
        EXPECT_EQ(r.error().api()->code, c.status);
        EXPECT_EQ(r.error().api()->kind, c.kind);
        // This is the text for developers even when the reply also has a `user_message`.
        EXPECT_EQ(r.error().api()->message, c.message);
        EXPECT_EQ(sink->contains("API error, uri: "), c.logged) << c.body;
    }
    // A 404 of a single-record getter is an empty optional.
    cloud->fault("/files/get", ScriptedReply{404, {}, R"({"type":"not_found","message":"gone"})"});
    auto entry = client::get_entry(api(), 5);
    ASSERT_TRUE(entry.ok());
    EXPECT_FALSE(entry->has_value());
    // Create calls read {} as success; the form carries the device id.
    cloud->fault("/files/delete", ScriptedReply{200, {}, "{}"});
    ASSERT_TRUE(client::delete_entry(api(), 12).ok());
    // The caller passes just the entry's id; the device id is added from the stored login, after
    // it.
    EXPECT_EQ(cloud->journal().back().body, "id=12&device_id=" + std::to_string(lib->get_auth()->device.id));
    // An empty pair list goes as an empty body with the form type.
    cloud->fault("/hashtree/update", ScriptedReply{200, {}, "{}"});
    ASSERT_TRUE(client::update_hashtree(api(), cloud->base(), "/hashtree/update").ok());
    EXPECT_EQ(cloud->journal().back().body, "");
    EXPECT_EQ(cloud->journal().back().headers["content-type"], "application/x-www-form-urlencoded");
}

// Servers and proxies answer a missing path with pages of their own: the
// status still tells a caller that the record is not there. Other failures
// keep their kind, and a success that is no JSON is still unreadable.
TEST_F(Cloud, AMissingRecordIsMissingWhateverThePageSays) {
    ASSERT_TRUE(lib->login(kAnn).ok());
    enum class Want { NotFound, JsonError };
    struct Case {
        const char* name;
        ScriptedReply reply;
        Want want;
    };
    const Case cases[] = {
        {"404 json", ScriptedReply{404, {{"Content-Type", "application/json"}}, R"({"type":"not_found","message":"gone"})"},
         Want::NotFound},
        {"404 html", ScriptedReply{404, {{"Content-Type", "text/html"}}, "<html><body>404 Not Found</body></html>"},
         Want::NotFound},
        {"404 text", ScriptedReply{404, {{"Content-Type", "text/plain"}}, "Not Found"}, Want::NotFound},
        {"404 empty", ScriptedReply{404, {}, ""}, Want::NotFound},
        {"404 latin-1 page", ScriptedReply{404, {{"Content-Type", "text/html"}}, "<p>introuvable \xe9</p>"}, Want::NotFound},
        {"500 html", ScriptedReply{500, {{"Content-Type", "text/html"}}, "<html>internal error</html>"}, Want::JsonError},
        {"200 not json", ScriptedReply{200, {{"Content-Type", "text/html"}}, "<html>welcome</html>"}, Want::JsonError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud->fault("/files/get", c.reply);
        // The plain call fails in both groups; what differs is the kind of error. The getter and
        // the thumbnail call below get the same scripted reply and show what each makes of it.
        auto r = client::post_pairs(api(), cloud->base(), "files/get", {{"id", "5"}});
        ASSERT_FALSE(r.ok());
        auto entry = client::get_entry(api(), 5);
        cloud->fault("/files/get-thumbnail", c.reply);
        auto thumb = http::client::get_thumbnail(context_of(*lib), "fh");
        ASSERT_FALSE(thumb.ok());
        if (c.want == Want::NotFound) {
            // A 404 becomes an API error even when its body is HTML, empty or not valid UTF-8.
            ASSERT_NE(r.error().api(), nullptr) << r.error().message();
            EXPECT_EQ(r.error().api()->code, 404);
            EXPECT_TRUE(is_not_found(r.error()));
            ASSERT_TRUE(entry.ok()) << entry.error().message();
            EXPECT_FALSE(entry->has_value());
            EXPECT_TRUE(entry_state::is_cloud_not_found(thumb.error())) << thumb.error().message();
        } else {
            ASSERT_NE(r.error().http(), nullptr) << r.error().message();
            // Without a 404 the unreadable body decides: the 500 page and the 200 page both end as
            // a JSON error.
            EXPECT_EQ(r.error().http()->kind, curl_http::HttpErrorKind::Json);
            EXPECT_FALSE(is_not_found(r.error()));
            // The getter passes the failure on. An empty optional here would tell the caller that
            // an existing record is gone.
            EXPECT_FALSE(entry.ok());
            EXPECT_FALSE(entry_state::is_cloud_not_found(thumb.error()));
        }
    }
    cloud->clear_fault("/files/get");
    cloud->clear_fault("/files/get-thumbnail");
}

TEST(CloudForms, EncodingUrlsAndErrorForms) {
    // A space becomes "+", and the accented letter is escaped byte by byte as its two UTF-8 bytes.
    // Of the marks, `*-._` stay as they are while "~" turns into %7E.
    EXPECT_EQ(client::form_encode({{"a b", "x&y"}, {"k", "caf\xc3\xa9*-._~"}}), "a+b=x%26y&k=caf%C3%A9*-._%7E");
    EXPECT_EQ(client::form_encode({}), "");
    EXPECT_EQ(client::join_url("https://h/api", "/files/get"), "https://h/api/files/get");
    EXPECT_EQ(client::join_url("https://h/api", "files/get"), "https://h/api/files/get");
    // The leading slashes of the path are removed but not the one at the end of the base, so a
    // base that ends in a slash gives a double one.
    EXPECT_EQ(client::join_url("https://h/api/", "//files/get"), "https://h/api//files/get");
    EXPECT_EQ(client::app_authorization({"id", "key"}), "Basic aWQ6M2M2ZTBiOGE5YzE1MjI0YTgyMjhiOWE5OGNhMTUzMWQ=");

    ApiError e;
    e.code = 403;
    e.kind = "forbidden";
    e.message = "dev";
    e.user_message = "for you";
    HttpApiError api(e);
    // The JSON form carries the text meant for the user in place of the developer's, and writes
    // `data` as null when there is none.
    EXPECT_EQ(codec::to_text(HttpApiError::to_json(api)), R"({"code":403,"data":null,"kind":"forbidden","message":"for you"})");
    // The log form is the reverse: it shows both texts side by side.
    EXPECT_EQ(api.message(),
              R"(Remote api error ApiError { code: 403, kind: "forbidden", message: "dev", user_message: Some("for you"), data: None })");
    HttpApiError transfer(curl_http::HttpError::curl(7));
    // A failed transfer has no reply to quote, so it gets a fixed text and leaves out `code` and
    // `data`.
    EXPECT_EQ(codec::to_text(HttpApiError::to_json(transfer)), R"({"kind":"unknown","message":"请求失败"})");
    EXPECT_EQ(HttpApiError(api_error::Utf8{}).message(), "Invalid UTF-8 data");
    EXPECT_EQ(HttpApiError(api_error::UnexpectedResponse{"x"}).message(), "Unexpected response: x");
    EXPECT_EQ(api.to_core().kind(), ErrorKind::HttpApi);
    EXPECT_EQ(api.to_core().message(), api.message());
}

TEST(CloudVersions, OrderAndChannel) {
    struct Case { const char* a; const char* b; bool newer; };
    // A release ranks above its own beta, beta.10 above beta.9 since numbers are compared as
    // numbers, and a number below a word. A build suffix ranks above none. Equal versions are not
    // newer, and neither is one that does not parse, such as 01.0.0 with its leading zero.
    for (const Case& c : {Case{"1.2.0", "1.2.0-beta.3", true}, Case{"1.2.0-beta.10", "1.2.0-beta.9", true},
                          Case{"1.2.0+build.2", "1.2.0", true}, Case{"1.2.0", "1.2.0", false},
                          Case{"1.2.0-alpha", "1.2.0-alpha.1", false}, Case{"1.2.0-beta", "1.2.0-alpha", true},
                          Case{"1.2.0-1", "1.2.0-alpha", false}, Case{"1.10.0", "1.9.9", true},
                          Case{"x", "1.0.0", false}, Case{"2.0.0", "junk", false}, Case{"01.0.0", "0.0.1", false}}) {
        EXPECT_EQ(client::is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
    }
    ::unsetenv("VL_UPDATE_CHANNEL");
    struct Ch { const char* version; const char* channel; };
    // The channel follows the pre-release word: beta and alpha have their own, while rc.1 counts
    // as stable like a plain version.
    for (const Ch& c : {Ch{"1.2.0-beta.1", "beta"}, Ch{"2.0.0-alpha", "alpha"}, Ch{"2.0.0", "stable"}, Ch{"2.0.0-rc.1", "stable"}}) {
        ::setenv("VL_CLIENT_VERSION", c.version, 1);
        // The version is read from the environment at each call, so changing the variable between
        // the cases is enough.
        EXPECT_EQ(client::update_channel(), c.channel) << c.version;
    }
    ::setenv("VL_UPDATE_CHANNEL", "", 1);
    EXPECT_EQ(client::update_channel(), "");
    ::unsetenv("VL_UPDATE_CHANNEL");
    ::unsetenv("VL_CLIENT_VERSION");
    EXPECT_EQ(client::platform(), "linux");
}

}  // namespace
}  // namespace vellora::core::http
