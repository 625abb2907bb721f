/*
 * Checks how preferences and key bindings are read from JSON and written back, and where the two
 * ways in differ. `preferences_from_config` reads leniently: numbers can become text, and
 * unreadable values fall back field by field. A patch through `apply_json` is stricter and does
 * not convert a number where text belongs. Both keep `cell_space` between 2 and 40. The keymap
 * test also swaps the log sinks for a capturing one and sets the stderr sink at its end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "libs/settings/json_forms.h"
#include "libs/settings/keymap.h"
#include "libs/settings/preferences.h"

using namespace vellora::settings;
using nlohmann::json;

TEST(Preferences, DefaultsAndJsonForm) {
    Preferences p;
    json j = json::parse(p.to_json());
    EXPECT_EQ(j.size(), 25u);
    EXPECT_EQ(j["color_theme"], "system");
    EXPECT_EQ(j["locale"], "zh");
    EXPECT_EQ(j["cell_space"], 20);
    EXPECT_EQ(j["max_cell_height"], 800);
    EXPECT_EQ(j["max_cache_size"], 5368709120ull);
    EXPECT_TRUE(j["http_proxy"].is_null());
    EXPECT_EQ(j["cell_info"], json::parse(R"({"dimensions":true,"extension":true,"filename":true,
        "link":false,"size":true,"sync_status":true})"));
    EXPECT_EQ(j["ignore_rules"].size(), 10u);
    EXPECT_EQ(j["ignore_rules"][0], "**/.[!/]*");
    EXPECT_EQ(j["ignore_rules"][9], "**/node_modules/**");
    EXPECT_EQ(j["keymap"].size(), 36u);
    EXPECT_EQ(p.library_json(), R"({"cache_path":null})");
    EXPECT_EQ(p.effective_max_cell_height(), 800u);
    // Saved preferences come back through the configuration reader, so what is written must read
    // as an equal object, keymap and ignore rules included.
    EXPECT_EQ(preferences_from_config(json::parse(p.to_json())), p);
}

TEST(Preferences, FromConfigFallbacks) {
    auto load = [](const char* text) { return preferences_from_config(json::parse(text)); };
    Preferences p = load(R"({"auto_start": "maybe", "max_cell_height_enabled": "maybe",
        "auto_update": "maybe", "pin_folders": "maybe", "color_theme": "DARK", "locale": "fr",
        "max_cell_height": "tall", "max_cache_size": "big", "ignore_rules": ["*.x", {}, 3],
        "http_proxy": 8080, "unknown": 1})");
    // An unreadable switch does not simply keep its default: `auto_start` is false by default, yet
    // "maybe" turns it on, while `auto_update` and `pin_folders` end at theirs.
    EXPECT_TRUE(p.auto_start());
    EXPECT_EQ(p.effective_max_cell_height(), std::nullopt);
    EXPECT_FALSE(p.auto_update());
    EXPECT_TRUE(p.pin_folders());
    EXPECT_EQ(p.color_theme(), ColorTheme::dark);
    EXPECT_EQ(p.locale(), Locale::Zh);
    EXPECT_EQ(p.max_cache_size(), 5368709120ull);
    // The number 3 becomes the text "3"; the object has no text form and drops out of the list.
    EXPECT_EQ(p.ignore_rules(), (std::vector<std::string>{"*.x", "3"}));
    p.apply_json(R"({"http_proxy_enabled": true})");
    EXPECT_EQ(p.effective_http_proxy(), "8080");

    struct Case {
        const char* value;
        uint64_t expected;
    };
    // Out of range, 1 is raised to 2 and 100 lowered to 40. A negative number ends at the upper
    // limit, not the lower. 3.6 is rounded to 4, true counts as 1 and so becomes 2, and a list
    // gives the default of 20.
    for (const Case& c : {Case{"1", 2}, Case{"100", 40}, Case{"-5", 40}, Case{"\"7\"", 7}, Case{"3.6", 4},
                          Case{"true", 2}, Case{"[1]", 20}}) {
        Preferences q = load((std::string(R"({"cell_space": )") + c.value + "}").c_str());
        EXPECT_EQ(q.cell_space(), c.expected) << c.value;
    }
    // A cell_info or keymap that is not a table keeps its defaults.
    Preferences r = load(R"({"cell_info": "x", "keymap": 5, "zoom_on_wheel": 0})");
    EXPECT_EQ(r.cell_info(), CellInfo());
    EXPECT_EQ(r.keymap(), Keymap());
    EXPECT_FALSE(r.zoom_on_wheel());
}

TEST(Preferences, ApplyJsonIsStrict) {
    Preferences p;
    p.apply_json(R"({"color_theme": "DARK", "locale": "zh-cn", "cell_space": 1, "http_proxy": "h:1",
        "max_send_speed": 5, "max_recv_speed": -1, "max_cache_size": 1.5, "keymap": {"copy": "x"}})");
    // A patch does not accept the capitals that the configuration reader does, so the default
    // stays.
    EXPECT_EQ(p.color_theme(), ColorTheme::system);
    EXPECT_EQ(p.locale(), Locale::ZhCn);
    EXPECT_EQ(p.cell_space(), 2u);
    EXPECT_EQ(p.effective_http_proxy(), std::nullopt);
    EXPECT_EQ(p.effective_max_send_speed(), std::nullopt);  // switch off
    // The speed of 5 was stored while its switch was off, so turning the switch on brings it out.
    // Null does not clear the proxy: "h:1" stays.
    p.apply_json(R"({"max_send_speed_enabled": true, "http_proxy_enabled": true, "http_proxy": null})");
    EXPECT_EQ(p.effective_max_send_speed(), 5u);
    EXPECT_EQ(p.effective_http_proxy(), "h:1");
    EXPECT_EQ(p.effective_max_recv_speed(), std::nullopt);
    EXPECT_EQ(p.max_cache_size(), 5368709120ull);
    EXPECT_EQ(p.keymap(), Keymap());
    // Cell captions are patched one field at a time: `link` is taken, while `size`, given a text,
    // stays true.
    p.apply_json(R"({"cell_space": 100, "cell_info": {"link": true, "size": "no"}})");
    EXPECT_EQ(p.cell_space(), 40u);
    CellInfo expected;
    expected.link = true;
    EXPECT_EQ(p.cell_info(), expected);
    p.apply_json(R"({"cell_space": -3})");
    EXPECT_EQ(p.cell_space(), 40u);

    p.apply_json(R"({"ignore_rules": ["", 4, "*.psd"]})");
    EXPECT_EQ(p.ignore_rules(), std::vector<std::string>{"*.psd"});
    // Null puts the default rules back, unlike a null `http_proxy`, which changes nothing.
    p.apply_json(R"({"ignore_rules": null})");
    EXPECT_EQ(p.ignore_rules(), default_ignore_rules());
    Preferences before = p;
    // The result is true even when nothing was applied, so it takes the comparison with the copy
    // to show that both texts were ignored.
    EXPECT_TRUE(p.apply_json("[1,2]"));
    EXPECT_TRUE(p.apply_json("not json"));
    EXPECT_EQ(p, before);
}

TEST(Preferences, EnumsAndCaseConversion) {
    EXPECT_EQ(locale_display(Locale::ZhCn), "zh-cn");
    EXPECT_EQ(locale_display(Locale::En), "en");
    EXPECT_EQ(parse_locale_lenient("ZH-HK"), Locale::ZhHk);
    EXPECT_EQ(parse_locale_lenient(""), std::nullopt);
    EXPECT_EQ(parse_color_theme_lenient("Light"), ColorTheme::light);
    EXPECT_EQ(text::to_kebab_case("ZhCn"), "zh-cn");
    EXPECT_EQ(text::to_kebab_case("Hello World"), "hello-world");
    // A hyphen goes in where a capital follows a small letter; neither the run of capitals nor the
    // step from B to c gets one.
    EXPECT_EQ(text::to_kebab_case("ABc"), "abc");
    EXPECT_EQ(text::to_snake_case("OnlyOnline"), "only_online");
    EXPECT_EQ(text::to_snake_case("a-b c_d"), "a_b_c_d");
    EXPECT_EQ(text::to_kebab_case("\xc3\xa9\xc3\x89t\xc3\xa9"), "\xc3\xa9-\xc3\xa9t\xc3\xa9");  // éÉté
    EXPECT_EQ(text::to_kebab_case("\xc4\xb0"), "i\xcc\x87");  // İ lower-cases to two characters
}

TEST(Keymap, SetResetAndJson) {
    auto capture = std::make_shared<vellora::log::CaptureSink>();
    vellora::log::set_sinks({capture});
    Keymap km;
    json j = keymap_to_json(km);
    EXPECT_EQ(j.size(), 36u);
    EXPECT_EQ(j["zoom_fit_width"], "ctrl+2");
    EXPECT_EQ(j["rating_0"], "shift+0");
    EXPECT_EQ(j.begin().key(), "close_view");

    km.set("copy", "ctrl+k");
    Keymap expected;
    EXPECT_NE(km, expected);
    EXPECT_EQ(km.get("copy"), "ctrl+k");
    EXPECT_TRUE(km.reset_key("copy"));
    EXPECT_EQ(km, expected);
    // Names are matched with their case. Both unknown names leave the bindings alone and log a
    // warning, and so does the failed reset; the valid calls above log nothing, which makes three
    // records.
    km.set("Copy", "x");
    km.set("zoom", "x");
    EXPECT_FALSE(km.reset_key("zoom"));
    EXPECT_EQ(km, expected);
    auto recs = capture->records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].message, "Set unexpected field: Copy");
    EXPECT_EQ(recs[0].target, "settings::keymap");
    EXPECT_EQ(recs[0].level, vellora::log::Level::warn);
    EXPECT_EQ(recs[2].message, "Reset unexpected field: zoom");
    km.set("esc", "");
    EXPECT_EQ(keymap_to_json(km)["esc"], "");

    capture->clear();
    Keymap cfg = keymap_from_config(json::parse(R"({"copy": "ctrl+k", "nope": "a", "rating_1": 5,
        "rating_2": [1], "rating_3": null, "rating_4": true, "rating_5": 1.5})"));
    EXPECT_EQ(cfg.get("copy"), "ctrl+k");
    EXPECT_EQ(cfg.get("rating_1"), "5");
    EXPECT_EQ(cfg.get("rating_2"), "shift+2");
    EXPECT_EQ(cfg.get("rating_3"), "shift+3");
    EXPECT_EQ(cfg.get("rating_4"), "true");
    EXPECT_EQ(cfg.get("rating_5"), "1.5");
    // The list and the null fell back to their defaults without a record each; the single one fits
    // the unknown name `nope`.
    EXPECT_EQ(capture->records().size(), 1u);
    vellora::log::set_sinks({vellora::log::stderr_sink()});
}
