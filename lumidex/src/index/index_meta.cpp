/*
 * Turns the state of an index into the text of "meta.json" and back, and keeps the list of segment
 * metas in use. Reading goes in two steps: parse() checks the text and fills plain values, then
 * track() registers each segment with an inventory and yields an IndexMeta made of handles.
 * Writing goes through to_pretty_json() and save_metas(). The inventory holds weak references
 * under a mutex, so an entry lives as long as some handle on it. Entries are not edited in place:
 * a new document count or delete record is registered as a new entry under the same segment id.
 */
#include "lumidex/src/index/index_meta.h"

#include <sys/random.h>

#include "base/hex.h"
#include "base/log.h"
#include "libs/codec/error.h"
#include "libs/codec/json_text.h"
#include "lumidex/src/directory/directory.h"
#include "lumidex/src/json/json_read.h"

namespace lumidex {
namespace codec = vellora::codec;
namespace jr = json_read;
using vellora::err;

namespace {
constexpr char kMetaHex[] = "0123456789abcdef";
}  // namespace

// Fills the 16 bytes from the kernel's random source in a loop, because one call may deliver fewer
// bytes than asked or be interrupted by a signal before it delivers any.
SegmentId SegmentId::generate() {
    SegmentId id;
    size_t got = 0;
    while (got < 16) {
        const ssize_t n = ::getrandom(id.bytes_.data() + got, 16 - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            common::panic("the system's random source failed");
        }
        got += static_cast<size_t>(n);
    }
    // These two lines set the version and variant bits of a version-4 UUID and keep the other bits
    // random: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    id.bytes_[6] = static_cast<uint8_t>((id.bytes_[6] & 0x0F) | 0x40);
    id.bytes_[8] = static_cast<uint8_t>((id.bytes_[8] & 0x3F) | 0x80);
    return id;
}

// Accepts the hyphenated form of 36 characters and the plain one of 32; another length, a
// misplaced hyphen or a non-hex digit gives nullopt.
std::optional<SegmentId> SegmentId::from_uuid_text(std::string_view text) {
    std::string digits;
    if (text.size() == 36) {
        for (size_t i = 0; i < 36; ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (text[i] == '-')) return std::nullopt;
            if (!dash) digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = std::string(text);
    } else {
        return std::nullopt;
    }
    SegmentId id;
    for (size_t i = 0; i < 16; ++i) {
        const int hi = vellora::hex_digit(digits[2 * i]), lo = vellora::hex_digit(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.bytes_[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return id;
}

std::string SegmentId::uuid_string() const {
    std::string s;
    for (uint8_t b : bytes_) {
        s += kMetaHex[b >> 4];
        s += kMetaHex[b & 15];
    }
    return s;
}

std::string SegmentId::hyphenated() const {
    const std::string p = uuid_string();
    return p.substr(0, 8) + "-" + p.substr(8, 4) + "-" + p.substr(12, 4) + "-" + p.substr(16, 4) + "-" + p.substr(20);
}

std::string SegmentMeta::relative_path(SegmentComponent c) const {
    const std::string id = inner_->segment_id.uuid_string();
    switch (c) {
        case SegmentComponent::Postings: return id + ".idx";
        case SegmentComponent::Positions: return id + ".pos";
        case SegmentComponent::FastFields: return id + ".fast";
        case SegmentComponent::FieldNorms: return id + ".fieldnorm";
        case SegmentComponent::Terms: return id + ".term";
        case SegmentComponent::Store: return id + ".store";
        case SegmentComponent::TempStore: return id + ".store.temp";
        case SegmentComponent::Delete:
            // The stamp is part of the name, so a later set of deletes gets a file of its own
            // instead of overwriting the one in use: opstamp 42 gives the id followed by
            // ".42.del". Without deletes the stamp is 0.
            return id + "." + std::to_string(inner_->deletes ? inner_->deletes->opstamp : 0) + ".del";
    }
    return id;
}

// Lists names, not files known to exist: the delete file is listed even for a segment without
// deletes. The result has eight names while the temporary store is tracked and seven afterwards.
std::set<std::string> SegmentMeta::list_files() const {
    std::set<std::string> out;
    for (auto c : {SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::FastFields,
                   SegmentComponent::FieldNorms, SegmentComponent::Terms, SegmentComponent::Store,
                   SegmentComponent::TempStore, SegmentComponent::Delete}) {
        if (c == SegmentComponent::TempStore && !include_temp_doc_store()) continue;
        out.insert(relative_path(c));
    }
    return out;
}

SegmentMetaInventory::SegmentMetaInventory() : inner_(std::make_shared<Inner>()) {}

SegmentMeta SegmentMetaInventory::track(InnerSegmentMeta inner) {
    auto shared = std::make_shared<const InnerSegmentMeta>(std::move(inner));
    std::lock_guard l(inner_->mu);
    // Entries whose last handle is gone leave the list here.
    auto& v = inner_->metas;
    v.erase(std::remove_if(v.begin(), v.end(), [](const auto& w) { return w.expired(); }), v.end());
    v.push_back(shared);
    return SegmentMeta(shared);
}

SegmentMeta SegmentMetaInventory::new_segment_meta(SegmentId id, uint32_t max_doc) {
    InnerSegmentMeta m;
    m.segment_id = id;
    m.max_doc = max_doc;
    // The field starts as false; a segment under construction needs its temporary store listed
    // until untrack_temp_docstore() is called.
    m.include_temp_doc_store->store(true);
    return track(std::move(m));
}

std::vector<SegmentMeta> SegmentMetaInventory::all() const {
    std::vector<SegmentMeta> out;
    std::lock_guard l(inner_->mu);
    for (const auto& w : inner_->metas) {
        if (auto s = w.lock()) out.push_back(SegmentMeta(std::move(s)));
    }
    return out;
}

// Registers a second entry with its own temp-store flag, so untrack_temp_docstore() on one handle
// does not affect the other. The meta must carry no deletes, as they would be lost in the new
// entry.
SegmentMeta SegmentMetaInventory::with_max_doc(const SegmentMeta& meta, uint32_t max_doc) {
    if (meta.deletes()) common::panic("assertion failed: self.tracked.deletes.is_none()");
    InnerSegmentMeta m;
    m.segment_id = meta.id();
    m.max_doc = max_doc;
    m.include_temp_doc_store->store(true);
    return track(std::move(m));
}

// The count is the total for the segment and replaces an earlier record; it is not added to it. A
// segment of 10 documents may have 10 deleted, while 11 panics.
SegmentMeta SegmentMetaInventory::with_delete_meta(const SegmentMeta& meta, uint32_t num_deleted_docs, Opstamp opstamp) {
    if (num_deleted_docs > meta.max_doc()) common::panic("There cannot be more deleted docs than there are docs.");
    InnerSegmentMeta m;
    m.segment_id = meta.id();
    m.max_doc = meta.max_doc();
    m.deletes = DeleteMeta{num_deleted_docs, opstamp};
    m.include_temp_doc_store->store(true);
    return track(std::move(m));
}

IndexMeta IndexMeta::with_schema(Schema schema) {
    IndexMeta m;
    m.schema = std::move(schema);
    return m;
}

// Optional values are written so that parse() restores the same state: an absent sort field, an
// absent payload or a dedicated-thread setting of true is left out, while absent deletes are
// written as null.
std::string IndexMeta::to_pretty_json() const {
    codec::Writer w(codec::Writer::Layout::pretty);
    w.reserve(128);
    w.begin_object();
    w.key("index_settings");
    w.begin_object();
    if (index_settings.sort_by_field) {
        w.key("sort_by_field");
        w.begin_object();
        w.key("field");
        w.string(index_settings.sort_by_field->field);
        w.key("order");
        w.string(index_settings.sort_by_field->order == Order::Asc ? "Asc" : "Desc");
        w.end_object();
    }
    w.key("docstore_compression");
    w.string(index_settings.docstore_compression.serialize());
    if (!index_settings.docstore_compress_dedicated_thread) {
        w.key("docstore_compress_dedicated_thread");
        w.boolean(false);
    }
    w.key("docstore_blocksize");
    w.uinteger(index_settings.docstore_blocksize);
    w.end_object();
    w.key("segments");
    w.begin_array();
    for (const auto& s : segments) {
        w.begin_object();
        w.key("segment_id");
        // This text carries the hyphenated form, whereas file names are built from the plain
        // digits; from_uuid_text() reads both.
        w.string(s.id().hyphenated());
        w.key("max_doc");
        w.uinteger(s.max_doc());
        w.key("deletes");
        if (s.deletes()) {
            w.begin_object();
            w.key("num_deleted_docs");
            w.uinteger(s.deletes()->num_deleted_docs);
            w.key("opstamp");
            w.uinteger(s.deletes()->opstamp);
            w.end_object();
        } else {
            w.null();
        }
        w.end_object();
    }
    w.end_array();
    w.key("schema");
    schema.write_json(w);
    w.key("opstamp");
    w.uinteger(opstamp);
    if (payload) {
        w.key("payload");
        w.string(*payload);
    }
    w.end_object();
    std::string out = w.take();
    out += '\n';
    return out;
}

namespace {

// members() yields one slot per listed name, in the listed order, and a slot is null when the key
// is absent. Such a key leaves the default of IndexSettings in place.
jr::Status meta_read_settings(const codec::Value& v, IndexSettings& s) {
    VL_TRY_ASSIGN(auto m, jr::members(v, "struct IndexSettings",
                                      {"sort_by_field", "docstore_compression", "docstore_compress_dedicated_thread",
                                       "docstore_blocksize"}));
    if (m[0] && !m[0]->is_null()) {
        VL_TRY_ASSIGN(auto f, jr::members(*m[0], "struct IndexSortByField", {"field", "order"}));
        IndexSortByField sf;
        VL_TRY_ASSIGN(sf.field, jr::string(f[0], "field"));
        if (!f[1]) return err(jr::missing("order"));
        static constexpr std::string_view orders[] = {"Asc", "Desc"};
        if (!f[1]->is_string()) return err(codec::invalid_type(*f[1], "variant identifier").text);
        if (f[1]->as_string() == "Asc") {
            sf.order = Order::Asc;
        } else if (f[1]->as_string() == "Desc") {
            sf.order = Order::Desc;
        } else {
            return err(codec::unknown_variant(f[1]->as_string(), orders, 2).text);
        }
        s.sort_by_field = std::move(sf);
    }
    if (m[1]) {
        VL_TRY_ASSIGN(auto text, jr::string(m[1], "docstore_compression"));
        VL_TRY_ASSIGN(s.docstore_compression, DocStoreCompressor::deserialize(text));
    }
    if (m[2]) {
        VL_TRY_ASSIGN(s.docstore_compress_dedicated_thread, jr::boolean(m[2], "docstore_compress_dedicated_thread"));
    }
    if (m[3]) {
        VL_TRY_ASSIGN(s.docstore_blocksize, jr::u64(m[3], "docstore_blocksize"));
    }
    return {};
}

jr::Status meta_read_segment(const codec::Value& v, InnerSegmentMeta& s) {
    VL_TRY_ASSIGN(auto m, jr::members(v, "struct InnerSegmentMeta", {"segment_id", "max_doc", "deletes"}));
    VL_TRY_ASSIGN(auto id, jr::string(m[0], "segment_id"));
    auto parsed = SegmentId::from_uuid_text(id);
    if (!parsed) return err("invalid UUID text " + id);
    s.segment_id = *parsed;
    VL_TRY_ASSIGN(s.max_doc, jr::u64(m[1], "max_doc", UINT32_MAX));
    if (m[2] && !m[2]->is_null()) {
        VL_TRY_ASSIGN(auto d, jr::members(*m[2], "struct DeleteMeta", {"num_deleted_docs", "opstamp"}));
        DeleteMeta dm;
        VL_TRY_ASSIGN(dm.num_deleted_docs, jr::u64(d[0], "num_deleted_docs", UINT32_MAX));
        VL_TRY_ASSIGN(dm.opstamp, jr::u64(d[1], "opstamp"));
        // More deletes than documents would stop the process later on.
        if (dm.num_deleted_docs > s.max_doc) return err("There cannot be more deleted docs than there are docs.");
        s.deletes = dm;
    }
    return {};
}

// Settings and payload may be absent; segments and schema may not. `out` is filled along the way,
// so after an error it holds a partial record, which parse() discards.
jr::Status meta_read(const codec::Value& v, UntrackedIndexMeta& out) {
    VL_TRY_ASSIGN(auto m, jr::members(v, "struct UntrackedIndexMeta", {"index_settings", "segments", "schema", "opstamp", "payload"}));
    if (m[0]) VL_TRY(meta_read_settings(*m[0], out.index_settings));
    if (!m[1]) return err(jr::missing("segments"));
    if (!m[1]->is_array()) return err(codec::invalid_type(*m[1], "a sequence").text);
    for (const auto& s : m[1]->as_array()) {
        InnerSegmentMeta seg;
        VL_TRY(meta_read_segment(s, seg));
        out.segments.push_back(std::move(seg));
    }
    if (!m[2]) return err(jr::missing("schema"));
    VL_TRY_ASSIGN(out.schema, Schema::read_json(*m[2]));
    VL_TRY_ASSIGN(out.opstamp, jr::u64(m[3], "opstamp"));
    if (m[4] && !m[4]->is_null()) {
        VL_TRY_ASSIGN(auto p, jr::string(m[4], "payload"));
        out.payload = std::move(p);
    }
    return {};
}

}  // namespace

vellora::Result<UntrackedIndexMeta, UntrackedIndexMeta::ParseError> UntrackedIndexMeta::parse(std::string_view text) {
    auto v = codec::parse(text);
    if (!v.ok()) return err(ParseError{v.error().bare_message(), v.error().line, v.error().column});
    UntrackedIndexMeta out;
    auto r = meta_read(*v, out);
    if (!r.ok()) {
        // A record error is placed at the end of the text, where the reader stopped.
        size_t line = 1, col = 0;
        std::string_view t = text;
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
        for (char c : t) {
            if (c == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        return err(ParseError{r.error(), line, col});
    }
    return out;
}

IndexMeta UntrackedIndexMeta::track(SegmentMetaInventory& inventory) const {
    IndexMeta m;
    m.index_settings = index_settings;
    for (const auto& s : segments) {
        // Fields are copied one by one to give each tracked entry a flag of its own; copying the
        // struct whole would share the flag's pointer between this record and the entry. The flag
        // stays false, so no temporary store is listed for segments read from the text.
        InnerSegmentMeta copy;
        copy.segment_id = s.segment_id;
        copy.max_doc = s.max_doc;
        copy.deletes = s.deletes;
        m.segments.push_back(inventory.track(std::move(copy)));
    }
    m.schema = schema;
    m.opstamp = opstamp;
    m.payload = payload;
    return m;
}

namespace index_meta {
LumidexResult<void> save_metas(const IndexMeta& metas, const Directory& directory) {
    vellora::log::info("lumidex::indexer::segment_updater", "save metas");
    const std::string text = metas.to_pretty_json();
    // Comes before the write so that the directory entries of the segment files are on disk before
    // a "meta.json" naming them is. In the other order a crash could leave a commit that points to
    // missing files. A failed sync leaves the old file in place.
    auto synced = directory.sync_directory();
    if (!synced.ok()) return err(LumidexError::from_io_error(std::move(synced).error()));
    auto written = directory.atomic_write(META_FILE_NAME, common::as_bytes(text));
    if (!written.ok()) return err(LumidexError::from_io_error(std::move(written).error()));
    // Cuts the final line feed, which to_pretty_json() puts on each text, so the length is never
    // 0.
    vellora::log::debug("lumidex::indexer::segment_updater", "Saved metas " + text.substr(0, text.size() - 1));
    return {};
}
}  // namespace index_meta

}  // namespace lumidex
