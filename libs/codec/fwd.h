// What a record's own header needs to say "this type has a codec declaration":
// the descriptor types stay incomplete here, so such headers pull in nothing.
// The declaration itself (VL_CODEC_RECORD, VL_CODEC_UNION, VL_CODEC_ENUM of
// libs/codec/codec.h) goes into a .cpp file of the record's owner.
#pragma once

namespace vellora::codec {
struct RecordDesc;
struct UnionDesc;
struct EnumDesc;
}  // namespace vellora::codec

// Declare beside the type, in its namespace (found by argument-dependent lookup).
#define VL_CODEC_DECLARE_RECORD(Type) const ::vellora::codec::RecordDesc& codec_desc(const Type*)
#define VL_CODEC_DECLARE_UNION(Type) const ::vellora::codec::UnionDesc& codec_desc(const Type*)
#define VL_CODEC_DECLARE_ENUM(Type) const ::vellora::codec::EnumDesc& codec_desc(const Type*)
