/*
 * Runs the body of `startDrag` and the registration against the Node-API double. A test sets the
 * script's arguments, makes a call fail where needed, and then looks at three things: the requests
 * that reached the runner, the exception left pending and the references still held.
 */
#include "vellora_dnd/module.h"

#include <gtest/gtest.h>

#include "vellora_dnd/fake_node_api.h"

namespace vellora::dnd {
namespace {

using testing::FakeNodeApi;
using testing::FakeValue;

// Null is enough for both, because the double never looks at its environment or callback info.
napi_env const kEnv = nullptr;
napi_callback_info const kInfo = nullptr;

// The runner only records each request, so the size of runs tells how many drags would have taken
// place.
struct ModuleCall : ::testing::Test {
    FakeNodeApi api;
    std::vector<DragRequest> runs;

    napi_value call() {
        return call_start_drag(api, kEnv, kInfo, [&](const DragRequest& r) { runs.push_back(r); });
    }
    // The two Buffers differ in length and content, so a mix-up of source and image would show.
    void args(FakeValue* entries) { api.set_args({api.buffer({1}), api.buffer({2, 3}), entries}); }
};

TEST(StatusName, EveryStatusByItsValue) {
    EXPECT_STREQ(status_name(napi_invalid_arg), "InvalidArg");
    EXPECT_STREQ(status_name(napi_pending_exception), "PendingException");
    EXPECT_STREQ(status_name(napi_would_deadlock), "WouldDeadlock");
    EXPECT_STREQ(status_name(static_cast<napi_status>(20)), "DetachableArraybufferExpected");
    EXPECT_STREQ(status_name(static_cast<napi_status>(22)), "NoExternalBuffersAllowed");
    // napi_ok is no failure and has no name of its own; 23 and -1 lie on either side of the named
    // values.
    EXPECT_STREQ(status_name(napi_ok), "Unknown");
    EXPECT_STREQ(status_name(static_cast<napi_status>(23)), "Unknown");
    EXPECT_STREQ(status_name(static_cast<napi_status>(-1)), "Unknown");
}

// The rows of the error table that no script can cause: the runtime's own
// calls failing.
TEST_F(ModuleCall, FailingRuntimeCallsThrowTheirStatusAndRunNoDrag) {
    struct Row {
        const char* call;
        napi_status status;
        const char* code;
        const char* message;
    };
    const Row rows[] = {
        {"get_cb_info", napi_invalid_arg, "InvalidArg", "Failed to initialize napi function call."},
        {"create_reference", napi_generic_failure, "GenericFailure",
         "Failed to create reference from Buffer"},
        {"get_buffer_info", napi_arraybuffer_expected, "ArrayBufferExpected",
         "Failed to get Buffer pointer and length"},
        {"is_array", napi_generic_failure, "GenericFailure",
         "Failed to check given napi value is array"},
        {"get_array_length", napi_array_expected, "ArrayExpected", "Failed to get Array length"},
        {"get_element", napi_generic_failure, "GenericFailure",
         "Failed to get element with index `0`"},
        {"get_named_property", napi_name_expected, "NameExpected",
         "Failed to get property with field `id`"},
        {"get_value_string_utf8", napi_generic_failure, "GenericFailure",
         "Failed to convert JavaScript value `String` into String"},
    };
    for (const Row& row : rows) {
        // A forced failure stays in force, so each row needs a double of its own.
        FakeNodeApi fresh;
        // These arguments convert without error when nothing is forced, so the failure can only
        // come from the call named in the row.
        fresh.set_args({fresh.buffer(), fresh.buffer(), fresh.array({fresh.entry("1")})});
        fresh.fail(row.call, row.status);
        std::vector<DragRequest> ran;
        napi_value out =
            call_start_drag(fresh, kEnv, kInfo, [&](const DragRequest& r) { ran.push_back(r); });
        EXPECT_EQ(out, nullptr) << row.call;
        ASSERT_TRUE(fresh.thrown()) << row.call;
        EXPECT_EQ(fresh.thrown()->first, row.code) << row.call;
        EXPECT_EQ(fresh.thrown()->second, row.message) << row.call;
        EXPECT_TRUE(ran.empty()) << row.call;
        // Whichever step failed, references already taken must have been given back.
        EXPECT_EQ(fresh.live_references(), 0) << row.call;
    }
}

// The undefined result is made after the runner returns, so this failure comes too late to prevent
// the drag: one run is recorded and the script still sees an exception.
TEST_F(ModuleCall, UndefinedThatCannotBeMadeThrowsAfterTheDrag) {
    args(api.array({api.entry("1")}));
    api.fail("get_undefined", napi_generic_failure);
    EXPECT_EQ(call(), nullptr);
    EXPECT_EQ(runs.size(), 1u);
    ASSERT_TRUE(api.thrown());
    EXPECT_EQ(*api.thrown(), std::make_pair(std::string("GenericFailure"),
                                            std::string("Failed to create napi undefined value")));
}

TEST_F(ModuleCall, PendingExceptionStatusThrowsNothingNew) {
    args(api.array({api.entry("1")}));
    // Only the status is forced and no exception is really pending in the double, so anything
    // found there afterwards would have been thrown by the code under test.
    api.fail("get_element", napi_pending_exception);
    EXPECT_EQ(call(), nullptr);
    EXPECT_EQ(api.pending(),
              nullptr);  // nothing was thrown by the addon; the runtime's own exception would go on
    EXPECT_TRUE(runs.empty());
}

// Two failures that both leave an exception pending end differently. The getter's own exception
// must reach the script unchanged, while the TypeError from reading a property of null is replaced
// by an error with the code ObjectExpected.
TEST_F(ModuleCall, AScriptExceptionGoesOnAndATypeErrorGivesWay) {
    FakeValue* throwing = api.object();
    throwing->throwing.insert("id");
    args(api.array({throwing}));
    call();
    EXPECT_EQ(api.pending()->text, "thrown by the getter");
    // The getter's exception is a bare string with no code or message, which shows that it was not
    // wrapped.
    EXPECT_FALSE(api.thrown());

    FakeNodeApi other;
    other.set_args({other.buffer(), other.buffer(), other.array({other.null()})});
    call_start_drag(other, kEnv, kInfo, [](const DragRequest&) {});
    ASSERT_TRUE(other.thrown());
    EXPECT_EQ(other.thrown()->first, "ObjectExpected");
}

TEST_F(ModuleCall, ConvertsInOrderAndHoldsTheBuffersForTheCall) {
    FakeValue* second = api.object();
    second->props["id"] = api.string("b");
    // A path set to undefined must read the same as a missing one.
    second->props["path"] = api.undefined();
    args(api.array({api.entry("a", "/x/a.png"), second, api.entry("c", "")}));
    // Starts at a value no count should have, so a runner that was never called cannot pass for
    // one that saw references.
    int refs_during = -1;
    napi_value out = call_start_drag(api, kEnv, kInfo, [&](const DragRequest& r) {
        runs.push_back(r);
        refs_during = api.live_references();
    });
    EXPECT_EQ(api.at(out)->type, napi_undefined);
    ASSERT_EQ(runs.size(), 1u);
    const DragRequest& r = runs[0];
    EXPECT_EQ(std::vector<uint8_t>(r.source.begin(), r.source.end()), std::vector<uint8_t>{1});
    EXPECT_EQ(std::vector<uint8_t>(r.image.begin(), r.image.end()), (std::vector<uint8_t>{2, 3}));
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[0].path, std::optional<std::string>("/x/a.png"));
    EXPECT_EQ(r.entries[1].path, std::nullopt);
    EXPECT_EQ(r.entries[2].path, std::optional<std::string>(""));  // an empty path is a path
    // One reference for each Buffer while the drag runs, and none after the call.
    EXPECT_EQ(refs_during, 2);
    EXPECT_EQ(api.live_references(), 0);
}

TEST_F(ModuleCall, LongStringsAndNulsAreReadWhole) {
    std::string long_id(100000, '7');
    // The explicit length of 4 keeps the NUL and the "b" after it; without it the string would end
    // at "/a" and be accepted. The error names index 1, so the id of 100000 characters before it
    // was read without complaint.
    args(api.array({api.entry(long_id), api.entry("1", std::string("/a\0b", 4))}));
    call();
    EXPECT_TRUE(runs.empty());
    ASSERT_TRUE(api.thrown());
    EXPECT_EQ(api.thrown()->first, "InvalidArg");
    EXPECT_EQ(api.thrown()->second,
              "Field `path` of the element with index `1` holds a NUL character");
}

TEST(Registration, SetsStartDragOrThrowsWithTheStatus) {
    FakeNodeApi api;
    FakeValue* exports = api.object();
    // A list of its own keeps the test apart from whatever was recorded at load time. The callback
    // may be null because the double does not keep it.
    std::vector<ModuleExport> list = {
        {"startDrag", [](NodeApi& a, napi_env env) { return create_start_drag(a, env, nullptr); }}};
    napi_value out = register_exports(api, kEnv, api.handle(exports), list);
    EXPECT_EQ(api.at(out), exports);
    ASSERT_TRUE(exports->props.count("startDrag"));
    EXPECT_EQ(exports->props["startDrag"]->type, napi_function);
    EXPECT_EQ(exports->props["startDrag"]->text, "startDrag");

    FakeNodeApi failing;
    failing.fail("create_function", napi_generic_failure);
    FakeValue* none = failing.object();
    register_exports(failing, kEnv, failing.handle(none), list);
    // The failure comes before the property is set, so the exports object stays empty while the
    // exception is pending.
    EXPECT_TRUE(none->props.empty());
    ASSERT_TRUE(failing.thrown());
    EXPECT_EQ(*failing.thrown(),
              std::make_pair(std::string("GenericFailure"),
                             std::string("Failed to register function `start_drag`")));
}

}  // namespace
}  // namespace vellora::dnd
