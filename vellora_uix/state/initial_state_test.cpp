/*
 * Runs init_state against a real StateSync and compares the tree and the encoded frames with exact
 * text. sample_app supplies the data, expected_tree the JSON it must give, and Engine stands at
 * the far end of the channel to collect what a client would receive. The cases cover a connected
 * client, no client, and values that are already in the tree or passed in as page parts.
 */
#include "vellora_uix/state/initial_state.h"

#include <gtest/gtest.h>

#include "libs/codec/json_text.h"
#include "vellora_protocol/frame.h"

namespace vellora::uix::state {
namespace {

// Tags, groups and recent tags are added out of order on purpose, so that expected_tree can show
// the ordering of each. Tag 3 has no group and group 11 alone has a colour, which covers both the
// null and the filled form.
AppState sample_app() {
    AppState app;
    app.settings.library_path = "/home/u/lib";
    app.settings.log_path = "/home/u/logs";
    app.client_version = "0.5.2";
    app.file_server = "http://127.0.0.1:1234";
    app.hosts = core::config::Hosts{"o", "a", "w", "r", "p", {}};
    app.sidebar.shortcuts.push_back(Shortcut{kTagsShortcut, "~:title|all-tags", protocol::route_match::TagsAll{}, false, 0});
    app.upsert_tag(core::db::Tag{7, 1, 2, "t7", "p7", "t"});
    app.upsert_tag(core::db::Tag{3, 1, std::nullopt, "t3", "p3", "t"});
    app.upsert_tag_group(core::db::TagGroup{10, 1, "g10", "", std::nullopt, 3});
    app.upsert_tag_group(core::db::TagGroup{11, 1, "g11", "", std::string("#f00"), 1});
    app.upsert_tag_group(core::db::TagGroup{12, 1, "g12", "", std::nullopt, 2});
    app.kv_state.add_recent_tags({3});
    app.kv_state.add_recent_tags({7});
    app.kv_state.set_copied_tags({3});
    app.kv_state.add_recent_color("#fff");
    return app;
}

// The tree init_state writes for sample_app(), the preferences aside.
std::string expected_tree(const AppState& app) {
    return std::string(R"({"settings":{"auth":null,"client_version":"0.5.2","dev_mode":false,)") +
           R"("file_server":"http://127.0.0.1:1234",)" +
           R"("hosts":{"api":"a","buckets":{},"oauth":"o","plugins":"p","release":"r","ws":"w"},)" +
           R"("layout":{"cell_zoom_factor":50.0,"filter_bar_height":36,"height":600,"inspector_width":230,)" +
           R"("layout_mode":"waterfall","main":{"h":548,"w":600,"x":220,"y":52},"navbar_height":52,)" +
           R"("show_filter_bar":false,"show_inspector":true,"show_sidebar":true,"sidebar_width":220,)" +
           R"("width":1050,"x":0,"y":0},)" +
           R"("library":{"path":"/home/u/lib","status":"init"},"local_mode":false,"log_path":"/home/u/logs",)" +
           R"("preferences":)" + app.settings.preferences.to_json() + "}," +
           R"("status":{"connection-state":"init","sync-state":{"type":"init"}},)" +
           R"("~:colors|recent":["#fff"],)" +
           R"("~:tags|all":{"~n3":{"category":"t","group_id":null,"id":"~n3","name":"t3","pinyin":"p3","revision":1},)" +
           R"("~n7":{"category":"t","group_id":"~n2","id":"~n7","name":"t7","pinyin":"p7","revision":1}},)" +
           R"("~:tags|groups":[{"color":"#f00","id":"11","name":"g11","pinyin":"","ranking":"1","revision":1},)" +
           R"({"color":null,"id":"12","name":"g12","pinyin":"","ranking":"2","revision":1},)" +
           R"({"color":null,"id":"10","name":"g10","pinyin":"","ranking":"3","revision":1}],)" +
           R"("~:tags|pasteboard":["~n3"],"~:tags|recent":["~n7","~n3"]})";
}

// The order of the members matters: sync is built from out.first and its callback counts in
// flush_posts, so both must be declared before it. The callback holds this, so an Engine must stay
// where it was created.
struct Engine {
    int flush_posts = 0;
    std::pair<Sender<protocol::Message>, Receiver<protocol::Message>> out = Channel<protocol::Message>::unbounded();
    StateSync sync{[this] { ++flush_posts; }, out.first};

    // Empties the channel, so each call returns only the frames sent since the last one. std::get
    // throws if a message is not a Patch, which fails the test.
    std::vector<std::string> frames() {
        std::vector<std::string> texts;
        while (true) {
            auto m = out.second.try_recv();
            if (!m.ok()) break;
            auto& batch = std::get<protocol::message::Patch>(*m);
            texts.push_back(*protocol::frame::encode(protocol::ProtocolFrame(protocol::frame_kind::StatePatch{batch.patches})));
        }
        return texts;
    }
};

TEST(InitialStateTest, ConnectedClientGetsExactlyTheWholeTree) {
    AppState app = sample_app();
    Engine e;
    // What the client-event handler does on connect.
    e.sync.set_connected(true);
    e.sync.clear_flush_pending();
    init_state(e.sync, app, {}, true);
    // The callback only asks for a flush; many updates give one request, and the frame is sent by
    // the flush call below.
    EXPECT_EQ(e.flush_posts, 1);
    e.sync.flush();
    auto frames = e.frames();
    // One frame with a single merge at "/" means that the separate writes of init_state did not
    // also go out as patches of their own.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], R"([36,{"ns":"sync","changes":[{"type":"merge","path":"/","value":)" + expected_tree(app) +
                             "}]}]\r\n");
    // A request for the tree sees the same.
    EXPECT_EQ(codec::to_text(e.sync.snapshot()), expected_tree(app));

    // Later changes arrive as patches; a second client makes the next batch the full state again.
    e.sync.update(StateChange::set("/status/connection-state", codec::Value("connecting")));
    e.sync.flush();
    EXPECT_EQ(e.frames(), std::vector<std::string>{R"([36,{"ns":"sync","changes":[{"type":"assoc","path":"/status/connection-state","value":"connecting"}]}])"
                                                   "\r\n"});
    e.sync.clear_flush_pending();
    init_state(e.sync, app, {}, true);
    e.sync.flush();
    frames = e.frames();
    ASSERT_EQ(frames.size(), 1u);
    // The start is enough here: a merge at "/" shows that the full state was sent again, even
    // though the tree already held nearly all of it.
    EXPECT_EQ(frames[0].rfind(R"([36,{"ns":"sync","changes":[{"type":"merge","path":"/","value":{"settings":)", 0), 0u);
}

TEST(InitialStateTest, WithoutClientTheQueueStaysEmpty) {
    AppState app = sample_app();
    Engine e;
    init_state(e.sync, app, {}, false);
    // No set_connected call was made, so neither the updates nor the discard may ask for a flush.
    EXPECT_EQ(e.flush_posts, 0);
    EXPECT_EQ(e.sync.queued_patches(), 0u);
    EXPECT_EQ(codec::to_text(e.sync.snapshot()), expected_tree(app));
    e.sync.flush();
    EXPECT_TRUE(e.frames().empty());
}

TEST(InitialStateTest, SettingsAreMergedAndPagePartsWritten) {
    AppState app = sample_app();
    app.connection_state = core::records::ConnectionState::Connecting;
    Engine e;
    // This member is not part of the application's settings, so it survives init_state only if
    // "/settings" is merged.
    e.sync.update(StateChange::set("/settings/extra", codec::Value(1)));
    PageParts parts;
    parts.sidebar = codec::parse(R"({"shortcuts":[]})").value();
    init_state(e.sync, app, parts, false);
    EXPECT_EQ(codec::to_text(*e.sync.get("/settings/extra")), "1");
    EXPECT_EQ(codec::to_text(*e.sync.get("/status/connection-state")), R"("connecting")");
    EXPECT_EQ(codec::to_text(*e.sync.get("/sidebar")), R"({"shortcuts":[]})");
    // A part left empty must leave its path absent, not null.
    EXPECT_FALSE(e.sync.get("/commander").has_value());
    EXPECT_EQ(codec::to_text(*e.sync.get("/settings/preferences/keymap/delete")), R"("del")");

    // A login reaches "/settings/auth" alone.
    core::records::Auth auth;
    auth.account.name = "Ann";
    auth.account.phone = "123";
    app.auth = auth;
    // init_state ran without a client and emptied the queue, so the frame below can hold only the
    // change of "/settings/auth".
    e.sync.set_connected(true);
    sync_auth_state(e.sync, app);
    e.sync.flush();
    EXPECT_EQ(e.frames(), std::vector<std::string>{R"([36,{"ns":"sync","changes":[{"type":"assoc","path":"/settings/auth","value":{"name":"Ann","phone":"123"}}]}])"
                                                   "\r\n"});
}

}  // namespace
}  // namespace vellora::uix::state
