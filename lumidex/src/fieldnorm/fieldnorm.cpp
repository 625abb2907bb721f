/*
 * Maps field lengths to one-byte ids and back, and moves those bytes between memory and the
 * segment's field norm file. While a segment is built, FieldNormsWriter keeps one byte vector per
 * field with norms, indexed by doc id. Before serialize, fill_up_to_max_doc has to pad the
 * vectors, because FieldNormReaders rejects a section with fewer bytes than documents. On the
 * reading side get_field cuts a section to max_doc bytes and wraps it in a FieldNormReader.
 */
#include "lumidex/src/fieldnorm/fieldnorm.h"

#include <algorithm>

#include "lumidex/src/schema/schema.h"

namespace lumidex {
using vellora::err;

namespace {
// From id 40 on, each group of eight ids shares a step of 2^(e - 1). Id 41 has j = 17, e = 2, m =
// 1, so 24 + (9 << 1) = 42; id 48 has e = 3, m = 0, so 24 + (8 << 2) = 56. The last, id 255, gives
// 24 + (15 << 27) = 2013265944, which still fits 32 bits.
constexpr std::array<uint32_t, 256> fieldnorm_make_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t id = 0; id < 256; ++id) {
        if (id < 40) {
            t[id] = id;
        } else {
            const uint32_t j = id - 24, e = j / 8, m = j % 8;
            t[id] = 24 + ((8 + m) << (e - 1));
        }
    }
    return t;
}
}  // namespace

const std::array<uint32_t, 256> FIELD_NORMS_TABLE = fieldnorm_make_table();

// Takes the entry before the first larger one: for 41 that first larger entry is 42 at id 41, so
// the result is 40. The table begins with 0, so there is always an entry to step back to, and
// lengths past the last entry get 255.
uint8_t fieldnorm_to_id(uint32_t fieldnorm) {
    auto it = std::upper_bound(FIELD_NORMS_TABLE.begin(), FIELD_NORMS_TABLE.end(), fieldnorm);
    return static_cast<uint8_t>((it - FIELD_NORMS_TABLE.begin()) - 1);
}

bool has_fieldnorms(const FieldType& type) {
    const auto& o = type.options();
    switch (o.index()) {
        case 0: {
            const auto& t = std::get<0>(o);
            // Text keeps its norms flag inside the optional indexing settings, so text that is not
            // indexed has no norms.
            return t.indexing && t.indexing->fieldnorms;
        }
        case 1: return std::get<1>(o).indexed && std::get<1>(o).fieldnorms;
        case 2: return std::get<2>(o).indexed && std::get<2>(o).fieldnorms;
        case 3: return std::get<3>(o).indexed && std::get<3>(o).fieldnorms;
        case 4: return std::get<4>(o).indexed && std::get<4>(o).fieldnorms;
        case 5: return std::get<5>(o).indexed && std::get<5>(o).fieldnorms;
        case 7: return std::get<7>(o).indexed && std::get<7>(o).fieldnorms;
        case 9: return std::get<9>(o).indexed && std::get<9>(o).fieldnorms;
        default: return false;  // facet, JSON
    }
}

FieldNormReader FieldNormReader::open(OwnedBytes data) {
    FieldNormReader r;
    r.num_docs_ = static_cast<uint32_t>(data.len());
    r.data_ = std::move(data);
    return r;
}

// Needs no section bytes. The length goes through the same rounding as recorded ones, so 41 would
// read back as 40, while 1 stays exact.
FieldNormReader FieldNormReader::constant(uint32_t num_docs, uint32_t fieldnorm) {
    FieldNormReader r;
    r.num_docs_ = num_docs;
    r.is_const_ = true;
    r.const_id_ = fieldnorm_to_id(fieldnorm);
    return r;
}

LumidexResult<FieldNormReaders> FieldNormReaders::open(const FileSlice& file, uint32_t max_doc, std::string file_name) {
    VL_TRY_ASSIGN(auto composite, CompositeFile::open(file));
    FieldNormReaders r;
    r.file_ = std::move(composite);
    r.max_doc_ = max_doc;
    r.name_ = std::move(file_name);
    return r;
}

// A field without a section is a normal empty result, not an error. The length check comes before
// the read, so the range 0 to max_doc lies within the section and damage is reported with the file
// name and field.
LumidexResult<std::optional<FieldNormReader>> FieldNormReaders::get_field(Field field) const {
    auto slice = file_->open_read(field);
    if (!slice) return std::optional<FieldNormReader>();
    if (slice->len() < max_doc_) {
        return err(LumidexError::from(DataCorruption{
            name_, "field norms of field " + std::to_string(field) + " hold " + std::to_string(slice->len()) +
                       " bytes for " + std::to_string(max_doc_) + " documents"}));
    }
    auto bytes = slice->read_bytes_range(0, max_doc_);
    if (!bytes.ok()) return err(LumidexError::from_io_error(std::move(bytes).error()));
    return std::optional<FieldNormReader>(FieldNormReader::open(std::move(bytes).value()));
}

// An empty optional marks a field without norms, and the other methods skip it on that sign. An
// engaged but empty vector means that nothing has been recorded yet.
FieldNormsWriter::FieldNormsWriter(const std::vector<bool>& has_norms) {
    buffers_.resize(has_norms.size());
    for (size_t f = 0; f < has_norms.size(); ++f) {
        if (!has_norms[f]) continue;
        buffers_[f].emplace();
        buffers_[f]->reserve(1000);
    }
}

FieldNormsWriter FieldNormsWriter::for_schema(const Schema& schema) {
    std::vector<bool> has;
    for (const auto& e : schema.fields()) has.push_back(has_fieldnorms(e.field_type()));
    return FieldNormsWriter(has);
}

// The vector's size is the next free doc id, so documents must come in increasing order per field.
// With 2 bytes held, recording doc 5 first writes id 0 for docs 2 to 4, then appends the id for 5.
// A size already above doc means that doc was recorded or passed over, and the call panics.
void FieldNormsWriter::record(uint32_t doc, Field field, uint32_t fieldnorm) {
    if (field >= buffers_.size() || !buffers_[field]) return;
    auto& b = *buffers_[field];
    if (b.size() < doc) b.resize(doc, 0);
    if (b.size() > doc) common::panic("Cannot register a given fieldnorm twice");
    b.push_back(fieldnorm_to_id(fieldnorm));
}

// record fills gaps only up to the document it is given, so trailing documents without the field
// have no byte until this runs.
void FieldNormsWriter::fill_up_to_max_doc(uint32_t max_doc) {
    for (auto& b : buffers_) {
        if (b && b->size() < max_doc) b->resize(max_doc, 0);
    }
}

size_t FieldNormsWriter::mem_usage() const {
    size_t n = 0;
    for (const auto& b : buffers_) {
        if (b) n += b->capacity();
    }
    return n;
}

const std::vector<uint8_t>* FieldNormsWriter::buffer(Field field) const {
    if (field >= buffers_.size() || !buffers_[field]) return nullptr;
    return &*buffers_[field];
}

IoResult<void> FieldNormsWriter::serialize(CompositeWrite& out, const std::vector<uint32_t>* new_to_old) const {
    for (Field f = 0; f < buffers_.size(); ++f) {
        if (!buffers_[f]) continue;
        const auto& b = *buffers_[f];
        auto& w = out.for_field(f);
        if (!new_to_old) {
            VL_TRY(w.write_all(b.data(), b.size()));
            continue;
        }
        std::vector<uint8_t> remapped(new_to_old->size());
        // With new_to_old {2, 0, 1}, old bytes a, b, c are written as c, a, b. The checked access
        // throws if a vector was not padded far enough for an old id.
        for (size_t i = 0; i < new_to_old->size(); ++i) remapped[i] = b.at((*new_to_old)[i]);
        VL_TRY(w.write_all(remapped.data(), remapped.size()));
    }
    return out.close();
}

}  // namespace lumidex
