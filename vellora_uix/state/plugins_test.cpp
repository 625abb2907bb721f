/*
 * Pins down how plugin, site and site group records are read and written, down to the exact error
 * messages. Most tests run a table of JSON inputs through one reader and compare the message, or
 * check that reading succeeds when no message is given. Plugin manifests go through the text
 * reader, whose errors end with a position; the site records, and some repositories, go through
 * parsed values, whose errors have none. Writers are checked by comparing whole output strings and
 * by reading the output back.
 */
#include "vellora_uix/state/plugins.h"

#include <gtest/gtest.h>

#include "libs/codec/json_text.h"
#include "vellora_uix/state/sites.h"

namespace vellora::uix::state {
namespace {

using plugins::Plugin;

// Left without its closing brace so that manifest() can append members. It is 83 characters long,
// which is the base for the columns below: adding ,"id":null brings the text to column 93, where
// the null ends.
constexpr const char* kMinimal =
    R"({"name":"N","description":"D","version":"1.0.0","author":"A","plugin_type":"viewer")";

// The extra text must bring its own leading comma, or be empty.
std::string manifest(const std::string& extra) { return std::string(kMinimal) + extra + "}"; }

struct PluginCase {
    std::string text;
    std::string error;       // empty: read
    // Zero means that no position is appended to the expected message, as in the cases on other
    // lines or with the position already written into the error.
    std::size_t column = 0;  // where the text reader stopped, on line 1
};

TEST(PluginRecords, ManifestReadingFollowsTheCommonRules) {
    // A scalar's column is that of its last character, and a missing field is reported at the
    // closing brace: "{}" gives 2. A wrong name case makes "Name" an unknown member, which is
    // skipped, so name counts as missing. The array form needs twelve elements, nulls included;
    // "[]" reports length 1 because id may be absent and name, at index 1, is the first that may
    // not. A thirteenth element is refused at column 60, where the 7 stands. Whitespace after the
    // document is accepted, but a second value is not.
    const PluginCase cases[] = {
        {"{}", "missing field `name`", 2},
        {R"({"name":"N"})", "missing field `description`", 12},
        {manifest(""), ""},
        {manifest(R"(,"id":null)"), "invalid type: null, expected a string", 93},
        {manifest(R"(,"icon":null)"), ""},
        {R"({"name":"N","description":"D","version":"1","author":"A","plugin_type":"Viewer"})",
         "unknown variant `Viewer`, expected `viewer` or `importer`", 79},
        {R"({"name":"N","description":"D","version":"1","author":"A","plugin_type":{"importer":null}})", ""},
        {R"({"name":"N","description":"D","version":"1","author":"A","plugin_type":{"importer":1}})",
         "invalid type: integer `1`, expected unit", 84},
        {R"({"name":"N","description":"D","version":"1","author":"A","plugin_type":{}})", "expected value", 73},
        {R"({"name":"N","description":"D","version":"1","author":"A","plugin_type":{"viewer":null,"importer":null}})",
         "expected value", 85},
        {R"({"name":"N","description":"D","version":"1","author":"A","plugin_type":3})", "expected value", 72},
        {R"({"name":"N","description":"D","version":"1","author":"A","plugin_type":{"Viewer":null}})",
         "unknown variant `Viewer`, expected `viewer` or `importer`", 80},
        {"{\n  \"name\": \"N\"\n}", "missing field `description` at line 3 column 1"},
        {manifest(R"(,"window":{"width":800,"height":600})"), "missing field `modal`", 119},
        {manifest(R"(,"window":{"width":-1,"height":600,"modal":true})"),
         "invalid value: integer `-1`, expected u64", 104},
        {manifest(R"(,"window":{"width":800.0,"height":600,"modal":true})"),
         "invalid type: floating point `800.0`, expected u64", 107},
        {manifest(R"(,"window":5)"), "invalid type: integer `5`, expected struct Window", 94},
        {R"({"Name":"N","description":"D","version":"1","author":"A","plugin_type":"viewer"})",
         "missing field `name`", 80},
        {manifest(R"(,"extra":{"deep":[1,{"x":null}]},"other":true)"), ""},
        {manifest(R"(,"version":"2")"), "duplicate field `version`", 93},
        {manifest(R"(,"associated_file_types":["a",1])"), "invalid type: integer `1`, expected a string", 114},
        {manifest(R"(,"associated_file_types":"a")"), "invalid type: string \"a\", expected a sequence", 111},
        {R"(["","N","D","1","A",null,"viewer",null,null,null,null,null])", ""},
        {R"(["","N","D","1","A",null,"viewer",null,null,null,null])",
         "invalid length 11, expected struct Plugin with 12 elements", 54},
        {"[]", "invalid length 1, expected struct Plugin with 12 elements", 2},
        {R"(["","N","D","1","A",null,"viewer",null,null,null,null,null,7])", "trailing characters", 60},
        {"\"x\"", "invalid type: string \"x\", expected struct Plugin", 3},
        {manifest("") + "\n  \t", ""},
        {manifest("") + " {}", "trailing characters at line 1 column 86"},
        {R"({"name":"N",)", "EOF while parsing a value at line 1 column 12"},
    };
    for (const auto& c : cases) {
        auto r = plugins::read_plugin_text(c.text);
        // An empty error marks an input that must be read; EXPECT lets the remaining cases run
        // after a mismatch.
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error().message());
        } else {
            // ASSERT, because the next check reads r.error(), which exists only after a failure.
            // It ends the whole test, not just this case.
            ASSERT_FALSE(r.ok()) << c.text;
            const std::string at = c.column ? " at line 1 column " + std::to_string(c.column) : "";
            EXPECT_EQ(r.error().message(), c.error + at) << c.text;
        }
    }
}

// Covers both forms of a record: first an object with absent and null members, then an array that
// fills each of the twelve places.
TEST(PluginRecords, AMinimalManifestLeavesTheOptionalFieldsEmpty) {
    auto r = plugins::read_plugin_text(manifest(R"(,"icon":null,"window":{"width":800,"height":600,"modal":true})"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The id was absent from the text, so it keeps its default instead of raising a missing field
    // error.
    EXPECT_EQ(r->id, "");
    EXPECT_EQ(r->name, "N");
    EXPECT_EQ(r->plugin_type, PluginType::Viewer);
    // Icon was given as null and the other four were absent; both must end as an empty optional.
    EXPECT_FALSE(r->icon || r->associated_file_types || r->label || r->main || r->minimum_core_version);
    EXPECT_EQ(r->window, (plugins::Window{800, 600, true}));

    auto arr = plugins::read_plugin_text(
        R"(["p","N","D","1","A","i.png",{"importer":null},["image/png"],"L","m.html",[1,2,false],"0.5.0"])");
    ASSERT_TRUE(arr.ok()) << arr.error().message();
    EXPECT_EQ(arr->id, "p");
    EXPECT_EQ(arr->plugin_type, PluginType::Importer);
    EXPECT_EQ(arr->associated_file_types, (std::vector<std::string>{"image/png"}));
    // The nested window was itself an array, so its values are matched by place: width, height,
    // modal.
    EXPECT_EQ(arr->window, (plugins::Window{1, 2, false}));
    EXPECT_EQ(arr->minimum_core_version, "0.5.0");
}

TEST(PluginRecords, TextAndParsedValueDifferWhereTheRulesSay) {
    // The plugin repeats "version" with different values, "1" and then "2", so the two readers can
    // be told apart by what they do with the second one.
    const std::string twice =
        R"({"plugins":{"p":{"name":"N","description":"D","version":"1","author":"A","version":"2","plugin_type":"viewer"}},"association":{}})";
    auto text = plugins::read_repository_text(twice);
    ASSERT_FALSE(text.ok());
    // Column 82 is the last character of the second "version" key, so the duplicate is refused
    // before its value is looked at.
    EXPECT_EQ(text.error().message(), "duplicate field `version` at line 1 column 82");
    auto value = plugins::read_repository(*codec::parse_frame(twice));
    ASSERT_TRUE(value.ok()) << value.error().message();
    // A parsed value keeps one member per key and the later one wins, so the same input reads
    // without an error.
    EXPECT_EQ(value->plugins.at("p").version, "2");

    struct Case {
        std::string plugin;
        std::string error;
    };
    // Several of these inputs also appear in the manifest table, where text gives other messages:
    // a plugin_type of {} is "expected value" there and a complaint about a map with a single key
    // here. The expected strings have no position because parsed values carry none.
    const Case cases[] = {
        {R"(["","N","D","1","A",null,"viewer",null,null,null,null,null,7])",
         "invalid length 13, expected fewer elements in array"},
        {R"({"name":"N","description":"D","version":"1","author":"A","plugin_type":{}})",
         "invalid value: map, expected map with a single key"},
        {R"({"name":"N","description":"D","version":"1","author":"A","plugin_type":{"viewer":null,"importer":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"name":"N","description":"D","version":"1","author":"A","plugin_type":3})",
         "invalid type: integer `3`, expected string or map"},
        // Members meet the reader in key order: "author" before "name".
        {R"({"name":1,"author":2})", "invalid type: integer `2`, expected a string"},
    };
    for (const auto& c : cases) {
        // Each plugin is wrapped in a repository, since read_repository is the entry point that
        // takes a parsed value.
        auto r = plugins::read_repository(*codec::parse_frame(R"({"plugins":{"p":)" + c.plugin + R"(},"association":{}})"));
        ASSERT_FALSE(r.ok()) << c.plugin;
        EXPECT_EQ(r.error().message(), c.error) << c.plugin;
    }
    // In text the document's order decides.
    auto first = plugins::read_plugin_text(R"({"name":1,"author":2})");
    // The same input as the last case above, but name comes first in the text, so its 1 at column
    // 9 is what fails.
    EXPECT_EQ(first.error().message(), "invalid type: integer `1`, expected a string at line 1 column 9");
}

TEST(PluginRecords, RepositoryMapsAndWriters) {
    // Both maps are required: an absent association is an error at the closing brace, column 14,
    // and isn't taken as empty.
    auto no_assoc = plugins::read_repository_text(R"({"plugins":{}})");
    ASSERT_FALSE(no_assoc.ok());
    EXPECT_EQ(no_assoc.error().message(), "missing field `association` at line 1 column 14");
    // For an array where a map is expected, the column is that of the colon, 11, just before the
    // opening bracket; a scalar would be reported at its own last character.
    auto bad_map = plugins::read_repository_text(R"({"plugins":[],"association":{}})");
    ASSERT_FALSE(bad_map.ok());
    EXPECT_EQ(bad_map.error().message(), "invalid type: sequence, expected a map at line 1 column 11");

    // Two different plugins are put under the one key "p". Repeated keys are refused for record
    // fields but accepted in a map, where the later entry replaces the earlier one, leaving a
    // single plugin named "Two".
    const std::string p1 = R"({"name":"One","description":"D","version":"1","author":"A","plugin_type":"viewer"})";
    const std::string p2 = R"({"name":"Two","description":"D","version":"2","author":"A","plugin_type":"importer"})";
    auto r = plugins::read_repository_text(R"({"plugins":{"p":)" + p1 + R"(,"p":)" + p2 +
                                           R"(},"association":{"image/png":"p"}})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->plugins.size(), 1u);
    EXPECT_EQ(r->plugins.at("p").name, "Two");
    // Two empty maps form a complete repository; only leaving one out is an error.
    EXPECT_TRUE(plugins::read_repository_text(R"({"plugins":{},"association":{}})")->association.empty());

    // One entry in each map keeps this string stable, since the order of several entries in an
    // unordered map is unspecified. The id is written as "" although the key is "p", as reading
    // doesn't fill it from the key.
    EXPECT_EQ(plugins::repository_text(*r),
              R"({"plugins":{"p":{"id":"","name":"Two","description":"D","version":"2","author":"A","icon":null,)"
              R"("plugin_type":"importer","associated_file_types":null,"label":null,"main":null,"window":null,)"
              R"("minimum_core_version":null}},"association":{"image/png":"p"}})");
    // What is written reads back the same.
    auto again = plugins::read_repository_text(plugins::repository_text(*r));
    ASSERT_TRUE(again.ok());
    // Holds because the nulls written for empty optionals read back as empty.
    EXPECT_EQ(*again, *r);

    EXPECT_EQ(codec::to_text(plugins::window_value(std::nullopt)), "null");
    // Given as width, height, modal but written in key order, unlike repository_text, which keeps
    // the declared order.
    EXPECT_EQ(codec::to_text(plugins::window_value(plugins::Window{800, 600, true})),
              R"({"height":600,"modal":true,"width":800})");
    // Works on a copy with the window and the file types filled in, so that plugin_value's
    // branches for present values run too; the plugin read above has neither.
    Plugin p = r->plugins.at("p");
    p.window = plugins::Window{1, 2, false};
    p.associated_file_types = std::vector<std::string>{"a"};
    // Width 1 and height 2 differ so that a swap of the two would show.
    EXPECT_EQ(codec::to_text(plugins::plugin_value(p)),
              R"({"associated_file_types":["a"],"author":"A","description":"D","icon":null,"id":"","label":null,)"
              R"("main":null,"minimum_core_version":null,"name":"Two","plugin_type":"importer","version":"2",)"
              R"("window":{"height":2,"modal":false,"width":1}})");
}

TEST(SiteRecords, ReadingWritingAndTheBuiltinTable) {
    // Neither braces nor the last three members are included, so each case can add its own
    // category and flags after a leading comma.
    const std::string base = R"("id":"s","name":"S","home":"h","icon":"i","url":"u?q={query}")";
    struct Case {
        std::string json;
        std::string error;
    };
    // These follow the rules for plugin records: unknown members such as description are skipped,
    // a category may be a name or a single-key object holding null, and an array must have its
    // full length of 8. With more than two names, the message for an unknown variant lists them
    // after "expected one of" rather than joining them with "or".
    const Case cases[] = {
        {"{" + base + R"(,"category":"font","need_ladder":false})", "missing field `need_login`"},
        {"{" + base + R"(,"category":"font","need_ladder":null,"need_login":false})",
         "invalid type: null, expected a boolean"},
        {"{" + base + R"(,"category":"font","need_ladder":false,"need_login":true,"description":"x"})", ""},
        {"{" + base + R"(,"category":{"font":null},"need_ladder":false,"need_login":true})", ""},
        {"{" + base + R"(,"category":{"font":1},"need_ladder":false,"need_login":true})",
         "invalid type: integer `1`, expected unit"},
        {"{" + base + R"(,"category":"Font","need_ladder":false,"need_login":true})",
         "unknown variant `Font`, expected one of `general`, `inspiration`, `free_photo`, `illustrations`, "
         "`transparent_png`, `font`, `interior_design`, `architecture_design`, `emoji`, `comic`, `three_d`"},
        {"{" + base + R"(,"category":3,"need_ladder":false,"need_login":true})",
         "invalid type: integer `3`, expected string or map"},
        {R"(["s","S","h","i","u","font",false,true])", ""},
        {R"(["s","S","h","i","u","font",false])", "invalid length 7, expected struct Site with 8 elements"},
        {R"(1)", "invalid type: integer `1`, expected struct Site"},
    };
    for (const auto& c : cases) {
        auto r = sites::read_site(*codec::parse_frame(c.json));
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
            // Works for each accepted case because they all use the font category; a new accepted
            // case with another category would fail here.
            EXPECT_EQ(r->category, sites::SiteCategory::Font);
        } else {
            ASSERT_FALSE(r.ok()) << c.json;
            EXPECT_EQ(r.error().message(), c.error) << c.json;
        }
    }

    // Names with more than one word are the ones where the written form could go wrong: ThreeD
    // must become "three_d" and FreePhoto "free_photo".
    EXPECT_EQ(codec::to_text(sites::site_category_value(sites::SiteCategory::ThreeD)), R"("three_d")");
    EXPECT_EQ(codec::to_text(sites::site_category_value(sites::SiteCategory::FreePhoto)), R"("free_photo")");

    // The second row has need_ladder false and need_login true, so mixing up the two flags would
    // be noticed, and its category differs from the first row's.
    static constexpr sites::StaticSite kTable[] = {
        {"a", "A", "https://a.example/", "https://r.example/sites/favicons/a.png", "https://a.example/s?word={query}",
         sites::SiteCategory::General, false, false},
        {"b", "B", "https://b.example/", "https://r.example/sites/favicons/b.png", "https://b.example/s?q={query}",
         sites::SiteCategory::Inspiration, false, true},
    };
    auto list = sites::builtin_sites(kTable);
    ASSERT_EQ(list.size(), 2u);
    // The list keeps the order of the table, so index 1 is the second row.
    EXPECT_EQ(list[1].id, "b");
    EXPECT_EQ(list[1].category, sites::SiteCategory::Inspiration);
    EXPECT_TRUE(list[1].need_login);
    // The {query} placeholder in the url must come through unchanged.
    EXPECT_EQ(codec::to_text(sites::site_value(list[0])),
              R"({"category":"general","home":"https://a.example/","icon":"https://r.example/sites/favicons/a.png",)"
              R"("id":"a","name":"A","need_ladder":false,"need_login":false,"url":"https://a.example/s?word={query}"})");
    EXPECT_TRUE(sites::builtin_sites({}).empty());
}

}  // namespace
}  // namespace vellora::uix::state

namespace vellora::uix::state {
namespace {

TEST(SiteGroupRecords, ReadingAndWriting) {
    struct Case {
        std::string json;
        std::string error;  // empty: reads
    };
    // The id must fit a signed 32-bit integer: 2147483647 is the largest accepted, while one more,
    // or -2147483649, one below the smallest, is refused. A whole number written as 1.0 is still a
    // floating point value and fails. The site "nobody" reads without error, since the reader
    // doesn't check that a listed site exists.
    const Case groups[] = {
        {R"({"id":2147483647,"name":"a","sites":["nobody"]})", ""},
        {R"({"id":2147483648,"name":"a","sites":[]})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"id":-2147483649,"name":"a","sites":[]})", "invalid value: integer `-2147483649`, expected i32"},
        {R"({"id":1.0,"name":"a","sites":[]})", "invalid type: floating point `1.0`, expected i32"},
        {R"({"id":"1","name":"a","sites":[]})", "invalid type: string \"1\", expected i32"},
        {R"([1,"a",["x"]])", ""},
        {R"([1,"a"])", "invalid length 2, expected struct SiteGroup with 3 elements"},
    };
    for (const auto& c : groups) {
        auto r = sites::read_site_group(*codec::parse_frame(c.json));
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.json << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r.ok()) << c.json;
            EXPECT_EQ(r.error().message(), c.error) << c.json;
        }
    }
    // An empty group list with current 0 is valid, but current itself must be present.
    auto none = sites::read_site_groups(*codec::parse_frame(R"({"groups":[],"current":0})"));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->groups.empty());
    EXPECT_EQ(sites::read_site_groups(*codec::parse_frame(R"({"groups":[]})")).error().message(),
              "missing field `current`");
    // The groups are listed with id 2 before id 1 to show that list order is kept, while the
    // members inside each object are sorted by key.
    sites::SiteGroups g{{{2, "b", {}}, {1, "a", {"x"}}}, 1};
    EXPECT_EQ(codec::to_text(sites::site_groups_value(g)),
              R"({"current":1,"groups":[{"id":2,"name":"b","sites":[]},{"id":1,"name":"a","sites":["x"]}]})");
    // The written value goes straight back to the reader without passing through text.
    EXPECT_EQ(*sites::read_site_groups(sites::site_groups_value(g)), g);
}

TEST(SitesRepositoryRecord, Reading) {
    auto empty = sites::read_sites_repository(*codec::parse_frame(R"({"sites":[],"scripts":{}})"));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->sites.empty());
    // Uses the array form on two levels: the repository is a pair of sites and scripts, and the
    // site within it is an array of eight. The scripts map repeats "s" and, as with plugins, the
    // last value stays.
    auto arr = sites::read_sites_repository(
        *codec::parse_frame(R"([[["s","S","h","i","u","font",false,true]],{"s":"1","s":"2"}])"));
    ASSERT_TRUE(arr.ok()) << arr.error().message();
    EXPECT_EQ(arr->sites.at(0).id, "s");
    EXPECT_EQ(arr->scripts.at("s"), "2");
    EXPECT_EQ(sites::read_sites_repository(*codec::parse_frame(R"({"sites":[]})")).error().message(),
              "missing field `scripts`");
    // A wrong type inside either collection fails the whole read; the bad entry isn't dropped.
    // Only the failure is checked here, not its message.
    EXPECT_FALSE(sites::read_sites_repository(*codec::parse_frame(R"({"sites":[],"scripts":{"s":1}})")).ok());
    EXPECT_FALSE(sites::read_sites_repository(*codec::parse_frame(R"({"sites":[1],"scripts":{}})")).ok());
}

}  // namespace
}  // namespace vellora::uix::state
