// `Command`: an instruction to the engine or the tray, tagged by "type", that
// gets no answer. Struct variants' records are the payload tables' (the
// `Action` variant's is beside the action control); unit variants are here.
#pragma once

#include <variant>

#include "base/special_members.h"
#include "libs/codec/fwd.h"
#include "vellora_protocol/action.h"
#include "vellora_protocol/payload/requests.h"

namespace vellora::protocol {

namespace command {
#define VL_UNIT_(Name) \
    struct Name {      \
        friend bool operator==(const Name&, const Name&) = default; \
    };
VL_UNIT_(Shutdown)
VL_UNIT_(Import)
VL_UNIT_(PauseSync)
VL_UNIT_(ResumeSync)
VL_UNIT_(CloseModal)
VL_UNIT_(RevealLibrary)
VL_UNIT_(RevealLogs)
VL_UNIT_(SpawnAutoUpdater)
VL_UNIT_(OpenMainWindow)
VL_UNIT_(OpenPreferencesWindow)
VL_UNIT_(CloseCurrentWindow)
VL_UNIT_(ReloadSettings)
VL_UNIT_(ScheduleAntiEntropy)
VL_UNIT_(RebuildHashtree)
VL_UNIT_(RebuildIndex)
VL_UNIT_(RemakeThumbs)
VL_UNIT_(FinishImport)
#undef VL_UNIT_
}  // namespace command

// Alternatives in wire order, "action" (0) to "open_url" (26).
struct Command
    : std::variant<command::Action, command::Shutdown, command::Import, command::PauseSync, command::ResumeSync,
                   command::SetKeymap, command::ResetKeymap, command::SetPreferences, command::OpenModal,
                   command::CloseModal, command::RevealEntry, command::RevealLibrary, command::RevealLogs,
                   command::StartDrag, command::SpawnAutoUpdater, command::OpenMainWindow,
                   command::OpenPreferencesWindow, command::CloseCurrentWindow, command::CloseBrowserView,
                   command::ReloadSettings, command::ScheduleAntiEntropy, command::RebuildHashtree,
                   command::RebuildIndex, command::RemakeThumbs, command::BeginImport, command::FinishImport,
                   command::OpenUrl> {
    using variant::variant;
    VL_SPECIAL_MEMBERS(Command);
};
VL_CODEC_DECLARE_UNION(Command);

}  // namespace vellora::protocol
