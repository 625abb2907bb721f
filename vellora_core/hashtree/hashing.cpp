/*
 * Computes the leaf hashes of the tree from the synced fields of entries, folders, tag groups and
 * tags. Each leaf function makes its own Sha1, feeds integers as 8 bytes and texts as raw bytes in
 * a fixed order, and finishes once. An entry also passes through the tag splitter and a recursive
 * walk over its metadata JSON. Absent optional fields feed nothing, and a deleted record is marked
 * by zero bytes instead of a digest.
 */
#include "vellora_core/hashtree/hashing.h"

#include <openssl/evp.h>

#include <cmath>
#include <limits>

#include "base/utf8.h"
#include "libs/codec/json_text.h"

namespace vellora::core::hashtree {

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr); }
Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1::feed(const std::uint8_t* data, std::size_t len) {
    // Empty input is skipped, as an empty view or vector may hold a null pointer.
    if (len) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
}

void Sha1::feed_i64(std::int64_t v) {
    std::uint8_t b[8];
    const auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
    feed(b, 8);
}

// Ends the digest: the context takes no further input, so call it once per object.
Bytes Sha1::finish() {
    Bytes out(kHashSize);
    unsigned n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n);
    out.resize(n);
    return out;
}

Bytes sha1(const std::uint8_t* data, std::size_t len) {
    Sha1 h;
    h.feed(data, len);
    return h.finish();
}

namespace {

// An optional sign, then one or more digits, within the signed 64-bit range.
std::optional<std::int64_t> ht_parse_i64(std::string_view p) {
    bool neg = false;
    if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
        neg = p[0] == '-';
        p.remove_prefix(1);
    }
    if (p.empty()) return std::nullopt;
    std::uint64_t v = 0;
    // The largest magnitude allowed; a negative number may reach one further, to 2^63.
    const std::uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (char c : p) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v cannot wrap. For 9223372036854775808 the last digit gives
        // (limit - 8) / 10 = 922337203685477579, below v, and the text is rejected; a final 7
        // passes.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // Negates while still unsigned, because 2^63 has no positive signed form.
    return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// Feeds values without any type mark. A null adds nothing by itself, but its key in an object is
// still fed.
void ht_walk(Sha1& h, const codec::Value& v) {
    using T = codec::Value::Type;
    switch (v.type()) {
        case T::null: return;
        case T::boolean: {
            const std::uint8_t b = v.as_bool() ? 1 : 0;
            h.feed(&b, 1);
            return;
        }
        case T::uinteger: {
            const std::uint64_t u = v.as_uint();
            // Values above the signed range are held at its maximum, so 2^64 - 1 feeds the same
            // bytes as 2^63 - 1.
            h.feed_i64(u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                           ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(u));
            return;
        }
        case T::integer: h.feed_i64(v.as_int()); return;
        case T::floating: {
            const double d = v.as_float();
            std::int64_t out = 0;
            // NaN and out-of-range values are settled first, since casting them to an integer is
            // undefined. The rest drop their fraction towards zero: -1.9 feeds -1.
            if (std::isnan(d)) {
                out = 0;
            } else if (d >= 9223372036854775808.0) {
                out = std::numeric_limits<std::int64_t>::max();
            } else if (d <= -9223372036854775808.0) {
                out = std::numeric_limits<std::int64_t>::min();
            } else {
                out = static_cast<std::int64_t>(std::trunc(d));
            }
            h.feed_i64(out);
            return;
        }
        case T::string: h.feed(v.as_string()); return;
        case T::array:
            for (const auto& e : v.as_array()) ht_walk(h, e);
            return;
        case T::object: {
            // Members are walked in normalized order, so the order of keys in the text does not
            // change the hash. The named copy keeps them alive during the loop.
            const codec::Value sorted = v.normalized();
            for (const auto& m : sorted.as_object()) {
                h.feed(m.key);
                ht_walk(h, m.value);
            }
            return;
        }
    }
}

}  // namespace

std::vector<std::int64_t> hash_tag_ids(const std::optional<std::string>& tags) {
    std::vector<std::int64_t> out;
    if (!tags) return out;
    std::string_view rest = utf8::trim(*tags);
    for (;;) {
        const auto bar = rest.find('|');
        // Pieces are not trimmed one by one, so "3| 4" yields just 3. Without a further bar,
        // substr takes the whole rest.
        if (auto v = ht_parse_i64(rest.substr(0, bar))) out.push_back(*v);
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    return out;
}

void metadata_hash(Sha1& h, std::string_view json_text) {
    if (json_text.empty()) return;
    auto v = codec::parse(json_text);
    if (!v.ok()) return;
    ht_walk(h, *v);
}

// The id and revision are not part of the hash. The order of the feeds is, so moving a line
// changes every entry's leaf.
Bytes entry_leaf_hash(const db::Entry& e) {
    Sha1 h;
    h.feed_i64(e.parent_id);
    h.feed(e.name);
    h.feed_i64(static_cast<std::int64_t>(e.kind));
    if (e.description) h.feed(*e.description);
    if (e.link) h.feed(*e.link);
    // Feeds numbers, not text: "+7" and "7" hash alike, while "3|4" and "4|3" differ.
    if (e.tags)
        for (std::int64_t id : hash_tag_ids(e.tags)) h.feed_i64(id);
    if (e.rating) h.feed_i64(*e.rating);
    h.feed_i64(e.size);
    h.feed(e.content_type);
    if (e.content_hash) h.feed(*e.content_hash);
    metadata_hash(h, e.metadata.json);
    h.feed_i64(e.ranking);
    if (e.source_path) h.feed(*e.source_path);
    return h.finish();
}

Bytes folder_leaf_hash(const db::Folder& f) {
    Sha1 h;
    h.feed_i64(f.ranking);
    if (f.layout) h.feed(*f.layout);
    return h.finish();
}

Bytes tag_group_leaf_hash(const db::TagGroup& g) {
    Sha1 h;
    h.feed(g.name);
    if (g.color) h.feed(*g.color);
    h.feed_i64(g.ranking);
    return h.finish();
}

// The group comes before the name, and a tag without a group hashes its name alone.
Bytes tag_leaf_hash(const db::Tag& t) {
    Sha1 h;
    if (t.group_id) h.feed_i64(*t.group_id);
    h.feed(t.name);
    return h.finish();
}

Bytes tombstone_hash() { return Bytes(kHashSize, 0); }

bool is_tombstone(const Bytes& hash) {
    for (auto b : hash)
        if (b != 0) return false;
    return true;
}

}  // namespace vellora::core::hashtree
