// `Request` (a question of the desktop application that gets exactly one
// answer) and `Response` (that answer), both tagged by "type". The struct
// variants' records are the payload tables'; the unit variants are here.
#pragma once

#include <variant>

#include "base/special_members.h"
#include "libs/codec/fwd.h"
#include "vellora_protocol/payload/entry_source.h"
#include "vellora_protocol/payload/requests.h"

namespace vellora::protocol {

namespace request {
#define VL_UNIT_(Name) \
    struct Name {      \
        friend bool operator==(const Name&, const Name&) = default; \
    };
VL_UNIT_(Logout)
VL_UNIT_(CheckForUpdates)
VL_UNIT_(GetSessions)
VL_UNIT_(GetSettings)
VL_UNIT_(GetLibraryStatus)
VL_UNIT_(GetLibrarySize)
VL_UNIT_(GetSelectedEntries)
VL_UNIT_(GetSelectedTags)
VL_UNIT_(FinishSetup)
VL_UNIT_(GetPlugins)
VL_UNIT_(DumpState)
VL_UNIT_(Ping)
VL_UNIT_(GetCoreVersion)
VL_UNIT_(GetAllFolders)
#undef VL_UNIT_
}  // namespace request

// Alternatives in wire order, "login" (0) to "upload_file" (31).
struct Request
    : std::variant<request::Login, request::Logout, request::CheckForUpdates, request::GetSessions,
                   request::GetSettings, request::GetLibraryStatus, request::GetLibrarySize, request::GetEntryPath,
                   request::GetAssocApps, request::CreateEntry, request::CreateFolder, request::GetSelectedEntries,
                   request::Tokenize, request::GetSelectedTags, request::GetTags, request::GetTagGroups,
                   request::CreateTag, request::CreateTagGroup, request::ValidateLibrary, request::SwitchLibrary,
                   request::RemoveSession, request::FinishSetup, request::GetPlugins, request::InstallPlugin,
                   request::UninstallPlugin, request::UpgradePlugin, request::GetBrowserSiteScript,
                   request::DumpState, request::Ping, request::GetCoreVersion, request::GetAllFolders,
                   request::UploadFile> {
    using variant::variant;
    VL_SPECIAL_MEMBERS(Request);
};
VL_CODEC_DECLARE_UNION(Request);

struct Response : std::variant<response::Ok, response::Error> {
    using variant::variant;
    VL_SPECIAL_MEMBERS(Response);
};
VL_CODEC_DECLARE_UNION(Response);

}  // namespace vellora::protocol
