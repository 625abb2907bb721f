// OLE drag and drop from the source's side: the drop source a drag asks, the
// shell's drag image manager and DoDragDrop. Linux has no OLE drag, so the
// Linux DoDragDrop is a scripted player: it takes a script of target-window
// entries and leaves, key states and data-object queries, plays it against
// the real drop source and data object, and writes what it saw, one JSON
// object a line, to a record file. The script and the record file come from
// two variables used only by tests; without them a drag enters one window,
// queries every offered format, drops, and records nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/clipboard.h"
#include "platform/clipboard_formats.h"
#include "platform/gdi_bitmap.h"
#include "platform/os_error.h"

namespace vellora::platform {

inline constexpr HResult DRAGDROP_S_DROP = hr(0x00040100u);
inline constexpr HResult DRAGDROP_S_CANCEL = hr(0x00040101u);
inline constexpr HResult DRAGDROP_S_USEDEFAULTCURSORS = hr(0x00040102u);
inline constexpr HResult REGDB_E_CLASSNOTREG = hr(0x80040154u);

inline constexpr uint32_t DROPEFFECT_NONE = 0;
inline constexpr uint32_t DROPEFFECT_COPY = 1;
inline constexpr uint32_t MK_LBUTTON = 1;
inline constexpr uint32_t MK_RBUTTON = 2;

using WindowHandle = uint64_t;

// IDropSource with IDropSourceNotify.
class DropSource {
  public:
    virtual ~DropSource() = default;
    virtual HResult query_interface(InterfaceId iid) = 0;
    virtual HResult query_continue_drag(bool escape_pressed, uint32_t key_state) = 0;
    virtual HResult give_feedback(uint32_t effect) = 0;
    virtual HResult drag_enter_target(WindowHandle window) = 0;
    virtual HResult drag_leave_target() = 0;
};

// SHDRAGIMAGE.
struct ShDragImage {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t offset_x = 0;
    int32_t offset_y = 0;
    BitmapHandle bitmap;
    uint32_t color_key = 0;
};

// IDragSourceHelper.
class DragImageManager {
  public:
    virtual ~DragImageManager() = default;
    // On success the manager owns the bitmap: it is moved out of `image`.
    // On failure the caller keeps it.
    virtual HResult initialize_from_bitmap(DataObject& data, ShDragImage& image) = 0;
};

class DragDrop {
  public:
    virtual ~DragDrop() = default;
    // CoCreateInstance of the drag image manager.
    virtual Result<std::unique_ptr<DragImageManager>, OsError> create_drag_image_manager() = 0;
    // DoDragDrop: returns when the drag ends; `effect` is the effect dropped.
    virtual HResult do_drag_drop(const std::shared_ptr<DataObject>& data,
                                 const std::shared_ptr<DropSource>& source,
                                 uint32_t allowed_effects, uint32_t& effect) = 0;
};

inline constexpr const char* kDragScriptVariable = "VELLORA_DRAG_SCRIPT";
inline constexpr const char* kDragRecordVariable = "VELLORA_DRAG_RECORD";

// Steps, separated by ";" or line breaks, each a word and its argument:
//   enter W        the cursor enters target window W (a number)
//   leave          it leaves the window
//   query          EnumFormatEtc, then QueryGetData and GetData of each format
//   get F          QueryGetData and GetData of format F (a number or a registered name)
//   set HEX F      SetData of format F with the bytes, the medium handed over
//   set-copy HEX F the same, the medium copied
//   feedback       GiveFeedback with the copy effect
//   keys K         QueryContinueDrag with key state K (1 left button, 2 right)
//   escape         QueryContinueDrag with escape pressed and the left button down
// and failures of the platform calls around the drag:
//   fail image-manager | fail image-init | fail item-list PATH | fail alloc N
// A drag whose script runs out ends as if the buttons were released.
struct DragScript {
    struct Step {
        std::string op;
        std::string arg;
    };
    std::vector<Step> steps;
    bool fail_image_manager = false;
    bool fail_image_init = false;
    std::set<std::u16string> failing_item_paths;
    std::optional<std::size_t> failing_allocation;

    static Result<DragScript, std::string> parse(std::string_view text);
    static DragScript standard();  // enter 1; query; keys 0
};

// The script of the environment, or the standard one when it is unset.
Result<DragScript, std::string> drag_script_from_environment();

class ScriptedDragDrop : public DragDrop {
  public:
    // Each drag's lines are appended to `record_path` when it ends, if given.
    ScriptedDragDrop(Result<DragScript, std::string> script, FormatRegistry& formats,
                     std::optional<std::string> record_path);

    Result<std::unique_ptr<DragImageManager>, OsError> create_drag_image_manager() override;
    HResult do_drag_drop(const std::shared_ptr<DataObject>& data,
                         const std::shared_ptr<DropSource>& source, uint32_t allowed_effects,
                         uint32_t& effect) override;

    // Every line recorded so far, of every drag.
    std::vector<std::string> lines() const;
    std::size_t image_managers_made() const;

  private:
    friend class ScriptedImageManager;
    void play(DataObject& data, DropSource& source, std::vector<std::string>& out, HResult& result,
              uint32_t& effect);
    std::string format_json(uint16_t format) const;
    std::optional<uint16_t> resolve_format(const std::string& name) const;

    Result<DragScript, std::string> script_;
    FormatRegistry& formats_;
    std::optional<std::string> record_path_;
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::optional<std::string> pending_image_;  // the image line of the coming drag
    std::size_t managers_ = 0;
};

}  // namespace vellora::platform
