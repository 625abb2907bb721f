// The status records a library keeps about itself: how far its set-up has come
// (key store "status"), how it was last closed and how far its imports got
// (both in kvs). Each has one JSON form, declared here with the codec.
#pragma once

#include <string>
#include <string_view>

#include "libs/codec/codec.h"
#include "vellora_core/db/kv_records.h"

namespace vellora::core::config {

using db::ImportProgress;
using db::ImportStatus;
using db::ShutdownStatus;
using db::ShutdownStatusKind;
using db::wire_name;

enum class LibraryStatus { Init, FinishLogin, FinishSetting, FinishImport, Ready };

// Written as an object tagged by "status", {"status":"finish_login"}, like
// ShutdownStatus (db/kv_records.h). Readers take only that object (other keys
// are skipped).
struct LibraryStatusKind {
    using type = LibraryStatus;
    static codec::Status read(const codec::Value& v, LibraryStatus& out);
    static void write(codec::Writer& w, LibraryStatus s);
};

std::string_view wire_name(LibraryStatus s);   // "finish_login"

}  // namespace vellora::core::config

// So that codec::read/write and record fields pick these kinds by default.
namespace vellora::codec::detail {
template <>
struct KindOf<core::config::LibraryStatus> {
    using type = core::config::LibraryStatusKind;
};
}  // namespace vellora::codec::detail
