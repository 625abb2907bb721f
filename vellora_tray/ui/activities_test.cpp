/*
 * Exercises the activity list directly and then through the list view that shows it. The first
 * tests give an ActivityList its own Dispatcher and compare its records with its image list, which
 * must hold one image per record at the same index. Asking for an image is what queues a
 * LoadThumb, so they watch the queue too. The last test follows records from NewActivity events to
 * painted cells, and clicks back to queued events.
 */
#include "vellora_tray/ui/activities.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "libs/system_api/test_png.h"
#include "vellora_tray/test_support.h"

namespace vellora::tray::ui {
namespace {

using testing::TrayFixture;

// Ids in storage order, oldest first, so one comparison checks which records remain and how they
// are ordered.
std::vector<std::int64_t> ids(const ActivityList& l) {
    std::vector<std::int64_t> v;
    for (const auto& r : l.records()) v.push_back(r.id);
    return v;
}

TEST(ActivityList, KeepsTwoHundredAndItsImagesInStep) {
    auto d = Dispatcher::make();
    ActivityList list(200, 64, 1, 4, d);
    // 201 pushes into a capacity of 200 evict one record, the oldest: ids 0 to 200 become 1 to
    // 200.
    for (int i = 0; i < 201; ++i) list.push(Activity{"n" + std::to_string(i), i, std::nullopt});
    EXPECT_EQ(list.len(), 200u);
    EXPECT_EQ(list.records().front().id, 1);
    EXPECT_EQ(list.image_list()->count(), 200u);

    // A real thumbnail on record 5 (id 6); after one eviction it sits at index 4.
    auto [stored, index] = list.set_image(6, system_api::testdata::png_3x2());
    EXPECT_TRUE(stored);
    EXPECT_EQ(index, 5u);
    // Evicts id 1; the decoded image must move down with its record, leaving a 64-pixel
    // placeholder at index 5.
    list.push(Activity{"new", 1000, std::nullopt});
    EXPECT_EQ(list.image_list()->image(4).width, 3u);
    EXPECT_EQ(list.image_list()->image(5).width, 64u);
    EXPECT_EQ(list.records()[4].id, 6);
}

TEST(ActivityList, RemoveTakesEveryCopyWithItsImage) {
    auto d = Dispatcher::make();
    ActivityList list(200, 64, 1, 4, d);
    // A push does not merge equal ids, so remove(1) has to take two entries and two images, which
    // leaves record 3 at index 1.
    for (std::int64_t id : {1, 2, 1, 3}) list.push(Activity{"x", id, std::nullopt});
    ASSERT_TRUE(list.set_image(3, system_api::testdata::png_3x2()).first);
    list.remove(1);
    EXPECT_EQ(ids(list), (std::vector<std::int64_t>{2, 3}));
    ASSERT_EQ(list.image_list()->count(), 2u);
    EXPECT_EQ(list.image_list()->image(1).width, 3u);  // still record 3's image
    list.remove(99);
    EXPECT_EQ(list.len(), 2u);
    EXPECT_EQ(list.image_list()->count(), 2u);
    list.clear();
    EXPECT_EQ(list.len(), 0u);
    EXPECT_EQ(list.image_list()->count(), 0u);
}

TEST(ActivityList, ImageRequestsQueueOneLoadThumbPerPicture) {
    auto d = Dispatcher::make();
    ActivityList list(200, 64, 1, 4, d);
    list.push(Activity{"a", 7, std::string("thumbs/abc")});
    // The first ask finds no image and queues the load; the second, below, answers index 0 and
    // queues nothing, so repaints do not repeat the load.
    EXPECT_EQ(list.image(0), std::nullopt);
    ASSERT_EQ(d->len(), 1u);
    auto e = d->pop();
    auto& lt = std::get<tray_event::LoadThumb>(*e);
    EXPECT_EQ(lt.path, "thumbs/abc");
    EXPECT_EQ(lt.id, 7);
    EXPECT_EQ(lt.width, 64);
    EXPECT_EQ(lt.height, 64);
    EXPECT_EQ(list.image(0), 0);
    EXPECT_EQ(d->len(), 0u);
    EXPECT_EQ(list.image(1), std::nullopt);

    // An update without picture keeps none pending; with one the row asks again.
    auto [found, at] = list.update(7, "renamed", std::nullopt);
    EXPECT_TRUE(found);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(list.image(0), 0);
    list.update(7, "renamed", std::string("thumbs/def"));
    EXPECT_EQ(list.image(0), std::nullopt);
    EXPECT_EQ(d->len(), 1u);
    EXPECT_EQ(**list.text(0), "renamed");
    // An unknown id answers false with the list length, here 1, so the index means a record only
    // when the flag is true.
    EXPECT_EQ(list.update(8, "x", std::nullopt), std::make_pair(false, std::size_t{1}));
}

TEST(ActivityList, ThumbnailsForGoneOrUndecodableEntries) {
    auto d = Dispatcher::make();
    auto sink = std::make_shared<log::CaptureSink>();
    log::set_sinks({sink});
    ActivityList list(200, 64, 1, 4, d);
    list.push(Activity{"a", 1, std::nullopt});
    EXPECT_EQ(list.set_image(2, system_api::testdata::png_3x2()), std::make_pair(false, std::size_t{1}));
    std::vector<std::uint8_t> junk{'x'};
    // Id 1 exists, so undecodable bytes still report its index 0, unlike the unknown id 2 above.
    EXPECT_EQ(list.set_image(1, junk), std::make_pair(false, std::size_t{0}));
    EXPECT_TRUE(sink->contains("Failed to load image"));
    EXPECT_EQ(list.image_list()->image(0).width, 64u);  // the placeholder stays
    log::set_sinks({log::stderr_sink()});
}

TEST(ActivityListView, NewestFirstWithMenusAndDoubleClick) {
    TrayFixture f;
    for (auto [name, id] : {std::pair{"A", 1}, {"B", 2}, {"C", 3}}) {
        f.app->handle_event(tray_event::NewActivity{name, id, "icons/" + std::to_string(id)});
    }
    // Empties the queue, so the LoadThumb events counted below stem from painting.
    f.app->drain();
    auto& lv = f.app->window->popover()->list();
    EXPECT_EQ(lv.count(), 3u);
    auto cells = f.desktop.list_view_paint(f.list_view());
    // First paint while owner-drawn only measures; the second shows the rows.
    if (cells.empty()) cells = f.desktop.list_view_paint(f.list_view());
    std::vector<std::u16string> texts;
    int load_thumbs = 0;
    for (const auto& c : cells) {
        if (c.column == 3) texts.push_back(c.text);
        if (c.column == 0 || c.column == 2) {
            EXPECT_EQ(c.mask & (platform::LVIF_TEXT | platform::LVIF_IMAGE), 0u);
        }
    }
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"C", u"B", u"A"}));
    for (const auto& n : f.queued()) load_thumbs += n == "LoadThumb";
    EXPECT_EQ(load_thumbs, 3);
    f.clear_queue();

    auto row_h = static_cast<std::int32_t>(f.desktop.list_view(f.list_view())->row_height);
    ASSERT_EQ(row_h, 74);
    // y = 74 + 5 = 79 falls in row 1; with three records that row shows record 3 - 1 - 1 = 1,
    // which is id 2.
    f.desktop.list_view_click(f.list_view(), platform::NM_DBLCLK, 10, row_h + 5, true);
    auto e = f.dispatcher->pop();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<tray_event::RevealEntry>(*e).id, 2);

    // Scripted before the click, because the click handler tracks the menu and queues the chosen
    // event before it returns.
    f.desktop.script_menu_choice(40006);
    f.desktop.list_view_click(f.list_view(), platform::NM_RCLICK, 10, 5, false);  // hit-tested: row 0 = C
    e = f.dispatcher->pop();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<tray_event::RemoveActivity>(*e).id, 3);
    EXPECT_EQ(f.desktop.tracked_menus().back().resource, 110);

    std::size_t menus = f.desktop.tracked_menus().size();
    f.desktop.list_view_click(f.list_view(), platform::NM_RCLICK, 10, 3 * row_h + 5, true);  // below the last row
    EXPECT_EQ(f.desktop.tracked_menus().size(), menus);
    f.desktop.script_menu_choice(0);
    f.desktop.list_view_click(f.list_view(), platform::NM_RCLICK, 10, 5, true);  // menu dismissed
    EXPECT_EQ(f.dispatcher->len(), 0u);
}

}  // namespace
}  // namespace vellora::tray::ui
