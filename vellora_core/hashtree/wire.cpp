/*
 * Asks the cloud for parts of its hash tree and turns the JSON replies into the bucket and leaf
 * lists that HashTree compares with the local ones. The fetch functions find the API client, send
 * the request and pass the reply, with the numbers that were asked for, to a reader. A reader
 * first looks for an error reply, then checks the record's shape, and only then decodes hashes and
 * ids. A mismatch in shape gives a Json error and an unusable value a HashTreeSync error. The
 * first failure ends the reading, so a caller gets a complete result or none.
 */
#include "vellora_core/hashtree/wire.h"

#include <limits>
#include <set>

#include "libs/codec/json_text.h"
#include "vellora_core/hashtree/geometry.h"
#include "vellora_core/http/client.h"

namespace vellora::core::hashtree {

namespace {

using codec::Value;

// The members of a record, by the table's key order: from an object (each
// key once; unknown keys skipped) or from an array of exactly that many values.
Result<std::vector<const Value*>, Error> wire_fields(const Value& v, const std::vector<std::string_view>& keys,
                                                     std::string_view record) {
    // A null slot means the key has not been seen yet, which serves both the duplicate and the
    // missing check. The filled slots point into v, so the result must not outlive it.
    std::vector<const Value*> out(keys.size(), nullptr);
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() != keys.size())
            return err(Error::from_json("invalid length " + std::to_string(a.size()) + ", expected " + std::string(record) +
                                        " with " + std::to_string(keys.size()) + " elements"));
        // An array carries no names, so position decides: the order of keys is part of the wire
        // format, and callers index the result by the same order.
        for (std::size_t i = 0; i < a.size(); ++i) out[i] = &a[i];
        return out;
    }
    if (!v.is_object()) return err(Error::from_json("invalid type: expected " + std::string(record)));
    for (const auto& m : v.as_object()) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (m.key != keys[i]) continue;
            if (out[i]) return err(Error::from_json("duplicate field `" + m.key + "`"));
            // A member whose value is JSON null still fills its slot. It is then refused by the
            // type check of its field, not reported as missing.
            out[i] = &m.value;
        }
    }
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!out[i]) return err(Error::from_json("missing field `" + std::string(keys[i]) + "`"));
    return out;
}

Result<std::uint32_t, Error> wire_u32(const Value& v, std::string_view key) {
    // The type test has to come first, as as_uint() is read only for an unsigned value. -1 and 1.5
    // fail there, while 4294967296 fails the range test, being one past the u32 maximum.
    if (!v.is_uint() || v.as_uint() > std::numeric_limits<std::uint32_t>::max())
        return err(Error::from_json("invalid value for `" + std::string(key) + "`: " + codec::to_text(v) +
                                    ", expected u32"));
    return static_cast<std::uint32_t>(v.as_uint());
}

Result<std::int32_t, Error> wire_i32(const Value& v, std::string_view key) {
    std::int64_t x = 0;
    // Unsigned and signed values are held apart, so each branch checks the one bound its values
    // can cross: 2147483647 passes here and 2147483648 is refused, and -1 goes through the second
    // branch.
    if (v.is_uint() && v.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        x = static_cast<std::int64_t>(v.as_uint());
    } else if (v.is_int() && v.as_int() >= std::numeric_limits<std::int32_t>::min()) {
        x = v.as_int();
    } else {
        return err(Error::from_json("invalid value for `" + std::string(key) + "`: " + codec::to_text(v) +
                                    ", expected i32"));
    }
    return static_cast<std::int32_t>(x);
}

Result<const std::string*, Error> wire_text(const Value& v, std::string_view key) {
    if (!v.is_string())
        return err(Error::from_json("invalid type for `" + std::string(key) + "`: " + codec::to_text(v) +
                                    ", expected a string"));
    // A pointer into the reply, not a copy; it is valid only while the reply lives.
    return &v.as_string();
}

// Checks only that the text decodes; an empty text gives empty bytes, and any length rule is left
// to the caller. The offending text is quoted as JSON in the message, so odd characters in it stay
// readable.
Result<Bytes, Error> wire_hex(const std::string& text, std::string_view what) {
    Bytes out;
    if (!from_hex(text, out))
        return err(Error::with_text(ErrorKind::HashTreeSync, "HT " + std::string(what) + " is not hexadecimal: " +
                                                                 codec::to_text(Value(text))));
    return out;
}

}  // namespace

// Only an object with an "error" member counts, whatever else it holds. The readers call this
// before wire_fields, which would otherwise report a missing field and hide the cloud's own
// message.
std::optional<Error> error_reply(const codec::Value& reply) {
    if (!reply.is_object()) return std::nullopt;
    if (const Value* e = reply.find("error")) return Error::with_text(ErrorKind::HashTreeSync, codec::to_text(*e));
    return std::nullopt;
}

Result<RemoteBuckets, Error> read_buckets_reply(const codec::Value& reply, const std::vector<std::uint32_t>& requested) {
    if (auto e = error_reply(reply)) return err(std::move(*e));
    VL_TRY_ASSIGN(auto f, wire_fields(reply, {"level", "buckets"}, "BucketsResponse"));
    // The level is checked for form only; its value is not kept or compared with the one
    // requested.
    VL_TRY(wire_u32(*f[0], "level"));
    if (!f[1]->is_object()) return err(Error::from_json("invalid type for `buckets`: expected a map"));
    std::map<std::uint32_t, const Value*> lists;
    for (const auto& m : f[1]->as_object()) {
        std::uint64_t n = 0;
        // Ten digits are enough for 4294967295, and the limit keeps the sum below at 9999999999 or
        // less, so n cannot overflow before the range check. Signs, spaces and the empty key are
        // refused.
        bool ok = !m.key.empty() && m.key.size() <= 10;
        for (char c : m.key) ok = ok && c >= '0' && c <= '9';
        if (ok) {
            for (char c : m.key) n = n * 10 + static_cast<std::uint64_t>(c - '0');
            ok = n <= std::numeric_limits<std::uint32_t>::max();
        }
        if (!ok) return err(Error::from_json("invalid bucket number: " + codec::to_text(Value(m.key))));
        // Compares the numbers, not the key texts: "7" and "07" name the same bucket, and the
        // second is refused.
        if (lists.count(static_cast<std::uint32_t>(n))) return err(Error::from_json("duplicate bucket `" + m.key + "`"));
        if (!m.value.is_array()) return err(Error::from_json("invalid type for bucket `" + m.key + "`: expected a sequence"));
        // Lists of buckets nobody asked for are checked for type as well, but only requested ones
        // are decoded from hexadecimal further down.
        for (const auto& h : m.value.as_array())
            if (!h.is_string()) return err(Error::from_json("invalid type in bucket `" + m.key + "`: expected a string"));
        lists[static_cast<std::uint32_t>(n)] = &m.value;
    }
    RemoteBuckets out;
    // Walks the request, not the reply, so the result has an entry for each requested bucket and
    // no other. With 0 requested and only 5 in the reply, the result is bucket 0 with an empty
    // list.
    for (std::uint32_t b : requested) {
        std::vector<Bytes> hashes;
        if (auto it = lists.find(b); it != lists.end()) {
            for (const auto& h : it->second->as_array()) {
                VL_TRY_ASSIGN(Bytes bytes, wire_hex(h.as_string(), "node hash"));
                hashes.push_back(std::move(bytes));
            }
        }
        out[b] = std::move(hashes);
    }
    return out;
}

Result<std::vector<RemoteLeaf>, Error> read_segment_reply(const codec::Value& reply, std::uint32_t segment) {
    if (auto e = error_reply(reply)) return err(std::move(*e));
    VL_TRY_ASSIGN(auto f, wire_fields(reply, {"segment", "leaves"}, "SegmentResponse"));
    // The reply's own segment number only has to be a u32 below kSegments. The leaves are judged
    // against, and labelled with, the segment that was asked for.
    VL_TRY_ASSIGN(std::uint32_t reply_segment, wire_u32(*f[0], "segment"));
    if (!f[1]->is_array()) return err(Error::from_json("invalid type for `leaves`: expected a sequence"));
    // Read the whole record before judging the values in it.
    struct Raw {
        // These pointers refer to strings inside the reply, which outlives this function's use of
        // them.
        const std::string* id;
        std::int32_t revision;
        const std::string* hash;
    };
    std::vector<Raw> raw;
    for (const auto& l : f[1]->as_array()) {
        VL_TRY_ASSIGN(auto lf, wire_fields(l, {"leaf_id", "revision", "hash"}, "SegmentLeaf"));
        VL_TRY_ASSIGN(const std::string* id, wire_text(*lf[0], "leaf_id"));
        VL_TRY_ASSIGN(std::int32_t rev, wire_i32(*lf[1], "revision"));
        VL_TRY_ASSIGN(const std::string* hash, wire_text(*lf[2], "hash"));
        raw.push_back({id, rev, hash});
    }
    // Comes after the loop on purpose: a malformed leaf is reported as a Json error even when the
    // segment number is out of range too.
    if (reply_segment >= kSegments)
        return err(Error::with_text(ErrorKind::HashTreeSync,
                                    "HT remote segment out of range: " + std::to_string(reply_segment)));
    std::vector<RemoteLeaf> out;
    std::set<Bytes> seen;
    for (const Raw& r : raw) {
        VL_TRY_ASSIGN(Bytes id, wire_hex(*r.id, "leaf id"));
        // 10 bytes are 20 hex digits. The length must be settled before segment_of takes the id
        // below.
        if (id.size() != 10)
            return err(Error::with_text(ErrorKind::HashTreeSync, "HT leaf id is not 10 bytes: " + codec::to_text(Value(*r.id))));
        VL_TRY_ASSIGN(Bytes hash, wire_hex(*r.hash, "leaf hash"));
        // A leaf of another segment, or one given twice, would be taken over
        // the library's own leaf of that record: the reply cannot be used.
        if (segment_of(id.data(), id.size()) != segment)
            return err(Error::with_text(ErrorKind::HashTreeSync, "HT leaf " + codec::to_text(Value(*r.id)) +
                                                                     " is not of segment " + std::to_string(segment)));
        // The set holds decoded bytes, so the same id in upper and lower case counts as one.
        // insert takes a copy because id is moved into the result afterwards.
        if (!seen.insert(id).second)
            return err(Error::with_text(ErrorKind::HashTreeSync, "HT leaf " + codec::to_text(Value(*r.id)) +
                                                                     " is given twice in segment " + std::to_string(segment)));
        out.push_back(RemoteLeaf{std::move(id), std::move(hash), segment, r.revision});
    }
    return out;
}

Result<const http::ApiClient*, Error> api_client(const CloudSide& ctx) {
    // The cast gives null both for an empty cloud pointer and for a cloud of another type, so one
    // check covers the two. The returned pointer is borrowed from ctx.cloud and must not outlive
    // it.
    const auto* api = dynamic_cast<const http::ApiClient*>(ctx.cloud.get());
    if (!api) return err(Error::user("This library has no cloud client"));
    return api;
}

Result<RemoteBuckets, Error> fetch_buckets(Stores& ctx, const CloudSide& cloud_side, std::uint32_t level,
                                           const std::vector<std::uint32_t>& buckets) {
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(cloud_side));
    http::FormPairs pairs{{"level", std::to_string(level)}};
    // Each bucket becomes a pair of its own under the same name: level 1 with buckets 3 and 9
    // sends level=1, buckets=3, buckets=9.
    for (auto b : buckets) pairs.emplace_back("buckets", std::to_string(b));
    auto r = http::client::get_hashtree_buckets(*api, ctx.config.hosts().api, "/hashtree/buckets", pairs);
    if (!r.ok()) return err(r.error().to_core());
    // The reader gets the same list that was sent, so buckets the cloud left out come back as
    // empty lists.
    return read_buckets_reply(*r, buckets);
}

Result<std::vector<RemoteLeaf>, Error> fetch_segment(Stores& ctx, const CloudSide& cloud_side, std::uint32_t segment) {
    VL_TRY_ASSIGN(const http::ApiClient* api, api_client(cloud_side));
    auto r = http::client::get_hashtree_segment(*api, ctx.config.hosts().api, "/hashtree/segment",
                                                {{"segment", std::to_string(segment)}});
    if (!r.ok()) return err(r.error().to_core());
    // The number sent is also the one the leaves are checked against, whatever segment the reply
    // claims.
    return read_segment_reply(*r, segment);
}

}  // namespace vellora::core::hashtree
