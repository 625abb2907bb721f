// Payloads of the internally tagged messages: the struct variants of
// `Request`, `Response` and `Command`, and the two payload enums they carry,
// the login grant (`GrantType`) and the command palette's command
// (`CommanderCommand`, "Command" in error texts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/codec/fwd.h"
#include "libs/codec/value.h"
#include "vellora_core/records/account.h"
#include "vellora_protocol/payload/values.h"

namespace vellora::protocol {

// The login grant is the core's record; the protocol names it.
namespace grant = core::records::grant;
using core::records::GrantType;

namespace commander {
// Commands without data are still separate empty types, so that each is its own alternative and
// can be matched by type. Two objects of such a type always compare equal.
struct FilterByFilename {
    friend bool operator==(const FilterByFilename&, const FilterByFilename&) = default;
};
struct FilterByKeyword {
    friend bool operator==(const FilterByKeyword&, const FilterByKeyword&) = default;
};
// Has the same layout as FilterByTag; the type alone says whether id means a folder or a tag, so
// the two must not be merged.
struct FilterByFolder {
    std::int64_t id = 0;
    friend bool operator==(const FilterByFolder&, const FilterByFolder&) = default;
};
struct FilterByTag {
    std::int64_t id = 0;
    friend bool operator==(const FilterByTag&, const FilterByTag&) = default;
};
struct Escape {
    friend bool operator==(const Escape&, const Escape&) = default;
};
struct Backspace {
    friend bool operator==(const Backspace&, const Backspace&) = default;
};
struct OpenUrl {
    std::string url;
    friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
};
// Only the commands with fields are declared as records. The empty ones appear as units in the
// union's definition, where the tag says everything.
VL_CODEC_DECLARE_RECORD(FilterByFolder);
VL_CODEC_DECLARE_RECORD(FilterByTag);
VL_CODEC_DECLARE_RECORD(OpenUrl);
}  // namespace commander

// Derives from std::variant and inherits its constructors, so a command converts straight from one
// of its alternatives: commander::FilterByTag{7} gives index 3. A default-made command holds
// FilterByFilename, the first alternative. The order must stay in step with the tag list in the
// .cpp file.
struct CommanderCommand
    : std::variant<commander::FilterByFilename, commander::FilterByKeyword, commander::FilterByFolder,
                   commander::FilterByTag, commander::Escape, commander::Backspace, commander::OpenUrl> {
    using variant::variant;
};
VL_CODEC_DECLARE_UNION(CommanderCommand);

// Struct variants of `Request`. `CreateEntry` (a list of entry sources) is
// declared with the entry sources themselves.
namespace request {
// Wraps the grant in a field of its own, so the grant's own keys stay apart from the request's.
struct Login {
    GrantType grant;
    friend bool operator==(const Login&, const Login&) = default;
};
struct GetEntryPath {
    std::int64_t id = 0;
    friend bool operator==(const GetEntryPath&, const GetEntryPath&) = default;
};
struct GetAssocApps {
    std::int64_t id = 0;
    friend bool operator==(const GetAssocApps&, const GetAssocApps&) = default;
};
// Both members may be absent, so an empty record is a valid request to make a folder with neither
// name nor parent given.
struct CreateFolder {
    std::optional<std::string> name;
    std::optional<std::int64_t> parent_id;
    friend bool operator==(const CreateFolder&, const CreateFolder&) = default;
};
struct Tokenize {
    std::string text;
    friend bool operator==(const Tokenize&, const Tokenize&) = default;
};
struct GetTags {
    std::string tag_name;
    friend bool operator==(const GetTags&, const GetTags&) = default;
};
// tag_id may be absent, so a request without any tag can be expressed.
struct GetTagGroups {
    std::optional<std::int64_t> tag_id;
    friend bool operator==(const GetTagGroups&, const GetTagGroups&) = default;
};
struct CreateTag {
    std::string name;
    // An absent group differs from group 0, which is why this is an optional and not a number with
    // a default.
    std::optional<std::int64_t> group_id;
    friend bool operator==(const CreateTag&, const CreateTag&) = default;
};
struct CreateTagGroup {
    std::string name;
    std::optional<std::string> color;
    friend bool operator==(const CreateTagGroup&, const CreateTagGroup&) = default;
};
struct ValidateLibrary {
    std::string path;
    friend bool operator==(const ValidateLibrary&, const ValidateLibrary&) = default;
};
// move_data starts as false, so a record built in code asks for a move only when that is set
// explicitly.
struct SwitchLibrary {
    std::string path;
    bool move_data = false;
    friend bool operator==(const SwitchLibrary&, const SwitchLibrary&) = default;
};
struct RemoveSession {
    std::string path;
    friend bool operator==(const RemoveSession&, const RemoveSession&) = default;
};
// Plugins are identified by strings, unlike entries, folders and tags, which have 64-bit numbers.
struct InstallPlugin {
    std::string plugin_id;
    friend bool operator==(const InstallPlugin&, const InstallPlugin&) = default;
};
struct UninstallPlugin {
    std::string plugin_id;
    friend bool operator==(const UninstallPlugin&, const UninstallPlugin&) = default;
};
struct UpgradePlugin {
    std::string plugin_id;
    friend bool operator==(const UpgradePlugin&, const UpgradePlugin&) = default;
};
struct GetBrowserSiteScript {
    std::string site_id;
    friend bool operator==(const GetBrowserSiteScript&, const GetBrowserSiteScript&) = default;
};
// The bytes travel as arrays of numbers; `parent_id` is a plain number here.
struct UploadFile {
    std::vector<std::uint8_t> file_data;
    // Absent and empty are different: no value means no thumbnail was given, while an empty vector
    // is a thumbnail of zero bytes.
    std::optional<std::vector<std::uint8_t>> thumb_data;
    // Cannot be absent, in contrast to CreateFolder's parent_id; a record built in code without
    // setting it carries 0.
    std::int64_t parent_id = 0;
    std::string file_name;
    std::optional<std::string> url;
    std::optional<std::string> link;
    std::optional<std::string> description;
    friend bool operator==(const UploadFile&, const UploadFile&) = default;
};
// The declarations follow the structs they name. Each has its definition in the .cpp file, and a
// new request needs a struct, a declaration and a definition.
VL_CODEC_DECLARE_RECORD(Login);
VL_CODEC_DECLARE_RECORD(GetEntryPath);
VL_CODEC_DECLARE_RECORD(GetAssocApps);
VL_CODEC_DECLARE_RECORD(CreateFolder);
VL_CODEC_DECLARE_RECORD(Tokenize);
VL_CODEC_DECLARE_RECORD(GetTags);
VL_CODEC_DECLARE_RECORD(GetTagGroups);
VL_CODEC_DECLARE_RECORD(CreateTag);
VL_CODEC_DECLARE_RECORD(CreateTagGroup);
VL_CODEC_DECLARE_RECORD(ValidateLibrary);
VL_CODEC_DECLARE_RECORD(SwitchLibrary);
VL_CODEC_DECLARE_RECORD(RemoveSession);
VL_CODEC_DECLARE_RECORD(InstallPlugin);
VL_CODEC_DECLARE_RECORD(UninstallPlugin);
VL_CODEC_DECLARE_RECORD(UpgradePlugin);
VL_CODEC_DECLARE_RECORD(GetBrowserSiteScript);
VL_CODEC_DECLARE_RECORD(UploadFile);
}  // namespace request

namespace response {
struct Ok {
    // Held by value, which needs the complete type; that is why this header includes value.h
    // besides the codec's forward declarations.
    codec::Value result;
    friend bool operator==(const Ok&, const Ok&) = default;
};
// Carries only a text, so a caller has no code to branch on.
struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
VL_CODEC_DECLARE_RECORD(Ok);
VL_CODEC_DECLARE_RECORD(Error);
}  // namespace response

// Struct variants of `Command`. `Action` carries the action control, which
// is declared with the action enum itself.
namespace command {
// Both parts are plain strings, and the record does not check that the action exists or that the
// key can be parsed. ResetKeymap needs only the action.
struct SetKeymap {
    std::string action;
    std::string key;
    friend bool operator==(const SetKeymap&, const SetKeymap&) = default;
};
struct ResetKeymap {
    std::string action;
    friend bool operator==(const ResetKeymap&, const ResetKeymap&) = default;
};
struct SetPreferences {
    // Kept as a generic value, so the receiver must decode it and handle a shape it does not
    // expect.
    codec::Value value;
    friend bool operator==(const SetPreferences&, const SetPreferences&) = default;
};
struct OpenModal {
    codec::Value value;
    friend bool operator==(const OpenModal&, const OpenModal&) = default;
};
struct RevealEntry {
    std::int64_t id = 0;
    friend bool operator==(const RevealEntry&, const RevealEntry&) = default;
};
struct StartDrag {
    // The items are full DragItem records, whereas page::DragEntries names its entries by id only.
    std::vector<DragItem> items;
    std::string image;
    friend bool operator==(const StartDrag&, const StartDrag&) = default;
};
struct CloseBrowserView {
    // Unsigned, unlike RevealEntry's id, so the two are not interchangeable although they share a
    // key.
    std::uint64_t id = 0;
    friend bool operator==(const CloseBrowserView&, const CloseBrowserView&) = default;
};
struct BeginImport {
    std::uint64_t count = 0;
    friend bool operator==(const BeginImport&, const BeginImport&) = default;
};
// A type separate from commander::OpenUrl despite the equal layout; one does not convert to the
// other, so code that passes a palette command on must copy the url.
struct OpenUrl {
    std::string url;
    friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
};
VL_CODEC_DECLARE_RECORD(SetKeymap);
VL_CODEC_DECLARE_RECORD(ResetKeymap);
VL_CODEC_DECLARE_RECORD(SetPreferences);
VL_CODEC_DECLARE_RECORD(OpenModal);
VL_CODEC_DECLARE_RECORD(RevealEntry);
VL_CODEC_DECLARE_RECORD(StartDrag);
VL_CODEC_DECLARE_RECORD(CloseBrowserView);
VL_CODEC_DECLARE_RECORD(BeginImport);
VL_CODEC_DECLARE_RECORD(OpenUrl);
}  // namespace command

}  // namespace vellora::protocol
