// Value kinds of the cloud records (for .cpp files only: it pulls in the
// whole codec).
#pragma once

#include <string>

#include "libs/codec/codec.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/db/model.h"
#include "vellora_core/util/time.h"

namespace vellora::core::syncer::remote::wire {

// Times: RFC 3339 in UTC with exactly three fraction digits (cut) and "Z";
// read as RFC 3339 with any offset, else "%Y-%m-%d %H:%M:%S%.f" as UTC.
inline std::string format_time(db::DateTime t) { return util::time::to_rfc3339_millis(t); }
using Time = codec::DateTime<db::DateTime, &util::time::parse_datetime, &format_time>;
using OptTime = codec::OptDateTime<db::DateTime, &util::time::parse_datetime, &format_time>;

// The metadata object as the JSON value it holds: an object, or null.
struct MetadataObject {
    using type = db::Metadata;
    static codec::Status read(const codec::Value& v, db::Metadata& out) {
        codec::Writer w;
        w.value(v);
        auto m = db::fe::metadata::deserialize(w.str());
        if (!m.ok()) return err(codec::custom(m.error().message()));
        out = std::move(m).value();
        return {};
    }
    static void write(codec::Writer& w, const db::Metadata& m) { w.raw(db::fe::metadata::to_json(m)); }
};

// Id lists of cloud records: strings that hold no integer are left out.
using CloudIdList = codec::LenientIdList;
using OptCloudIdList = codec::Optional<codec::LenientIdList>;

// EntryKind as the number 0 (folder) or 1 (file).
struct EntryKindNumber {
    using type = db::EntryKind;
    static codec::Status read(const codec::Value& v, db::EntryKind& out) {
        if (!v.is_uint()) return err(codec::invalid_type(v, "positive integer"));
        if (v.as_uint() > 1) return err(codec::custom("unknown EntryKind value: " + std::to_string(v.as_uint())));
        out = v.as_uint() == 0 ? db::EntryKind::Folder : db::EntryKind::File;
        return {};
    }
    static void write(codec::Writer& w, db::EntryKind k) { w.integer(static_cast<int>(k)); }
};

}  // namespace vellora::core::syncer::remote::wire
