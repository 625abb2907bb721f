/*
 * Drives ClientState through its public interface and compares exact texts: the JSON of each
 * queued patch, in queue order, and the sorted compact text of the tree. The table tests start
 * from a tree whose queue has been drained, apply changes, then take the patches and read the
 * tree, so a row sees only the patches its own changes caused. Values enter as JSON text parsed by
 * the codec, except the doubles that JSON may be unable to write. The remaining tests cover the
 * queue's counters, copies taken from the tree, path splitting and the point where pointer lookup
 * and segment walk part ways.
 */
#include "vellora_uix/state/client_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/codec/json_text.h"

namespace vellora::uix::state {
namespace {

// A text that does not parse records a failure and yields a default Value, so the test runs on.
// ASSERT_TRUE cannot be used here, because it returns void from the enclosing function.
codec::Value json(std::string_view text) {
    auto v = codec::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : codec::Value();
}

// A tree holding `initial` (an object) with an empty queue.
ClientState tree(std::string_view initial) {
    ClientState s;
    // The set at "" diffs the initial object against the empty root and queues patches for its
    // members. They are taken and dropped below; otherwise they would stand ahead of the ones a
    // test expects.
    EXPECT_TRUE(s.apply(StateChange::set("", json(initial))).ok());
    (void)s.take_patches();
    // ClientState cannot be copied, so the tree leaves by move or is built in place.
    return s;
}

// Drains the queue as it reads it: a second call without a change in between gives an empty list,
// and queued_patches() is 0 afterwards.
std::vector<std::string> patch_texts(ClientState& s) {
    std::vector<std::string> out;
    for (const auto& p : s.take_patches()) out.push_back(protocol::to_json(p));
    return out;
}

using Texts = std::vector<std::string>;

struct Case {
    const char* name;
    const char* initial;
    // Applied in this order to one tree, so a later change sees what the earlier ones left.
    std::vector<StateChange> changes;
    // The patches of all the changes together, in queue order; an empty list demands that nothing
    // was queued.
    Texts patches;
    // Compared as text, so it has to be written compact and with its keys sorted.
    const char* after;  // the tree afterwards
};

// The rows pin down which patches describe a change. One changed member becomes an assoc at its
// own path, while three in one object become a single merge at the object:
// {"a":1,"b":2,"c":3,"d":4} set to 10, 20, 30, 4 sends a, b and c but not d. Removals come first:
// {"x":{"y":2},"z":1} set to {"x":{"y":1}} gives dissoc /z, then assoc /x/y.
TEST(ClientStateTest, PatchesOfEachChange) {
    // Rows that look alike differ on purpose. On an empty tree, set at /a/b/c queues one assoc and
    // leaves the new parents unmentioned, while merge queues an assoc of {} for /a and for /a/b
    // before its own patch. Set at "" diffs the root, but set at "/" sends the whole value in one
    // assoc. Both push and extend queue a concat: push carries the bare element, extend the array.
    const std::vector<Case> cases = {
        {"set of an equal value queues nothing", R"({"a":{"b":[1,2]}})",
         {StateChange::set("/a", json(R"({"b":[1,2]})")), StateChange::set("/a/b/0", json("1"))},
         {},
         R"({"a":{"b":[1,2]}})"},
        {"set removes members the value lacks", R"({"s":{"a":1,"c":3}})",
         {StateChange::set("/s", json(R"({"a":1,"b":2})"))},
         {R"({"type":"dissoc","path":"/s/c"})", R"({"type":"assoc","path":"/s/b","value":2})"},
         R"({"s":{"a":1,"b":2}})"},
        {"merge keeps them", R"({"s":{"a":1,"c":3}})",
         {StateChange::merge("/s", json(R"({"a":1,"b":2})"))},
         {R"({"type":"assoc","path":"/s/b","value":2})"},
         R"({"s":{"a":1,"b":2,"c":3}})"},
        {"several changed members travel in one merge", R"({"o":{"a":1,"b":2,"c":3,"d":4}})",
         {StateChange::set("/o", json(R"({"a":10,"b":20,"c":30,"d":4})"))},
         {R"({"type":"merge","path":"/o","value":{"a":10,"b":20,"c":30}})"},
         R"({"o":{"a":10,"b":20,"c":30,"d":4}})"},
        {"set of the empty path diffs the root: removals first, then nested", R"({"x":{"y":2},"z":1})",
         {StateChange::set("", json(R"({"x":{"y":1}})"))},
         {R"({"type":"dissoc","path":"/z"})", R"({"type":"assoc","path":"/x/y","value":1})"},
         R"({"x":{"y":1}})"},
        {"set of a missing path creates its objects silently", "{}",
         {StateChange::set("/a/b/c", json("5"))},
         {R"({"type":"assoc","path":"/a/b/c","value":5})"},
         R"({"a":{"b":{"c":5}}})"},
        {"merge of a missing path reports each new object", "{}",
         {StateChange::merge("/a/b/c", json(R"({"k":true})"))},
         {R"({"type":"assoc","path":"/a","value":{}})", R"({"type":"assoc","path":"/a/b","value":{}})",
          R"({"type":"merge","path":"/a/b/c","value":{"k":true}})"},
         R"({"a":{"b":{"c":{"k":true}}}})"},
        {"a new empty object is still reported", "{}",
         {StateChange::set("/e", json("{}"))},
         {R"({"type":"assoc","path":"/e","value":{}})"},
         R"({"e":{}})"},
        {"set of \"/\" replaces the whole tree", R"({"a":1})",
         {StateChange::set("/", json(R"({"b":2})"))},
         {R"({"type":"assoc","path":"/","value":{"b":2}})"},
         R"({"b":2})"},
        {"remove of a key the object lacks still reports", R"({"o":{}})",
         {StateChange::remove("/o/k")},
         {R"({"type":"dissoc","path":"/o/k"})"},
         R"({"o":{}})"},
        {"remove below a missing node, and of the root, do nothing", R"({"a":1})",
         {StateChange::remove("/m/k"), StateChange::remove("/"), StateChange::remove("")},
         {},
         R"({"a":1})"},
        {"remove whose parent is a number is reported, nothing removed", R"({"a":1})",
         {StateChange::remove("/a/b")},
         {R"({"type":"dissoc","path":"/a/b"})"},
         R"({"a":1})"},
        {"remove of an array element moves the later ones down", R"({"list":[1,2,3]})",
         {StateChange::remove("/list/1")},
         {R"({"type":"dissoc","path":"/list/1"})"},
         R"({"list":[1,3]})"},
        {"push and extend append, creating a missing array", "{}",
         {StateChange::push("/notifications", json(R"({"type":"info","message":"m"})")),
          StateChange::extend("/n/list", json("[1,2]")), StateChange::extend("/n/list", json("[3]"))},
         {R"({"type":"concat","path":"/notifications","value":{"message":"m","type":"info"}})",
          R"({"type":"concat","path":"/n/list","value":[1,2]})", R"({"type":"concat","path":"/n/list","value":[3]})"},
         R"({"n":{"list":[1,2,3]},"notifications":[{"message":"m","type":"info"}]})"},
        {"concat keeps the path text as given", R"({"l":[]})",
         {StateChange::push("l", json("1")), StateChange::push(" /l ", json("2"))},
         {R"({"type":"concat","path":"l","value":1})", R"({"type":"concat","path":" /l ","value":2})"},
         R"({"l":[1,2]})"},
        {"set_if_present on a missing path does nothing", R"({"a":{"b":1}})",
         {StateChange::set_if_present("/a/c", json("2")), StateChange::set_if_present("/a/b", json("3"))},
         {R"({"type":"assoc","path":"/a/b","value":3})"},
         R"({"a":{"b":3}})"},
        {"a null on the way becomes an object", R"({"n":null})",
         {StateChange::set("/n/k", json("1"))},
         {R"({"type":"assoc","path":"/n/k","value":1})"},
         R"({"n":{"k":1}})"},
        {"an array element is replaced through its index", R"({"l":[{"a":1},2]})",
         {StateChange::set("/l/1", json("3")), StateChange::merge("/l/0", json(R"({"b":2})"))},
         {R"({"type":"assoc","path":"/l/1","value":3})", R"({"type":"assoc","path":"/l/0/b","value":2})"},
         R"({"l":[{"a":1,"b":2},3]})"},
        {"keys of the tree's own forms are found by the pointer test", R"({"~:tags|all":{"~n5":{"a":1,"b":2}}})",
         {StateChange::set_if_present("/~:tags|all/~n5/a", json("3")),
          StateChange::set("/~:tags|all/~n5", json(R"({"a":3})"))},
         {R"({"type":"assoc","path":"/~:tags|all/~n5/a","value":3})", R"({"type":"dissoc","path":"/~:tags|all/~n5/b"})"},
         R"({"~:tags|all":{"~n5":{"a":3}}})"},
        {"a decimal segment under a new node is an object key", "{}",
         {StateChange::set("/p/0", json("1"))},
         {R"({"type":"assoc","path":"/p/0","value":1})"},
         R"({"p":{"0":1}})"},
        {"paths are rebuilt: surrounding blanks and extra leading slashes go", "{}",
         {StateChange::set("  //a/b ", json("1"))},
         {R"({"type":"assoc","path":"/a/b","value":1})"},
         R"({"a":{"b":1}})"},
        {"empty segments count", "{}",
         {StateChange::set("/a//b", json("1"))},
         {R"({"type":"assoc","path":"/a//b","value":1})"},
         R"({"a":{"":{"b":1}}})"},
        {"keys with quotes and backslashes stay valid JSON", "{}",
         {StateChange::merge("/q", json(R"({"x\"y":1,"b\\s":2})"))},
         {R"({"type":"merge","path":"/q","value":{"b\\s":2,"x\"y":1}})"},
         R"({"q":{"b\\s":2,"x\"y":1}})"},
        {"a tag name with a slash makes a deeper path", "{}",
         {StateChange::set("/tempids/~sa/b", json(R"("7")"))},
         {R"({"type":"assoc","path":"/tempids/~sa/b","value":"7"})"},
         R"({"tempids":{"~sa":{"b":"7"}}})"},
    };
    for (const auto& c : cases) {
        ClientState s = tree(c.initial);
        // apply takes its change by value, so passing the const row element hands over a copy and
        // the table stays intact.
        for (const auto& ch : c.changes) EXPECT_TRUE(s.apply(ch).ok()) << c.name;
        EXPECT_EQ(patch_texts(s), c.patches) << c.name;
        EXPECT_EQ(s.text(), c.after) << c.name;
    }
}

// Puts each pair to three judges that have to agree: holds() before the change, the queue after
// apply(), and json_equal() on the bare values. The types decide, not the numeric value, so 0
// against -0.0 is a change because one is an integer and the other a double.
TEST(ClientStateTest, IntegersNeverEqualDoubles) {
    struct Eq {
        const char* old_value;
        const char* new_value;
        // True when setting the new value over the old one has to queue something, that is, when
        // the two are unequal.
        bool patch;
    };
    const std::vector<Eq> cases = {
        {"1", "1.0", true},     {"1.0", "1", true},        {"1", "1", false},       {"1.5", "1.5", false},
        {"-1", "-1", false},    {"-1", "-1.0", true},      {"0", "-0.0", true},     {"[1]", "[1.0]", true},
        {R"({"a":1})", R"({"a":1.0})", true},              {"true", "1", true},     {"null", "{}", true},
        {R"("1")", "1", true},  {"[]", "{}", true},        {"18446744073709551615", "18446744073709551615", false},
        // Members in another order or given twice: the last one counts.
        {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},   {R"({"a":1,"b":3})", R"({"a":2,"b":3,"a":1})", false},
        {R"({"a":1,"b":2})", R"({"a":1,"a":1})", true},    {R"({"a":[1,{"b":null}]})", R"({"a":[1,{"b":null}]})", false},
        {R"({"a":[1,{"b":null}]})", R"({"a":[1,{"b":false}]})", true},
    };
    for (const auto& c : cases) {
        // Wraps the old value as member v, so "1" gives {"v":1}. holds() has to be asked before
        // apply(), since afterwards the tree has the new value.
        ClientState s = tree(std::string(R"({"v":)") + c.old_value + "}");
        // Told without applying: never held where applying changes something,
        // and always held where it does not, unless members are out of order
        // or repeated (then not known).
        const bool held = s.holds(StateChange::set("/v", json(c.new_value)));
        if (json(c.new_value).is_normal()) {
            EXPECT_EQ(held, !c.patch) << c.old_value << " -> " << c.new_value;
        } else {
            // A false from holds() does not prove a difference. With {"a":1,"b":2} in the tree,
            // {"b":2,"a":1} is not reported as held, yet applying it queues nothing.
            EXPECT_FALSE(held) << c.old_value << " -> " << c.new_value;
        }
        ASSERT_TRUE(s.apply(StateChange::set("/v", json(c.new_value))).ok());
        // apply() succeeds whether or not the value differs, so only the queue shows that
        // something changed.
        EXPECT_EQ(s.queued_patches() != 0, c.patch) << c.old_value << " -> " << c.new_value;
        EXPECT_EQ(json_equal(json(c.old_value), json(c.new_value)), !c.patch) << c.old_value << " vs " << c.new_value;
    }
    // Members given in another order, or twice, are the same object.
    EXPECT_TRUE(json_equal(json(R"({"a":1,"b":2})"), json(R"({"b":2,"a":1})")));
    EXPECT_EQ(sorted_json_text(json(R"({"b":2,"a":1,"b":3})")), R"({"a":1,"b":3})");
}

// Each row fails at a different point of the walk or on the kind of value. In /l/5/k the walk
// stops at the index, before k is looked at; in /s/x/y it stops at x, the first key asked of a
// string. An index equal to the length is refused too, so /l/2 on two elements does not append;
// push and extend do that.
TEST(ClientStateTest, RefusedChangesLeaveTreeAndQueueAlone) {
    struct Bad {
        StateChange change;
        // The whole message, including the index and length or the key and node filled in from the
        // tree.
        const char* message;
    };
    const std::vector<Bad> cases = {
        {StateChange::set("/l/x", json("1")), "expect number key"},
        {StateChange::set("/l/5/k", json("1")), "index out of range: 5 of JSON array of length 2"},
        {StateChange::merge("/l/2", json("1")), "index out of range: 2 of JSON array of length 2"},
        {StateChange::remove("/l/2"), "index out of range: 2 of JSON array of length 2"},
        {StateChange::remove("/l/x"), "expect number key"},
        {StateChange::set("/s/x/y", json("1")), R"(cannot assoc key x to JSON: "text")"},
        {StateChange::merge("/n/k", json("{}")), "cannot assoc key k to JSON: 5"},
        {StateChange::push("/o", json("1")), "expect json array"},
        {StateChange::extend("/l", json("1")), "expect json array"},
        {StateChange::extend("/new", json(R"({"a":1})")), "expect json array"},
    };
    // Also the expected text after a refusal, so it must stay compact and sorted: l, n, o, s.
    const char* initial = R"({"l":[1,2],"n":5,"o":{},"s":"text"})";
    for (const auto& c : cases) {
        ClientState s = tree(initial);
        auto r = s.apply(c.change);
        // Stops the test here on an unexpected success, because the next line reads the error of
        // the result.
        ASSERT_FALSE(r.ok()) << c.change.path;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(s.text(), initial) << c.change.path;
        EXPECT_EQ(s.queued_patches(), 0u) << c.change.path;
    }
    // Remove through a string, or below a missing element, is no error: the walk just ends.
    ClientState s = tree(initial);
    // A set at this path is refused in the table above. Here x, the parent of the member to
    // remove, cannot be reached, so there is nothing to remove.
    EXPECT_TRUE(s.apply(StateChange::remove("/s/x/y")).ok());
    // Compare /l/2 in the table: there the bad index is the element to remove and is an error,
    // while here 9 is only a step on the way.
    EXPECT_TRUE(s.apply(StateChange::remove("/l/9/y")).ok());
    // Unlike the removal of a key that an existing object lacks, which still queues a dissoc,
    // these two queue nothing.
    EXPECT_EQ(s.queued_patches(), 0u);
}

TEST(ClientStateTest, FullStateAndQueue) {
    // Built directly, since the counts below start from the empty queue of a new state.
    ClientState s;
    EXPECT_EQ(s.text(), "{}");
    ASSERT_TRUE(s.apply(StateChange::set("/b", json("[1,2]"))).ok());
    ASSERT_TRUE(s.apply(StateChange::set("/a", json(R"({"z":null,"y":"\u00e9"})"))).ok());
    EXPECT_EQ(s.queued_patches(), 2u);
    // The two patches queued so far are replaced, which is why the next check finds a single
    // merge; it already contains both sets.
    s.reset_to_full();
    EXPECT_EQ(patch_texts(s), Texts{R"({"type":"merge","path":"/","value":{"a":{"y":"é","z":null},"b":[1,2]}})"});
    EXPECT_EQ(s.queued_patches(), 0u);
    EXPECT_EQ(s.queued_bytes(), 0u);

    // The snapshot is a copy, members sorted.
    codec::Value snap = s.snapshot();
    EXPECT_EQ(codec::to_text(snap), R"({"a":{"y":"é","z":null},"b":[1,2]})");
    // This change comes after the snapshot, which must go on showing member a. It also queues a
    // dissoc, which is discarded before the count of 0 below.
    ASSERT_TRUE(s.apply(StateChange::remove("/a")).ok());
    EXPECT_EQ(codec::to_text(snap), R"({"a":{"y":"é","z":null},"b":[1,2]})");
    // Pointer segments index arrays from zero, so /b/1 of [1,2] is 2. The dereference relies on
    // that element being there.
    EXPECT_EQ(codec::to_text(*s.get("/b/1")), "2");
    EXPECT_FALSE(s.get("/a").has_value());

    // Without patches kept, the tree still changes and nothing is queued.
    s.discard_patches();
    s.set_keep_patches(false);
    // A merge of a value that is not an object stores it as it is: c is created as an object and d
    // becomes 1.
    ASSERT_TRUE(s.apply(StateChange::merge("/c/d", json("1"))).ok());
    ASSERT_TRUE(s.apply(StateChange::push("/b", json("3"))).ok());
    EXPECT_EQ(s.queued_patches(), 0u);
    EXPECT_EQ(s.text(), R"({"b":[1,2,3],"c":{"d":1}})");
    s.reset_to_full();  // asked for on purpose: queued anyway
    EXPECT_EQ(s.queued_patches(), 1u);
}

TEST(ClientStateTest, NotFiniteDoublesAreNull) {
    ClientState s;
    // The value is built from a double directly, as JSON text has no way to write infinity. The
    // finite 2.5 below shows that ordinary doubles pass through unchanged.
    ASSERT_TRUE(s.apply(StateChange::set("/f", codec::Value(std::numeric_limits<double>::infinity()))).ok());
    ASSERT_TRUE(s.apply(StateChange::set("/g", codec::Value(2.5))).ok());
    EXPECT_EQ(patch_texts(s),
              (Texts{R"({"type":"assoc","path":"/f","value":null})", R"({"type":"assoc","path":"/g","value":2.5})"}));
}

TEST(ClientStateTest, SplitPath) {
    using Segs = std::vector<std::string>;
    EXPECT_EQ(split_path(""), Segs{});
    // Splits like "", though a set tells the two apart: "" diffs the root and "/" replaces it.
    EXPECT_EQ(split_path("/"), Segs{});
    // Trimming leaves "///", and skipping the leading slashes leaves nothing, so this is the root
    // as well.
    EXPECT_EQ(split_path("  ///  "), Segs{});
    EXPECT_EQ(split_path("/a//b"), (Segs{"a", "", "b"}));
    // Only leading slashes are skipped. A trailing one adds an empty last segment, so "/a/" names
    // the member "" inside a, not a itself.
    EXPECT_EQ(split_path("/a/"), (Segs{"a", ""}));
    EXPECT_EQ(split_path("a/b"), (Segs{"a", "b"}));
    // A tilde is kept as written; splitting does no pointer unescaping.
    EXPECT_EQ(split_path("/~:tags|all/~n5"), (Segs{"~:tags|all", "~n5"}));
}

TEST(ClientStateTest, SetUsesPointerForTheObjectTest) {
    // "/a~1b" names the member "a/b" as a pointer, so the set diffs against
    // it, but the walk follows the segment "a~1b", which does not exist.
    ClientState s = tree(R"({"a/b":{"k":1}})");
    // The pointer finds {"k":1}, whose k differs from the new 2, so there is something to send.
    // The patch is a merge at the path as given, not an assoc at its k, because the walk has to
    // create "a~1b".
    ASSERT_TRUE(s.apply(StateChange::set("/a~1b", json(R"({"k":2})"))).ok());
    EXPECT_EQ(patch_texts(s), Texts{R"({"type":"merge","path":"/a~1b","value":{"k":2}})"});
    // The old member keeps its k of 1 beside the new one. It comes first because "/" sorts before
    // "~".
    EXPECT_EQ(s.text(), R"({"a/b":{"k":1},"a~1b":{"k":2}})");
}

}  // namespace
}  // namespace vellora::uix::state
