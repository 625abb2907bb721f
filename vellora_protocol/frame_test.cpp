// The frame grammar: the texts of every frame kind, both ways, the refusals
// of malformed frames, and the three HTTP bodies.
#include "vellora_protocol/frame.h"
#include "vellora_protocol/unreadable_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "libs/codec/codec.h"

namespace vellora::protocol {
namespace {

using codec::Object;
using codec::Value;

// A failed encode records a non-fatal failure and yields an empty string, so the caller's
// comparison fails as well and its loop still goes on to the next case.
std::string encoded(const ProtocolFrame& f) {
    auto r = frame::encode(f);
    // The streamed text is evaluated only when the check fails, so `r.error()` is not touched on a
    // result that holds a value.
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? r.value() : std::string();
}

// The texts pin the wire form byte for byte: no spaces, `type` before the other members and CR LF
// at the end. An entry id goes out as a string (17 gives "17"), while a seq is a bare number up to
// the largest 64-bit value. A `Dissoc` patch without a value leaves the `value` key out instead of
// writing null.
TEST(FrameEncode, WritesEveryKindExactly) {
    Response ok = response::Ok{Value(Object{{"a", Value(1)}})};
    // A plain array, because `ProtocolFrame` is move-only: a `std::vector` filled from this list
    // would have to copy its elements, and the loop below must take each case by reference.
    struct Case {
        ProtocolFrame frame;
        std::string text;
    } cases[] = {
        {frame_kind::Subscribe{SubscribeKind::Sync}, "[64,\"sync\"]\r\n"},
        {frame_kind::Subscribe{SubscribeKind::Event}, "[64,\"event\"]\r\n"},
        {frame_kind::Subscribe{SubscribeKind::Command}, "[64,\"command\"]\r\n"},
        {frame_kind::Request{7, request::Ping{}}, "[63,7,{\"type\":\"ping\"}]\r\n"},
        {frame_kind::Request{0, request::GetEntryPath{17}}, "[63,0,{\"type\":\"get_entry_path\",\"id\":\"17\"}]\r\n"},
        {frame_kind::Response{7, ok}, "[126,7,{\"type\":\"ok\",\"result\":{\"a\":1}}]\r\n"},
        {frame_kind::Response{18446744073709551615ull, response::Error{"no"}},
         "[126,18446744073709551615,{\"type\":\"error\",\"message\":\"no\"}]\r\n"},
        {frame_kind::Command{command::OpenMainWindow{}}, "[58,{\"type\":\"open_main_window\"}]\r\n"},
        {frame_kind::Event{RouterEvent(router::Backward{})}, "[94,{\"ns\":\"router\",\"type\":\"backward\"}]\r\n"},
        {frame_kind::StatePatch{{Patch{PatchKind::Assoc, "/a/b", "3"}, Patch{PatchKind::Dissoc, "/x", std::nullopt},
                                 Patch{PatchKind::Concat, "notifications", "[{\"k\":\"v\"}]"}}},
         "[36,{\"ns\":\"sync\",\"changes\":[{\"type\":\"assoc\",\"path\":\"/a/b\",\"value\":3},"
         "{\"type\":\"dissoc\",\"path\":\"/x\"},{\"type\":\"concat\",\"path\":\"notifications\",\"value\":[{\"k\":\"v\"}]}]}]\r\n"},
        {frame_kind::StatePatch{}, "[36,{\"ns\":\"sync\",\"changes\":[]}]\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(encoded(c.frame), c.text);
}

// Frames of hundreds of kilobytes between small ones, with texts that grow
// sixfold when escaped: every frame is whole and nothing of the one before
// it is left in the next.
TEST(FrameEncode, LargeFramesAndTheSmallOnesAround) {
    std::string big, big_escaped;
    for (int i = 0; i < 40000; ++i) {
        big += "abcdefg\x01";
        big_escaped += "abcdefg\\u0001";
    }
    // The order of the cases is part of the test: the small frame has to follow a large one to
    // show leftover bytes. In the patch case the path is given raw and escaped by the encoder,
    // while the value is JSON text already and is given escaped; the number of 300000 digits must
    // come out digit for digit.
    const std::string small_text = "[126,2,{\"type\":\"ok\",\"result\":\"pong\"}]\r\n";
    struct Case {
        ProtocolFrame frame;
        std::string text;
    } cases[] = {
        {frame_kind::Response{2, response::Ok{Value("pong")}}, small_text},
        {frame_kind::Response{1, response::Ok{Value(big)}},
         "[126,1,{\"type\":\"ok\",\"result\":\"" + big_escaped + "\"}]\r\n"},
        {frame_kind::Response{2, response::Ok{Value("pong")}}, small_text},
        {frame_kind::StatePatch{{Patch{PatchKind::Assoc, big, "\"" + big_escaped + "\""},
                                 Patch{PatchKind::Merge, "/", "{\"a\":" + std::string(300000, '1') + "}"}}},
         "[36,{\"ns\":\"sync\",\"changes\":[{\"type\":\"assoc\",\"path\":\"" + big_escaped + "\",\"value\":\"" +
             big_escaped + "\"},{\"type\":\"merge\",\"path\":\"/\",\"value\":{\"a\":" + std::string(300000, '1') +
             "}}]}]\r\n"},
        {frame_kind::Response{2, response::Ok{Value("pong")}}, small_text},
    };
    for (const auto& c : cases) EXPECT_EQ(encoded(c.frame), c.text);
}

// A patch mixes two kinds of text: `path` is plain and gets escaped, `value` is finished JSON and
// is put in as it stands. Quoting the value as well would turn the object {"x":1} into a string.
TEST(FrameEncode, PatchTextsKeepQuotesAndBackslashesValid) {
    Patch p{PatchKind::Merge, "/a\"b\\c", "{\"x\":1}"};
    EXPECT_EQ(to_json(p), "{\"type\":\"merge\",\"path\":\"/a\\\"b\\\\c\",\"value\":{\"x\":1}}");
    // Parsing the result shows that the inserted value leaves the whole a valid JSON text, beyond
    // matching the expected string.
    EXPECT_TRUE(codec::parse(to_json(p)).ok());
    EXPECT_EQ(to_json(Patch{PatchKind::Conj, "/n", "true"}), "{\"type\":\"conj\",\"path\":\"/n\",\"value\":true}");
}

TEST(FrameEncode, RefusesTextThatIsNotUtf8) {
    // The byte 0xFF cannot occur in UTF-8. The refusal comes from `encode` itself, so such text
    // never goes out as a frame, and it has the kind `Unknown` with a fixed text, not `Json`.
    auto r = frame::encode(frame_kind::Request{1, request::Tokenize{std::string("a\xff", 2)}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FrameErrorKind::Unknown);
    EXPECT_EQ(r.error().text, "protocol error; invalid frame format");
    // These three bytes follow the pattern of a three-byte character but would stand for U+D800, a
    // surrogate, which UTF-8 does not allow. A check of lead and continuation bytes alone would
    // let them through.
    auto surrogate = frame::encode(frame_kind::Request{1, request::Tokenize{"\xed\xa0\x80"}});
    EXPECT_FALSE(surrogate.ok());
    EXPECT_TRUE(frame::encode(frame_kind::Request{1, request::Tokenize{"图片 ✓"}}).ok());
}

// `StatePatch` is left out because `decode` refuses its code 36, as RefusesMalformedFrames shows.
// The others are compared by encoding the decoded frame again, so a member lost on the way in
// shows up as a different text.
TEST(FrameDecode, EveryEncodedFrameButStatePatchReadsBack) {
    ProtocolFrame frames[] = {
        frame_kind::Subscribe{SubscribeKind::Command},
        frame_kind::Command{command::SetKeymap{"a", "k"}},
        frame_kind::Event{ViewEvent(view::ExpandFolder{12, true})},
        frame_kind::Request{9, request::CreateTag{"red", 5}},
        frame_kind::Response{9, response::Ok{Value(nullptr)}},
    };
    for (const auto& f : frames) {
        const std::string text = encoded(f);
        auto back = frame::decode(text);
        ASSERT_TRUE(back.ok()) << text << ": " << back.error().text;
        EXPECT_EQ(encoded(back.value()), text);
    }
}

TEST(FrameDecode, ReadsKindsAndSequenceNumbers) {
    // This text has no CR LF at its end and still reads; the response further down has one. The
    // line end that `encode` writes is therefore optional for `decode`.
    auto req = frame::decode("[63,1,{\"type\":\"ping\"}]");
    ASSERT_TRUE(req.ok());
    // The index follows the order of the alternatives in `ProtocolFrame`: Subscribe 0, Command 1,
    // Event 2, StatePatch 3, Request 4. The request's own index 28 is the place of `ping` among
    // the request names, counted from 0, so inserting a request before it changes this number.
    ASSERT_EQ(req->index(), 4u);
    EXPECT_EQ(std::get<frame_kind::Request>(*req).seq, 1u);
    EXPECT_EQ(std::get<frame_kind::Request>(*req).request.index(), 28u);

    // A seq that is not a non-negative integer is 0, without an error.
    for (const char* text : {"[63,\"1\",{\"type\":\"ping\"}]", "[63,-1,{\"type\":\"ping\"}]", "[63,1.5,{\"type\":\"ping\"}]"}) {
        // After `decode` a defaulted seq looks the same as a real 0. `unreadable_request_seq`,
        // tested below, keeps the two apart by giving no number for such texts.
        auto r = frame::decode(text);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(std::get<frame_kind::Request>(*r).seq, 0u) << text;
    }
    auto resp = frame::decode("[126,7,{\"type\":\"ok\",\"result\":null}]\r\n");
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(std::get<frame_kind::Response>(*resp).seq, 7u);

    // Codes count by their low 8 bits: 314 is 58, a command frame.
    auto cmd = frame::decode("[314,{\"type\":\"shutdown\"}]");
    // 314 is 256 + 58. `shutdown` is the second command after `action`, hence index 1.
    ASSERT_TRUE(cmd.ok());
    EXPECT_EQ(std::get<frame_kind::Command>(*cmd).command.index(), 1u);
    // Elements after the payload are ignored.
    auto extra = frame::decode("[58,{\"type\":\"shutdown\"},1,2]");
    EXPECT_TRUE(extra.ok());
    auto ev = frame::decode("[94,{\"ns\":\"router\",\"type\":\"backward\"},{}]");
    EXPECT_TRUE(ev.ok());

    // A subscription is not refused for its payload: "event" and "command" select their kinds, and
    // another string, a number or null falls back to `Sync`.
    struct Sub {
        const char* text;
        SubscribeKind kind;
    } subs[] = {{"[64,\"event\"]", SubscribeKind::Event}, {"[64,\"command\"]", SubscribeKind::Command},
                {"[64,\"sync\"]", SubscribeKind::Sync},   {"[64,\"other\"]", SubscribeKind::Sync},
                {"[64,5]", SubscribeKind::Sync},          {"[64,null]", SubscribeKind::Sync}};
    for (const auto& s : subs) {
        auto r = frame::decode(s.text);
        ASSERT_TRUE(r.ok()) << s.text;
        EXPECT_EQ(std::get<frame_kind::Subscribe>(*r).kind, s.kind) << s.text;
    }
}

// Spaces between the tokens of a frame and a byte order mark before it are
// passed over, as anywhere in JSON; a frame of more elements than any kind
// reads is read the same as one without them.
TEST(FrameDecode, SpacesAndAByteOrderMarkAroundTheFrame) {
    // The third text carries two elements after the payload, one of them nested, which the reader
    // has to pass over whole to find the end of the frame.
    for (const char* text : {"\xEF\xBB\xBF[63,5,{\"type\":\"ping\"}]", " \t[ 63 ,\r\n5 , { \"type\" : \"ping\" } ] \r\n",
                             "[63,5,{\"type\":\"ping\"},[1,{\"x\":2}],\"more\"]"}) {
        auto r = frame::decode(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().text;
        ASSERT_EQ(r->index(), 4u) << text;
        EXPECT_EQ(std::get<frame_kind::Request>(*r).seq, 5u) << text;
        EXPECT_EQ(std::get<frame_kind::Request>(*r).request.index(), 28u) << text;
    }
    // Ignored elements must still be valid JSON. Column 31, counted from 1, is the `]` that stands
    // where the value of "x" should be.
    auto bad = frame::decode("[63,5,{\"type\":\"ping\"},[1,{\"x\":]]");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "expected value at line 1 column 31");
}

TEST(FrameDecode, RefusesMalformedFrames) {
    // 200 nested arrays go past the parser's depth limit, so deep input ends in an error instead
    // of using up the stack. This message carries no line or column.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // Wrong shape gives `Unknown` with the codec's own text: no array, too few elements (a request
    // or response needs three, the other kinds two) or a code that cannot be read. A code that is
    // not a non-negative integer counts as 0, so 1.5 and null are both reported as type 0. Bad
    // JSON and payloads of the wrong type give `Json`. Columns count from 1: in the first trailing
    // case the frame takes 22 characters and the `x` is the 23rd; for empty input the column is 0.
    struct Case {
        std::string text;
        FrameErrorKind kind;
        std::string message;
    } cases[] = {
        {"[58]", FrameErrorKind::Unknown, "invalid frame"},
        {"{}", FrameErrorKind::Unknown, "invalid frame"},
        {"[]", FrameErrorKind::Unknown, "invalid frame"},
        {"\"x\"", FrameErrorKind::Unknown, "invalid frame"},
        {"5", FrameErrorKind::Unknown, "invalid frame"},
        {"[63,1]", FrameErrorKind::Unknown, "invalid frame"},
        {"[126,1]", FrameErrorKind::Unknown, "invalid frame"},
        {"[36,{}]", FrameErrorKind::Unknown, "invalid frame type: 36"},
        {"[-1,{}]", FrameErrorKind::Unknown, "invalid frame type: 0"},
        {"[1.5,{}]", FrameErrorKind::Unknown, "invalid frame type: 0"},
        {"[\"?\",{}]", FrameErrorKind::Unknown, "invalid frame type: 0"},
        {"[null,{}]", FrameErrorKind::Unknown, "invalid frame type: 0"},
        {"[65,{}]", FrameErrorKind::Unknown, "invalid frame type: 65"},
        {"[63,1,{\"type\":\"ping\"}]x", FrameErrorKind::Json, "trailing characters at line 1 column 23"},
        {"[63,1,", FrameErrorKind::Json, "EOF while parsing a value at line 1 column 6"},
        {"", FrameErrorKind::Json, "EOF while parsing a value at line 1 column 0"},
        {deep, FrameErrorKind::Json, "recursion limit exceeded"},
        {"[58,{\"type\":\"Shutdown\"}]", FrameErrorKind::Json,
         "unknown variant `Shutdown`, expected one of `action`, `shutdown`, `import`, `pause_sync`, `resume_sync`, "
         "`set_keymap`, `reset_keymap`, `set_preferences`, `open_modal`, `close_modal`, `reveal_entry`, "
         "`reveal_library`, `reveal_logs`, `start_drag`, `spawn_auto_updater`, `open_main_window`, "
         "`open_preferences_window`, `close_current_window`, `close_browser_view`, `reload_settings`, "
         "`schedule_anti_entropy`, `rebuild_hashtree`, `rebuild_index`, `remake_thumbs`, `begin_import`, "
         "`finish_import`, `open_url`"},
        {"[63,1,null]", FrameErrorKind::Json, "invalid type: null, expected internally tagged enum Request"},
        {"[126,1,5]", FrameErrorKind::Json, "invalid type: integer `5`, expected internally tagged enum Response"},
        {"[94,\"x\"]", FrameErrorKind::Json, "invalid type: string \"x\", expected internally tagged enum Event"},
        {"[58,{\"type\":1}]", FrameErrorKind::Json, "invalid type: integer `1`, expected variant identifier"},
    };
    for (const auto& c : cases) {
        // The fatal check has to come before `r.error()` is read, since a frame that decodes by
        // mistake has no error to look at.
        auto r = frame::decode(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        EXPECT_EQ(r.error().text, c.message) << c.text;
    }
}

// A refused request frame still names the request it was: its number is a
// plain integer before the payload, read whatever the payload holds.
TEST(FrameDecode, TheNumberOfARefusedRequestIsReadBeforeItsPayload) {
    // Empty means that no number could be read, which is not the same as the number 0.
    const std::optional<std::uint64_t> none;
    // The number is found even if the text breaks off right after it, as in `[63,11,`. The code
    // counts by its low 8 bits here too: 319 is 256 + 63. The number must be a plain JSON integer
    // that fits 64 bits, so 18446744073709551615 is read but one more, a leading zero, a sign, a
    // fraction or a quoted number gives none. A byte order mark is passed over only before the
    // frame. One literal is split before its `5` because the hex escape would otherwise take that
    // digit in.
    struct Case {
        std::string text;
        std::optional<std::uint64_t> seq;
    } cases[] = {
        {R"([63,5,{"type":"tokenize","text":"\ud800"}])", 5},
        {R"([63,6,{"type":"get_entry_path","id":"\udfff"}])", 6},
        {R"([63,7,{"type":"create_tag","name":"a\ud800","group_id":null}])", 7},
        {"\xEF\xBB\xBF [ 63 ,\r\n 8 , {\"type\":\"tokenize\",\"text\":\"\\ud800\"}]", 8},
        {R"([319,9,{"type":"ping"}]x)", 9},
        {R"([63,10,{"type":"no_such_request"}])", 10},
        {R"([63,18446744073709551615,{"type":"ping"},{"x":"\udc00"}])", 18446744073709551615u},
        {"[63,11,", 11},
        {R"([63,"5",{"text":"\ud800"}])", none},
        {R"([63,-1,{"text":"\ud800"}])", none},
        {R"([63,1.5,{"text":"\ud800"}])", none},
        {R"([63,05,{"text":"\ud800"}])", none},
        {R"([63,18446744073709551616,{"text":"\ud800"}])", none},
        {R"([63,5 6,{"text":"\ud800"}])", none},
        {"[63,\xEF\xBB\xBF" "5,{}]", none},
        {"[63,5]x", none},
        {R"([58,5,{"text":"\ud800"}])", none},
        {R"([126,5,{"type":"error","message":"\ud800"}])", none},
        {R"(["\ud800",5,{}])", none},
        {R"(x[63,5,{}])", none},
        {"", none},
    };
    for (const auto& c : cases) {
        // Each case must first be refused by `decode`, whatever the cause: an unpaired surrogate
        // escape, text after the frame, an unknown request or even a bad element after a good
        // payload.
        EXPECT_FALSE(frame::decode(c.text).ok()) << c.text;
        EXPECT_EQ(frame::unreadable_request_seq(c.text), c.seq) << c.text;
    }
}

// Frames and HTTP bodies differ here: in a frame the last of two equal keys wins, so the id is 13,
// while the same command as a body is refused in the test below.
TEST(FrameDecode, RepeatedKeysKeepTheLastValue) {
    auto r = frame::decode("[58,{\"type\":\"reveal_entry\",\"id\":\"12\",\"id\":\"13\"}]");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(std::get<command::RevealEntry>(std::get<frame_kind::Command>(*r).command).id, 13);
    // The rule holds for the tag as well as for ordinary members.
    auto twice = frame::decode("[63,2,{\"type\":\"ping\",\"type\":\"ping\"}]");
    EXPECT_TRUE(twice.ok());
}

TEST(Bodies, RequestAndCommandBodiesAreReadFromTheirText) {
    // `error` holds the whole expected message. A body may also be an array with the type first,
    // so `["ping"]` reads and `[]` lacks its `type`. The object {"type":"ping"} is 15 characters
    // long, which puts the second value at column 16.
    struct Case {
        std::string body;
        std::string error;  // empty: reads
    } requests[] = {
        {"{\"type\":\"ping\"}", ""},
        {"[\"ping\"]", ""},
        {" {\"type\":\"ping\"}\n", ""},
        {"{\"type\":\"ping\",\"type\":\"ping\"}", "duplicate field `type`"},
        {"{\"type\":\"ping\"}{}", "trailing characters at line 1 column 16"},
        {"[]", "missing field `type`"},
        {"[\"logout\",1]", "invalid length 1, expected 0 elements in sequence"},
    };
    for (const auto& c : requests) {
        // Success maps to the empty string, so one comparison covers both outcomes and an
        // unexpected success shows as a mismatch.
        auto r = frame::request_from_json_body(c.body);
        EXPECT_EQ(r.ok() ? std::string() : r.error().text, c.error) << c.body;
    }
    Case commands[] = {
        {"{\"type\":\"open_main_window\"}", ""},
        {"{\"type\":\"reload_settings\"}\n", ""},
        {"{\"type\":\"reload_settings\"}\n{}", "trailing characters at line 2 column 1"},
        {"{\"type\":\"reveal_entry\",\"id\":\"12\",\"id\":\"13\"}", "duplicate field `id`"},
        {"{\"type\":\"action\",\"action\":{\"type\":\"create\",\"data\":[7,{\"type\":\"copy_file\",\"data\":{\"ids\":[\"12\"]},\"type\":\"copy_file\"}]}}",
         "duplicate field `type`"},
    };
    for (const auto& c : commands) {
        auto r = frame::command_from_json_body(c.body);
        EXPECT_EQ(r.ok() ? std::string() : r.error().text, c.error) << c.body;
    }
}

TEST(Bodies, SequenceAllocate) {
    auto a = frame::sequence_from_json_body("{\"count\":100,\"sequence\":\"action\"}");
    // The array form takes the members in declared order, `sequence` and then `count`, while the
    // object form takes its keys in any order.
    auto b = frame::sequence_from_json_body("[\"action\",100]");
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a.value(), b.value());
    EXPECT_EQ(a->count, 100u);
    // A variant without data may also be written as an object with its name as the key and null as
    // the value. The unknown key `x` is skipped.
    auto req = frame::sequence_from_json_body("{\"sequence\":{\"request\":null},\"count\":1,\"x\":[]}");
    ASSERT_TRUE(req.ok()) << req.error().text;
    EXPECT_EQ(req->sequence, SequenceKind::Request);
    // Both members are required, and `count` must be a non-negative JSON integer: -1, 1.5 and "1"
    // are each refused with their own text. An array must have exactly two elements; a third one
    // is reported as trailing characters, without a position.
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {"{\"sequence\":\"action\"}", "missing field `count`"},
        {"{\"count\":1}", "missing field `sequence`"},
        {"{\"count\":1,\"count\":2,\"sequence\":\"action\"}", "duplicate field `count`"},
        {"[\"action\"]", "invalid length 1, expected struct SequenceAllocate with 2 elements"},
        {"[\"action\",1,2]", "trailing characters"},
        {"{\"sequence\":\"x\",\"count\":1}", "unknown variant `x`, expected `action` or `request`"},
        {"{\"sequence\":\"action\",\"count\":-1}", "invalid value: integer `-1`, expected u64"},
        {"{\"sequence\":\"action\",\"count\":1.5}", "invalid type: floating point `1.5`, expected u64"},
        {"{\"sequence\":\"action\",\"count\":\"1\"}", "invalid type: string \"1\", expected u64"},
        {"5", "invalid type: integer `5`, expected struct SequenceAllocate"},
    };
    for (const auto& c : cases) {
        auto r = frame::sequence_from_json_body(c.body);
        ASSERT_FALSE(r.ok()) << c.body;
        EXPECT_EQ(r.error().text, c.error) << c.body;
    }
}

}  // namespace
}  // namespace vellora::protocol
