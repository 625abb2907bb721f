#include "vellora_protocol/frame.h"
#include "vellora_protocol/unreadable_request.h"

#include <charconv>
#include <cstring>

#include "base/utf8.h"
#include "libs/codec/codec.h"

namespace vellora::protocol {

VL_SPECIAL_MEMBERS_MOVE_ONLY_DEFAULT(ProtocolFrame);


std::string_view wire_name(SubscribeKind k) {
    switch (k) {
        case SubscribeKind::Event: return "event";
        case SubscribeKind::Sync: return "sync";
        case SubscribeKind::Command: return "command";
    }
    return "sync";
}

VL_CODEC_ENUM(SequenceKind, "SequenceKind", "action", "request")
VL_CODEC_RECORD(SequenceAllocate, "struct SequenceAllocate", field<&SequenceAllocate::sequence>("sequence"),
                field<&SequenceAllocate::count>("count"))

namespace frame {
namespace {

constexpr std::uint8_t kSubscribe = '@', kCommand = ':', kEvent = '^', kStatePatch = '$', kRequest = '?',
                       kResponse = '~';

FrameError json_error(codec::Error e) { return {FrameErrorKind::Json, std::move(e.text)}; }
FrameError unknown(std::string text) { return {FrameErrorKind::Unknown, std::move(text)}; }

// A JSON integer from 0 to 2^64-1 gives its value; anything else none.
bool unsigned_of(const codec::Value& v, std::uint64_t& out) {
    if (!v.is_uint()) return false;
    out = v.as_uint();
    return true;
}

// The payload is read straight into the frame handed out, which is then
// returned as it stands: a nested variant is never moved along the way. An
// answer's result is a free value of the frame's own parsed tree, which
// nothing reads after it: taken from the tree, not copied.
// The frame a payload is read into, made without the zeroing `K()` would do
// first (it value-initialises an aggregate of up to a few hundred bytes): an
// event or a command starts as a small alternative, which the reader
// replaces; an answer or a request gets its sequence number in place. The
// kind is made by this conversion straight into the frame, never moved.
template <class K>
struct Blank {
    std::uint64_t seq;
    operator K() const {
        if constexpr (std::is_same_v<K, frame_kind::Event>) {
            static_assert(sizeof(std::variant_alternative_t<1, protocol::Event::variant>) <= 64);
            return K{protocol::Event(std::in_place_index<1>)};
        } else if constexpr (std::is_same_v<K, frame_kind::Command>) {
            static_assert(std::is_empty_v<std::variant_alternative_t<1, protocol::Command::variant>>);
            return K{protocol::Command(std::in_place_index<1>)};
        } else {
            return K{seq, {}};
        }
    }
};

template <class K, auto Payload, bool Taking = false>
Result<ProtocolFrame, FrameError> decoded(codec::Value& v, std::uint64_t seq = 0) {
    Result<ProtocolFrame, FrameError> out(std::in_place, std::in_place_type<K>, Blank<K>{seq});
    K& k = std::get<K>(out.value());
    if constexpr (requires { k.seq; }) k.seq = seq;
    auto& p = k.*Payload;
    codec::Status s = Taking ? codec::read_taking_into(v, p) : codec::read_into(v, p);
    if (!s.ok()) out = err(json_error(std::move(s).error()));
    return out;
}

// A frame's array, its elements in order (at least two).
Result<ProtocolFrame, FrameError> decode_elements(codec::Value* a, std::size_t size) {
    std::uint64_t code64 = 0;
    unsigned_of(a[0], code64);
    const auto code = static_cast<std::uint8_t>(code64 & 0xFF);
    switch (code) {
        case kCommand: return decoded<frame_kind::Command, &frame_kind::Command::command>(a[1]);
        case kEvent: return decoded<frame_kind::Event, &frame_kind::Event::event>(a[1]);
        case kRequest:
        case kResponse: {
            if (size < 3) return err(unknown("invalid frame"));
            std::uint64_t seq = 0;
            unsigned_of(a[1], seq);  // not a number: still decoded, with seq 0
            if (code == kRequest) return decoded<frame_kind::Request, &frame_kind::Request::request>(a[2], seq);
            return decoded<frame_kind::Response, &frame_kind::Response::response, true>(a[2], seq);
        }
        case kSubscribe: {
            SubscribeKind k = SubscribeKind::Sync;
            if (a[1].is_string()) {
                if (a[1].as_string() == "event") k = SubscribeKind::Event;
                else if (a[1].as_string() == "command") k = SubscribeKind::Command;
            }
            return ProtocolFrame(frame_kind::Subscribe{k});
        }
        default: return err(unknown("invalid frame type: " + std::to_string(code)));
    }
}

}  // namespace

Result<ProtocolFrame, FrameError> decode(std::string_view text) {
    // No frame reads past its third element: the usual frame's elements are
    // read in place, without the array around them.
    codec::Value e[3];
    std::size_t n = 0;
    if (codec::parse_frame_elements(text, e, 3, n)) {
        if (n < 2) return err(unknown("invalid frame"));
        return decode_elements(e, n);
    }
    auto parsed = codec::parse_frame(text);
    if (!parsed.ok()) return err(json_error(std::move(parsed).error()));
    codec::Value& v = parsed.value();
    if (!v.is_array() || v.as_array().size() < 2) return err(unknown("invalid frame"));
    return decode_elements(v.as_array().data(), v.as_array().size());
}

namespace {

bool frame_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The unsigned integer element at `at` (after spaces), then the comma after
// it; `at` moves past the comma. What follows is not looked at, so a payload
// the reader refuses leaves the elements before it readable.
bool leading_unsigned(std::string_view text, std::size_t& at, std::uint64_t& out) {
    while (at < text.size() && frame_space(text[at])) ++at;
    if (at == text.size() || text[at] < '0' || text[at] > '9') return false;
    std::size_t used = 0;
    auto v = codec::parse_prefix(text.substr(at), used);
    if (!v.ok() || !unsigned_of(*v, out)) return false;
    at += used;
    while (at < text.size() && frame_space(text[at])) ++at;
    if (at == text.size() || text[at] != ',') return false;
    ++at;
    return true;
}

}  // namespace

std::optional<std::uint64_t> unreadable_request_seq(std::string_view text) {
    std::size_t at = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") at = 3;  // passed over as `decode` does
    while (at < text.size() && frame_space(text[at])) ++at;
    if (at == text.size() || text[at] != '[') return std::nullopt;
    ++at;
    std::uint64_t code = 0, seq = 0;
    if (!leading_unsigned(text, at, code) || (code & 0xFF) != kRequest || !leading_unsigned(text, at, seq))
        return std::nullopt;
    return seq;
}

// Frames are written into a buffer the thread keeps, then copied out once at
// their final size: no regrowth per frame. The buffer keeps its room between
// frames, so it is not zeroed again for each; one that grew past a few pages
// for a large frame is let go rather than held.
constexpr std::size_t kKeptScratch = 64 * 1024;

template <class T>
std::string framed(std::string_view head, std::uint64_t seq, bool with_seq, const T& x) {
    thread_local std::string scratch;
    std::string buf = std::move(scratch);
    if (buf.size() < 64) buf.resize(64);
    std::memcpy(buf.data(), head.data(), head.size());
    std::size_t len = head.size();
    if (with_seq) {
        const auto r = std::to_chars(buf.data() + len, buf.data() + buf.size(), seq);
        len = static_cast<std::size_t>(r.ptr - buf.data());
        buf[len++] = ',';
    }
    codec::Writer w(std::move(buf), len);
    codec::KindOf<T>::write(w, x);
    const std::string_view text = w.text();
    std::string out;
    out.reserve(text.size() + 3);
    out += text;
    buf = w.release();
    if (buf.capacity() <= kKeptScratch) scratch = std::move(buf);
    return out;
}

Result<std::string, FrameError> encode(const ProtocolFrame& f) {
    std::string out;
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, frame_kind::Subscribe>) {
                out = "[64,\"";
                out += wire_name(k.kind);
                out += '"';
            } else if constexpr (std::is_same_v<K, frame_kind::Command>) {
                out = framed("[58,", 0, false, k.command);
            } else if constexpr (std::is_same_v<K, frame_kind::Event>) {
                out = framed("[94,", 0, false, k.event);
            } else if constexpr (std::is_same_v<K, frame_kind::StatePatch>) {
                out = "[36,{\"ns\":\"sync\",\"changes\":[";
                // Sized once: the value texts (a full state is megabytes) are
                // copied a single time, into a buffer that never regrows.
                std::size_t size = out.size() + 8;
                for (const auto& p : k.patches) size += 40 + p.path.size() + (p.value ? p.value->size() : 0);
                out.reserve(size);
                for (std::size_t i = 0; i < k.patches.size(); ++i) {
                    if (i) out += ',';
                    append_json(out, k.patches[i]);
                }
                out += "]}";
            } else if constexpr (std::is_same_v<K, frame_kind::Request>) {
                out = framed("[63,", k.seq, true, k.request);
            } else {
                out = framed("[126,", k.seq, true, k.response);
            }
        },
        static_cast<const ProtocolFrame::variant&>(f));
    out += "]\r\n";
    if (!utf8::is_valid(out)) return err(unknown("protocol error; invalid frame format"));
    return out;
}

Result<protocol::Request, codec::Error> request_from_json_body(std::string_view body) {
    return codec::read_text<protocol::Request>(body);
}

Result<protocol::Command, codec::Error> command_from_json_body(std::string_view body) {
    return codec::read_text<protocol::Command>(body);
}

Result<SequenceAllocate, codec::Error> sequence_from_json_body(std::string_view body) {
    VL_TRY_ASSIGN(codec::Value v, codec::parse(body));
    // Straight from text, elements past the record's two are the text reader's own error.
    if (v.is_array() && v.as_array().size() > 2) return err(codec::Error{codec::ErrorKind::syntax, "trailing characters"});
    return codec::read<SequenceAllocate>(v);
}

}  // namespace frame
}  // namespace vellora::protocol
