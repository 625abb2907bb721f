// The inner events of the envelope: router, client, window, view and page
// events (adjacently tagged by "type" and "data"; unit variants have no
// "data"), and the engine's application events (internally tagged by their
// own "ns"). Struct variants' records are the payload tables'; units are here.
#pragma once

#include <variant>

#include "base/special_members.h"
#include "libs/codec/fwd.h"
#include "vellora_protocol/payload/events.h"
#include "vellora_protocol/payload/page_events.h"

// Defines an empty struct for a variant without data. The defaulted comparison has no members to
// compare, so two values of one such type are equal, which lets a union holding them be compared
// too. Use it inside the namespace of its union, since names recur: `Connect` exists for router
// and client, `ClearFilters` for client and page.
#define VL_UNIT_(Name) \
    struct Name {      \
        friend bool operator==(const Name&, const Name&) = default; \
    };

namespace vellora::protocol {

namespace router {
VL_UNIT_(RemoveCurrent)
VL_UNIT_(Backward)
VL_UNIT_(Forward)
VL_UNIT_(CloseModal)
VL_UNIT_(DoCloseModal)
VL_UNIT_(Refresh)
VL_UNIT_(Clear)
VL_UNIT_(Connect)
VL_UNIT_(Disconnect)
}  // namespace router

// The order is part of the wire format: "type" may be a position instead of a name, so {"type":3}
// reads as `Backward`. Inserting or moving an alternative shifts the later positions.
struct RouterEvent
    : std::variant<router::Push, router::Replace, router::RemoveCurrent, router::Backward, router::Forward,
                   router::CloseModal, router::DoCloseModal, router::Refresh, router::Clear, router::Connect,
                   router::Disconnect> {
    using variant::variant;
    // The matching VL_SPECIAL_MEMBERS_DEFAULT line is in interface_events.cpp; a new union of this
    // form needs one there too.
    VL_SPECIAL_MEMBERS(RouterEvent);
};
VL_CODEC_DECLARE_UNION(RouterEvent);

namespace client {
VL_UNIT_(Connect)
VL_UNIT_(Disconnect)
VL_UNIT_(ClearFilters)
}  // namespace client

// "copy_tags" is 6 and "add_color" 7 (see event.cpp).
struct ClientEvent
    : std::variant<client::Connect, client::Disconnect, client::AddFilters, client::SetFilters, client::DelFilters,
                   client::ClearFilters, client::CopyTags, client::AddColor> {
    using variant::variant;
    VL_SPECIAL_MEMBERS(ClientEvent);
};
VL_CODEC_DECLARE_UNION(ClientEvent);

namespace window {
// These follow the four variants with data, so their positions run from 4 for `Quit` to 7 for
// `Blur`.
VL_UNIT_(Quit)
VL_UNIT_(Close)
VL_UNIT_(Focus)
VL_UNIT_(Blur)
}  // namespace window

// "layout" is 3 (see event.cpp).
struct WindowEvent : std::variant<window::Init, window::Move, window::Resize, window::Layout, window::Quit,
                                  window::Close, window::Focus, window::Blur> {
    using variant::variant;
    VL_SPECIAL_MEMBERS(WindowEvent);
};
VL_CODEC_DECLARE_UNION(WindowEvent);

namespace view {
VL_UNIT_(DefocusFolder)
VL_UNIT_(TryEditingFocusedFolderName)
VL_UNIT_(CommanderOpen)
VL_UNIT_(CommanderClose)
VL_UNIT_(CommanderToggle)
}  // namespace view

// Sixteen alternatives, so positions 0 to 15 are valid on the wire and 16 is refused.
struct ViewEvent
    : std::variant<view::Scroll, view::Resize, view::Zoom, view::FocusFolder, view::DefocusFolder,
                   view::TryEditingFocusedFolderName, view::StartEditingFolderName, view::FinishEditingFolderName,
                   view::ExpandFolder, view::ExpandFoldersRecursively, view::SetShowStatus, view::CommanderOpen,
                   view::CommanderClose, view::CommanderToggle, view::CommanderInput, view::CommanderExecute> {
    using variant::variant;
    VL_SPECIAL_MEMBERS(ViewEvent);
};
VL_CODEC_DECLARE_UNION(ViewEvent);

namespace page {
// The units are spread among the variants with data, so their order here says nothing about
// positions: `ClearFilters` is 7, `LoadNext` 12 and `Next` 14.
VL_UNIT_(ClearFilters)
VL_UNIT_(LoadNext)
VL_UNIT_(LoadPrev)
VL_UNIT_(Next)
VL_UNIT_(Prev)
VL_UNIT_(BrowserTabActivateNext)
VL_UNIT_(BrowserTabActivatePrev)
}  // namespace page

// Positions run from 0 to 33. A new event at the end leaves the existing ones as they are.
struct PageEvent
    : std::variant<page::UpdateLayoutMode, page::UpdateSortBy, page::UpdateSortOrder, page::AddFilters,
                   page::SetFilters, page::DelFilters, page::DelFilterType, page::ClearFilters, page::SetFilterOccur,
                   page::ToggleFacet, page::ExpandFacet, page::SetTagGroup, page::LoadNext, page::LoadPrev,
                   page::Next, page::Prev, page::UpdateSelection, page::DragEntries, page::BrowserTabNew,
                   page::BrowserTabClose, page::BrowserTabActivate, page::BrowserTabActivateNext,
                   page::BrowserTabActivatePrev, page::BrowserTabLoad, page::BrowserTabUpdate,
                   page::BrowserTabUpdateFavicon, page::BrowserTabFocus, page::BrowserTabStartLoading,
                   page::BrowserTabCreateGroup, page::BrowserTabDeleteGroup, page::BrowserTabUpdateGroup,
                   page::BrowserTabSetCurrentGroup, page::BrowserTabSortGroups, page::BrowserTabLoadSearchResult> {
    using variant::variant;
    VL_SPECIAL_MEMBERS(PageEvent);
};
VL_CODEC_DECLARE_UNION(PageEvent);

// The envelope's tag is called "ns" as well, so in object form an application event carries that
// key twice and does not read back; the array form keeps the two tags apart by place.
struct AppEvent : std::variant<app_event::StateChanged, app_event::StartDrag> {
    using variant::variant;
    VL_SPECIAL_MEMBERS(AppEvent);
};
VL_CODEC_DECLARE_UNION(AppEvent);

}  // namespace vellora::protocol

#undef VL_UNIT_
