// Every payload record declared here: its name in error texts, its keys in
// declaration order, and a round trip through its own JSON form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/codec/codec.h"
#include "vellora_protocol/payload/actions.h"
#include "vellora_protocol/payload/events.h"
#include "vellora_protocol/payload/page_events.h"
#include "vellora_protocol/payload/requests.h"
#include "vellora_protocol/payload/route.h"
#include "vellora_protocol/payload/values.h"

namespace vellora::protocol {
namespace {

struct Row {
    std::string name;
    std::vector<std::string> keys;
    std::function<std::string()> write_default;       // the default value's JSON text
    std::function<std::string(const std::string&)> round_trip;  // read it back, write again
    const codec::RecordDesc* desc;
};

template <class T>
Row row(std::string name, std::vector<std::string> keys) {
    return {std::move(name), std::move(keys), [] { return codec::write(T{}); },
            [](const std::string& text) {
                auto r = codec::read_text<T>(text);
                if (!r.ok()) return "error: " + r.error().message();
                if (!(r.value() == T{})) return std::string("not equal");
                return codec::write(r.value());
            },
            &codec_desc(static_cast<const T*>(nullptr))};
}

std::vector<Row> rows() {
    using namespace request;
    return {
        row<FeedItem>("struct FeedItem", {"site_id", "title", "link", "src", "alt", "width", "height"}),
        row<DragItem>("struct DragItem", {"id", "path"}),
        row<ActionOption>("struct ActionOption", {"kind", "value", "apply_all"}),
        // Request
        row<request::CreateFolder>("struct variant Request::CreateFolder", {"name", "parent_id"}),
        row<request::CreateTag>("struct variant Request::CreateTag", {"name", "group_id"}),
        row<request::CreateTagGroup>("struct variant Request::CreateTagGroup", {"name", "color"}),
        row<GetAssocApps>("struct variant Request::GetAssocApps", {"id"}),
        row<GetBrowserSiteScript>("struct variant Request::GetBrowserSiteScript", {"site_id"}),
        row<GetEntryPath>("struct variant Request::GetEntryPath", {"id"}),
        row<GetTagGroups>("struct variant Request::GetTagGroups", {"tag_id"}),
        row<GetTags>("struct variant Request::GetTags", {"tag_name"}),
        row<InstallPlugin>("struct variant Request::InstallPlugin", {"plugin_id"}),
        row<Login>("struct variant Request::Login", {"grant"}),
        row<RemoveSession>("struct variant Request::RemoveSession", {"path"}),
        row<SwitchLibrary>("struct variant Request::SwitchLibrary", {"path", "move_data"}),
        row<Tokenize>("struct variant Request::Tokenize", {"text"}),
        row<UninstallPlugin>("struct variant Request::UninstallPlugin", {"plugin_id"}),
        row<UpgradePlugin>("struct variant Request::UpgradePlugin", {"plugin_id"}),
        row<UploadFile>("struct variant Request::UploadFile",
                        {"file_data", "thumb_data", "parent_id", "file_name", "url", "link", "description"}),
        row<ValidateLibrary>("struct variant Request::ValidateLibrary", {"path"}),
        // Response
        row<response::Ok>("struct variant Response::Ok", {"result"}),
        row<response::Error>("struct variant Response::Error", {"message"}),
        // Command (Action is declared with the action control)
        row<command::BeginImport>("struct variant Command::BeginImport", {"count"}),
        row<command::CloseBrowserView>("struct variant Command::CloseBrowserView", {"id"}),
        row<command::OpenModal>("struct variant Command::OpenModal", {"value"}),
        row<command::OpenUrl>("struct variant Command::OpenUrl", {"url"}),
        row<command::ResetKeymap>("struct variant Command::ResetKeymap", {"action"}),
        row<command::RevealEntry>("struct variant Command::RevealEntry", {"id"}),
        row<command::SetKeymap>("struct variant Command::SetKeymap", {"action", "key"}),
        row<command::SetPreferences>("struct variant Command::SetPreferences", {"value"}),
        row<command::StartDrag>("struct variant Command::StartDrag", {"items", "image"}),
        // CommanderCommand
        row<commander::FilterByFolder>("struct variant Command::FilterByFolder", {"id"}),
        row<commander::FilterByTag>("struct variant Command::FilterByTag", {"id"}),
        row<commander::OpenUrl>("struct variant Command::OpenUrl", {"url"}),
        // GrantType
        row<grant::Password>("struct variant GrantType::Password", {"username", "password"}),
        row<grant::Code>("struct variant GrantType::Code", {"code", "redirect_uri"}),
        row<grant::RefreshToken>("struct variant GrantType::RefreshToken", {"refresh_token"}),
        // AppEvent
        row<app_event::StateChanged>("struct variant AppEvent::StateChanged",
                                     {"path", "status", "file_server_endpoint", "auth"}),
        row<app_event::StartDrag>("struct variant AppEvent::StartDrag", {"items", "image"}),
        // Action (CreateEntry is declared with the entry sources)
        row<action::AddEntryTags>("struct variant Action::AddEntryTags", {"entry_ids", "tags"}),
        row<action::CopyFile>("struct variant Action::CopyFile", {"ids"}),
        row<action::CopyFilePath>("struct variant Action::CopyFilePath", {"ids"}),
        row<action::CreateFolder>("struct variant Action::CreateFolder", {"name", "parent_id", "at", "before"}),
        row<action::CreateTag>("struct variant Action::CreateTag", {"name", "group_id"}),
        row<action::CreateTagGroup>("struct variant Action::CreateTagGroup", {"name", "color"}),
        row<action::CustomizeThumb>("struct variant Action::CustomizeThumb", {"id", "path"}),
        row<action::DeleteEntry>("struct variant Action::DeleteEntry", {"ids"}),
        row<action::DeleteTagGroup>("struct variant Action::DeleteTagGroup", {"id"}),
        row<action::DeleteTags>("struct variant Action::DeleteTags", {"tag_ids"}),
        row<action::MoveEntry>("struct variant Action::MoveEntry", {"ids", "parent_id", "at", "before"}),
        row<action::MoveEntryToTrash>("struct variant Action::MoveEntryToTrash", {"ids"}),
        row<action::MoveFolder>("struct variant Action::MoveFolder", {"ids", "parent_id", "at", "before"}),
        row<action::MoveFolderToEdge>("struct variant Action::MoveFolderToEdge", {"id", "top"}),
        row<action::MoveTagsToGroup>("struct variant Action::MoveTagsToGroup", {"tag_ids", "group_id"}),
        row<action::OpenEntryWith>("struct variant Action::OpenEntryWith", {"ids", "app_name", "app_path"}),
        row<action::ReUploadFiles>("struct variant Action::ReUploadFiles", {"ids"}),
        row<action::RefreshThumbs>("struct variant Action::RefreshThumbs", {"ids"}),
        row<action::RemoveEntryTags>("struct variant Action::RemoveEntryTags", {"entry_ids", "tag_ids"}),
        row<action::RenameTags>("struct variant Action::RenameTags", {"tag_ids", "to"}),
        row<action::RestoreTrashEntry>("struct variant Action::RestoreTrashEntry", {"ids"}),
        row<action::SortSubfoldersByName>("struct variant Action::SortSubfoldersByName", {"id", "reverse"}),
        row<action::SortTagGroups>("struct variant Action::SortTagGroups", {"group_ids", "at", "before"}),
        row<action::UpdateEntryDescription>("struct variant Action::UpdateEntryDescription", {"ids", "description"}),
        row<action::UpdateEntryLink>("struct variant Action::UpdateEntryLink", {"ids", "link"}),
        row<action::UpdateEntryName>("struct variant Action::UpdateEntryName", {"id", "name"}),
        row<action::UpdateEntryOnlyLocal>("struct variant Action::UpdateEntryOnlyLocal", {"id"}),
        row<action::UpdateEntryOnlyOnline>("struct variant Action::UpdateEntryOnlyOnline", {"id"}),
        row<action::UpdateEntryRating>("struct variant Action::UpdateEntryRating", {"ids", "rating"}),
        row<action::UpdateEntrySyncNormal>("struct variant Action::UpdateEntrySyncNormal", {"id"}),
        row<action::UpdateEntryTags>("struct variant Action::UpdateEntryTags", {"entry_ids", "tags"}),
        row<action::UpdateTagGroupColor>("struct variant Action::UpdateTagGroupColor", {"id", "color"}),
        row<action::UpdateTagGroupName>("struct variant Action::UpdateTagGroupName", {"id", "name"}),
        // PageEvent
        row<page::AddFilters>("struct variant PageEvent::AddFilters", {"filters"}),
        row<page::BrowserTabActivate>("struct variant PageEvent::BrowserTabActivate", {"tab_id"}),
        row<page::BrowserTabClose>("struct variant PageEvent::BrowserTabClose", {"tab_id"}),
        row<page::BrowserTabCreateGroup>("struct variant PageEvent::BrowserTabCreateGroup", {"name", "sites"}),
        row<page::BrowserTabDeleteGroup>("struct variant PageEvent::BrowserTabDeleteGroup", {"group_id"}),
        row<page::BrowserTabFocus>("struct variant PageEvent::BrowserTabFocus", {"focused"}),
        row<page::BrowserTabLoad>("struct variant PageEvent::BrowserTabLoad", {"tab_id", "url"}),
        row<page::BrowserTabLoadSearchResult>("struct variant PageEvent::BrowserTabLoadSearchResult",
                                              {"tab_id", "result"}),
        row<page::BrowserTabNew>("struct variant PageEvent::BrowserTabNew", {"url", "reuse"}),
        row<page::BrowserTabSetCurrentGroup>("struct variant PageEvent::BrowserTabSetCurrentGroup", {"group_id"}),
        row<page::BrowserTabSortGroups>("struct variant PageEvent::BrowserTabSortGroups", {"group_ids"}),
        row<page::BrowserTabStartLoading>("struct variant PageEvent::BrowserTabStartLoading", {"tab_id", "view_id"}),
        row<page::BrowserTabUpdate>("struct variant PageEvent::BrowserTabUpdate",
                                    {"tab_id", "view_id", "url", "title", "is_loading", "can_go_back",
                                     "can_go_forward"}),
        row<page::BrowserTabUpdateFavicon>("struct variant PageEvent::BrowserTabUpdateFavicon",
                                           {"tab_id", "view_id", "favicon"}),
        row<page::BrowserTabUpdateGroup>("struct variant PageEvent::BrowserTabUpdateGroup",
                                         {"group_id", "name", "sites"}),
        row<page::DelFilterType>("struct variant PageEvent::DelFilterType", {"filter_type"}),
        row<page::DelFilters>("struct variant PageEvent::DelFilters", {"filters"}),
        row<page::DragEntries>("struct variant PageEvent::DragEntries", {"ids", "image"}),
        row<page::ExpandFacet>("struct variant PageEvent::ExpandFacet", {"facet", "expand"}),
        row<page::SetFilterOccur>("struct variant PageEvent::SetFilterOccur", {"filter_type", "occur"}),
        row<page::SetFilters>("struct variant PageEvent::SetFilters", {"filters"}),
        row<page::SetTagGroup>("struct variant PageEvent::SetTagGroup", {"group_id"}),
        row<page::ToggleFacet>("struct variant PageEvent::ToggleFacet", {"facet"}),
        row<page::UpdateLayoutMode>("struct variant PageEvent::UpdateLayoutMode", {"layout_mode"}),
        row<page::UpdateSelection>("struct variant PageEvent::UpdateSelection", {"op", "ids"}),
        row<page::UpdateSortBy>("struct variant PageEvent::UpdateSortBy", {"sort_by"}),
        row<page::UpdateSortOrder>("struct variant PageEvent::UpdateSortOrder", {"sort_order"}),
        // ViewEvent
        row<view::CommanderExecute>("struct variant ViewEvent::CommanderExecute", {"command"}),
        row<view::CommanderInput>("struct variant ViewEvent::CommanderInput", {"text"}),
        row<view::ExpandFolder>("struct variant ViewEvent::ExpandFolder", {"id", "expand"}),
        row<view::ExpandFoldersRecursively>("struct variant ViewEvent::ExpandFoldersRecursively", {"id", "expand"}),
        row<view::FinishEditingFolderName>("struct variant ViewEvent::FinishEditingFolderName", {"id", "name"}),
        row<view::FocusFolder>("struct variant ViewEvent::FocusFolder", {"id"}),
        row<view::Resize>("struct variant ViewEvent::Resize", {"page_id", "view_id", "width", "height"}),
        row<view::Scroll>("struct variant ViewEvent::Scroll", {"page_id", "view_id", "x", "y"}),
        row<view::SetShowStatus>("struct variant ViewEvent::SetShowStatus", {"show"}),
        row<view::StartEditingFolderName>("struct variant ViewEvent::StartEditingFolderName", {"id"}),
        row<view::Zoom>("struct variant ViewEvent::Zoom", {"page_id", "view_id", "factor"}),
        // WindowEvent
        row<window::Init>("struct variant WindowEvent::Init",
                          {"width", "height", "navbar_height", "filter_bar_height", "scrollbar_width"}),
        row<window::Layout>("struct variant WindowEvent::Layout",
                            {"mode", "show_sidebar", "show_inspector", "show_filter_bar"}),
        row<window::Move>("struct variant WindowEvent::Move", {"x", "y"}),
        row<window::Resize>("struct variant WindowEvent::Resize",
                            {"width", "height", "navbar_height", "filter_bar_height", "sidebar_width",
                             "inspector_width", "scrollbar_width"}),
        // ClientEvent
        row<client::AddColor>("struct variant ClientEvent::AddColor", {"color"}),
        row<client::AddFilters>("struct variant ClientEvent::AddFilters", {"filters"}),
        row<client::CopyTags>("struct variant ClientEvent::CopyTags", {"tag_ids"}),
        row<client::DelFilters>("struct variant ClientEvent::DelFilters", {"filters"}),
        row<client::SetFilters>("struct variant ClientEvent::SetFilters", {"filters"}),
        // RouterEvent
        row<router::Push>("struct variant RouterEvent::Push", {"route"}),
        row<router::Replace>("struct variant RouterEvent::Replace", {"route"}),
        // FileContext
        row<file_context::All>("struct variant FileContext::All", {"filters"}),
        row<file_context::Folder>("struct variant FileContext::Folder", {"folder_id", "ancestor_ids"}),
        row<file_context::Trash>("struct variant FileContext::Trash", {"folder_id"}),
        // RouteMatch
        row<route_match::FilesAll>("struct variant RouteMatch::FilesAll", {"filters"}),
        row<route_match::FilesFile>("struct variant RouteMatch::FilesFile", {"entry_id", "animate", "context"}),
        row<route_match::FilesFolder>("struct variant RouteMatch::FilesFolder", {"folder_id", "ancestor_ids"}),
        row<route_match::FilesTrash>("struct variant RouteMatch::FilesTrash", {"folder_id"}),
        // TagRef
        row<tag_ref::Name>("struct variant Tag::Name", {"temp_id", "name"}),
    };
}

TEST(PayloadChecklist, EveryRecordOnceWithItsKeys) {
    const auto all = rows();
    // 152 in all: 11 records and 8 struct variants stay with the core, EntrySource
    // and the two CreateEntry variants come with the entry sources, Command::Action
    // with the action control.
    EXPECT_EQ(all.size(), 152u - 11 - 8 - 3 - 1);
    std::vector<std::string> seen;
    for (const auto& r : all) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(std::string(r.desc->name), r.name);
        ASSERT_EQ(r.desc->count, r.keys.size());
        for (std::size_t i = 0; i < r.keys.size(); ++i) EXPECT_EQ(std::string(r.desc->fields[i].key), r.keys[i]);
        // Two enums' variants may share a name text (Command::OpenUrl), never a table.
        seen.push_back(std::to_string(reinterpret_cast<std::uintptr_t>(r.desc)));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

TEST(PayloadChecklist, RoundTripWritesEveryKeyInOrder) {
    for (const auto& r : rows()) {
        SCOPED_TRACE(r.name);
        const std::string text = r.write_default();
        auto parsed = codec::parse(text);
        ASSERT_TRUE(parsed.ok()) << text;
        ASSERT_TRUE(parsed.value().is_object()) << text;
        std::vector<std::string> keys;
        for (const auto& m : parsed.value().as_object()) keys.push_back(m.key);
        EXPECT_EQ(keys, r.keys) << text;
        EXPECT_EQ(r.round_trip(text), text);
    }
}

}  // namespace
}  // namespace vellora::protocol
