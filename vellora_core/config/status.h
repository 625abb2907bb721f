// The status records a library keeps about itself: how far its set-up has come
// (key store "status"), how it was last closed and how far its imports got
// (both in kvs). Each has one JSON form, declared here with the codec.
#pragma once

#include <string>
#include <string_view>

#include "libs/codec/codec.h"
#include "vellora_core/db/sqlite/database.h"

namespace vellora::core::db {
// The kvs records are defined beside the key-value writes; their JSON tables live here.
VL_CODEC_DECLARE_RECORD(ImportProgress);  // {"total":5,"done":2} or [5,2]
VL_CODEC_DECLARE_RECORD(ImportStatus);    // {"remote":{...},"fs":{...}} or [remote, fs]
}  // namespace vellora::core::db

namespace vellora::core::config {

using db::ImportProgress;
using db::ImportStatus;
using db::ShutdownStatus;

enum class LibraryStatus { Init, FinishLogin, FinishSetting, FinishImport, Ready };

// Both enumerations are written as an object tagged by "status":
// {"status":"finish_login"}, {"status":"crashed"}. Readers take only that
// object (other keys are skipped).
struct LibraryStatusKind {
    using type = LibraryStatus;
    static codec::Status read(const codec::Value& v, LibraryStatus& out);
    static void write(codec::Writer& w, LibraryStatus s);
};
struct ShutdownStatusKind {
    using type = ShutdownStatus;
    static codec::Status read(const codec::Value& v, ShutdownStatus& out);
    static void write(codec::Writer& w, ShutdownStatus s);
};

std::string_view wire_name(LibraryStatus s);   // "finish_login"
std::string_view wire_name(ShutdownStatus s);  // "graceful"

}  // namespace vellora::core::config

// So that codec::read/write and record fields pick these kinds by default.
namespace vellora::codec::detail {
template <>
struct KindOf<core::config::LibraryStatus> {
    using type = core::config::LibraryStatusKind;
};
template <>
struct KindOf<core::config::ShutdownStatus> {
    using type = core::config::ShutdownStatusKind;
};
}  // namespace vellora::codec::detail
