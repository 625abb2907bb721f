#include "vellora_core/records/library_event.h"

#include <array>

#include "libs/codec/codec.h"

namespace vellora::core::records {

namespace library_event {
VL_CODEC_RECORD(AuthChanged, "struct variant Event::AuthChanged",
                field<&AuthChanged::old>("old", optional),
                field<&AuthChanged::auth>("auth"))
VL_CODEC_RECORD(AuthDeleted, "struct variant Event::AuthDeleted", field<&AuthDeleted::auth>("auth"))
VL_CODEC_RECORD(FileFetchProgress, "struct variant Event::FileFetchProgress",
                field<&FileFetchProgress::id, Id>("id"),
                field<&FileFetchProgress::total>("total"),
                field<&FileFetchProgress::done>("done"))
VL_CODEC_RECORD(FileUploadProgress, "struct variant Event::FileUploadProgress",
                field<&FileUploadProgress::id, Id>("id"),
                field<&FileUploadProgress::total>("total"),
                field<&FileUploadProgress::done>("done"))
VL_CODEC_RECORD(FoldersSorted, "struct variant Event::FoldersSorted",
                field<&FoldersSorted::entry_ids, IdList>("entry_ids"),
                field<&FoldersSorted::at>("at", optional),
                field<&FoldersSorted::before>("before"))

std::string AuthChanged::debug() const {
    return "AuthChanged { old: " + (old ? "Some(" + old->debug() + ")" : std::string("None")) +
           ", auth: " + auth.debug() + " }";
}
std::string AuthDeleted::debug() const { return "AuthDeleted { auth: " + auth.debug() + " }"; }
}  // namespace library_event

VL_CODEC_UNION(LibraryEvent, "Event", adjacently("type", "data"), record("auth_changed"),
               record("auth_deleted"), newtype("connection_state_changed"), newtype("sync_state_changed"),
               unit("hosts_changed"), record("file_fetch_progress"), record("file_upload_progress"),
               record("folders_sorted"), newtype("task"), newtype("db"),
               newtype<LibraryStatusWireKind>("library_status"), newtype("new_updates"), unit("exit"))

namespace {
constexpr std::array<std::string_view, 13> kTypes = {
    "auth_changed",   "auth_deleted", "connection_state_changed", "sync_state_changed", "hosts_changed",
    "file_fetch_progress", "file_upload_progress", "folders_sorted", "task", "db", "library_status",
    "new_updates",    "exit"};
}  // namespace

std::string_view type_name(const LibraryEvent& e) { return kTypes.at(e.index()); }

}  // namespace vellora::core::records
