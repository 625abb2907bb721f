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

// An id list as the cloud sends it: an array is required; a string that does
// not read is left out; any other element gives its integer value or 0.
struct CloudIdList {
    using type = std::vector<std::int64_t>;
    static codec::Status read(const codec::Value& v, type& out) {
        if (!v.is_array()) return err(codec::custom("Need an array"));
        out.clear();
        for (const auto& e : v.as_array()) {
            if (e.is_string()) {
                auto id = codec::json_id::parse_i64(e.as_string());
                if (id.ok()) out.push_back(*id);
                continue;
            }
            auto id = codec::json_id::deserialize(e);
            out.push_back(id.ok() ? *id : 0);
        }
        return {};
    }
    static void write(codec::Writer& w, const type& ids) {
        w.begin_array();
        for (auto id : ids) codec::json_id::write(w, id);
        w.end_array();
    }
};
using OptCloudIdList = codec::Optional<CloudIdList>;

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
