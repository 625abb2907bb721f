// Every message kind read from a frame payload and written back with its
// exact text, and the refusals with their exact texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/codec/codec.h"
#include "vellora_protocol/frame.h"

namespace vellora::protocol {
namespace {

// Canonical texts: read as a frame payload would be, then written back unchanged.
template <class T>
void expect_canonical(const std::vector<std::string>& texts) {
    // The failure messages carry the text itself, because every case fails at the same source
    // line. A fatal check returns from this helper only, so the calling test goes on with its next
    // list while the remaining texts of this one are skipped.
    for (const auto& t : texts) {
        // `read_frame` takes the payload alone, without the code and line end of a frame, and
        // follows the frame rules, under which a repeated key keeps its last value. `codec::write`
        // likewise gives only the payload.
        auto r = codec::read_frame<T>(t);
        ASSERT_TRUE(r.ok()) << t << ": " << r.error().text;
        EXPECT_EQ(codec::write(r.value()), t);
    }
}

// `in` is a form that the reader accepts, `out` the canonical text that the same message is
// written as.
struct Alike {
    std::string in, out;
};
// Shows where the reader is more lenient than the writer: reordered or unknown keys, array forms,
// positions for names and left-out optional members read, but they are not what comes out again.
template <class T>
void expect_alike(const std::vector<Alike>& cases) {
    for (const auto& c : cases) {
        auto r = codec::read_frame<T>(c.in);
        ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text;
        EXPECT_EQ(codec::write(r.value()), c.out) << c.in;
    }
}

// `error` is the complete message, so a change of wording counts as a failure.
struct Refusal {
    std::string in, error;
};
template <class T>
void expect_refused(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
        auto r = codec::read_frame<T>(c.in);
        // This check has to be fatal: a text that reads by mistake has no error for the next line
        // to compare.
        ASSERT_FALSE(r.ok()) << c.in;
        EXPECT_EQ(r.error().text, c.error) << c.in;
    }
}

// The names stand in the order of the request variants, as the error text lists them, so a new or
// renamed request changes this string. Counted from 0, `ping` is 28, the index that the frame
// tests expect.
const char* kRequestNames =
    "`login`, `logout`, `check_for_updates`, `get_sessions`, `get_settings`, `get_library_status`, "
    "`get_library_size`, `get_entry_path`, `get_assoc_apps`, `create_entry`, `create_folder`, "
    "`get_selected_entries`, `tokenize`, `get_selected_tags`, `get_tags`, `get_tag_groups`, `create_tag`, "
    "`create_tag_group`, `validate_library`, `switch_library`, `remove_session`, `finish_setup`, `get_plugins`, "
    "`install_plugin`, `uninstall_plugin`, `upgrade_plugin`, `get_browser_site_script`, `dump_state`, `ping`, "
    "`get_core_version`, `get_all_folders`, `upload_file`";

// Canonical means fixed member order, no spaces, and optional members written as null instead of
// being left out. Ids are strings and may be negative, as "-7" shows. `upload_file` differs: its
// `parent_id` is a bare number and its bytes are an array of numbers. The three `login` lines
// cover the nested `grant`, which has a `type` tag of its own.
TEST(Request, EveryVariantWritesItsCanonicalText) {
    expect_canonical<Request>({
        R"({"type":"login","grant":{"type":"password","username":"u","password":"p"}})",
        R"({"type":"login","grant":{"type":"code","code":"c","redirect_uri":"r"}})",
        R"({"type":"login","grant":{"type":"refresh_token","refresh_token":"t"}})",
        R"({"type":"logout"})", R"({"type":"check_for_updates"})", R"({"type":"get_sessions"})",
        R"({"type":"get_settings"})", R"({"type":"get_library_status"})", R"({"type":"get_library_size"})",
        R"({"type":"get_entry_path","id":"17"})", R"({"type":"get_assoc_apps","id":"-7"})",
        R"({"type":"create_folder","name":null,"parent_id":null})",
        R"({"type":"create_folder","name":"n","parent_id":"1"})", R"({"type":"get_selected_entries"})",
        R"({"type":"tokenize","text":"a b"})", R"({"type":"get_selected_tags"})",
        R"({"type":"get_tags","tag_name":"x"})", R"({"type":"get_tag_groups","tag_id":null})",
        R"({"type":"create_tag","name":"a","group_id":"5"})", R"({"type":"create_tag_group","name":"g","color":null})",
        R"({"type":"validate_library","path":"/l"})", R"({"type":"switch_library","path":"/l","move_data":true})",
        R"({"type":"remove_session","path":"/l"})", R"({"type":"finish_setup"})", R"({"type":"get_plugins"})",
        R"({"type":"install_plugin","plugin_id":"p"})", R"({"type":"uninstall_plugin","plugin_id":"p"})",
        R"({"type":"upgrade_plugin","plugin_id":"p"})", R"({"type":"get_browser_site_script","site_id":"s"})",
        R"({"type":"dump_state"})", R"({"type":"ping"})", R"({"type":"get_core_version"})",
        R"({"type":"get_all_folders"})",
        R"({"type":"upload_file","file_data":[1,2,255],"thumb_data":null,"parent_id":12,"file_name":"a.png","url":null,"link":null,"description":null})",
    });
}

TEST(Request, AcceptedFormsAndRefusals) {
    // In the array form the type comes first and the fields follow in declared order, so
    // ["create_tag","a",null] has a null `group_id`. Id fields are lenient: 17 and "+42" both
    // read, and a number that is no integer, such as 1.5, gives 0 and not an error. In
    // `upload_file` the optional members may be missing and come out as null.
    expect_alike<Request>({
        {R"(["ping"])", R"({"type":"ping"})"},
        {R"({"type":"logout","extra":1})", R"({"type":"logout"})"},
        {R"({"name":"a","type":"create_tag","group_id":null})", R"({"type":"create_tag","name":"a","group_id":null})"},
        {R"(["create_tag","a",null])", R"({"type":"create_tag","name":"a","group_id":null})"},
        {R"({"type":"get_entry_path","id":17})", R"({"type":"get_entry_path","id":"17"})"},
        {R"({"type":"get_entry_path","id":"+42"})", R"({"type":"get_entry_path","id":"42"})"},
        {R"({"type":"get_entry_path","id":1.5})", R"({"type":"get_entry_path","id":"0"})"},
        {R"({"type":"upload_file","file_data":[],"parent_id":5,"file_name":"f"})",
         R"({"type":"upload_file","file_data":[],"thumb_data":null,"parent_id":5,"file_name":"f","url":null,"link":null,"description":null})"},
    });
    // Being nullable does not make a member optional: `create_folder` accepts a null `parent_id`
    // but refuses a missing one. An id string must be digits throughout, so "4 2" fails, and the
    // empty string has its own message. The `parent_id` of `upload_file` is a plain integer and
    // does not take "5". The nested `grant` accepts a position for its tag, and 3 is one past its
    // last variant.
    expect_refused<Request>({
        {R"({"type":"Ping"})", std::string("unknown variant `Ping`, expected one of ") + kRequestNames},
        {R"({"type":"create_folder","name":"n"})", "missing field `parent_id`"},
        {R"({"type":"switch_library","path":"/l"})", "missing field `move_data`"},
        {R"({"type":"upload_file","file_data":[],"parent_id":"5","file_name":"f"})",
         "invalid type: string \"5\", expected i64"},
        {R"({"type":"get_entry_path","id":"4 2"})", "invalid digit found in string"},
        {R"({"type":"get_entry_path","id":""})", "cannot parse integer from empty string"},
        {R"(["logout",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"([])", "missing field `type`"},
        {R"({"id":1})", "missing field `type`"},
        {R"(null)", "invalid type: null, expected internally tagged enum Request"},
        {R"({"type":"login","grant":{"type":"code","code":"c"}})", "missing field `redirect_uri`"},
        {R"({"type":"login","grant":{"type":3}})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
    });
}

TEST(Response, BothVariants) {
    expect_canonical<Response>({R"({"type":"ok","result":{"a":[1,"x",null],"b":1.5}})", R"({"type":"ok","result":null})",
                                R"({"type":"error","message":"bad"})"});
    // A free value is written with its members in key order.
    expect_alike<Response>({{R"({"result":{"b":1,"a":2},"type":"ok"})", R"({"type":"ok","result":{"a":2,"b":1}})"}});
    // With just two variants the message names both with "or"; longer lists use "expected one of".
    expect_refused<Response>({{R"({"type":"ok"})", "missing field `result`"},
                              {R"({"type":"fine"})", "unknown variant `fine`, expected `ok` or `error`"}});
}

// Two kinds of id appear here. `reveal_entry` carries an entry id, written as a string, while
// `close_browser_view` carries a bare number. A drag item keeps its `path` key even if it is null.
// `action` wraps a complete action command with its own `type`.
TEST(Command, EveryVariantWritesItsCanonicalText) {
    expect_canonical<Command>({
        R"({"type":"action","action":{"type":"ping"}})", R"({"type":"shutdown"})", R"({"type":"import"})",
        R"({"type":"pause_sync"})", R"({"type":"resume_sync"})", R"({"type":"set_keymap","action":"a","key":"k"})",
        R"({"type":"reset_keymap","action":"a"})", R"({"type":"set_preferences","value":{"a":1,"b":[true]}})",
        R"({"type":"open_modal","value":null})", R"({"type":"close_modal"})", R"({"type":"reveal_entry","id":"12"})",
        R"({"type":"reveal_library"})", R"({"type":"reveal_logs"})",
        R"({"type":"start_drag","items":[{"id":"5","path":null},{"id":"6","path":"/p"}],"image":"img"})",
        R"({"type":"spawn_auto_updater"})", R"({"type":"open_main_window"})", R"({"type":"open_preferences_window"})",
        R"({"type":"close_current_window"})", R"({"type":"close_browser_view","id":3})", R"({"type":"reload_settings"})",
        R"({"type":"schedule_anti_entropy"})", R"({"type":"rebuild_hashtree"})", R"({"type":"rebuild_index"})",
        R"({"type":"remake_thumbs"})", R"({"type":"begin_import","count":4})", R"({"type":"finish_import"})",
        R"({"type":"open_url","url":"https://example.invalid/"})",
    });
}

TEST(Command, AcceptedFormsAndRefusals) {
    // Declared fields come out in declared order, whatever order they came in: `key` before
    // `action` is turned round. A free value has no declared order and is sorted by key at every
    // depth, so {"z":1,"a":{"y":2,"b":3}} becomes {"a":{"b":3,"y":2},"z":1}. A client therefore
    // cannot rely on the key order of preferences it sent.
    expect_alike<Command>({
        {R"(["open_main_window"])", R"({"type":"open_main_window"})"},
        {R"({"type":"shutdown","extra":1})", R"({"type":"shutdown"})"},
        {R"({"key":"k","type":"set_keymap","action":"a"})", R"({"type":"set_keymap","action":"a","key":"k"})"},
        {R"(["set_keymap","a","k"])", R"({"type":"set_keymap","action":"a","key":"k"})"},
        {R"({"type":"reveal_entry","id":12})", R"({"type":"reveal_entry","id":"12"})"},
        {R"({"type":"set_preferences","value":{"z":1,"a":{"y":2,"b":3}}})",
         R"({"type":"set_preferences","value":{"a":{"b":3,"y":2},"z":1}})"},
    });
    // The length in an array error leaves out the type: ["set_keymap","a"] holds one field where
    // two are needed. The command's own tag must be a name, so {"type":1} is refused, unlike the
    // tags of some nested enums below. A number is accepted for the id of `reveal_entry` but not
    // for that of a drag item, which is a plain string.
    expect_refused<Command>({
        {R"(["set_keymap","a"])", "invalid length 1, expected struct variant Command::SetKeymap with 2 elements"},
        {R"({"type":"set_keymap","action":"a"})", "missing field `key`"},
        {R"({"type":"close_browser_view","id":"3"})", "invalid type: string \"3\", expected usize"},
        {R"({"type":"begin_import","count":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"action":{"type":"ping"}})", "missing field `type`"},
        {R"({"type":"start_drag","items":[{"id":5}],"image":"i"})", "invalid type: integer `5`, expected a string"},
        {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Command"},
    });
}

TEST(CommanderCommand, TagsByNameOrPosition) {
    // The lines stand in variant order, so `filter_by_folder` is position 2 and `open_url`
    // position 6. Ids are strings here too.
    expect_canonical<CommanderCommand>({R"({"type":"filter_by_filename"})", R"({"type":"filter_by_keyword"})",
                                        R"({"type":"filter_by_folder","id":"12"})", R"({"type":"filter_by_tag","id":"3"})",
                                        R"({"type":"escape"})", R"({"type":"backspace"})",
                                        R"({"type":"open_url","url":"u"})"});
    // Nested in the view event that carries it, the tag may be a position too.
    expect_alike<Event>({{R"({"ns":"view","type":"commander_execute","data":{"command":{"type":2,"id":"5"}}})",
                          R"({"ns":"view","type":"commander_execute","data":{"command":{"type":"filter_by_folder","id":"5"}}})"}});
    // Seven variants make 6 the last valid position. A command without `type` is refused even if
    // its other members would fit one of the variants.
    expect_refused<Event>({{R"({"ns":"view","type":"commander_execute","data":{"command":{"type":7}}})",
                            "invalid value: integer `7`, expected variant index 0 <= i < 7"},
                           {R"({"ns":"view","type":"commander_execute","data":{"command":{"id":"5"}}})",
                            "missing field `type`"}});
}

// These commands keep their content under `data`, apart from `type`. The number in it is a full
// unsigned 64-bit value, written bare; the `resume` line uses the largest one. `create` and
// `select` hold two parts, so their `data` is an array of the number and an object, while `abort`
// and its like hold the number alone.
TEST(ActionCommand, EveryVariant) {
    expect_canonical<ActionCommand>({
        R"({"type":"create","data":[7,{"type":"paste"}]})", R"({"type":"abort","data":7})",
        R"({"type":"dismiss","data":7})", R"({"type":"pause","data":7})", R"({"type":"resume","data":18446744073709551615})",
        R"({"type":"select","data":[7,{"kind":"entry_name_conflict","value":1,"apply_all":false}]})",
        R"({"type":"ping"})",
    });
    // `data` may stand before `type`, although its meaning depends on the type, so the reader must
    // be able to hold it back until the tag is known. A position works as the tag: 1 is `abort`.
    // For the variant without data, null counts as no data and is dropped when written. The answer
    // inside `select` may be an array too, read in the order `kind`, `value`, `apply_all`.
    expect_alike<ActionCommand>({
        {R"({"data":[7,{"data":{"ids":["12"]},"type":"copy_file"}],"type":"create"})",
         R"({"type":"create","data":[7,{"type":"copy_file","data":{"ids":["12"]}}]})"},
        {R"(["abort",7])", R"({"type":"abort","data":7})"},
        {R"({"type":1,"data":7})", R"({"type":"abort","data":7})"},
        {R"({"type":"ping","data":null})", R"({"type":"ping"})"},
        {R"(["ping",null])", R"({"type":"ping"})"},
        {R"({"type":"select","data":[7,["entry_name_conflict",2,true]]})",
         R"({"type":"select","data":[7,{"kind":"entry_name_conflict","value":2,"apply_all":true}]})"},
    });
    // The array form needs both places, so ["ping"] fails where {"type":"ping"} reads. Integers
    // are not taken from strings, and `value` ends at 65535, which makes 65536 the first number
    // refused. Not every enum accepts positions: the command's tag does, while `kind` wants a
    // string or a map and refuses 0. Seven variants give 6 as the last position.
    expect_refused<ActionCommand>({
        {R"({"type":"abort","data":"7"})", "invalid type: string \"7\", expected u64"},
        {R"({"type":"abort"})", "missing field `data`"},
        {R"(["ping"])", "invalid length 1, expected adjacently tagged enum ActionCommand"},
        {R"({"type":"ping","data":0})", "invalid type: integer `0`, expected unit variant ActionCommand::Ping"},
        {R"({"type":"create","data":[7]})", "invalid length 1, expected tuple variant ActionCommand::Create with 2 elements"},
        {R"({"type":"select","data":[7,{"kind":0,"value":1,"apply_all":true}]})",
         "invalid type: integer `0`, expected string or map"},
        {R"({"type":"select","data":[7,{"kind":"entry_name_conflict","value":65536,"apply_all":true}]})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"type":"select","data":[7,{"kind":"entry_name_conflict","value":1}]})", "missing field `apply_all`"},
        {R"({"type":7,"data":1})", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {R"("ping")", "invalid type: string \"ping\", expected adjacently tagged enum ActionCommand"},
    });
}

// Variants without content have no `data` key, while null members inside `data` are written out.
// Tags come in two shapes that must not be mixed: adding or updating uses "id" with an id or
// "name" with a `temp_id` and a name, and removing uses "real" or "temp" with the value directly.
// The -3 shows that a rating is signed.
TEST(Action, EveryVariantWritesItsCanonicalText) {
    expect_canonical<Action>({
        R"({"type":"copy_file","data":{"ids":["12","13"]}})",
        R"({"type":"copy_file_path","data":{"ids":["12"]}})",
        R"({"type":"paste"})",
        R"({"type":"create_folder","data":{"name":null,"parent_id":"1","at":null,"before":false}})",
        R"({"type":"sort_subfolders_by_name","data":{"id":"3","reverse":true}})",
        R"({"type":"delete_all_trash_entries"})",
        R"({"type":"delete_entry","data":{"ids":["12"]}})",
        R"({"type":"move_entry","data":{"ids":["5"],"parent_id":null,"at":"6","before":true}})",
        R"({"type":"move_folder","data":{"ids":["5"],"parent_id":"1","at":null,"before":false}})",
        R"({"type":"move_folder_to_edge","data":{"id":"5","top":true}})",
        R"({"type":"move_entry_to_trash","data":{"ids":["5"]}})",
        R"({"type":"open_entry_with","data":{"ids":["5"],"app_name":"n","app_path":"/p"}})",
        R"({"type":"refresh_thumbs","data":{"ids":["5"]}})",
        R"({"type":"customize_thumb","data":{"id":"5","path":"/t.png"}})",
        R"({"type":"re_upload_files","data":{"ids":["5"]}})",
        R"({"type":"restore_all_trash_entries"})",
        R"({"type":"restore_trash_entry","data":{"ids":["5"]}})",
        R"({"type":"update_entry_description","data":{"ids":["5"],"description":"d"}})",
        R"({"type":"update_entry_link","data":{"ids":["5"],"link":"l"}})",
        R"({"type":"update_entry_rating","data":{"ids":["5"],"rating":-3}})",
        R"({"type":"update_entry_name","data":{"id":"5","name":"n"}})",
        R"({"type":"update_entry_sync_normal","data":{"id":"5"}})",
        R"({"type":"update_entry_only_local","data":{"id":"5"}})",
        R"({"type":"update_entry_only_online","data":{"id":"5"}})",
        R"({"type":"update_entry_tags","data":{"entry_ids":["5"],"tags":[{"type":"id","value":"7"},{"type":"name","value":{"temp_id":"t1","name":"red"}}]}})",
        R"({"type":"add_entry_tags","data":{"entry_ids":["5"],"tags":[]}})",
        R"({"type":"remove_entry_tags","data":{"entry_ids":["5"],"tag_ids":[{"type":"real","value":"7"},{"type":"temp","value":"t1"}]}})",
        R"({"type":"create_tag","data":{"name":"n","group_id":null}})",
        R"({"type":"delete_tags","data":{"tag_ids":["5"]}})",
        R"({"type":"rename_tags","data":{"tag_ids":["5","6"],"to":"x"}})",
        R"({"type":"create_tag_group","data":{"name":"g","color":"#fff"}})",
        R"({"type":"delete_tag_group","data":{"id":"5"}})",
        R"({"type":"update_tag_group_name","data":{"id":"5","name":"g"}})",
        R"({"type":"update_tag_group_color","data":{"id":"5","color":null}})",
        R"({"type":"move_tags_to_group","data":{"tag_ids":["5"],"group_id":"9"}})",
        R"({"type":"sort_tag_groups","data":{"group_ids":["5","4"],"at":null,"before":false}})",
    });
}

TEST(Action, AcceptedFormsAndRefusals) {
    // Defaults differ by member: a `create_folder` with just its `parent_id` gets a null `name`
    // and `at` and a false `before`. Lists of ids are read element by element, and one that is no
    // number is dropped without an error: ["12","x",13] becomes ["12","13"]. Code that acts on
    // such a list cannot assume that it has as many ids as the client sent.
    expect_alike<Action>({
        {R"({"type":2,"data":null})", R"({"type":"paste"})"},
        {R"({"type":"create_folder","data":{"parent_id":null}})",
         R"({"type":"create_folder","data":{"name":null,"parent_id":null,"at":null,"before":false}})"},
        {R"({"type":"delete_entry","data":{"ids":["12","x",13]}})", R"({"type":"delete_entry","data":{"ids":["12","13"]}})"},
        {R"({"type":"update_entry_rating","data":{"ids":["12"]}})",
         R"({"type":"update_entry_rating","data":{"ids":["12"],"rating":null}})"},
        {R"({"type":"delete_tags","data":{"tag_ids":["5"]}})", R"({"type":"delete_tags","data":{"tag_ids":["5"]}})"},
    });
    // `before` may be left out for `create_folder` but not for `move_folder`, so defaults belong
    // to the single action. Leniency ends at the list itself: "12" in place of an array is
    // refused, with a message of its own. The content of a struct variant must be an object, and a
    // variant without content accepts null but not {}. 2147483648 is 2^31, one more than a signed
    // 32-bit rating can hold.
    expect_refused<Action>({
        {R"({"type":37})", "invalid value: integer `37`, expected variant index 0 <= i < 37"},
        {R"({"type":"paste","data":{}})", "invalid type: map, expected unit variant Action::Paste"},
        {R"({"type":"move_folder","data":{"ids":["5"],"parent_id":null,"at":null}})", "missing field `before`"},
        {R"({"type":"copy_file","data":[["12"]]})", "invalid type: sequence, expected struct variant Action::CopyFile"},
        {R"({"type":"delete_entry","data":{"ids":"12"}})", "Need an array"},
        {R"({"type":"remove_entry_tags","data":{"entry_ids":["12"],"tag_ids":["5"]}})",
         "invalid type: string \"5\", expected adjacently tagged enum Id"},
        {R"({"type":"update_entry_rating","data":{"ids":[],"rating":2147483648}})",
         "invalid value: integer `2147483648`, expected i32"},
    });
    auto unknown = codec::read_frame<Action>(R"({"type":"CopyFile","data":{"ids":[]}})");
    ASSERT_FALSE(unknown.ok());
    // `rfind` with start 0 can match only at the beginning, so the result 0 means that the message
    // starts with this text. The rest of the long name list is left unchecked, and a later action
    // does not break the test.
    EXPECT_EQ(unknown.error().text.rfind("unknown variant `CopyFile`, expected one of `copy_file`, `copy_file_path`, `paste`, ", 0), 0u);
}

// An event is read in two steps: `ns` picks the inner union, which then reads `type` and `data`
// from the same object. For that reason a unit event is just the two tags, and one with content
// has three members.
TEST(Event, EnvelopeAndRouterEvents) {
    // A route without parameters has no `params` key at all, unlike the optional members elsewhere
    // that are written as null. Its `modal` is written even when false.
    expect_canonical<Event>({
        R"({"ns":"router","type":"push","data":{"route":{"id":3,"page":"files_folder","params":{"folder_id":"12","ancestor_ids":["1","5"]},"modal":false}}})",
        R"({"ns":"router","type":"replace","data":{"route":{"id":0,"page":"index","modal":true}}})",
        R"({"ns":"router","type":"remove_current"})", R"({"ns":"router","type":"backward"})",
        R"({"ns":"router","type":"forward"})", R"({"ns":"router","type":"close_modal"})",
        R"({"ns":"router","type":"do_close_modal"})", R"({"ns":"router","type":"refresh"})",
        R"({"ns":"router","type":"clear"})", R"({"ns":"router","type":"connect"})",
        R"({"ns":"router","type":"disconnect"})",
    });
    // Key order does not matter, even with `data` first and `ns` last. The array form lists `ns`,
    // `type` and `data` in that order. The inner type may be a position, and 3 is `backward`. A
    // route needs no more than its page here: the missing id becomes 0 and `modal` false.
    expect_alike<Event>({
        {R"({"ns":"router","type":"backward","data":null})", R"({"ns":"router","type":"backward"})"},
        {R"({"type":"backward","ns":"router"})", R"({"ns":"router","type":"backward"})"},
        {R"(["router","backward",null])", R"({"ns":"router","type":"backward"})"},
        {R"({"ns":"router","type":3})", R"({"ns":"router","type":"backward"})"},
        {R"({"data":{"route":{"page":"index"}},"type":"push","ns":"router"})",
         R"({"ns":"router","type":"push","data":{"route":{"id":0,"page":"index","modal":false}}})"},
    });
    // The two tags follow different rules: `type` may be a number from 0 to 10, while `ns` must be
    // a name, so 0 is refused there. Names are matched with their case. In the array form the
    // envelope takes the first element before the inner union counts, which is why
    // ["router","backward"] is reported as length 1. The array form must hold a null for the
    // missing data of a unit event; the object form may leave the key out.
    expect_refused<Event>({
        {R"({"ns":"router","type":"backward","data":{}})", "invalid type: map, expected unit variant RouterEvent::Backward"},
        {R"({"ns":"router","type":"push"})", "missing field `data`"},
        {R"({"ns":"router","type":"push","data":{}})", "missing field `route`"},
        {R"({"ns":"router","type":"push","data":[]})", "invalid type: sequence, expected struct variant RouterEvent::Push"},
        {R"(["router","backward"])", "invalid length 1, expected adjacently tagged enum RouterEvent"},
        {R"([])", "missing field `ns`"},
        {R"({"type":"backward"})", "missing field `ns`"},
        {R"({"ns":"router","type":11})", "invalid value: integer `11`, expected variant index 0 <= i < 11"},
        {R"({"ns":"router","type":"Backward"})",
         "unknown variant `Backward`, expected one of `push`, `replace`, `remove_current`, `backward`, `forward`, "
         "`close_modal`, `do_close_modal`, `refresh`, `clear`, `connect`, `disconnect`"},
        {R"({"ns":0,"type":"backward"})", "invalid type: integer `0`, expected variant identifier"},
        {R"({"ns":"Router","type":"backward"})",
         "unknown variant `Router`, expected one of `router`, `client`, `window`, `view`, `page`, `core`, `app`"},
        {R"("router")", "invalid type: string \"router\", expected internally tagged enum Event"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum Event"},
    });
}

TEST(Event, ClientAndWindowEvents) {
    // Filters map a filter type to a list of objects with one key each, where the key is the
    // occurrence and the value is a string, ids included. An empty map and an empty list are both
    // kept as they are. Window positions may be negative, as x is -20. The optional sizes of
    // `resize` are written as null.
    expect_canonical<Event>({
        R"({"ns":"client","type":"connect"})", R"({"ns":"client","type":"disconnect"})",
        R"({"ns":"client","type":"add_filters","data":{"filters":{"filename":[{"should":"cat"},{"must_not":"dog"}],"tag":[{"must":"12"}]}}})",
        R"({"ns":"client","type":"set_filters","data":{"filters":{}}})",
        R"({"ns":"client","type":"del_filters","data":{"filters":{"rating":[]}}})",
        R"({"ns":"client","type":"clear_filters"})",
        R"({"ns":"client","type":"copy_tags","data":{"tag_ids":["12","7"]}})",
        R"({"ns":"client","type":"add_color","data":{"color":"#ff0000"}})",
        R"({"ns":"window","type":"init","data":{"width":800,"height":600,"navbar_height":40,"filter_bar_height":30,"scrollbar_width":8}})",
        R"({"ns":"window","type":"move","data":{"x":-20,"y":5}})",
        R"({"ns":"window","type":"resize","data":{"width":1,"height":2,"navbar_height":null,"filter_bar_height":null,"sidebar_width":null,"inspector_width":null,"scrollbar_width":null}})",
        R"({"ns":"window","type":"layout","data":{"mode":"timeline","show_sidebar":true,"show_inspector":false,"show_filter_bar":true}})",
        R"({"ns":"window","type":"quit"})", R"({"ns":"window","type":"close"})", R"({"ns":"window","type":"focus"})",
        R"({"ns":"window","type":"blur"})",
    });
    // An id list treats null and unreadable strings differently: "x" is dropped while null becomes
    // 0, so ["12","x",7,null] comes out as ["12","7","0"]. Positions 6 for `copy_tags` and 3 for
    // `layout` hold the places noted in interface_events.h. A `resize` may omit its optional
    // sizes; unknown keys in `data` are skipped.
    expect_alike<Event>({
        {R"({"ns":"client","type":"copy_tags","data":{"tag_ids":["12","x",7,null]}})",
         R"({"ns":"client","type":"copy_tags","data":{"tag_ids":["12","7","0"]}})"},
        {R"({"ns":"client","type":"add_color","data":{"color":"c","x":1}})",
         R"({"ns":"client","type":"add_color","data":{"color":"c"}})"},
        {R"({"ns":"client","type":6,"data":{"tag_ids":[]}})", R"({"ns":"client","type":"copy_tags","data":{"tag_ids":[]}})"},
        {R"({"ns":"window","type":3,"data":{"mode":"waterfall","show_sidebar":true,"show_inspector":true,"show_filter_bar":true}})",
         R"({"ns":"window","type":"layout","data":{"mode":"waterfall","show_sidebar":true,"show_inspector":true,"show_filter_bar":true}})"},
        {R"({"ns":"window","type":"resize","data":{"width":1,"height":2,"navbar_height":null}})",
         R"({"ns":"window","type":"resize","data":{"width":1,"height":2,"navbar_height":null,"filter_bar_height":null,"sidebar_width":null,"inspector_width":null,"scrollbar_width":null}})"},
    });
    // `init` has no optional members: without `scrollbar_width` it is refused, although `resize`
    // may omit the same member. Coordinates are signed 32-bit, so 2147483648 is one too many, and
    // 1.5 is refused rather than rounded. Sizes are unsigned and refuse -1. "true" is a string,
    // not a boolean. A position outside the range is reported before the missing `data` is
    // noticed, as in the case with type 8.
    expect_refused<Event>({
        {R"({"ns":"client","type":"copy_tags","data":{"tag_ids":"12"}})", "Need an array"},
        {R"({"ns":"client","type":"add_color","data":{"color":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"ns":"client","type":8})", "invalid value: integer `8`, expected variant index 0 <= i < 8"},
        {R"({"ns":"window","type":"init","data":{"width":1,"height":1,"navbar_height":1,"filter_bar_height":1}})",
         "missing field `scrollbar_width`"},
        {R"({"ns":"window","type":"move","data":{"x":2147483648,"y":0}})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"ns":"window","type":"move","data":{"x":1.5,"y":0}})", "invalid type: floating point `1.5`, expected i32"},
        {R"({"ns":"window","type":"init","data":{"width":-1,"height":1,"navbar_height":1,"filter_bar_height":1,"scrollbar_width":1}})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"ns":"window","type":"layout","data":{"mode":"timeline","show_sidebar":"true","show_inspector":false,"show_filter_bar":true}})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"ns":"window","type":"init","data":null})", "invalid type: null, expected struct variant WindowEvent::Init"},
    });
}

TEST(Event, ViewEvents) {
    // `page_id` and `view_id` are bare numbers, whereas folder ids are strings. The factor 1.25
    // has an exact binary form and is written back with the same digits.
    expect_canonical<Event>({
        R"({"ns":"view","type":"scroll","data":{"page_id":1,"view_id":2,"x":0,"y":480}})",
        R"({"ns":"view","type":"resize","data":{"page_id":1,"view_id":2,"width":3,"height":4}})",
        R"({"ns":"view","type":"zoom","data":{"page_id":1,"view_id":2,"factor":1.25}})",
        R"({"ns":"view","type":"focus_folder","data":{"id":"12"}})", R"({"ns":"view","type":"defocus_folder"})",
        R"({"ns":"view","type":"try_editing_focused_folder_name"})",
        R"({"ns":"view","type":"start_editing_folder_name","data":{"id":"12"}})",
        R"({"ns":"view","type":"finish_editing_folder_name","data":{"id":"12","name":"n"}})",
        R"({"ns":"view","type":"expand_folder","data":{"id":"12","expand":true}})",
        R"({"ns":"view","type":"expand_folders_recursively","data":{"id":"12","expand":false}})",
        R"({"ns":"view","type":"set_show_status","data":{"show":false}})", R"({"ns":"view","type":"commander_open"})",
        R"({"ns":"view","type":"commander_close"})", R"({"ns":"view","type":"commander_toggle"})",
        R"({"ns":"view","type":"commander_input","data":{"text":"ab"}})",
        R"({"ns":"view","type":"commander_execute","data":{"command":{"type":"filter_by_folder","id":"12"}}})",
    });
    // The zoom factor is a floating-point member, so the integer 2 is accepted and written as 2.0.
    // A folder name that was left out becomes null. In the last case `type` appears twice and the
    // later one wins, since this is the frame reader; an HTTP body with a repeated key would be
    // refused.
    expect_alike<Event>({
        {R"({"ns":"view","type":2,"data":{"page_id":1,"view_id":2,"factor":2}})",
         R"({"ns":"view","type":"zoom","data":{"page_id":1,"view_id":2,"factor":2.0}})"},
        {R"({"ns":"view","type":"finish_editing_folder_name","data":{"id":12}})",
         R"({"ns":"view","type":"finish_editing_folder_name","data":{"id":"12","name":null}})"},
        {R"({"data":{"id":"12","expand":true},"type":"expand_folder","ns":"view"})",
         R"({"ns":"view","type":"expand_folder","data":{"id":"12","expand":true}})"},
        {R"({"ns":"view","type":"commander_open","type":"commander_close"})", R"({"ns":"view","type":"commander_close"})"},
    });
    // The content of a struct variant must be an object: [1,2,3,4] has the right number of values
    // for `scroll` and is still refused, although the envelope around it could be an array. Scroll
    // offsets are unsigned, unlike the window position, so -1 fails. The sixteen view events end
    // at position 15.
    expect_refused<Event>({
        {R"({"ns":"view","type":"defocus_folder","data":{}})",
         "invalid type: map, expected unit variant ViewEvent::DefocusFolder"},
        {R"({"ns":"view","type":16})", "invalid value: integer `16`, expected variant index 0 <= i < 16"},
        {R"({"ns":"view","type":"commander_execute","data":{}})", "missing field `command`"},
        {R"({"ns":"view","type":"commander_input","data":{}})", "missing field `text`"},
        {R"({"ns":"view","type":"scroll","data":{"page_id":1,"view_id":2,"x":-1,"y":0}})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"ns":"view","type":"scroll","data":[1,2,3,4]})", "invalid type: sequence, expected struct variant ViewEvent::Scroll"},
    });
}

TEST(Event, PageEvents) {
    // Two kinds of group are in play. `set_tag_group` names a tag group by an id string, while the
    // browser tab groups use bare signed 32-bit numbers, so -1 is a valid one. The ids of an
    // update of the selection are entry ids, written as strings.
    expect_canonical<Event>({
        R"({"ns":"page","type":"update_layout_mode","data":{"layout_mode":null}})",
        R"({"ns":"page","type":"update_sort_by","data":{"sort_by":"name"}})",
        R"({"ns":"page","type":"update_sort_order","data":{"sort_order":"desc"}})",
        R"({"ns":"page","type":"add_filters","data":{"filters":{"tag":[{"must":"12"}]}}})",
        R"({"ns":"page","type":"set_filters","data":{"filters":{}}})",
        R"({"ns":"page","type":"del_filters","data":{"filters":{"color":[{"should":"#fff"}]}}})",
        R"({"ns":"page","type":"del_filter_type","data":{"filter_type":"color"}})",
        R"({"ns":"page","type":"clear_filters"})",
        R"({"ns":"page","type":"set_filter_occur","data":{"filter_type":"tag","occur":"must_not"}})",
        R"({"ns":"page","type":"toggle_facet","data":{"facet":"f"}})",
        R"({"ns":"page","type":"expand_facet","data":{"facet":"f","expand":true}})",
        R"({"ns":"page","type":"set_tag_group","data":{"group_id":"7"}})",
        R"({"ns":"page","type":"load_next"})", R"({"ns":"page","type":"load_prev"})", R"({"ns":"page","type":"next"})",
        R"({"ns":"page","type":"prev"})",
        R"({"ns":"page","type":"update_selection","data":{"op":"select","ids":["12","13"]}})",
        R"({"ns":"page","type":"drag_entries","data":{"ids":["1"],"image":"i"}})",
        R"({"ns":"page","type":"browser_tab_new","data":{"url":"u","reuse":false}})",
        R"({"ns":"page","type":"browser_tab_close","data":{"tab_id":1}})",
        R"({"ns":"page","type":"browser_tab_activate","data":{"tab_id":1}})",
        R"({"ns":"page","type":"browser_tab_activate_next"})", R"({"ns":"page","type":"browser_tab_activate_prev"})",
        R"({"ns":"page","type":"browser_tab_load","data":{"tab_id":1,"url":"u"}})",
        R"({"ns":"page","type":"browser_tab_update","data":{"tab_id":1,"view_id":null,"url":null,"title":"t","is_loading":true,"can_go_back":false,"can_go_forward":false}})",
        R"({"ns":"page","type":"browser_tab_update_favicon","data":{"tab_id":1,"view_id":"v","favicon":null}})",
        R"({"ns":"page","type":"browser_tab_focus","data":{"focused":true}})",
        R"({"ns":"page","type":"browser_tab_start_loading","data":{"tab_id":1,"view_id":null}})",
        R"({"ns":"page","type":"browser_tab_create_group","data":{"name":"g","sites":["a","b"]}})",
        R"({"ns":"page","type":"browser_tab_delete_group","data":{"group_id":-1}})",
        R"({"ns":"page","type":"browser_tab_update_group","data":{"group_id":1,"name":"g","sites":[]}})",
        R"({"ns":"page","type":"browser_tab_set_current_group","data":{"group_id":2}})",
        R"({"ns":"page","type":"browser_tab_sort_groups","data":{"group_ids":[2,1]}})",
        R"({"ns":"page","type":"browser_tab_load_search_result","data":{"tab_id":1,"result":[{"site_id":"s","title":"t","link":"l","src":"p","alt":null,"width":null,"height":null}]}})",
    });
    // Position 14 is `next`, which fails if an event is inserted before it. A missing
    // `layout_mode` or `reuse` reads as null, so the receiver cannot tell "left out" from "null".
    // Unreadable ids in a selection are dropped here as well: [12,"13","x"] keeps two.
    expect_alike<Event>({
        {R"({"ns":"page","type":14})", R"({"ns":"page","type":"next"})"},
        {R"({"ns":"page","type":"update_layout_mode","data":{}})",
         R"({"ns":"page","type":"update_layout_mode","data":{"layout_mode":null}})"},
        {R"({"ns":"page","type":"update_selection","data":{"op":"select_all","ids":[12,"13","x"]}})",
         R"({"ns":"page","type":"update_selection","data":{"op":"select_all","ids":["12","13"]}})"},
        {R"({"ns":"page","type":"browser_tab_new","data":{"url":"u"}})",
         R"({"ns":"page","type":"browser_tab_new","data":{"url":"u","reuse":null}})"},
        {R"({"ns":"page","type":"set_tag_group","data":{"group_id":7}})",
         R"({"ns":"page","type":"set_tag_group","data":{"group_id":"7"}})"},
    });
    // The `browser_tab_update` case lacks `view_id`, `url`, `title` and `is_loading`, but only the
    // last is reported: the first three may be absent. `op` is matched with its case and takes no
    // position, so 6 is refused even though seven operations are listed. 34 is one past the last
    // page event, and 2147483648 is one past the largest group id.
    expect_refused<Event>({
        {R"({"ns":"page","type":"clear_filters","data":{}})", "invalid type: map, expected unit variant PageEvent::ClearFilters"},
        {R"({"ns":"page","type":34})", "invalid value: integer `34`, expected variant index 0 <= i < 34"},
        {R"({"ns":"page","type":"update_selection","data":{"op":"select","ids":"12"}})", "Need an array"},
        {R"({"ns":"page","type":"browser_tab_update","data":{"tab_id":1,"can_go_back":false,"can_go_forward":false}})",
         "missing field `is_loading`"},
        {R"({"ns":"page","type":"browser_tab_delete_group","data":{"group_id":2147483648}})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"ns":"page","type":"browser_tab_load_search_result","data":{"tab_id":1,"result":[{"site_id":"s","title":"t","link":"l"}]}})",
         "missing field `src`"},
        {R"({"ns":"page","type":"update_selection","data":{"op":"Select","ids":[]}})",
         "unknown variant `Select`, expected one of `clear`, `toggle`, `select`, `deselect`, `exclusive`, `select_range`, `select_all`"},
        {R"({"ns":"page","type":"update_selection","data":{"op":6,"ids":[]}})",
         "invalid type: integer `6`, expected string or map"},
    });
}

TEST(Event, CoreAndAppEvents) {
    // Core events use the same tags, but their `data` is not always an object: the connection
    // state is a bare string. Unit events again have no `data` key.
    expect_canonical<Event>({
        R"({"ns":"core","type":"hosts_changed"})", R"({"ns":"core","type":"exit"})",
        R"({"ns":"core","type":"connection_state_changed","data":"connected"})",
        R"({"ns":"core","type":"file_fetch_progress","data":{"id":"12","total":10,"done":3}})",
        R"({"ns":"core","type":"folders_sorted","data":{"entry_ids":["5"],"at":6,"before":true}})",
        R"({"ns":"core","type":"library_status","data":{"status":"ready"}})",
    });
    // Position and null data work for core events too; 12 is `exit`.
    expect_alike<Event>({{R"({"ns":"core","type":12,"data":null})", R"({"ns":"core","type":"exit"})"}});
    expect_refused<Event>({{R"({"ns":"core","type":"task"})", "missing field `data`"}});
    // The type's name in this text belongs to the core's declaration.
    auto exit_data = codec::read_frame<Event>(R"({"ns":"core","type":"exit","data":{}})");
    ASSERT_FALSE(exit_data.ok());
    EXPECT_EQ(exit_data.error().text.rfind("invalid type: map, expected unit variant ", 0), 0u);

    // The application event is written with "ns" twice; only the array form reads.
    AppEvent drag = app_event::StartDrag{{DragItem{"1", std::nullopt}}, "img"};
    // Written through `Event`, so the envelope puts its "ns" in front and the inner event adds its
    // own "ns" right after. A single string shows both.
    const std::string text = codec::write(Event(drag));
    EXPECT_EQ(text, R"({"ns":"app","ns":"start_drag","items":[{"id":"1","path":null}],"image":"img"})");
    // In object form the last "ns" wins, so the envelope looks for a namespace called `start_drag`
    // and finds none. With just one "ns" the envelope uses it up, and the inner event then lacks
    // its own. In the array form the first element goes to the envelope and the second to the
    // inner event, which leaves the fields: [] alone is one of the two needed.
    expect_refused<Event>({
        {text, "unknown variant `start_drag`, expected one of `router`, `client`, `window`, `view`, `page`, `core`, `app`"},
        {R"({"ns":"app","items":[],"image":"i"})", "missing field `ns`"},
        {R"(["app","start_drag",[]])", "invalid length 1, expected struct variant AppEvent::StartDrag with 2 elements"},
    });
    // The same event in array form. The drag item leaves out `path`, which reads as null, so
    // writing it again gives exactly the object text from above.
    auto back = codec::read_frame<Event>(R"(["app","start_drag",[{"id":"1"}],"img"])");
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(codec::write(back.value()), text);

    AppEvent state = app_event::StateChanged{"/lib", core::records::LibraryStatus::Ready, "http://127.0.0.1:1", std::nullopt};
    // The library status is an object with its own `status` key inside the member of the same
    // name, as in the core event above, and the absent `auth` is written as null.
    EXPECT_EQ(codec::write(Event(state)),
              R"({"ns":"app","ns":"state_changed","path":"/lib","status":{"status":"ready"},"file_server_endpoint":"http://127.0.0.1:1","auth":null})");
}

}  // namespace
}  // namespace vellora::protocol
