// Each tagging style with the edge cases of its rules, as case tables.
#include <gtest/gtest.h>

#include "libs/codec/codec.h"

namespace vellora::codec {
namespace {

// ---- internally tagged ----
struct CreateTag {
    std::string name;
    // Bound with OptId and no presence flag: the key must be there, though it may hold null.
    std::optional<std::int64_t> group_id;
};
VL_CODEC_RECORD(CreateTag, "struct variant Request::CreateTag",
                field<&CreateTag::name>("name"), field<&CreateTag::group_id, OptId>("group_id"))
struct SwitchLibraryCmd {
    std::string path;
    bool move_data = false;
};
VL_CODEC_RECORD(SwitchLibraryCmd, "struct variant Request::SwitchLibrary",
                field<&SwitchLibraryCmd::path>("path"), field<&SwitchLibraryCmd::move_data>("move_data"))
struct Logout {};
// Stands for a unit variant in several unions below. The wire name belongs to the union's table,
// not to this type, so DbEvent writes the same Ping as "Flushed".
struct Ping {};
// Deriving gives the union a type of its own to attach a descriptor to, and the inherited
// constructors let a test write Request(Ping{}).
struct Request : std::variant<CreateTag, Logout, Ping, SwitchLibraryCmd> {
    using variant::variant;
};
// The entries must follow the order of the alternatives above: the position in this list is both
// the variant index and, where allowed, the numeric tag.
VL_CODEC_UNION(Request, "Request", internally("type"),
               record("create_tag"), unit("logout"), unit("ping"), record("switch_library"))

// Nested internally tagged union: its tag may be a position.
struct Password {
    std::string username;
};
VL_CODEC_RECORD(Password, "struct variant GrantType::Password", field<&Password::username>("username"))
struct RefreshToken {};
struct GrantType : std::variant<Password, RefreshToken> {
    using variant::variant;
};
VL_CODEC_UNION(GrantType, "GrantType", internally("type"), record("password"), unit("refresh_token"))
struct Login {
    GrantType grant;
};
VL_CODEC_RECORD(Login, "struct variant Request::Login", field<&Login::grant>("grant"))

// ---- adjacently tagged ----
struct All {
    std::optional<std::int64_t> folder_id;
};
// folder_id may be absent from params, but params itself may not: {"page":"all"} is refused.
VL_CODEC_RECORD(All, "struct variant FileContext::All", field<&All::folder_id, OptId>("folder_id", optional))
struct Uncategorized {};
struct Trash {
    std::optional<std::int64_t> folder_id;
};
VL_CODEC_RECORD(Trash, "struct variant FileContext::Trash", field<&Trash::folder_id, OptId>("folder_id", optional))
struct InFolder {
    std::int64_t folder_id = 0;
    std::vector<std::int64_t> ancestor_ids;
};
// Leaving out ancestor_ids gives an empty list, and writing that gives [] rather than dropping the
// key.
VL_CODEC_RECORD(InFolder, "struct variant FileContext::Folder",
                field<&InFolder::folder_id, Id>("folder_id"),
                field<&InFolder::ancestor_ids, IdList>("ancestor_ids", defaulted))
struct FileContext : std::variant<All, Uncategorized, Trash, InFolder> {
    using variant::variant;
};
// The keys here are page and params, so an object with type and data has no tag as far as this
// union is concerned.
VL_CODEC_UNION(FileContext, "FileContext", adjacently("page", "params"),
               record("all"), unit("uncategorized"), record("trash"), record("folder"))

struct Push {
    std::string route;
};
VL_CODEC_RECORD(Push, "struct variant RouterEvent::Push", field<&Push::route>("route"))
struct Clear {};
struct RouterEvent : std::variant<Push, Clear> {
    using variant::variant;
};
VL_CODEC_UNION(RouterEvent, "RouterEvent", adjacently("type", "data"), record("push"), unit("clear"))

// Tuple and newtype variants; several alternatives share one C++ type.
struct ActionCommand
    : std::variant<std::pair<std::uint64_t, FileContext>, std::uint64_t, std::uint64_t, std::uint64_t,
                   std::uint64_t, std::pair<std::uint64_t, std::string>, Ping> {
    using variant::variant;
};
// Four alternatives are plain std::uint64_t, so just the index tells abort from pause, and
// std::get by type would not compile for them. The tests compare index() instead.
VL_CODEC_UNION(ActionCommand, "ActionCommand", adjacently("type", "data"),
               tuple("create"), newtype("abort"), newtype("dismiss"), newtype("pause"), newtype("resume"),
               tuple("select"), unit("ping"))

struct IdRef : std::variant<std::int64_t, std::string> {
    using variant::variant;
};
// The integer goes through Id, so it is read from a number or a digit string and written as a
// string. The other variant takes strings alone.
VL_CODEC_UNION(IdRef, "Id", adjacently("type", "value"), newtype<Id>("real"), newtype("temp"))

// ---- externally tagged ----
struct Filter : std::variant<std::string, std::string, std::string> {
    using variant::variant;
};
// All three alternatives are strings; the key in the object is the sole thing that tells them
// apart.
VL_CODEC_UNION(Filter, "Filter", externally(), newtype("should"), newtype("must"), newtype("must_not"))

struct EntryDeleted {
    std::int64_t id = 0;
};
VL_CODEC_RECORD(EntryDeleted, "struct variant Event::EntryDeleted", field<&EntryDeleted::id, Id>("id"))
struct DbEvent : std::variant<EntryDeleted, Ping> {
    using variant::variant;
};
// These wire names are already capitalised and hold no underscore, so variant_name returns them
// unchanged for error texts.
VL_CODEC_UNION(DbEvent, "Event", externally(), record("EntryDeleted"), unit("Flushed"))

// ---- unit enum and untagged ----
enum class SortOrder { asc, desc };
VL_CODEC_ENUM(SortOrder, "SortOrder", "asc", "desc")
enum class Nothing {};
// Written by hand for an enum without names. With a count of 0 the null name table is never
// indexed, and any name is unknown.
const EnumDesc& codec_desc(const Nothing*) {
    // Static, because the function returns a reference that has to outlive the call.
    static constexpr EnumDesc d{"Nothing", nullptr, 0};
    return d;
}

struct Scalar : std::variant<std::int64_t, std::string, Ping> {
    using variant::variant;
};
// Tried in this order: integer, then string, then null. The names int, text and none do not appear
// on the wire, since untagged writing emits the bare content.
VL_CODEC_UNION(Scalar, "Scalar", untagged(), newtype("int"), newtype("text"), unit("none"))

// A free value under an untagged union whose first try fails after reading it.
struct Counted {
    Value data;
    std::uint32_t size = 0;
};
VL_CODEC_RECORD(Counted, "struct variant Payload::Counted", field<&Counted::size>("size"),
                field<&Counted::data>("data"))
struct Bare {
    Value data;
};
VL_CODEC_RECORD(Bare, "struct variant Payload::Bare", field<&Bare::data>("data"))
struct Payload : std::variant<Counted, Bare> {
    using variant::variant;
};
// The order matters: bare ignores unknown keys and would also accept an object with data and size,
// so counted has to be tried first.
VL_CODEC_UNION(Payload, "Payload", untagged(), record("counted"), record("bare"))
struct Answer {
    std::string type;
    Payload payload;
};
VL_CODEC_RECORD(Answer, "struct Answer", field<&Answer::payload>("payload"), field<&Answer::type>("type"))

struct Case {
    const char* text;
    const char* expect;  // "ok", or the error text
};

// Uses read_text, under which a repeated key is an error. The value is dropped, so a row with "ok"
// shows that the text was accepted, not what it became; the tests check values separately.
template <class T>
std::string outcome(std::string_view text) {
    auto r = read_text<T>(text);
    return r.ok() ? "ok" : r.error().message();
}

// Goes on after a mismatch and prints the row's text, so one run shows all the failing rows.
template <class T>
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.text), c.expect) << c.text;
}

// In the array form the lengths in messages leave out the tag: ["logout",1] is reported as length
// 1 and ["switch_library","/a",true,1] as length 3. Key case counts too, so Path does not fill
// path.
TEST(Internal, ShapesAndErrors) {
    run<Request>({
        {R"({"name":"a","type":"create_tag","group_id":null})", "ok"},  // tag after the fields
        {R"({"type":"logout","extra":1})", "ok"},
        {R"(["logout"])", "ok"},
        {R"(["logout",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"([])", "missing field `type`"},
        {R"({"name":"a"})", "missing field `type`"},
        {R"({"type":"ping","type":"ping"})", "duplicate field `type`"},
        {R"({"type":"pong"})", "unknown variant `pong`, expected one of `create_tag`, `logout`, `ping`, `switch_library`"},
        {R"({"type":2})", "invalid type: integer `2`, expected variant identifier"},  // outermost: a string
        {R"(null)", "invalid type: null, expected internally tagged enum Request"},
        {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum Request"},
        {R"({"type":"switch_library","move_data":true})", "missing field `path`"},
        {R"({"type":"switch_library"})", "missing field `path`"},
        {R"({"type":"switch_library","Path":"/a","move_data":true})", "missing field `path`"},
        {R"(["switch_library","/a"])", "invalid length 1, expected struct variant Request::SwitchLibrary with 2 elements"},
        {R"(["switch_library","/a",true,1])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["switch_library","/a",true])", "ok"},
        {R"({"type":"create_tag","name":"a"})", "missing field `group_id`"},
        {R"({"type":"create_tag","name":"a","group_id":null,"group_id":"1"})", "duplicate field `group_id`"},
    });
    // The same repeated tag inside a frame reads, keeping the last value.
    EXPECT_TRUE(read_frame<Request>(R"({"type":"ping","type":"ping"})").ok());
    // The tag sits between the record's members, so it has to be found before any of them can be
    // read. The digit string "7" must arrive as the number 7.
    auto r = read_text<Request>(R"({"name":"a","type":"create_tag","group_id":"7"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::get<CreateTag>(*r).group_id, 7);
}

// The grant is not the outermost value, so its tag may be 0 for password or 1 for refresh_token. 2
// is out of range, whereas -1 is not an unsigned number at all and gets the type error. Names are
// matched exactly, so Password is unknown.
TEST(Internal, NestedTagMayBeAPosition) {
    run<Login>({
        {R"({"grant":{"type":"password","username":"u"}})", "ok"},
        {R"({"grant":{"type":0,"username":"u"}})", "ok"},
        {R"({"grant":{"type":1}})", "ok"},
        {R"({"grant":{"type":2}})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"({"grant":{"type":-1}})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"grant":{"type":"Password"}})", "unknown variant `Password`, expected `password` or `refresh_token`"},
    });
}

TEST(Internal, WritesTagFirst) {
    EXPECT_EQ(write(Request(CreateTag{"a", 5})), R"({"type":"create_tag","name":"a","group_id":"5"})");
    // An empty group_id is written as null, not left out. Without the key the text could not be
    // read back, because the field is required.
    EXPECT_EQ(write(Request(CreateTag{"a", std::nullopt})), R"({"type":"create_tag","name":"a","group_id":null})");
    EXPECT_EQ(write(Request(Ping{})), R"({"type":"ping"})");
}

// A unit takes no content or null but not {}, and record content must be an object, so [null] is
// refused even though a record alone can have an array form. In the array form the content place
// is required even for a unit: ["uncategorized"] fails and ["uncategorized",null] reads.
TEST(Adjacent, FileContext) {
    run<FileContext>({
        {R"({"params":{"folder_id":"5"},"page":"trash"})", "ok"},
        {R"({"page":"trash","params":{"folder_id":"5"}})", "ok"},
        {R"({"page":"uncategorized"})", "ok"},
        {R"({"page":"uncategorized","params":null})", "ok"},
        {R"({"page":"uncategorized","params":{}})", "invalid type: map, expected unit variant FileContext::Uncategorized"},
        {R"({"page":"all"})", "missing field `params`"},  // although every field is optional
        {R"({"type":"all","data":{}})", "missing field `page`"},
        {R"({"page":"nope"})", "unknown variant `nope`, expected one of `all`, `uncategorized`, `trash`, `folder`"},
        {R"({"page":"trash","params":[null]})", "invalid type: sequence, expected struct variant FileContext::Trash"},
        {R"({"page":"folder","params":{"ancestor_ids":[]}})", "missing field `folder_id`"},
        {R"([])", "invalid length 0, expected adjacently tagged enum FileContext"},
        {R"(["trash"])", "invalid length 1, expected adjacently tagged enum FileContext"},
        {R"(["uncategorized"])", "invalid length 1, expected adjacently tagged enum FileContext"},
        {R"(["uncategorized",null])", "ok"},
        {R"(["trash",{},1])", "invalid length 3, expected 2 elements in sequence"},
        {R"("all")", "invalid type: string \"all\", expected adjacently tagged enum FileContext"},
    });
    auto a = read_text<FileContext>(R"({"params":{"folder_id":"5"},"page":"trash"})");
    auto b = read_text<FileContext>(R"({"page":"trash","params":{"folder_id":"5"}})");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(std::get<Trash>(*a).folder_id, 5);
    // Writing puts the tag first whatever order was read, so both inputs must give the same text.
    EXPECT_EQ(write(*a), write(*b));
    EXPECT_EQ(write(*a), R"({"page":"trash","params":{"folder_id":"5"}})");
    // A unit writes no params key.
    EXPECT_EQ(write(FileContext(Uncategorized{})), R"({"page":"uncategorized"})");
}

TEST(Adjacent, BothKeyOrdersGiveTheSameResult) {
    // Every content value is tried before and after the tag: same value, same error.
    const char* contents[] = {R"({"route":"/a"})", R"({"route":"/a","x":[1]})", "[]", "null", "{}", R"({"route":1})",
                              R"({"route":"/a","route":"/b"})"};
    // "0" and "1" are the positions of push and clear, and "5" is out of range. With seven
    // contents this makes 35 pairs of texts, covering good and bad tags alike.
    for (const char* tag : {"\"push\"", "\"clear\"", "0", "1", "5"}) {
        for (const char* c : contents) {
            std::string tag_first = std::string(R"({"type":)") + tag + R"(,"data":)" + c + "}";
            std::string data_first = std::string(R"({"data":)") + c + R"(,"type":)" + tag + "}";
            auto x = read_text<RouterEvent>(tag_first), y = read_text<RouterEvent>(data_first);
            // Has to stop the test on a mismatch: the branches below use both results going by x
            // alone, and taking the value of a failed read or the error of a good one would not be
            // valid.
            ASSERT_EQ(x.ok(), y.ok()) << tag_first;
            if (x.ok())
                EXPECT_EQ(write(*x), write(*y));
            else
                EXPECT_EQ(x.error().message(), y.error().message()) << tag_first;
        }
    }
    // Shows which error wins. A second data key is a duplicate, unless the first one, read as soon
    // as the tag was known, already failed: {"route":1} reports its type before the later data is
    // reached. A missing type is reported even when data is present.
    run<RouterEvent>({
        {R"({"type":"push","data":[]})", "invalid type: sequence, expected struct variant RouterEvent::Push"},
        {R"({"type":"push","data":null})", "invalid type: null, expected struct variant RouterEvent::Push"},
        {R"({"type":"clear","data":{}})", "invalid type: map, expected unit variant RouterEvent::Clear"},
        {R"({"x":1,"type":"push","y":2,"data":{"route":"/"},"z":3})", "ok"},
        {R"({"type":"push","type":"push","data":{"route":"/"}})", "duplicate field `type`"},
        {R"({"data":{"route":"/"},"data":{"route":"/"},"type":"push"})", "duplicate field `data`"},
        {R"({"type":"push","data":{"route":"/"},"type":"push"})", "duplicate field `type`"},
        {R"({"type":"push","data":{"route":"/"},"data":1})", "duplicate field `data`"},
        {R"({"type":"push","data":{"route":1},"data":1})", "invalid type: integer `1`, expected a string"},
        {R"({})", "missing field `type`"},
        {R"({"data":null})", "missing field `type`"},
    });
}

// There are seven variants, so 6 is ping and 7 is the first number refused. An abort takes a plain
// u64, for which the string "7" is an error, unlike the id fields. The tuple in create wants
// exactly two elements, and its second is itself a FileContext that may use the array form.
TEST(Adjacent, ActionCommand) {
    run<ActionCommand>({
        {R"({"type":"ping"})", "ok"},
        {R"({"type":"ping","data":null})", "ok"},
        {R"({"data":null,"type":"ping"})", "ok"},
        {R"(["ping",null])", "ok"},
        {R"(["ping"])", "invalid length 1, expected adjacently tagged enum ActionCommand"},
        {R"({"type":"ping","data":{}})", "invalid type: map, expected unit variant ActionCommand::Ping"},
        {R"({"type":"abort"})", "missing field `data`"},
        {R"({"data":7,"type":"abort"})", "ok"},
        {R"(["abort",7])", "ok"},
        {R"({"type":"abort","data":"7"})", "invalid type: string \"7\", expected u64"},
        {R"({"type":"abort","data":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"type":"create","data":[12,{"page":"uncategorized"}]})", "ok"},
        {R"({"type":"create","data":[12,["trash",{}]]})", "ok"},
        {R"({"type":"create","data":[12]})", "invalid length 1, expected tuple variant ActionCommand::Create with 2 elements"},
        {R"({"type":"create","data":[]})", "invalid length 0, expected tuple variant ActionCommand::Create with 2 elements"},
        {R"({"type":"create","data":[12,["trash",{}],3]})", "invalid length 3, expected 2 elements in sequence"},
        {R"({"type":"create","data":{}})", "invalid type: map, expected tuple variant ActionCommand::Create"},
        {R"({"type":6})", "ok"},
        {R"({"type":7})", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {R"({"type":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
        {R"({"type":"Ping"})",
         "unknown variant `Ping`, expected one of `create`, `abort`, `dismiss`, `pause`, `resume`, `select`, `ping`"},
    });
    // Position 3 is pause, counting create as 0. A number is accepted on reading, but the writer
    // gives the name.
    auto pause = read_text<ActionCommand>(R"({"type":3,"data":9})");
    ASSERT_TRUE(pause.ok());
    EXPECT_EQ(pause->index(), 3u);
    EXPECT_EQ(write(*pause), R"({"type":"pause","data":9})");
    auto create = read_text<ActionCommand>(R"(["create",[12,["folder",{"folder_id":3}]]])");
    ASSERT_TRUE(create.ok());
    // Checks three changes at once: the array forms come out as objects, the id 3 becomes "3", and
    // the absent ancestor_ids appears as an empty list.
    EXPECT_EQ(write(*create), R"({"type":"create","data":[12,{"page":"folder","params":{"folder_id":"3","ancestor_ids":[]}}]})");
}

// "4 2" is a string and so passes the type check; the refusal comes from parsing its digits. The
// temp variant does not turn a number into text.
TEST(Adjacent, IdReference) {
    run<IdRef>({
        {R"({"type":"real","value":"42"})", "ok"},
        {R"(["temp","t1"])", "ok"},
        {R"({"type":"real"})", "missing field `value`"},
        {R"({"type":"temp","value":1})", "invalid type: integer `1`, expected a string"},
        {R"({"type":"real","value":"4 2"})", "invalid digit found in string"},
    });
    // A number is accepted for an id, but the written form is the string.
    EXPECT_EQ(write(*read_text<IdRef>(R"({"type":"real","value":42})")), R"({"type":"real","value":"42"})");
}

// A bare string can name a unit variant and nothing else, so "must" is known yet refused for its
// shape, while "maybe" is not known at all. The number of keys is checked before any key is looked
// up.
TEST(External, Filter) {
    run<Filter>({
        {R"({"must":"x"})", "ok"},
        {R"("must")", "invalid type: unit variant, expected newtype variant Filter::Must"},
        {R"("maybe")", "unknown variant `maybe`, expected one of `should`, `must`, `must_not`"},
        {R"({"must":1})", "invalid type: integer `1`, expected a string"},
        {R"({"maybe":"x"})", "unknown variant `maybe`, expected one of `should`, `must`, `must_not`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"must":"x","should":"y"})", "invalid value: map, expected map with a single key"},
        {R"(3)", "invalid type: integer `3`, expected string or map"},
    });
    auto f = read_text<Filter>(R"({"must_not":"x"})");
    ASSERT_TRUE(f.ok());
    // must is a prefix of must_not, so the index shows that whole names are compared.
    EXPECT_EQ(f->index(), 2u);
    EXPECT_EQ(write(*f), R"({"must_not":"x"})");
}

TEST(External, RecordAndUnitVariants) {
    // "EntryDeleted" as a bare string fails on its shape. With {} the lookup succeeds and the
    // record reader runs, which then finds id missing.
    run<DbEvent>({
        {R"({"EntryDeleted":{"id":"3"}})", "ok"},
        {R"("EntryDeleted")", "invalid type: unit variant, expected struct variant Event::EntryDeleted"},
        {R"({"EntryDeleted":{}})", "missing field `id`"},
        {R"("Flushed")", "ok"},
        {R"({"Flushed":null})", "ok"},
        {R"(null)", "invalid type: null, expected string or map"},
    });
    EXPECT_EQ(write(DbEvent(EntryDeleted{3})), R"({"EntryDeleted":{"id":"3"}})");
    // A unit is written as a bare string, although {"Flushed":null} is read as well.
    EXPECT_EQ(write(DbEvent(Ping{})), R"("Flushed")");
}

// A unit enum takes the same two forms as an external unit variant. Unlike a nested union tag, it
// never takes a position, so 0 is a type error. With two keys the object is refused before either
// name is looked at.
TEST(UnitEnum, SortOrder) {
    run<SortOrder>({
        {R"("asc")", "ok"},
        {R"({"asc":null})", "ok"},
        {R"({"asc":{}})", "ok"},
        {R"({"asc":1})", "invalid type: integer `1`, expected unit"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"asc":null,"desc":null})", "invalid value: map, expected map with a single key"},
        {R"(0)", "invalid type: integer `0`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"("ASC")", "unknown variant `ASC`, expected `asc` or `desc`"},
        {R"({"up":null})", "unknown variant `up`, expected `asc` or `desc`"},
    });
    EXPECT_EQ(*read_text<SortOrder>(R"({"desc":{}})"), SortOrder::desc);
    EXPECT_EQ(write(SortOrder::desc), R"("desc")");
    // An enum without names has its own ending in the message, as there is no list to offer.
    EXPECT_EQ(outcome<Nothing>(R"("x")"), "unknown variant `x`, there are no variants");
}

TEST(Untagged, FirstMatchingVariantWins) {
    EXPECT_EQ(read_text<Scalar>("5")->index(), 0u);
    EXPECT_EQ(read_text<Scalar>(R"("5")")->index(), 1u);  // a plain integer takes no digit string
    EXPECT_EQ(read_text<Scalar>(R"("five")")->index(), 1u);
    EXPECT_EQ(read_text<Scalar>("null")->index(), 2u);
    // The separate errors of the three tries are not reported, just the name of the union.
    EXPECT_EQ(outcome<Scalar>("[]"), "data did not match any variant of untagged enum Scalar");
    EXPECT_EQ(write(Scalar(std::string("x"))), R"("x")");
    EXPECT_EQ(write(Scalar(Ping{})), "null");
}

// Wire names and keys alike in length and first bytes are still told apart
// by their text: the lookup's words only narrow the search.
struct LongA {
    // first_value and first_valuf are both eleven bytes long and differ in the last one, so they
    // share a word. If the tails were not compared, a value could land in the wrong field.
    std::int64_t first_value = 0;
    std::int64_t first_valuf = 0;
};
VL_CODEC_RECORD(LongA, "struct variant Alike::LongA", field<&LongA::first_value>("first_value"),
                field<&LongA::first_valuf>("first_valuf", optional))
struct LongB {};
struct Alike : std::variant<LongA, LongB> {
    using variant::variant;
};
// The same trap for variant names: equal length, and abcdefg as the first seven bytes of both.
VL_CODEC_UNION(Alike, "Alike", internally("type"), record("abcdefg_one"), unit("abcdefg_two"))

TEST(Lookup, NamesAlikeInTheirFirstBytesAreToldApart) {
    // The second field comes first in the text, so taking whichever field matches the word first
    // would swap the two values.
    auto a = read_frame<Alike>(R"({"type":"abcdefg_one","first_valuf":2,"first_value":1})");
    ASSERT_TRUE(a.ok()) << a.error().message();
    // Stops here on the wrong variant, since std::get below would throw.
    ASSERT_EQ(a->index(), 0u);
    EXPECT_EQ(std::get<LongA>(*a).first_value, 1);
    EXPECT_EQ(std::get<LongA>(*a).first_valuf, 2);
    auto b = read_frame<Alike>(R"({"type":"abcdefg_two"})");
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->index(), 1u);
    // Shares its word with both names, so the lookup has to compare and reject two tails before it
    // gives up.
    auto none = read_frame<Alike>(R"({"type":"abcdefg_thr"})");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "unknown variant `abcdefg_thr`, expected `abcdefg_one` or `abcdefg_two`");
    // first_valug shares a word with both fields but is neither. It must be skipped as unknown,
    // which leaves first_value missing.
    auto missing = read_frame<Alike>(R"({"type":"abcdefg_one","first_valug":1})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "missing field `first_value`");
    // The word of a text read at run time is the word of the same name in a table.
    const std::string text = "abcdefghijklmnopqrst\xc3\xa9";
    // Goes through the lengths 0 to 22, the empty text and the full one included. At 21 the cut
    // falls inside the final two-byte character, so both functions have to work on bytes.
    for (std::size_t n = 0; n <= text.size(); ++n)
        EXPECT_EQ(detail::text_key(std::string_view(text).substr(0, n)), detail::name_key(std::string_view(text).substr(0, n))) << n;
}

// A union's names are looked up four words to a step: each of a dozen is
// found at its place, before, in and after the last full step, also where
// names share a word with others.
template <int I>
struct Unit {};
// The number makes each Unit a distinct type. Twelve alternatives give three full steps of four in
// match_name.
struct Many : std::variant<Unit<0>, Unit<1>, Unit<2>, Unit<3>, Unit<4>, Unit<5>, Unit<6>, Unit<7>, Unit<8>, Unit<9>,
                           Unit<10>, Unit<11>> {
    using variant::variant;
};
// Names starting with abcdefg_ and one more byte share a word and sit at 1, 4, 6, 9 and 11.
// Looking for abcdefg_5 therefore stops the stepping in the first block, and the single search has
// to carry on to the last place.
VL_CODEC_UNION(Many, "Many", externally(), unit("one"), unit("abcdefg_1"), unit("two"), unit("three"),
               unit("abcdefg_2"), unit("four"), unit("abcdefg_3"), unit("five"), unit("six"), unit("abcdefg_4"),
               unit("seven"), unit("abcdefg_5"))

TEST(Lookup, EveryNameOfALargeUnionIsFoundAtItsPlace) {
    const char* names[] = {"one",  "abcdefg_1", "two", "three",     "abcdefg_2", "four",
                           "five", "abcdefg_3", "six", "abcdefg_4", "seven",     "abcdefg_5"};
    // Not simply 0 to 11: the list above has five before abcdefg_3, while the union declares them
    // the other way round, at 7 and 6.
    const std::size_t at[] = {0, 1, 2, 3, 4, 5, 7, 6, 8, 9, 10, 11};
    for (std::size_t i = 0; i < 12; ++i) {
        // The quotes make the name a JSON string, the form in which external tagging takes a unit.
        auto m = read_text<Many>("\"" + std::string(names[i]) + "\"");
        ASSERT_TRUE(m.ok()) << names[i] << ": " << m.error().message();
        EXPECT_EQ(m->index(), at[i]) << names[i];
    }
    // The first shares its word with five real names, the second is one byte shorter than those,
    // eight... is not needed here: eight is as long as three and seven, and the last is empty.
    for (const char* unknown : {"abcdefg_6", "abcdefg_", "eight", ""}) {
        auto m = read_text<Many>("\"" + std::string(unknown) + "\"");
        ASSERT_FALSE(m.ok()) << unknown;
        EXPECT_TRUE(m.error().message().starts_with("unknown variant `" + std::string(unknown) + "`, expected one of `one`"))
            << m.error().message();
    }
}

// The taking read moves free values out of the caller's tree; what it gives
// equals the copying read, also where an untagged union tries a variant that
// reads the value and then fails.
TEST(TakingRead, GivesWhatTheCopyingReadGives) {
    // The first text fits counted. In the second, data comes before a size that is no number, so
    // counted fails after reading the value and bare must still find it. The third has no size and
    // also ends up as bare.
    for (const char* text : {R"({"type":"a","payload":{"data":{"x":[1,"two",{"y":null}]},"size":3}})",
                             R"({"type":"b","payload":{"data":{"x":[1,"two",{"y":null}]},"size":"many"}})",
                             R"({"type":"c","payload":{"data":"plain"}})"}) {
        SCOPED_TRACE(text);
        const auto copied = read_frame<Answer>(text);
        ASSERT_TRUE(copied.ok()) << copied.error().message();
        // Parsed afresh and not const, because read_taking may move parts out of it.
        Value tree = *parse_frame(text);
        const auto taken = read_taking<Answer>(tree);
        ASSERT_TRUE(taken.ok()) << taken.error().message();
        EXPECT_EQ(taken->type, copied->type);
        // Checked before the values, since both alternatives have a data member and equal data
        // would not show that a different variant was chosen.
        ASSERT_EQ(taken->payload.index(), copied->payload.index());
        // The return type is spelled out so that the lambda gives a reference into the payload
        // instead of a copy.
        const Value& got = std::visit([](const auto& p) -> const Value& { return p.data; }, taken->payload);
        const Value& want = std::visit([](const auto& p) -> const Value& { return p.data; }, copied->payload);
        EXPECT_EQ(got, want);
        // Equality alone would also hold if both reads had lost the value.
        EXPECT_FALSE(got.is_null());
    }
    // Outside a taking read the tree is left as it was.
    const Value tree = *parse_frame(R"({"type":"a","payload":{"data":[1],"size":1}})");
    // A separate copy to compare with, as the tree itself is what the read might have changed.
    const Value before = tree;
    ASSERT_TRUE(read<Answer>(tree).ok());
    EXPECT_EQ(tree, before);
}

}  // namespace
}  // namespace vellora::codec
