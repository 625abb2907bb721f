/*
 * Translates the connection's messages between JSON text and Message values. parse decodes the
 * text, then proto_read finds the tag, looks up the fields of that variant through FieldSource and
 * converts each with a typed helper; the first failure ends the read and is returned as a JSON
 * error. Two forms are read, an object with a "type" member and an array that starts with the tag,
 * while to_text writes objects only. debug gives a separate text for people, which parse does not
 * read.
 */
#include "vellora_core/connection/protocol.h"

#include <limits>
#include <optional>

#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"

namespace vellora::core::connection::protocol {

namespace {

using namespace message;

// The position of a tag is both the case number in proto_read and the index of the Message
// alternative in to_text, so all three orders must change together. Example: "login" is at 3, and
// case 3 builds a Login.
constexpr const char* kMessageTags[] = {"ping", "pong", "close", "login", "logged_in", "new_event", "account_changed",
                                        "hashtree_changed", "synced"};

Error proto_json_error(std::string text) { return Error::from_json(std::move(text)); }

// The match is exact, case included: "Ping" finds nothing.
std::optional<std::size_t> proto_tag_index(std::string_view tag) {
    for (std::size_t i = 0; i < std::size(kMessageTags); ++i)
        if (tag == kMessageTags[i]) return i;
    return std::nullopt;
}

Error proto_unknown_variant(std::string_view tag) {
    std::string expected;
    // The separator goes before every tag but the first, giving `ping`, `pong` and so on.
    for (const char* t : kMessageTags) expected += std::string(expected.empty() ? "" : ", ") + "`" + t + "`";
    return proto_json_error("unknown variant `" + std::string(tag) + "`, expected one of " + expected);
}

Result<std::int64_t, Error> proto_int64(const codec::Value& v, const char* expected) {
    // The limit is checked before the cast: 2^63 would otherwise wrap to a negative number.
    if (v.is_uint() && v.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.as_uint());
    if (v.is_int()) return v.as_int();
    return err(proto_json_error(std::string("invalid type: ") + codec::to_text(v) + ", expected " + expected));
}

Result<std::string, Error> proto_string(const codec::Value& v) {
    if (!v.is_string()) return err(proto_json_error("invalid type: " + codec::to_text(v) + ", expected a string"));
    return v.as_string();
}

Result<bool, Error> proto_bool(const codec::Value& v) {
    if (!v.is_bool()) return err(proto_json_error("invalid type: " + codec::to_text(v) + ", expected a boolean"));
    return v.as_bool();
}

Result<records::Account, Error> proto_account(const codec::Value& v) {
    // The record's own codec does the work; its message is kept and wrapped, so callers meet one
    // kind of error.
    auto r = codec::read<records::Account>(v);
    if (!r.ok()) return err(proto_json_error(r.error().message()));
    return std::move(r).value();
}

// The fields of one variant, from the object's members by name or the array's elements in order.
struct FieldSource {
    // proto_read sets exactly one of the two pointers before any lookup; get takes the object
    // branch without a null check. Both point into the decoded value, as do the results of get, so
    // that value must outlive them.
    const codec::Value* object = nullptr;
    const codec::Array* array = nullptr;

    // The field at `pos` (array form) or named `name` (object form): missing and repeated fields are errors.
    Result<const codec::Value*, Error> get(const char* name, std::size_t pos) const {
        if (array) {
            // Element 0 is the tag, so field pos sits at pos + 1. For a login, client_version has
            // pos 2 and needs at least 4 elements.
            if (pos + 1 >= array->size())
                return err(proto_json_error("invalid length " + std::to_string(array->size()) + ", expected more fields"));
            return &(*array)[pos + 1];
        }
        const codec::Value* found = nullptr;
        // The scan runs on after a match, because only that reveals a repeated field. Members with
        // other names are skipped.
        for (const auto& m : object->as_object()) {
            if (m.key != name) continue;
            if (found) return err(proto_json_error(std::string("duplicate field `") + name + "`"));
            found = &m.value;
        }
        if (!found) return err(proto_json_error(std::string("missing field `") + name + "`"));
        return found;
    }
    Result<void, Error> done(std::size_t fields) const {
        // Catches surplus elements, which get does not see: done(3) accepts just 4 elements, the
        // tag and three fields. The object form passes whatever else it holds.
        if (array && array->size() != fields + 1)
            return err(proto_json_error("invalid length " + std::to_string(array->size()) + ", expected " +
                                        std::to_string(fields + 1) + " elements"));
        return {};
    }
};

Result<std::vector<std::uint8_t>, Error> proto_bytes(const codec::Array& a) {
    std::vector<std::uint8_t> out;
    // Starts at 1 to skip the tag: ["ping", 1, 255] gives the bytes 1 and 255, and ["ping"] alone
    // gives an empty payload. A 256 fails the whole message.
    for (std::size_t i = 1; i < a.size(); ++i) {
        if (!a[i].is_uint() || a[i].as_uint() > 255)
            return err(proto_json_error("invalid value: " + codec::to_text(a[i]) + ", expected u8"));
        out.push_back(static_cast<std::uint8_t>(a[i].as_uint()));
    }
    return out;
}

Result<Message, Error> proto_read(const codec::Value& v) {
    FieldSource src;
    std::string tag;
    if (v.is_object()) {
        src.object = &v;
        const codec::Value* type = nullptr;
        // "type" may stand anywhere among the members, so it is found before any other field is
        // interpreted.
        for (const auto& m : v.as_object()) {
            if (m.key != "type") continue;
            if (type) return err(proto_json_error("duplicate field `type`"));
            type = &m.value;
        }
        if (!type) return err(proto_json_error("missing field `type`"));
        if (!type->is_string())
            return err(proto_json_error("invalid type: " + codec::to_text(*type) + ", expected variant identifier"));
        tag = type->as_string();
    } else if (v.is_array()) {
        src.array = &v.as_array();
        // Must come before the tag is read, since an empty array has no element 0.
        if (src.array->empty()) return err(proto_json_error("invalid length 0, expected variant identifier"));
        if (!(*src.array)[0].is_string())
            return err(proto_json_error("invalid type: " + codec::to_text((*src.array)[0]) + ", expected variant identifier"));
        tag = (*src.array)[0].as_string();
    } else {
        return err(proto_json_error("invalid type: " + codec::to_text(v) + ", expected internally tagged enum Message"));
    }
    auto index = proto_tag_index(tag);
    if (!index) return err(proto_unknown_variant(tag));
    switch (*index) {
        case 0:
        case 1: {
            // The payload bytes have no field name, so {"type":"ping"} is refused and only the
            // array form is read.
            if (!src.array) return err(proto_json_error("invalid type: map, expected a byte array"));
            VL_TRY_ASSIGN(auto bytes, proto_bytes(*src.array));
            if (*index == 0) return Message(Ping{std::move(bytes)});
            return Message(Pong{std::move(bytes)});
        }
        case 2: VL_TRY(src.done(0)); return Message(Close{});
        case 3: {
            VL_TRY_ASSIGN(const codec::Value* d, src.get("device_id", 0));
            VL_TRY_ASSIGN(const codec::Value* t, src.get("access_token", 1));
            VL_TRY_ASSIGN(const codec::Value* c, src.get("client_version", 2));
            // All three lookups and the length check come before the conversions, so a missing or
            // surplus field is reported ahead of one with a wrong type.
            VL_TRY(src.done(3));
            Login l;
            VL_TRY_ASSIGN(l.device_id, proto_int64(*d, "i64"));
            VL_TRY_ASSIGN(l.access_token, proto_string(*t));
            VL_TRY_ASSIGN(l.client_version, proto_string(*c));
            return Message(std::move(l));
        }
        case 4: {
            VL_TRY_ASSIGN(const codec::Value* d, src.get("data", 0));
            VL_TRY(src.done(1));
            VL_TRY_ASSIGN(records::Account a, proto_account(*d));
            return Message(LoggedIn{std::move(a)});
        }
        case 5: VL_TRY(src.done(0)); return Message(NewEvent{});
        case 6: VL_TRY(src.done(0)); return Message(AccountChanged{});
        case 7: {
            VL_TRY_ASSIGN(const codec::Value* c, src.get("changed", 0));
            // Example: ["hashtree_changed", true] has 2 elements and passes, as does
            // {"type":"hashtree_changed","changed":true}.
            VL_TRY(src.done(1));
            VL_TRY_ASSIGN(bool changed, proto_bool(*c));
            return Message(HashtreeChanged{changed});
        }
        // Reached by index 8 only, as the table has nine tags. A tag appended to the table needs a
        // case of its own, or it would be read as Synced.
        default: VL_TRY(src.done(0)); return Message(Synced{});
    }
}

// Bytes 1 and 255 become "[1, 255]"; no bytes become "[]".
std::string proto_bytes_text(const std::vector<std::uint8_t>& b) {
    std::string out = "[";
    for (std::size_t i = 0; i < b.size(); ++i) out += (i ? ", " : "") + std::to_string(b[i]);
    return out + "]";
}

}  // namespace

std::string to_text(const Message& m) {
    codec::Writer w;
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // Nothing is written for these two: the object form built below has no place for their
            // bytes, and proto_read would not take it.
            if constexpr (std::is_same_v<T, Ping> || std::is_same_v<T, Pong>) {
                return;
            } else {
                w.begin_object();
                w.key("type");
                // Taken from the variant's index, not from T, which is why the table must follow
                // the order of the alternatives.
                w.string(kMessageTags[m.index()]);
                if constexpr (std::is_same_v<T, Login>) {
                    w.key("device_id");
                    w.raw(std::to_string(x.device_id));
                    w.key("access_token");
                    w.string(x.access_token);
                    w.key("client_version");
                    w.string(x.client_version);
                } else if constexpr (std::is_same_v<T, LoggedIn>) {
                    w.key("data");
                    // The account is already JSON text here; passing it to string would quote it
                    // as one string.
                    w.raw(codec::write(x.data));
                } else if constexpr (std::is_same_v<T, HashtreeChanged>) {
                    w.key("changed");
                    w.boolean(x.changed);
                }
                w.end_object();
            }
        },
        m);
    return w.take();
}

Result<Message, Error> parse(std::string_view text) {
    auto v = codec::parse(text);
    // Malformed JSON and a well-formed message of the wrong shape both reach the caller as JSON
    // errors.
    if (!v.ok()) return err(proto_json_error(v.error().message()));
    return proto_read(*v);
}

// The access token is replaced by a fixed mask, so the text of a Login shows neither its value nor
// its length. Strings are inserted without escaping. The final else takes every type not named
// above it, so a new alternative needs its own branch to avoid printing as Synced.
std::string debug(const Message& m) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Ping>) return "Ping(" + proto_bytes_text(x.payload) + ")";
            else if constexpr (std::is_same_v<T, Pong>) return "Pong(" + proto_bytes_text(x.payload) + ")";
            else if constexpr (std::is_same_v<T, Close>) return "Close";
            else if constexpr (std::is_same_v<T, Login>)
                return "Login { device_id: " + std::to_string(x.device_id) + ", access_token: \"***\", client_version: \"" +
                       x.client_version + "\" }";
            else if constexpr (std::is_same_v<T, LoggedIn>) return "LoggedIn { data: " + x.data.debug() + " }";
            else if constexpr (std::is_same_v<T, NewEvent>) return "NewEvent";
            else if constexpr (std::is_same_v<T, AccountChanged>) return "AccountChanged";
            else if constexpr (std::is_same_v<T, HashtreeChanged>)
                return std::string("HashtreeChanged { changed: ") + (x.changed ? "true" : "false") + " }";
            else return "Synced";
        },
        m);
}

}  // namespace vellora::core::connection::protocol
