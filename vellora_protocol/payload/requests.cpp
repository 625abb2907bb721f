/*
 * Defines the wire form of the request, response and command payloads and of the command palette's
 * tagged union. Each record lists its keys beside the members they fill, and the union picks among
 * the palette's records by a tag within the same object. The three palette records with fields are
 * defined before the union that refers to them. Records in different namespaces may share a name,
 * so the namespace decides which struct a definition belongs to.
 */
#include "vellora_protocol/payload/requests.h"

#include "libs/codec/codec.h"

namespace vellora::protocol {

namespace commander {
// Only the palette commands with fields need a record. This OpenUrl and the one under command use
// the same error name, so an error text alone does not tell which of the two failed.
VL_CODEC_RECORD(FilterByFolder, "struct variant Command::FilterByFolder",
                field<&FilterByFolder::id, codec::Id>("id"))
VL_CODEC_RECORD(FilterByTag, "struct variant Command::FilterByTag",
                field<&FilterByTag::id, codec::Id>("id"))
VL_CODEC_RECORD(OpenUrl, "struct variant Command::OpenUrl",
                field<&OpenUrl::url>("url"))
}  // namespace commander

// The entries follow the order of the variant's alternatives, since the index links a tag to its
// type. {"type": "filter_by_tag", "id": 7} selects index 3 and fills FilterByTag with id 7. The
// tag shares the object with the fields, so a record used here must not have a key named "type" of
// its own.
VL_CODEC_UNION(CommanderCommand, "Command", internally("type"),
               unit("filter_by_filename", "FilterByFilename"), unit("filter_by_keyword", "FilterByKeyword"),
               record("filter_by_folder", "FilterByFolder"), record("filter_by_tag", "FilterByTag"),
               unit("escape", "Escape"), unit("backspace", "Backspace"), record("open_url", "OpenUrl"))

namespace request {
// Optional ids such as CreateFolder's parent_id use the kind codec::OptId and carry no optional
// mark, while other optional members take the mark. UploadFile's parent_id names no kind at all,
// so it is not coded the way the other ids are.
VL_CODEC_RECORD(Login, "struct variant Request::Login", field<&Login::grant>("grant"))
VL_CODEC_RECORD(GetEntryPath, "struct variant Request::GetEntryPath", field<&GetEntryPath::id, codec::Id>("id"))
VL_CODEC_RECORD(GetAssocApps, "struct variant Request::GetAssocApps", field<&GetAssocApps::id, codec::Id>("id"))
VL_CODEC_RECORD(CreateFolder, "struct variant Request::CreateFolder",
                field<&CreateFolder::name>("name", optional),
                field<&CreateFolder::parent_id, codec::OptId>("parent_id"))
VL_CODEC_RECORD(Tokenize, "struct variant Request::Tokenize", field<&Tokenize::text>("text"))
VL_CODEC_RECORD(GetTags, "struct variant Request::GetTags", field<&GetTags::tag_name>("tag_name"))
VL_CODEC_RECORD(GetTagGroups, "struct variant Request::GetTagGroups",
                field<&GetTagGroups::tag_id, codec::OptId>("tag_id"))
VL_CODEC_RECORD(CreateTag, "struct variant Request::CreateTag",
                field<&CreateTag::name>("name"),
                field<&CreateTag::group_id, codec::OptId>("group_id"))
VL_CODEC_RECORD(CreateTagGroup, "struct variant Request::CreateTagGroup",
                field<&CreateTagGroup::name>("name"),
                field<&CreateTagGroup::color>("color", optional))
VL_CODEC_RECORD(ValidateLibrary, "struct variant Request::ValidateLibrary", field<&ValidateLibrary::path>("path"))
VL_CODEC_RECORD(SwitchLibrary, "struct variant Request::SwitchLibrary",
                field<&SwitchLibrary::path>("path"),
                field<&SwitchLibrary::move_data>("move_data"))
VL_CODEC_RECORD(RemoveSession, "struct variant Request::RemoveSession", field<&RemoveSession::path>("path"))
VL_CODEC_RECORD(InstallPlugin, "struct variant Request::InstallPlugin",
                field<&InstallPlugin::plugin_id>("plugin_id"))
VL_CODEC_RECORD(UninstallPlugin, "struct variant Request::UninstallPlugin",
                field<&UninstallPlugin::plugin_id>("plugin_id"))
VL_CODEC_RECORD(UpgradePlugin, "struct variant Request::UpgradePlugin",
                field<&UpgradePlugin::plugin_id>("plugin_id"))
VL_CODEC_RECORD(GetBrowserSiteScript, "struct variant Request::GetBrowserSiteScript",
                field<&GetBrowserSiteScript::site_id>("site_id"))
VL_CODEC_RECORD(UploadFile, "struct variant Request::UploadFile",
                field<&UploadFile::file_data>("file_data"),
                field<&UploadFile::thumb_data>("thumb_data", optional),
                field<&UploadFile::parent_id>("parent_id"),
                field<&UploadFile::file_name>("file_name"),
                field<&UploadFile::url>("url", optional),
                field<&UploadFile::link>("link", optional),
                field<&UploadFile::description>("description", optional))
}  // namespace request

namespace response {
// The result is a generic codec::Value, so this record does not check its shape; whoever sent the
// request has to interpret it.
VL_CODEC_RECORD(Ok, "struct variant Response::Ok", field<&Ok::result>("result"))
VL_CODEC_RECORD(Error, "struct variant Response::Error", field<&Error::message>("message"))
}  // namespace response

namespace command {
// SetPreferences and OpenModal likewise pass a generic value on. RevealEntry and CloseBrowserView
// both use the key "id", but the first is a signed codec::Id and the second an unsigned
// codec::Usize.
VL_CODEC_RECORD(SetKeymap, "struct variant Command::SetKeymap",
                field<&SetKeymap::action>("action"),
                field<&SetKeymap::key>("key"))
VL_CODEC_RECORD(ResetKeymap, "struct variant Command::ResetKeymap", field<&ResetKeymap::action>("action"))
VL_CODEC_RECORD(SetPreferences, "struct variant Command::SetPreferences", field<&SetPreferences::value>("value"))
VL_CODEC_RECORD(OpenModal, "struct variant Command::OpenModal", field<&OpenModal::value>("value"))
VL_CODEC_RECORD(RevealEntry, "struct variant Command::RevealEntry", field<&RevealEntry::id, codec::Id>("id"))
VL_CODEC_RECORD(StartDrag, "struct variant Command::StartDrag",
                field<&StartDrag::items>("items"),
                field<&StartDrag::image>("image"))
VL_CODEC_RECORD(CloseBrowserView, "struct variant Command::CloseBrowserView",
                field<&CloseBrowserView::id, codec::Usize>("id"))
VL_CODEC_RECORD(BeginImport, "struct variant Command::BeginImport",
                field<&BeginImport::count, codec::Usize>("count"))
VL_CODEC_RECORD(OpenUrl, "struct variant Command::OpenUrl", field<&OpenUrl::url>("url"))
}  // namespace command

}  // namespace vellora::protocol
