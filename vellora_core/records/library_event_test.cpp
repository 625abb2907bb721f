// Library events and the states they carry, on the wire.
#include "vellora_core/records/library_event.h"

#include <gtest/gtest.h>

#include "vellora_core/records/test_support.h"

namespace vellora::core::records {
namespace {

using namespace testing;

std::string library_event_read_back(std::string_view text) {
    auto r = codec::read_text<LibraryEvent>(text);
    return r.ok() ? codec::write(*r) : "error: " + r.error().text;
}

TEST(LibraryEventWire, ExactTexts) {
    using namespace library_event;
    const Auth auth{{"a", std::nullopt}, {1, 2}, {3, "p", "n", std::nullopt}};
    const std::string auth_text = codec::write(auth);
    SyncState syncing = sync_state::Sync{block_sync::Syncing{4}, EventSyncState::Syncing};
    struct Case {
        LibraryEvent event;
        std::string text;
    };
    Case cases[] = {
        {AuthChanged{std::nullopt, auth}, R"({"type":"auth_changed","data":{"old":null,"auth":)" + auth_text + "}}"},
        {AuthDeleted{auth}, R"({"type":"auth_deleted","data":{"auth":)" + auth_text + "}}"},
        {ConnectionState::Connected, R"({"type":"connection_state_changed","data":"connected"})"},
        {SyncState(sync_state::Init{}), R"({"type":"sync_state_changed","data":{"type":"init"}})"},
        {std::move(syncing),
         R"({"type":"sync_state_changed","data":{"type":"sync","data":{"block":{"type":"syncing","data":{"count":4}},"event":"syncing"}}})"},
        {HostsChanged{}, R"({"type":"hosts_changed"})"},
        {FileFetchProgress{10001, 100, 5}, R"({"type":"file_fetch_progress","data":{"id":"10001","total":100,"done":5}})"},
        {FileUploadProgress{10001, 1, 1}, R"({"type":"file_upload_progress","data":{"id":"10001","total":1,"done":1}})"},
        {FoldersSorted{{10001, 10002}, std::nullopt, true},
         R"({"type":"folders_sorted","data":{"entry_ids":["10001","10002"],"at":null,"before":true}})"},
        {TaskProgress{TaskProgressState::Finished, 1, "t", 1, 1, "ok"},
         R"({"type":"task","data":{"state":"Finished","task_id":1,"name":"t","total":1,"done":1,"message":"ok"}})"},
        {DbEvent(db_event::LogFlag{"app-skip-events", 0}),
         R"({"type":"db","data":{"LogFlag":{"name":"app-skip-events","value":0}}})"},
        {LibraryStatus::Ready, R"({"type":"library_status","data":{"status":"ready"}})"},
        {Updates{"1", std::nullopt, {}, false},
         R"({"type":"new_updates","data":{"current_version":"1","new_version":null,"new_releases":[],"force":false}})"},
        {Exit{}, R"({"type":"exit"})"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(codec::write(c.event), c.text);
        EXPECT_EQ(library_event_read_back(c.text), c.text);
        EXPECT_EQ(c.text.rfind("{\"type\":\"" + std::string(type_name(c.event)) + "\"", 0), 0u) << c.text;
    }
}

TEST(LibraryEventRead, EitherOrderAndArrayForm) {
    EXPECT_EQ(library_event_read_back(R"({"data":{"status":"ready"},"type":"library_status"})"),
              R"({"type":"library_status","data":{"status":"ready"}})");
    EXPECT_EQ(library_event_read_back(R"(["connection_state_changed","failed"])"),
              R"({"type":"connection_state_changed","data":"failed"})");
    EXPECT_EQ(library_event_read_back(R"({"type":"hosts_changed","data":null})"), R"({"type":"hosts_changed"})");
    EXPECT_EQ(library_event_read_back(R"({"type":"auth_changed","data":{"auth":{"token":["a"],"device":[1,2],"account":["3","p","n",null]}}})"),
              R"({"type":"auth_changed","data":{"old":null,"auth":{"token":{"access_token":"a","refresh_token":null},)"
              R"("device":{"id":1,"seq":2},"account":{"user_id":"3","phone":"p","name":"n","avatar":null}}}})");
    EXPECT_EQ(library_event_read_back(R"({"type":"db","data":{"EntryCreated":[]}})"),
              "error: invalid type: unit value, expected struct variant DbEvent::EntryCreated");
}

TEST(SyncStates, Reading) {
    struct Case {
        const char* text;
        const char* want;  // the written form, or the error
    };
    const Case sync[] = {
        {R"(["paused"])", "error: invalid length 1, expected adjacently tagged enum SyncState"},
        {R"(["paused",null])", R"({"type":"paused"})"},
        {R"({"type":"paused","data":{}})", "error: invalid type: map, expected unit variant SyncState::Paused"},
        {R"({"type":3})", R"({"type":"paused"})"},
        {R"({"type":5})", "error: invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {R"({"type":"sync"})", "error: missing field `data`"},
        {R"({"type":"sync","data":[{"type":"finished"},"failed"]})",
         "error: invalid type: sequence, expected struct variant SyncState::Sync"},
        {R"({"type":"sync","data":{"event":"failed"}})", "error: missing field `block`"},
        {R"({"data":{"event":"failed","block":{"data":{"message":"m"},"type":"remote_sync_failed"}},"type":"sync"})",
         R"({"type":"sync","data":{"block":{"type":"remote_sync_failed","data":{"message":"m"}},"event":"failed"}})"},
        {R"({"type":"syncing"})",
         "error: unknown variant `syncing`, expected one of `init`, `disabled`, `not_enough_space`, `paused`, `sync`"},
    };
    for (auto [text, want] : sync) {
        auto r = codec::read_text<SyncState>(text);
        EXPECT_EQ(r.ok() ? codec::write(*r) : "error: " + r.error().text, want) << text;
    }
    EXPECT_EQ(error_of<EventSyncState>(json("0")), "invalid type: integer `0`, expected string or map");
    EXPECT_EQ(error_of<EventSyncState>(json("\"x\"")),
              "unknown variant `x`, expected one of `failed`, `syncing`, `finished`");
    EXPECT_EQ(codec::write(BlockSyncState(block_sync::Finished{})), R"({"type":"finished"})");
}

TEST(SyncStates, LibraryStatusOnTheWireAndInTheKeyStore) {
    const auto wire = [](const char* text) {
        LibraryStatus s{};
        auto r = LibraryStatusWireKind::read(json(text), s);
        return r.ok() ? std::string(config::wire_name(s)) : "error: " + r.error().text;
    };
    EXPECT_EQ(wire(R"({"status":"finish_import","other":[1]})"), "finish_import");
    EXPECT_EQ(wire(R"({"status":3})"), "finish_import");
    EXPECT_EQ(wire(R"({"status":5})"), "error: invalid value: integer `5`, expected variant index 0 <= i < 5");
    EXPECT_EQ(wire(R"(["ready"])"), "ready");
    EXPECT_EQ(wire(R"(["ready",1])"), "error: invalid length 1, expected 0 elements in sequence");
    EXPECT_EQ(wire(R"({})"), "error: missing field `status`");
    EXPECT_EQ(wire(R"({"status":"done"})"),
              "error: unknown variant `done`, expected one of `init`, `finish_login`, `finish_setting`, "
              "`finish_import`, `ready`");
    // The key store keeps to the object form.
    EXPECT_EQ(error_of<LibraryStatus>(json(R"(["ready"])")),
              "invalid type: sequence, expected internally tagged enum LibraryStatus");
}

}  // namespace
}  // namespace vellora::core::records
