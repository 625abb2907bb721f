// Decode examples and refusals of the payload records and payload enums, with
// the exact wire text written back or the exact error text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libs/codec/codec.h"
#include "vellora_protocol/payload/actions.h"
#include "vellora_protocol/payload/entry_source.h"
#include "vellora_protocol/payload/events.h"
#include "vellora_protocol/payload/page_events.h"
#include "vellora_protocol/payload/requests.h"
#include "vellora_protocol/payload/route.h"
#include "vellora_protocol/payload/values.h"

namespace vellora::protocol {
namespace {

using Reader = std::function<std::string(std::string_view)>;

// Body text (repeated keys kept) or frame text (parsed first); gives the
// written form or "error: " and the message.
template <class T, class K = codec::KindOf<T>>
Reader body() {
    // Nothing is captured: T and K are fixed when the template is instantiated. Wrapping the
    // lambda in Reader hides them, so readers for different records can stand in one table.
    return [](std::string_view in) {
        // Reads straight from the text, so a key sent twice is still seen twice and a record can
        // refuse it, as with "duplicate field `link`".
        auto r = codec::read_text<T, K>(in);
        // Writing with the same T and K shows what was understood, not what was sent:
        // {"ids":[12,13]} comes back as {"ids":["12","13"]}. The prefix "error: " keeps a refusal
        // apart from written JSON, so one string can hold either result.
        return r.ok() ? codec::write<T, K>(r.value()) : "error: " + r.error().message();
    };
}
// The counterpart of body for text that is parsed before the record is read. Repeated keys are
// merged by then and the last one wins: for "link":"x","link":"y" body gives an error, while frame
// gives a record with "y".
template <class T, class K = codec::KindOf<T>>
Reader frame() {
    return [](std::string_view in) {
        auto r = codec::read_frame<T, K>(in);
        // Uses the same result format as body, so one Case can hold either reader and the two can
        // be compared on the same input.
        return r.ok() ? codec::write<T, K>(r.value()) : "error: " + r.error().message();
    };
}

// One row of a table: the reader fixes the type under test, and in and out are compared as plain
// text. Key order, spacing and the wording of errors therefore all count.
struct Case {
    // Printed when the row fails; nothing else depends on it.
    const char* what;
    Reader read;
    std::string in;
    // Either the exact written form, which includes defaults the input left out, or "error: "
    // followed by the exact message.
    std::string out;
};

// Runs the rows in order. They share no state, so a row can be moved or added without touching the
// others.
void run(const std::vector<Case>& cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row. The
    // label and the input are added because the line number is the same for all of them.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.in), c.out) << c.what << ": " << c.in;
}

// Pins the difference between a field that may be null and one that may be absent. create_folder
// must be given parent_id, even as null, but fills in name, at and before by itself; before then
// becomes false, yet an explicit null for it is refused. move_entry and sort_tag_groups likewise
// accept "at":null and fail without the key. When several fields are missing the first declared
// one is named, so {} for MoveFolderToEdge complains of id and not of top.
TEST(PayloadExamples, ActionRecords) {
    using namespace action;
    // Id lists are lenient: ["12","x",13] drops the entry that does not parse and gives
    // ["12","13"], but a value that is not an array is an error. A single id is treated
    // differently: null becomes "0", and a group_id of "ab" fails. Ratings are strict 32-bit
    // numbers, so 2147483648, one above the maximum, and the text "5" are both refused. Tags carry
    // a type and a value in either key order, or as a two-element array, and are written back as
    // objects with type first.
    run({
        {"ids as strings", body<CopyFile>(), R"({"ids":["12","13"]})", R"({"ids":["12","13"]})"},
        {"ids as integers", body<CopyFile>(), R"({"ids":[12,13]})", R"({"ids":["12","13"]})"},
        {"ids that do not parse are dropped", body<DeleteEntry>(), R"({"ids":["12","x",13]})", R"({"ids":["12","13"]})"},
        {"ids not an array", body<DeleteEntry>(), R"({"ids":"12"})", "error: Need an array"},
        {"top as text", body<MoveFolderToEdge>(), R"({"id":"1","top":"true"})",
         "error: invalid type: string \"true\", expected a boolean"},
        {"top missing", body<MoveFolderToEdge>(), R"({"id":"1"})", "error: missing field `top`"},
        {"both missing", body<MoveFolderToEdge>(), R"({})", "error: missing field `id`"},
        {"create_folder defaults", body<CreateFolder>(), R"({"parent_id":null})",
         R"({"name":null,"parent_id":null,"at":null,"before":false})"},
        {"create_folder needs parent_id", body<CreateFolder>(), R"({})", "error: missing field `parent_id`"},
        {"create_folder before null", body<CreateFolder>(), R"({"parent_id":null,"before":null})",
         "error: invalid type: null, expected a boolean"},
        {"move_folder needs at", body<MoveFolder>(), R"({"ids":["12"],"parent_id":"3","before":true})",
         "error: missing field `at`"},
        {"move_entry in order", body<MoveEntry>(), R"({"ids":["12"],"parent_id":null,"before":true})",
         "error: missing field `at`"},
        {"move_entry with at null", body<MoveEntry>(), R"({"ids":["12"],"parent_id":null,"at":null,"before":true})",
         R"({"ids":["12"],"parent_id":null,"at":null,"before":true})"},
        {"sort_tag_groups at null", body<SortTagGroups>(), R"({"group_ids":["4"],"at":null,"before":true})",
         R"({"group_ids":["4"],"at":null,"before":true})"},
        {"sort_tag_groups without at", body<SortTagGroups>(), R"({"group_ids":["4"],"before":true})",
         "error: missing field `at`"},
        {"create_tag no group", body<action::CreateTag>(), R"({"name":"red","group_id":null})",
         R"({"name":"red","group_id":null})"},
        {"create_tag without group_id", body<action::CreateTag>(), R"({"name":"red"})",
         "error: missing field `group_id`"},
        {"create_tag group of letters", body<action::CreateTag>(), R"({"name":"red","group_id":"ab"})",
         "error: invalid digit found in string"},
        {"rating absent", body<UpdateEntryRating>(), R"({"ids":[]})", R"({"ids":[],"rating":null})"},
        {"rating 5", body<UpdateEntryRating>(), R"({"ids":[],"rating":5})", R"({"ids":[],"rating":5})"},
        {"rating too large", body<UpdateEntryRating>(), R"({"ids":[],"rating":2147483648})",
         "error: invalid value: integer `2147483648`, expected i32"},
        {"rating as text", body<UpdateEntryRating>(), R"({"ids":[],"rating":"5"})",
         "error: invalid type: string \"5\", expected i32"},
        {"id null is 0", body<UpdateEntryOnlyOnline>(), R"({"id":null})", R"({"id":"0"})"},
        {"empty tags", body<UpdateEntryTags>(), R"({"entry_ids":["5"],"tags":[]})", R"({"entry_ids":["5"],"tags":[]})"},
        {"tags missing", body<UpdateEntryTags>(), R"({"entry_ids":["5"]})", "error: missing field `tags`"},
        {"tags by id and by name", body<AddEntryTags>(),
         R"({"entry_ids":["5"],"tags":[{"type":"id","value":"12"},{"value":{"temp_id":"t1","name":"red"},"type":"name"},["name",{"temp_id":"t2","name":"blue"}]]})",
         R"({"entry_ids":["5"],"tags":[{"type":"id","value":"12"},{"type":"name","value":{"temp_id":"t1","name":"red"}},{"type":"name","value":{"temp_id":"t2","name":"blue"}}]})"},
        {"tags null", body<AddEntryTags>(), R"({"entry_ids":["5"],"tags":null})",
         "error: invalid type: null, expected a sequence"},
        {"named tag without temp_id", body<AddEntryTags>(), R"({"entry_ids":["5"],"tags":[{"type":"name","value":{"name":"red"}}]})",
         "error: missing field `temp_id`"},
        {"tag without value", body<AddEntryTags>(), R"({"entry_ids":["5"],"tags":[{"type":"name"}]})",
         "error: missing field `value`"},
        {"tag of unknown form", body<AddEntryTags>(), R"({"entry_ids":["5"],"tags":[{"type":"label","value":"12"}]})",
         "error: unknown variant `label`, expected `id` or `name`"},
        {"tag as a bare id", body<AddEntryTags>(), R"({"entry_ids":["5"],"tags":["12"]})",
         "error: invalid type: string \"12\", expected adjacently tagged enum Tag"},
        {"named tag as array", body<AddEntryTags>(), R"({"entry_ids":["5"],"tags":[{"type":"name","value":["t","n"]}]})",
         "error: invalid type: sequence, expected struct variant Tag::Name"},
        {"real and temp ids", body<RemoveEntryTags>(),
         R"({"entry_ids":["5"],"tag_ids":[{"type":"real","value":"12"},{"type":"temp","value":"t1"}]})",
         R"({"entry_ids":["5"],"tag_ids":[{"type":"real","value":"12"},{"type":"temp","value":"t1"}]})"},
        {"bare id in tag_ids", body<RemoveEntryTags>(), R"({"entry_ids":["5"],"tag_ids":["12"]})",
         "error: invalid type: string \"12\", expected adjacently tagged enum Id"},
        {"first missing in order", body<RemoveEntryTags>(), R"({"tag_ids":[]})", "error: missing field `entry_ids`"},
        {"customize_thumb path null", body<CustomizeThumb>(), R"({"id":"7","path":null})",
         "error: invalid type: null, expected a string"},
        {"link twice in a body", body<UpdateEntryLink>(), R"({"ids":[],"link":"x","link":"y"})",
         "error: duplicate field `link`"},
        {"link twice in a frame", frame<UpdateEntryLink>(), R"({"ids":[],"link":"x","link":"y"})",
         R"({"ids":[],"link":"y"})"},
        {"update_tag_group_color without color", body<UpdateTagGroupColor>(), R"({"id":"5"})",
         R"({"id":"5","color":null})"},
        {"escapes kept", body<UpdateEntryName>(), R"({"id":"1","name":"a\"b\\c\n\u00e9"})",
         "{\"id\":\"1\",\"name\":\"a\\\"b\\\\c\\n\xc3\xa9\"}"},
    });
}

// Request and command records can be read from an array as well as an object, with elements in
// field order. Too few and too many elements give different errors. UploadFile has seven fields:
// six elements fail with "invalid length 6" and the record's name, eight fail with "invalid length
// 8, expected 7 elements in sequence". A null holds the place of an optional field, so ["a",null]
// is a full CreateTagGroup and ["a"] is not.
TEST(PayloadExamples, RequestCommandAndGrantRecords) {
    // Not each id here has the same wire kind. CreateTag's group_id takes "42" and even true,
    // which becomes "0", while UploadFile's parent_id is a plain number and refuses "3". File
    // bytes stop at 255, so 256 fails. A grant inside login may name its type by position: 2 is
    // refresh_token, and 3 is outside the range of three. For a usize, -1 is reported as an
    // invalid value but 1.5 as an invalid type. Free-form preferences come back with their keys
    // sorted, a before b.
    run({
        {"create_tag group by string", body<request::CreateTag>(), R"({"name":"a","group_id":"42"})",
         R"({"name":"a","group_id":"42"})"},
        {"create_tag group true is 0", body<request::CreateTag>(), R"({"name":"a","group_id":true})",
         R"({"name":"a","group_id":"0"})"},
        {"create_tag_group array short", body<request::CreateTagGroup>(), R"(["a"])",
         "error: invalid length 1, expected struct variant Request::CreateTagGroup with 2 elements"},
        {"create_tag_group array with null", body<request::CreateTagGroup>(), R"(["a",null])",
         R"({"name":"a","color":null})"},
        {"get_tag_groups needs tag_id", body<request::GetTagGroups>(), R"({})", "error: missing field `tag_id`"},
        {"upload_file parent as string", body<request::UploadFile>(),
         R"({"file_data":[1],"parent_id":"3","file_name":"a"})",
         "error: invalid type: string \"3\", expected i64"},
        {"upload_file minimal", body<request::UploadFile>(), R"({"file_data":[1,255],"parent_id":3,"file_name":"a"})",
         R"({"file_data":[1,255],"thumb_data":null,"parent_id":3,"file_name":"a","url":null,"link":null,"description":null})"},
        {"upload_file byte too large", body<request::UploadFile>(), R"({"file_data":[256],"parent_id":3,"file_name":"a"})",
         "error: invalid value: integer `256`, expected u8"},
        {"upload_file missing all", body<request::UploadFile>(), R"({})", "error: missing field `file_data`"},
        {"upload_file six elements", body<request::UploadFile>(), R"([[1],null,3,"a",null,null])",
         "error: invalid length 6, expected struct variant Request::UploadFile with 7 elements"},
        {"upload_file eight elements", body<request::UploadFile>(), R"([[1],null,3,"a",null,null,null,1])",
         "error: invalid length 8, expected 7 elements in sequence"},
        {"install_plugin empty array", body<request::InstallPlugin>(), R"([])",
         "error: invalid length 0, expected struct variant Request::InstallPlugin with 1 element"},
        {"switch_library move_data null", body<request::SwitchLibrary>(), R"({"path":"p","move_data":null})",
         "error: invalid type: null, expected a boolean"},
        {"login grant null", body<request::Login>(), R"({"grant":null})",
         "error: invalid type: null, expected internally tagged enum GrantType"},
        {"login grant by number", body<request::Login>(), R"({"grant":{"type":2,"refresh_token":"r"}})",
         R"({"grant":{"type":"refresh_token","refresh_token":"r"}})"},
        {"login grant number too large", body<request::Login>(), R"({"grant":{"type":3}})",
         "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"grant password twice", body<GrantType>(), R"({"type":"password","username":"a","username":"b","password":"p"})",
         "error: duplicate field `username`"},
        {"grant code without redirect", body<GrantType>(), R"({"type":"code","code":"c"})",
         "error: missing field `redirect_uri`"},
        {"grant capitalised", body<GrantType>(), R"({"type":"Password"})",
         "error: unknown variant `Password`, expected one of `password`, `code`, `refresh_token`"},
        {"response ok null", body<response::Ok>(), R"({"result":null})", R"({"result":null})"},
        {"response ok missing", body<response::Ok>(), R"({})", "error: missing field `result`"},
        {"close_browser_view -1", body<command::CloseBrowserView>(), R"({"id":-1})",
         "error: invalid value: integer `-1`, expected usize"},
        {"close_browser_view 1.5", body<command::CloseBrowserView>(), R"({"id":1.5})",
         "error: invalid type: floating point `1.5`, expected usize"},
        {"start_drag empty", body<command::StartDrag>(), R"({"items":[],"image":""})", R"({"items":[],"image":""})"},
        {"start_drag items object", body<command::StartDrag>(), R"({"items":{},"image":""})",
         "error: invalid type: map, expected a sequence"},
        {"start_drag both missing", body<command::StartDrag>(), R"({})", "error: missing field `items`"},
        {"set_keymap array", body<command::SetKeymap>(), R"(["zoom_in","alt+f"])", R"({"action":"zoom_in","key":"alt+f"})"},
        {"reveal_entry number", body<command::RevealEntry>(), R"({"id":42})", R"({"id":"42"})"},
        {"set_preferences any value", body<command::SetPreferences>(), R"({"value":{"b":1,"a":[true]}})",
         R"({"value":{"a":[true],"b":1}})"},
    });
}

// A command keeps its tag among its own fields, and the tag is taken off before the rest is
// counted. That is why ["escape",1] reports length 1 and not 2, and ["filter_by_tag"] reports
// length 0 where one element is needed. In object form escape ignores extra keys, so the array
// form is the stricter of the two.
TEST(PayloadExamples, CommanderCommand) {
    // Reads the command on its own, at the top level. The reader is copied into each row that uses
    // it.
    const auto r = body<CommanderCommand>();
    // Reads the same command one level down, inside the record of the execute event, so the rows
    // can show where nesting changes the result.
    const auto exec = body<view::CommanderExecute>();
    // Positions follow the order listed in the "unknown" row, counted from 0: filter_by_filename
    // is 0, escape is 4 and open_url is 6. With seven variants, 7 is the first number refused.
    // Reordering the variants would silently change what a number means, and these rows would
    // catch it for open_url.
    run({
        {"escape with extra keys", r, R"({"type":"escape","x":1})", R"({"type":"escape"})"},
        {"escape array", r, R"(["escape"])", R"({"type":"escape"})"},
        {"escape array with element", r, R"(["escape",1])", "error: invalid length 1, expected 0 elements in sequence"},
        // Nested, as in the palette's execute event, a tag may be a position.
        {"open_url by number", exec, R"({"command":{"type":6,"url":"u"}})", R"({"command":{"type":"open_url","url":"u"}})"},
        {"number too large", exec, R"({"command":{"type":7}})",
         "error: invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {"tag true", r, R"({"type":true})", "error: invalid type: boolean `true`, expected variant identifier"},
        {"unknown", r, R"({"type":"open"})",
         "error: unknown variant `open`, expected one of `filter_by_filename`, `filter_by_keyword`, `filter_by_folder`, "
         "`filter_by_tag`, `escape`, `backspace`, `open_url`"},
        {"no type", r, R"({})", "error: missing field `type`"},
        {"open_url without url", r, R"({"type":"open_url"})", "error: missing field `url`"},
        {"a string", r, R"("escape")", "error: invalid type: string \"escape\", expected internally tagged enum Command"},
        {"folder by id", r, R"({"type":"filter_by_folder","id":"9"})", R"({"type":"filter_by_folder","id":"9"})"},
        {"folder array", r, R"(["filter_by_tag"])",
         "error: invalid length 0, expected struct variant Command::FilterByTag with 1 element"},
    });
}

// Covers the page events together with the records of events.h. Numbers are checked at their
// limits: a group_id of 2147483647 passes and 2147483648 fails, and a negative tab id or scroll
// offset is refused because those are unsigned. Sizes that may be left out of window::Resize come
// back as null, while Init without scrollbar_width is an error. Booleans are not taken from
// numbers, so "expand":1 fails.
TEST(PayloadExamples, PageViewWindowClientRecords) {
    // Filters are a map from type to list. Unlike a record field, a repeated type is no error even
    // in body text: the second "tag" list replaces the first, leaving must_not "b" without must
    // "a". The result is written in type order, so filename comes before tag. Each filter is an
    // object with exactly one key, which rules out both the bare string "must" and an object with
    // must and should. A sort_by given as {"created_at":null} is shortened to "created_at" on
    // writing, while layout_mode accepts free text such as "grid".
    run({
        {"new tab no reuse", body<page::BrowserTabNew>(), R"({"url":"u","reuse":null})", R"({"url":"u","reuse":null})"},
        {"focused null", body<page::BrowserTabFocus>(), R"({"focused":null})", "error: invalid type: null, expected a boolean"},
        {"tab id text", body<page::BrowserTabClose>(), R"({"tab_id":"1"})", "error: invalid type: string \"1\", expected usize"},
        {"tab id -1", body<page::BrowserTabClose>(), R"({"tab_id":-1})", "error: invalid value: integer `-1`, expected usize"},
        {"group too large", body<page::BrowserTabUpdateGroup>(), R"({"group_id":2147483648,"name":"n","sites":[]})",
         "error: invalid value: integer `2147483648`, expected i32"},
        {"group at max", body<page::BrowserTabUpdateGroup>(), R"({"group_id":2147483647,"name":"n","sites":["a"]})",
         R"({"group_id":2147483647,"name":"n","sites":["a"]})"},
        {"selection ids", body<page::UpdateSelection>(), R"({"op":"select_range","ids":["12","ab",13]})",
         R"({"op":"select_range","ids":["12","13"]})"},
        {"selection op by number", body<page::UpdateSelection>(), R"({"op":6,"ids":[]})",
         "error: invalid type: integer `6`, expected string or map"},
        {"occur missing both", body<page::SetFilterOccur>(), R"({})", "error: missing field `filter_type`"},
        {"occur missing", body<page::SetFilterOccur>(), R"({"filter_type":"tag"})", "error: missing field `occur`"},
        {"filters later list wins, written in type order", body<page::AddFilters>(),
         R"({"filters":{"tag":[{"must":"a"}],"filename":[{"should":"x"}],"tag":[{"must_not":"b"}]}})",
         R"({"filters":{"filename":[{"should":"x"}],"tag":[{"must_not":"b"}]}})"},
        {"filters null", body<page::SetFilters>(), R"({"filters":null})", "error: invalid type: null, expected a map"},
        {"filter type plural", body<page::SetFilters>(), R"({"filters":{"tags":[]}})",
         "error: unknown variant `tags`, expected one of `filename`, `keyword`, `tag`, `color`, `file_type`, `shape`, "
         "`folder`, `rating`"},
        {"filter as bare string", body<page::SetFilters>(), R"({"filters":{"tag":["must"]}})",
         "error: invalid type: unit variant, expected newtype variant Filter::Must"},
        {"filter with two keys", body<page::SetFilters>(), R"({"filters":{"tag":[{"must":"a","should":"b"}]}})",
         "error: invalid value: map, expected map with a single key"},
        {"filter text a number", body<page::SetFilters>(), R"({"filters":{"tag":[{"must":1}]}})",
         "error: invalid type: integer `1`, expected a string"},
        {"sort by", body<page::UpdateSortBy>(), R"({"sort_by":{"created_at":null}})", R"({"sort_by":"created_at"})"},
        {"sort order upper case", body<page::UpdateSortOrder>(), R"({"sort_order":"ASC"})",
         "error: unknown variant `ASC`, expected `asc` or `desc`"},
        {"layout mode free text", body<page::UpdateLayoutMode>(), R"({"layout_mode":"grid"})", R"({"layout_mode":"grid"})"},
        {"search results", body<page::BrowserTabLoadSearchResult>(),
         R"({"tab_id":3,"result":[{"site_id":"s","title":"t","link":"l","src":"i","width":null}]})",
         R"({"tab_id":3,"result":[{"site_id":"s","title":"t","link":"l","src":"i","alt":null,"width":null,"height":null}]})"},
        {"zoom integer factor", body<view::Zoom>(), R"({"page_id":0,"view_id":1,"factor":2})",
         R"({"page_id":0,"view_id":1,"factor":2.0})"},
        {"zoom factor text", body<view::Zoom>(), R"({"page_id":0,"view_id":1,"factor":"1.25"})",
         "error: invalid type: string \"1.25\", expected f32"},
        {"scroll -1", body<view::Scroll>(), R"({"page_id":0,"view_id":1,"x":-1,"y":0})",
         "error: invalid value: integer `-1`, expected usize"},
        {"expand 1", body<view::ExpandFolder>(), R"({"id":"1","expand":1})", "error: invalid type: integer `1`, expected a boolean"},
        {"execute without command", body<view::CommanderExecute>(), R"({})", "error: missing field `command`"},
        {"move negative", body<window::Move>(), R"({"x":-1920,"y":0})", R"({"x":-1920,"y":0})"},
        {"move too large", body<window::Move>(), R"({"x":2147483648,"y":0})",
         "error: invalid value: integer `2147483648`, expected i32"},
        {"resize only sizes", body<window::Resize>(), R"({"width":800,"height":600,"sidebar_width":null})",
         R"({"width":800,"height":600,"navbar_height":null,"filter_bar_height":null,"sidebar_width":null,"inspector_width":null,"scrollbar_width":null})"},
        {"resize without height", body<window::Resize>(), R"({"width":800})", "error: missing field `height`"},
        {"init skips sidebar", body<window::Init>(),
         R"({"width":1,"height":2,"navbar_height":3,"filter_bar_height":4,"sidebar_width":9,"scrollbar_width":5})",
         R"({"width":1,"height":2,"navbar_height":3,"filter_bar_height":4,"scrollbar_width":5})"},
        {"init without scrollbar", body<window::Init>(), R"({"width":1,"height":2,"navbar_height":3,"filter_bar_height":4})",
         "error: missing field `scrollbar_width`"},
        {"layout", body<window::Layout>(), R"({"mode":"timeline","show_sidebar":true,"show_inspector":false,"show_filter_bar":true})",
         R"({"mode":"timeline","show_sidebar":true,"show_inspector":false,"show_filter_bar":true})"},
        {"copy_tags one string", body<client::CopyTags>(), R"({"tag_ids":"1"})", "error: Need an array"},
        {"app start_drag array", body<app_event::StartDrag>(), R"([[],"img"])", R"({"items":[],"image":"img"})"},
        {"app start_drag short", body<app_event::StartDrag>(), R"([[]])",
         "error: invalid length 1, expected struct variant AppEvent::StartDrag with 2 elements"},
        {"state changed without auth", body<app_event::StateChanged>(),
         R"({"path":"p","status":{"status":"ready"},"file_server_endpoint":"e"})",
         R"({"path":"p","status":{"status":"ready"},"file_server_endpoint":"e","auth":null})"},
        {"state changed without status", body<app_event::StateChanged>(), R"({"path":"p","file_server_endpoint":"e"})",
         "error: missing field `status`"},
    });
}

// Covers the small values that sit inside other payloads. Optional members are written as null
// when absent, so a minimal feed item gains alt, width and height. The id of a drag item is an
// ordinary string, so the number 1 is refused here although it would be accepted in an id list.
TEST(PayloadExamples, SmallRecords) {
    // The option value is 16-bit: 65535 is the largest it can hold, and 65536 fails. Unknown keys
    // are skipped whatever they contain, as with "x":[1]. The feed item that lacks both title and
    // src is reported for title, the earlier field.
    run({
        {"feed item minimal", body<FeedItem>(), R"({"site_id":"s","title":"t","link":"l","src":"i"})",
         R"({"site_id":"s","title":"t","link":"l","src":"i","alt":null,"width":null,"height":null})"},
        {"feed item width -1", body<FeedItem>(), R"({"site_id":"s","title":"t","link":"l","src":"i","width":-1})",
         "error: invalid value: integer `-1`, expected u64"},
        {"feed item missing title and src", body<FeedItem>(), R"({"site_id":"s","link":"l"})",
         "error: missing field `title`"},
        {"drag item id number", body<DragItem>(), R"({"id":1})", "error: invalid type: integer `1`, expected a string"},
        {"drag item extra key", body<DragItem>(), R"({"id":"1","x":[1]})", R"({"id":"1","path":null})"},
        {"option value too large", body<ActionOption>(), R"({"kind":"entry_name_conflict","value":65536,"apply_all":true})",
         "error: invalid value: integer `65536`, expected u16"},
        {"option other kind", body<ActionOption>(), R"({"kind":"other","value":1,"apply_all":true})",
         "error: unknown variant `other`, expected `entry_name_conflict`"},
        {"option apply_all 0", body<ActionOption>(), R"({"kind":"entry_name_conflict","value":1,"apply_all":0})",
         "error: invalid type: integer `0`, expected a boolean"},
        {"option array", body<ActionOption>(), R"(["entry_name_conflict",2,false])",
         R"({"kind":"entry_name_conflict","value":2,"apply_all":false})"},
        {"option missing apply_all", body<ActionOption>(), R"({"kind":"entry_name_conflict","value":2})",
         "error: missing field `apply_all`"},
    });
}

// A route mixes its own keys, id and modal, with the page and params of the match at one level,
// and member order does not matter: params may come before page. Missing id and modal become 0 and
// false. The route's own keys are checked first, so {"page":"tags","modal":1} complains of modal
// and not of the unknown page. Unlike the records above, a route cannot be read from an array.
TEST(PayloadExamples, RoutesAndFileContexts) {
    // The kind is named explicitly, as it is in the router records, instead of relying on the
    // default for Route.
    const auto route = body<Route, kinds::Route>();
    // The same type and kind through the parsed path, used by the rows with repeated keys: id 1
    // then 2 gives 2 here and a duplicate error through route.
    const auto route_frame = frame<Route, kinds::Route>();
    // A page without data, such as index, takes absent or null params but not {}. A page with data
    // needs the params key even if nothing inside is required: files_all accepts {} and refuses
    // null. Trash differs by place: as a page it needs folder_id, as a file's context it fills in
    // null. A context may also be an array, but then needs both elements, so ["uncategorized"]
    // fails and ["uncategorized",null] passes. With a repeated page in a frame the later index
    // wins while the params object stays, hence the unit variant error.
    run({
        {"folder route", route, R"({"id":3,"page":"files_folder","params":{"folder_id":"12","ancestor_ids":["1","5"]},"modal":false})",
         R"({"id":3,"page":"files_folder","params":{"folder_id":"12","ancestor_ids":["1","5"]},"modal":false})"},
        {"members in another order", route, R"({"modal":false,"params":{"ancestor_ids":["1","5"],"folder_id":"12"},"id":3,"page":"files_folder"})",
         R"({"id":3,"page":"files_folder","params":{"folder_id":"12","ancestor_ids":["1","5"]},"modal":false})"},
        {"index", route, R"({"page":"index"})", R"({"id":0,"page":"index","modal":false})"},
        {"index params null", route, R"({"page":"index","params":null})", R"({"id":0,"page":"index","modal":false})"},
        {"index params object", route, R"({"page":"index","params":{}})",
         "error: invalid type: map, expected unit variant RouteMatch::Index"},
        {"files_all without params", route, R"({"page":"files_all"})", "error: missing field `params`"},
        {"files_all params null", route, R"({"page":"files_all","params":null})",
         "error: invalid type: null, expected struct variant RouteMatch::FilesAll"},
        {"files_all empty", route, R"({"page":"files_all","params":{}})",
         R"({"id":0,"page":"files_all","params":{"filters":null},"modal":false})"},
        {"folder without ancestors", route, R"({"params":{"folder_id":"12"},"page":"files_folder"})",
         R"({"id":0,"page":"files_folder","params":{"folder_id":"12","ancestor_ids":[]},"modal":false})"},
        {"ancestors null", route, R"({"page":"files_folder","params":{"folder_id":"12","ancestor_ids":null}})",
         "error: Need an array"},
        {"no page", route, R"({"params":{"folder_id":"12"}})", "error: missing field `page`"},
        {"trash without folder_id", route, R"({"page":"files_trash","params":{}})", "error: missing field `folder_id`"},
        {"trash folder null", route, R"({"page":"files_trash","params":{"folder_id":null}})",
         R"({"id":0,"page":"files_trash","params":{"folder_id":null},"modal":false})"},
        {"file in trash", route, R"({"page":"files_file","params":{"entry_id":"8","context":{"page":"trash","params":{}}}})",
         R"({"id":0,"page":"files_file","params":{"entry_id":"8","animate":null,"context":{"page":"trash","params":{"folder_id":null}}},"modal":false})"},
        {"context as array", route, R"({"page":"files_file","params":{"entry_id":"8","context":["folder",{"folder_id":"4"}]}})",
         R"({"id":0,"page":"files_file","params":{"entry_id":"8","animate":null,"context":{"page":"folder","params":{"folder_id":"4","ancestor_ids":[]}}},"modal":false})"},
        {"context short array", route, R"({"page":"files_file","params":{"entry_id":"8","context":["uncategorized"]}})",
         "error: invalid length 1, expected adjacently tagged enum FileContext"},
        {"context unit with null", route, R"({"page":"files_file","params":{"entry_id":"8","context":["uncategorized",null]}})",
         R"({"id":0,"page":"files_file","params":{"entry_id":"8","animate":null,"context":{"page":"uncategorized"}},"modal":false})"},
        {"file without context", route, R"({"page":"files_file","params":{"entry_id":"8"}})", "error: missing field `context`"},
        {"file without entry", route, R"({"page":"files_file","params":{"context":{"page":"all","params":{}}}})",
         "error: missing field `entry_id`"},
        {"context all without params", route, R"({"page":"files_file","params":{"entry_id":"8","context":{"page":"all"}}})",
         "error: missing field `params`"},
        {"repeated id in a frame", route_frame, R"({"id":1,"id":2,"page":"index"})", R"({"id":2,"page":"index","modal":false})"},
        {"repeated page in a frame", route_frame, R"({"page":"files_folder","params":{"folder_id":"1"},"page":"index"})",
         "error: invalid type: map, expected unit variant RouteMatch::Index"},
        {"repeated id in a body", route, R"({"id":1,"id":2,"page":"index"})", "error: duplicate field `id`"},
        {"unknown page", route, R"({"page":"tags"})",
         "error: unknown variant `tags`, expected one of `blank`, `index`, `files_all`, `files_uncategorized`, "
         "`files_trash`, `files_folder`, `files_file`, `tags_all`, `browser`"},
        {"page by number", route, R"({"page":2,"params":{}})", R"({"id":0,"page":"files_all","params":{"filters":null},"modal":false})"},
        {"page number too large", route, R"({"page":9})", "error: invalid value: integer `9`, expected variant index 0 <= i < 9"},
        {"modal null", route, R"({"page":"index","modal":null})", "error: invalid type: null, expected a boolean"},
        {"id -1", route, R"({"page":"index","id":-1})", "error: invalid value: integer `-1`, expected usize"},
        {"own keys first", route, R"({"page":"tags","modal":1})", "error: invalid type: integer `1`, expected a boolean"},
        {"other keys dropped", route, R"({"page":"index","title":"x","params":null})", R"({"id":0,"page":"index","modal":false})"},
        {"route as array", route, R"(["index"])", "error: invalid type: sequence, expected struct Route"},
        {"push", body<router::Push>(), R"({"route":{"page":"browser"},"x":1})", R"({"route":{"id":0,"page":"browser","modal":false}})"},
        {"push without route", body<router::Push>(), R"({})", "error: missing field `route`"},
        {"context all filters null", body<FileContext>(), R"({"page":"all","params":{"filters":null}})",
         R"({"page":"all","params":{"filters":null}})"},
        {"context with type/data", body<FileContext>(), R"({"type":"all","data":{}})", "error: missing field `page`"},
        {"context uncategorized alone", body<FileContext>(), R"({"page":"uncategorized"})", R"({"page":"uncategorized"})"},
    });
}

// Checks by hand what does not fit the table: results compared in part, a second pass over written
// text, and the debug form of a grant.
TEST(PayloadExamples, CreateEntrySourcesAndGrantLogForm) {
    // An empty list is a valid request; the key is kept and written as an empty array.
    EXPECT_EQ(body<request::CreateEntry>()(R"({"sources":[]})"), R"({"sources":[]})");
    // Looks for part of the message, so the test holds the expected type without fixing the rest
    // of the wording. The action has its own struct and record, so it is exercised separately from
    // the request.
    EXPECT_NE(body<action::CreateEntry>()(R"({"sources":{}})").find("expected a sequence"), std::string::npos);
    // A full source with its nullable members set to null. The two raw strings are adjacent
    // literals and are joined by the language, so the text has no break between description and
    // tags.
    auto one = body<request::CreateEntry>()(
        R"({"sources":[{"parent_id":"20001","url":"file:///tmp/a.png","link":null,"name":null,"description":null,)"
        R"("tags":null,"rating":null,"creation":null,"conflict_action":"rename","is_move":false}]})");
    // rfind with position 0 can match only at the very start, which makes it a test for the
    // prefix. The word "error" further inside the written text would not fail it. The text is
    // streamed so that a refusal shows its message.
    EXPECT_EQ(one.rfind("error", 0), std::string::npos) << one;
    // Reads the written text again and expects it unchanged. This shows that writing is stable
    // without spelling out the exact form, which belongs to the record declared by the core's
    // operations.
    EXPECT_EQ(body<request::CreateEntry>()(one), one);

    // The grant is built directly and not decoded, since only its debug text matters here. The
    // first value is the user name and the second the password.
    GrantType pw = grant::Password{"ann", "s3cret"};
    // npos means not found: the password must not appear anywhere in the debug text.
    EXPECT_EQ(pw.debug().find("s3cret"), std::string::npos);
    // The user name must still be there. Without this check an empty debug text would pass the one
    // above.
    EXPECT_NE(pw.debug().find("ann"), std::string::npos);
    // A refresh token is a credential as well, so this alternative needs its own check; hiding the
    // password does not cover it.
    GrantType rt = grant::RefreshToken{"tok-123"};
    EXPECT_EQ(rt.debug().find("tok-123"), std::string::npos);
}

}  // namespace
}  // namespace vellora::protocol
