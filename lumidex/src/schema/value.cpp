/*
 * Stores document values as a type code byte followed by a payload, and reads them back. The
 * writer switches on the variant's index, but the codes it emits are a separate numbering that the
 * reader has to mirror. Reading moves the caller's cursor past the value, so values can be laid
 * end to end. Most payloads have a fixed size or a length in front; a JSON object has neither and
 * ends where its text ends.
 */
#include "lumidex/src/schema/value.h"

#include "libs/codec/json_text.h"
#include "libs/codec/value.h"
#include "lumidex/common/binary.h"

namespace lumidex {
using common::IoError;
using common::IoErrorKind;
using vellora::err;

namespace {
void value_put_u64(std::vector<uint8_t>& out, uint64_t v) {
    uint8_t b[8];
    common::store_u64_le(v, b);
    out.insert(out.end(), b, b + 8);
}
void value_put_string(std::vector<uint8_t>& out, std::string_view s) {
    common::vint::serialize_into_vec(s.size(), out);
    out.insert(out.end(), s.begin(), s.end());
}
}  // namespace

Value Value::json_object(const vellora::codec::Value& object) {
    // Normalizing here makes equality and the stored bytes independent of the order in which
    // members were added, and the serializer counts on it. The object is const behind a shared
    // pointer, so sharing it between values can't change either.
    return Value(Data(std::in_place_index<9>, std::make_shared<const vellora::codec::Value>(object.normalized())));
}

bool Value::operator==(const Value& o) const {
    // Comparing the variants directly would compare the pointers, making two equal objects held
    // separately look different.
    if (data_.index() == 9 && o.data_.index() == 9) return *std::get<9>(data_) == *std::get<9>(o.data_);
    return data_ == o.data_;
}

// Answers for an i64 value alone; a u64 is not converted, even if it would fit.
std::optional<int64_t> Value::as_i64() const {
    if (auto* v = std::get_if<3>(&data_)) return *v;
    return std::nullopt;
}
std::optional<uint64_t> Value::as_u64() const {
    if (auto* v = std::get_if<2>(&data_)) return *v;
    return std::nullopt;
}
// Gives null for values that are not plain strings. The pointer leads into this value, so it must
// not be used after the value is changed or destroyed.
const std::string* Value::as_text() const { return std::get_if<0>(&data_); }

// Writes what a string value would write, without the need to build one.
void Value::serialize_str(std::string_view text, std::vector<uint8_t>& out) {
    out.push_back(0);
    value_put_string(out, text);
}

// Index and code differ: u64 is index 2 but code 1, and f64 is index 4 but code 6. Changing a code
// would make existing records read as another type.
void Value::serialize(std::vector<uint8_t>& out) const {
    switch (data_.index()) {
        case 0:
            serialize_str(std::get<0>(data_), out);
            break;
        case 1:
            // 7 announces an extended type and the 0 after it selects the pre-tokenized string,
            // whose payload is JSON text with a length.
            out.push_back(7);
            out.push_back(0);
            value_put_string(out, std::get<1>(data_).to_json());
            break;
        case 2:
            out.push_back(1);
            value_put_u64(out, std::get<2>(data_));
            break;
        case 3:
            out.push_back(2);
            // Keeps the plain two's complement bits, unlike a term, so -1 is eight bytes of 255.
            value_put_u64(out, static_cast<uint64_t>(std::get<3>(data_)));
            break;
        case 4:
            out.push_back(6);
            // Doubles do go through the order-keeping mapping, so the reader has to undo it: 1.0
            // is stored as 0xBFF0000000000000.
            value_put_u64(out, f64_to_u64(std::get<4>(data_)));
            break;
        case 5:
            out.push_back(9);
            out.push_back(std::get<5>(data_) ? 1 : 0);
            break;
        case 6:
            out.push_back(5);
            // Full microseconds are kept here, whereas date terms are cut to seconds.
            value_put_u64(out, static_cast<uint64_t>(std::get<6>(data_).micros));
            break;
        case 7:
            out.push_back(3);
            value_put_string(out, std::get<7>(data_).encoded_str());
            break;
        case 8: {
            out.push_back(4);
            const auto& b = std::get<8>(data_);
            common::vint::serialize_into_vec(b.size(), out);
            out.insert(out.end(), b.begin(), b.end());
            break;
        }
        case 9: {
            out.push_back(8);
            vellora::codec::Writer w;
            w.value_normalized(*std::get<9>(data_));
            const std::string& s = w.str();
            out.insert(out.end(), s.begin(), s.end());
            break;
        }
        default: {
            out.push_back(10);
            const auto& a = std::get<10>(data_);
            // The 128-bit number of the address, little-endian: the octets reversed.
            for (int i = 15; i >= 0; --i) out.push_back(a[i]);
            break;
        }
    }
}

// A failed read doesn't restore the cursor: the code byte, and often more, is already consumed. To
// try again, the caller needs its own copy of the span.
common::IoResult<Value> Value::deserialize(common::Bytes& cur) {
    VL_TRY_ASSIGN(uint8_t code, common::read_u8(cur));
    switch (code) {
        case 0: {
            VL_TRY_ASSIGN(auto s, common::read_string(cur));
            return Value::str(std::move(s));
        }
        case 1: {
            VL_TRY_ASSIGN(uint64_t v, common::read_u64(cur));
            return Value::u64(v);
        }
        case 2: {
            VL_TRY_ASSIGN(uint64_t v, common::read_u64(cur));
            return Value::i64(static_cast<int64_t>(v));
        }
        case 3: {
            VL_TRY_ASSIGN(auto s, common::read_string(cur));
            return Value::facet(Facet::from_encoded(std::move(s)));
        }
        case 4: {
            VL_TRY_ASSIGN(auto b, common::read_byte_array(cur));
            return Value::bytes(std::move(b));
        }
        case 5: {
            VL_TRY_ASSIGN(uint64_t v, common::read_u64(cur));
            return Value::date(common::DateTime{static_cast<int64_t>(v)});
        }
        case 6: {
            VL_TRY_ASSIGN(uint64_t v, common::read_u64(cur));
            return Value::f64(u64_to_f64(v));
        }
        case 7: {
            VL_TRY_ASSIGN(uint8_t ext, common::read_u8(cur));
            if (ext != 0) {
                return err(common::invalid_data("No extended field type is associated with code " + std::to_string(ext)));
            }
            VL_TRY_ASSIGN(auto s, common::read_string(cur));
            auto p = PreTokenizedString::from_json_text(s);
            if (!p.ok()) return err(IoError{IoErrorKind::Other, 0, "Failed to parse string data as Value::PreTokStr(_)."});
            return Value::pre_tok_str(std::move(p).value());
        }
        case 8: {
            size_t consumed = 0;
            // Parses one JSON value from the front of the remaining bytes and reports its length,
            // since later values may follow directly.
            auto v = vellora::codec::parse_prefix(common::as_text(cur), consumed);
            if (!v.ok()) return err(common::invalid_data(v.error().text));
            // A number or an array would parse as well, but this code stands for objects alone.
            if (!v->is_object()) return err(common::invalid_data("invalid type: expected a JSON object"));
            cur = cur.subspan(consumed);
            return Value::json_object(*v);
        }
        case 9: {
            VL_TRY_ASSIGN(uint8_t b, common::read_u8(cur));
            if (b > 1) return err(common::invalid_data("invalid bool value on deserialization, data corrupted"));
            return Value::boolean(b == 1);
        }
        case 10: {
            // Too few bytes empty the cursor, as a truncated number does.
            if (cur.size() < 16) {
                cur = {};
                return err(common::unexpected_eof());
            }
            Ipv6 a;
            // Reverses the octets back, so the first byte read becomes the last octet.
            for (int i = 0; i < 16; ++i) a[15 - i] = cur[i];
            cur = cur.subspan(16);
            return Value::ip_addr(a);
        }
        default:
            return err(common::invalid_data("No field type is associated with code " + std::to_string(code)));
    }
}

}  // namespace lumidex
