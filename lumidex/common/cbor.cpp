/*
 * Writes CBOR heads, unsigned integers and text, and decodes one complete item into a Value tree.
 * An item starts with a head byte whose top three bits are the major type and whose low five bits
 * are the argument or its width; item() splits it, argument() reads the number, and the branch for
 * the type takes the payload, calling item() again for nested values. These steps share the
 * position pos_, so each must leave it just behind what it consumed. Stated lengths and counts are
 * compared with the remaining bytes before memory is reserved.
 */
#include "lumidex/common/cbor.h"

#include "lumidex/common/binary.h"

namespace lumidex::common::cbor {

// Picks the shortest form: an argument below 24 sits in the head byte, and 24 to 27 there announce
// 1, 2, 4 or 8 bytes, most significant first. With m = 0x60, an argument of 300 gives 0x79 0x01
// 0x2C.
void write_head(Major major, uint64_t arg, std::vector<uint8_t>& out) {
    uint8_t m = static_cast<uint8_t>(static_cast<uint8_t>(major) << 5);
    if (arg < 24) {
        out.push_back(static_cast<uint8_t>(m | arg));
    } else if (arg <= 0xFF) {
        out.push_back(m | 24);
        out.push_back(static_cast<uint8_t>(arg));
    } else if (arg <= 0xFFFF) {
        out.push_back(m | 25);
        for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(arg >> s));
    } else if (arg <= 0xFFFFFFFFULL) {
        out.push_back(m | 26);
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(arg >> s));
    } else {
        out.push_back(m | 27);
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(arg >> s));
    }
}

void write_unsigned(uint64_t v, std::vector<uint8_t>& out) { write_head(Major::Unsigned, v, out); }

// The text is copied without a UTF-8 check, while decode() rejects invalid text, so the caller
// must pass valid UTF-8 for the result to be readable.
void write_text(std::string_view s, std::vector<uint8_t>& out) {
    write_head(Major::Text, s.size(), out);
    out.insert(out.end(), s.begin(), s.end());
}

namespace {

// Bounds the recursion of item(), and with it the stack: depth 64 is still accepted, 65 is
// refused.
constexpr int kMaxDepth = 64;
constexpr uint64_t kIndefinite = ~0ULL;

IoError bad(const char* cause) { return invalid_data(std::string("invalid CBOR: ") + cause); }

// Keeps a view of the input, so those bytes must outlive the decoder; string contents are copied
// into the Value.
class Decoder {
public:
    explicit Decoder(Bytes in) : in_(in) {}

    // The subtraction cannot wrap, because pos_ moves forward only after a bounds check.
    size_t remaining() const { return in_.size() - pos_; }

    IoResult<uint8_t> byte() {
        if (pos_ >= in_.size()) return vellora::err(bad("unexpected end of data"));
        return in_[pos_++];
    }

    // Reads the head's argument; kIndefinite for additional info 31.
    IoResult<uint64_t> argument(uint8_t info) {
        if (info < 24) return static_cast<uint64_t>(info);
        if (info == 31) return kIndefinite;
        if (info > 27) return vellora::err(bad("reserved additional information"));
        // The codes 24 to 27 map to powers of two: 25 gives 1 << 1 = 2 bytes. Checking all n bytes
        // here lets the loop below read without further checks.
        size_t n = size_t{1} << (info - 24);
        if (remaining() < n) return vellora::err(bad("unexpected end of data"));
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = v << 8 | in_[pos_++];
        return v;
    }

    // Peeks without consuming. At the end of the input it is false, so an unfinished indefinite
    // item goes on to byte(), which reports the error.
    bool at_break() const { return pos_ < in_.size() && in_[pos_] == 0xFF; }

    IoResult<void> string_into(uint8_t major, uint64_t len, std::string& out) {
        if (len != kIndefinite) {
            // Comparing with the remaining bytes avoids the sum pos_ + len, which could overflow
            // for a huge length.
            if (len > remaining()) return vellora::err(bad("string runs past the end"));
            out.append(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<size_t>(len));
            pos_ += static_cast<size_t>(len);
            return {};
        }
        // Indefinite: definite chunks of the same major type until a break.
        for (;;) {
            if (at_break()) {
                ++pos_;
                return {};
            }
            VL_TRY_ASSIGN(uint8_t head, byte());
            if ((head >> 5) != major) return vellora::err(bad("bad chunk in an indefinite string"));
            VL_TRY_ASSIGN(uint64_t n, argument(head & 0x1F));
            // Chunks must state their length, which also keeps the recursive call below to one
            // level.
            if (n == kIndefinite) return vellora::err(bad("nested indefinite string"));
            VL_TRY(string_into(major, n, out));
        }
    }

    IoResult<Value> item(int depth) {
        if (depth > kMaxDepth) return vellora::err(bad("nesting too deep"));
        // Only a tag comes round again: its number is dropped and the item it wraps is read next.
        // The other cases return.
        for (;;) {
            VL_TRY_ASSIGN(uint8_t head, byte());
            uint8_t major = head >> 5, info = head & 0x1F;
            // Arrays and maps take their own break before calling item(), so one met here is
            // misplaced, for example between a map key and its value.
            if (major == 7 && info == 31) return vellora::err(bad("unexpected break"));
            Value v;
            switch (major) {
                case 0:
                case 1: {
                    VL_TRY_ASSIGN(uint64_t a, argument(info));
                    if (a == kIndefinite) return vellora::err(bad("indefinite integer"));
                    v.type = major == 0 ? Value::Type::Unsigned : Value::Type::Negative;
                    // A negative item keeps its raw argument n, which in CBOR stands for -1 - n:
                    // the byte 0x29 stores 9 and means -10.
                    v.number = a;
                    return v;
                }
                case 2:
                case 3: {
                    VL_TRY_ASSIGN(uint64_t a, argument(info));
                    v.type = major == 2 ? Value::Type::Bytes : Value::Type::Text;
                    VL_TRY(string_into(major, a, v.data));
                    // The check runs on the joined text, not on each chunk.
                    if (major == 3 && !is_valid_utf8(as_bytes(v.data))) return vellora::err(bad("text is not UTF-8"));
                    return v;
                }
                case 4: {
                    VL_TRY_ASSIGN(uint64_t a, argument(info));
                    v.type = Value::Type::Array;
                    if (a != kIndefinite) {
                        // An element takes at least one byte, so a larger count cannot be met and
                        // is refused before the reservation.
                        if (a > remaining()) return vellora::err(bad("array runs past the end"));
                        v.items.reserve(static_cast<size_t>(a));
                    }
                    for (uint64_t i = 0; a == kIndefinite || i < a; ++i) {
                        if (a == kIndefinite && at_break()) {
                            ++pos_;
                            break;
                        }
                        VL_TRY_ASSIGN(Value e, item(depth + 1));
                        v.items.push_back(std::move(e));
                    }
                    return v;
                }
                case 5: {
                    VL_TRY_ASSIGN(uint64_t a, argument(info));
                    v.type = Value::Type::Map;
                    if (a != kIndefinite) {
                        // An entry needs at least one byte for the key and one for the value, so 5
                        // remaining bytes allow 2 entries. Halving the remainder avoids overflow
                        // in a * 2.
                        if (a > remaining() / 2) return vellora::err(bad("map runs past the end"));
                        v.keys.reserve(static_cast<size_t>(a));
                        v.values.reserve(static_cast<size_t>(a));
                    }
                    for (uint64_t i = 0; a == kIndefinite || i < a; ++i) {
                        if (a == kIndefinite && at_break()) {
                            ++pos_;
                            break;
                        }
                        VL_TRY_ASSIGN(Value k, item(depth + 1));
                        VL_TRY_ASSIGN(Value e, item(depth + 1));
                        // Keys and values stay paired by index. Entries keep their input order,
                        // and repeated keys are all kept.
                        v.keys.push_back(std::move(k));
                        v.values.push_back(std::move(e));
                    }
                    return v;
                }
                case 6: {
                    VL_TRY_ASSIGN(uint64_t a, argument(info));
                    if (a == kIndefinite) return vellora::err(bad("indefinite tag"));
                    ++depth;  // a run of tags counts toward the depth bound
                    if (depth > kMaxDepth) return vellora::err(bad("nesting too deep"));
                    continue;
                }
                default: {
                    if (info >= 25 && info <= 27) {
                        // The float's bytes are consumed so that the next item starts in the right
                        // place, but the value itself is not stored.
                        VL_TRY(argument(info));
                        v.type = Value::Type::Float;
                        return v;
                    }
                    // Below 24 the info is the simple value, 24 takes it from the next byte, and
                    // 28 to 30 fail inside argument().
                    VL_TRY_ASSIGN(uint64_t a, argument(info));
                    v.type = Value::Type::Simple;
                    v.number = a;
                    return v;
                }
            }
        }
    }

    size_t pos_ = 0;

private:
    Bytes in_;
};

}  // namespace

IoResult<Value> decode(Bytes input) {
    Decoder d(input);
    VL_TRY_ASSIGN(Value v, d.item(0));
    // Exactly one item is accepted: bytes after it are an error, and empty input has already
    // failed in byte().
    if (d.remaining() != 0) return vellora::err(bad("trailing data"));
    return v;
}

}  // namespace lumidex::common::cbor
