// Value kinds shared by the record tables of this folder (for .cpp files only:
// it pulls in the whole codec).
#pragma once

#include <memory>

#include "libs/codec/codec.h"
#include "vellora_core/util/time.h"

namespace vellora::core::records::wire {

// Date-times: read by the core's parser, written with milliseconds and "Z".
inline std::string format_datetime(util::time::DateTime t) { return util::time::to_rfc3339_millis(t); }
using DateTimeKind = codec::DateTime<util::time::DateTime, &util::time::parse_datetime, &format_datetime>;
using OptDateTimeKind = codec::OptDateTime<util::time::DateTime, &util::time::parse_datetime, &format_datetime>;

// A record held behind its own pointer.
template <class K>
struct Boxed {
    using type = std::unique_ptr<typename K::type>;
    static codec::Status read(const codec::Value& v, type& out) {
        auto p = std::make_unique<typename K::type>();
        VL_TRY(K::read(v, *p));
        out = std::move(p);
        return {};
    }
    static void write(codec::Writer& w, const type& p) {
        if (p)
            K::write(w, *p);
        else
            w.null();
    }
};

}  // namespace vellora::core::records::wire
