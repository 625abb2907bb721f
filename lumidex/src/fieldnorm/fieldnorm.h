// Field norms: a field's length in one document squeezed into one byte (its
// id), collected per document while a segment is written and read back from
// the segment's ".fieldnorm" file, one section of max_doc bytes per field.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lumidex/src/directory/composite_file.h"

namespace lumidex {

class Schema;
class FieldType;

// Text fields with indexing and norms on, the other indexed kinds with norms
// on; facets and JSON never.
bool has_fieldnorms(const FieldType& type);

// 256 increasing lengths, one per id: exact up to 40, then a step that doubles
// every 8 ids.
extern const std::array<uint32_t, 256> FIELD_NORMS_TABLE;

inline uint32_t id_to_fieldnorm(uint8_t id) { return FIELD_NORMS_TABLE[id]; }
// The largest id whose length is at most `fieldnorm`.
uint8_t fieldnorm_to_id(uint32_t fieldnorm);

class FieldNormReader {
public:
    // Over a field's section bytes: one id per document.
    static FieldNormReader open(OwnedBytes data);
    // The same id for every document; fields without norms score with length 1.
    static FieldNormReader constant(uint32_t num_docs, uint32_t fieldnorm);

    uint32_t num_docs() const { return num_docs_; }
    // A doc at or past num_docs (only damaged postings name one) reads as id 0.
    uint8_t fieldnorm_id(uint32_t doc) const {
        if (is_const_) return const_id_;
        return doc < num_docs_ ? data_.data()[doc] : 0;
    }
    uint32_t fieldnorm(uint32_t doc) const { return id_to_fieldnorm(fieldnorm_id(doc)); }

private:
    OwnedBytes data_;
    uint32_t num_docs_ = 0;
    bool is_const_ = false;
    uint8_t const_id_ = 0;
};

class FieldNormReaders {
public:
    // `max_doc` bounds every section: a shorter one is corrupt, a longer one
    // is read only up to max_doc.
    static LumidexResult<FieldNormReaders> open(const FileSlice& file, uint32_t max_doc, std::string file_name = {});
    // None for a field without a section.
    LumidexResult<std::optional<FieldNormReader>> get_field(Field field) const;

private:
    std::shared_ptr<const CompositeFile> file_;
    uint32_t max_doc_ = 0;
    std::string name_;
};

class FieldNormsWriter {
public:
    explicit FieldNormsWriter(const std::vector<bool>& has_fieldnorms);
    static FieldNormsWriter for_schema(const Schema& schema);

    // Documents skipped for a field get id 0; recording a field twice for one
    // document is a mistake of the caller.
    void record(uint32_t doc, Field field, uint32_t fieldnorm);
    void fill_up_to_max_doc(uint32_t max_doc);
    size_t mem_usage() const;
    // `new_to_old`, when given, re-sorts every section (byte i = old byte new_to_old[i]).
    IoResult<void> serialize(CompositeWrite& out, const std::vector<uint32_t>* new_to_old = nullptr) const;
    // The recorded bytes of a field (null without norms); read by the postings
    // serializer of a segment before the file exists.
    const std::vector<uint8_t>* buffer(Field field) const;

private:
    std::vector<std::optional<std::vector<uint8_t>>> buffers_;
};

}  // namespace lumidex
