#include <gtest/gtest.h>

#include <array>
#include <tuple>

#include "support/fakes.hpp"
#include "share/session.hpp"
#include "share/share.hpp"
#include "tray/menu.hpp"
#include "tray/unread.hpp"
#include "updates/status.hpp"

namespace palvorn {
namespace {

using testing::FakeApp;
using testing::FakeTray;
using testing::FakeWindow;
using Px = std::array<int, 4>;

Px pixel(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(UnreadBadge, PixelsHoldToTheByte) {
  struct Case {
    float inner;
    std::uint32_t x, y;
    Px want;
  };
  const Case cases[] = {
      {0.0f, 16, 16, {224, 68, 62, 255}},   {0.0f, 0, 0, {0, 0, 0, 0}},
      {0.0f, 0, 16, {16, 19, 21, 253}},     {0.0f, 16, 3, {114, 42, 40, 255}},
      {19.84f, 25, 25, {224, 68, 62, 255}}, {19.84f, 19, 25, {16, 19, 21, 37}},
      {19.84f, 31, 31, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const RgbaImage badge = unread_badge(32, c.inner, 32.0f);
    ASSERT_EQ(badge.width, 32u);
    ASSERT_EQ(badge.pixels.size(), 32u * 32u * 4u);
    EXPECT_EQ(pixel(badge, c.x, c.y), c.want) << "inner " << c.inner << " at " << c.x << "," << c.y;
  }
}

TEST(UnreadBadge, TrayBadgeSitsInTheBottomRightCorner) {
  // Radius 6.08 around (25.92, 25.92): nothing reaches the upper-left part of the icon.
  const RgbaImage badge = unread_badge(32, 0.62f * 32.0f, 32.0f);
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      if (x < 19 || y < 19) {
        EXPECT_EQ(badge.at(x, y)[3], 0) << x << "," << y;
      }
    }
  }
}

TEST(TrayIconImage, EmbeddedIconIs32x32AndBadgeComposesOverIt) {
  auto plain = tray_icon_image(false);
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(plain.value().width, 32u);
  ASSERT_EQ(plain.value().height, 32u);
  auto unread = tray_icon_image(true);
  ASSERT_TRUE(unread);
  // Full badge coverage replaces the icon; no coverage leaves it alone.
  EXPECT_EQ(pixel(unread.value(), 25, 25), (Px{224, 68, 62, 255}));
  EXPECT_EQ(pixel(unread.value(), 4, 4), pixel(plain.value(), 4, 4));
  EXPECT_EQ(pixel(unread.value(), 31, 31), pixel(plain.value(), 31, 31));
}

TEST(TrayIconImage, PartialCoverageBlendsColourAndAddsAlpha) {
  RgbaImage base{32, 32, {}};
  for (int i = 0; i < 32 * 32; ++i) base.pixels.insert(base.pixels.end(), {100, 150, 200, 128});
  const RgbaImage out = with_unread_badge(base);
  // Badge alpha 37 at (19, 25): 100*(1-37/255) + 16*37/255 = 87.81 -> 88, and so on.
  EXPECT_EQ(pixel(out, 19, 25), (Px{88, 131, 174, 146}));
  EXPECT_EQ(pixel(out, 0, 0), (Px{100, 150, 200, 128}));
}

TEST(UnreadOverlayIcon, GlyphPositionsForOneDigitAndForNinePlus) {
  const Px white{255, 255, 255, 255};
  const RgbaImage one = unread_overlay_icon(1);
  // "1": top row only the middle column (x 14..16), second row the left two (x 11..16).
  EXPECT_EQ(pixel(one, 14, 8), white);
  EXPECT_EQ(pixel(one, 16, 10), white);
  EXPECT_NE(pixel(one, 11, 8), white);
  EXPECT_NE(pixel(one, 17, 8), white);
  EXPECT_EQ(pixel(one, 11, 11), white);
  EXPECT_EQ(pixel(one, 19, 22), white);  // bottom row is full: x 11..19, y 20..22
  EXPECT_NE(pixel(one, 20, 22), white);
  EXPECT_NE(pixel(one, 11, 23), white);

  const RgbaImage twelve = unread_overlay_icon(12);
  EXPECT_EQ(twelve, unread_overlay_icon(9999));
  EXPECT_EQ(pixel(twelve, 5, 8), white);  // "9" from x = 5
  EXPECT_NE(pixel(twelve, 4, 8), white);
  EXPECT_NE(pixel(twelve, 17, 8), white);   // "+" has an empty first row...
  EXPECT_EQ(pixel(twelve, 17, 14), white);  // ...and a full middle row from x = 17
  EXPECT_EQ(pixel(twelve, 25, 16), white);
  EXPECT_NE(pixel(twelve, 26, 14), white);
  // Outside the glyphs the badge shows through.
  EXPECT_EQ(pixel(twelve, 16, 28), pixel(unread_badge(32, 0, 32), 16, 28));
}

struct UnreadFixture : ::testing::Test {
  void SetUp() override {
    app->states().register_state(unread);
    app->main_tray = tray;
    app->windows["main"] = window;
  }
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>("main");
  std::shared_ptr<UnreadState> unread = std::make_shared<UnreadState>();
};

TEST_F(UnreadFixture, SequencesOfCounts) {
  const auto plain = tray_icon_image(false).value();
  const auto badged = tray_icon_image(true).value();

  EXPECT_EQ(set_unread(app, 0).value(), "null");  // the count already applied: nothing to do
  EXPECT_TRUE(tray->tooltips.empty());
  EXPECT_TRUE(window->overlays.empty());

  EXPECT_EQ(set_unread(app, 1).value(), "null");
  ASSERT_EQ(tray->tooltips.size(), 1u);
  EXPECT_EQ(tray->tooltips.back(), "Palvorn - 1 unread");
  EXPECT_EQ(tray->images.back(), badged);
  ASSERT_EQ(window->overlays.size(), 1u);
  EXPECT_EQ(window->overlays.back().first, 1u);
  EXPECT_EQ(window->overlays.back().second, unread_overlay_icon(1));

  (void)set_unread(app, 5);
  (void)set_unread(app, 5);
  EXPECT_EQ(tray->tooltips.size(), 2u);

  (void)set_unread(app, 10000);
  (void)set_unread(app, 20000);
  EXPECT_EQ(tray->tooltips.size(), 3u);
  EXPECT_EQ(tray->tooltips.back(), "Palvorn - 9999 unread");
  EXPECT_EQ(window->overlays.back().first, 9999u);
  EXPECT_EQ(unread->last_unread_count.load(), 9999u);

  (void)set_unread(app, 0);
  EXPECT_EQ(tray->tooltips.back(), "Palvorn");
  EXPECT_EQ(tray->images.back(), plain);
  EXPECT_EQ(window->overlays.back().first, 0u);
  EXPECT_FALSE(window->overlays.back().second.has_value());
}

TEST_F(UnreadFixture, MissingTrayOrWindowSkipsOnlyThatIndication) {
  app->main_tray = nullptr;
  (void)set_unread(app, 12);
  EXPECT_EQ(window->overlays.size(), 1u);
  app->main_tray = tray;
  app->windows.clear();
  (void)set_unread(app, 13);
  EXPECT_EQ(tray->tooltips, std::vector<std::string>{"Palvorn - 13 unread"});
}

std::vector<std::string> ids(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& i : menu.items) out.push_back(i.separator ? "-" : i.id + "=" + i.text);
  return out;
}

TEST(TrayMenu, ItemsForEachShareAndUpdateCombination) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(tray_menu(false, false)), (V{"open=Open Palvorn", "-", "quit=Quit Palvorn"}));
  EXPECT_EQ(ids(tray_menu(true, false)),
            (V{"open=Open Palvorn", "stop-share=Stop Sharing Your Screen", "-", "quit=Quit Palvorn"}));
  EXPECT_EQ(ids(tray_menu(false, true)),
            (V{"open=Open Palvorn", "update=Restart to Update", "-", "quit=Quit Palvorn"}));
  EXPECT_EQ(ids(tray_menu(true, true)), (V{"open=Open Palvorn", "stop-share=Stop Sharing Your Screen",
                                           "update=Restart to Update", "-", "quit=Quit Palvorn"}));
  for (const auto& i : tray_menu(true, true).items) EXPECT_TRUE(i.enabled);
}

TEST(TrayMenu, ShareItemOnlyWhenSessionPresentAndLockFree) {
  auto app = std::make_shared<FakeApp>();
  EXPECT_EQ(build_tray_menu(app).items.size(), 3u);  // no Share object at all

  auto share = std::make_shared<Share>();
  app->states().register_state(share);
  EXPECT_EQ(build_tray_menu(app).items.size(), 3u);  // no session

  static int token;
  share->session = ShareSessionSlot(reinterpret_cast<ShareSession*>(&token), [](ShareSession*) {});
  EXPECT_EQ(build_tray_menu(app).items[1].id, "stop-share");

  {
    auto held = share->lock.try_lock();  // a start or stop in progress
    ASSERT_TRUE(held);
    EXPECT_EQ(build_tray_menu(app).items.size(), 3u);
  }
  // The build released the lock it took.
  EXPECT_TRUE(share->lock.try_lock().has_value());

  auto updates = std::make_shared<Updates>();
  app->states().register_state(updates);
  EXPECT_EQ(build_tray_menu(app).items.size(), 4u);  // no update waiting
  static int pending;
  updates->replace_pending(
      std::shared_ptr<PendingUpdate>(reinterpret_cast<PendingUpdate*>(&pending), [](PendingUpdate*) {}));
  EXPECT_EQ(ids(build_tray_menu(app))[2], "update=Restart to Update");

  auto tray = std::make_shared<FakeTray>();
  app->main_tray = tray;
  refresh_tray_menu(app);
  ASSERT_EQ(tray->menus.size(), 1u);
  EXPECT_EQ(tray->menus[0].items.size(), 5u);
}

TEST(TrayMenu, AMenuBuiltWhileTheShareLockIsBusyIsBuiltAgain) {
  auto app = std::make_shared<FakeApp>();
  auto tray = std::make_shared<FakeTray>();
  app->main_tray = tray;
  auto share = std::make_shared<Share>();
  app->states().register_state(share);
  static int token;
  share->session = ShareSessionSlot(reinterpret_cast<ShareSession*>(&token), [](ShareSession*) {});

  auto held = share->lock.try_lock();  // a watch tick, say, right as a start refreshes the menu
  ASSERT_TRUE(held);
  refresh_tray_menu(app);
  ASSERT_EQ(tray->menus.size(), 1u);
  EXPECT_EQ(tray->menus[0].items.size(), 3u);
  held.reset();

  // The rebuild comes from the runtime and runs on the event loop: pump until it has.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tray->menus.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    app->pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(tray->menus.size(), 2u);
  EXPECT_EQ(tray->menus[1].items[1].id, "stop-share");
  // With the lock free the menu is final: no more rebuilds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app->pump();
  EXPECT_EQ(tray->menus.size(), 2u);
}

TEST(TrayMenu, EventsRunTheirActions) {
  auto app = std::make_shared<FakeApp>();
  std::vector<std::string> calls;
  TrayActions actions{
      [&](const AppHandle&) { calls.push_back("show"); },
      [&](const AppHandle&, std::string reason) { calls.push_back("stop:" + reason); },
      [&](const AppHandle&) -> Result<void> { return make_error("no_update"); },
  };
  on_tray_menu_event(app, "open", actions);
  on_tray_menu_event(app, "stop-share", actions);
  on_tray_menu_event(app, "unknown", actions);
  ::testing::internal::CaptureStderr();
  on_tray_menu_event(app, "update", actions);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "update failed: no_update\n");
  EXPECT_TRUE(app->exit_codes.empty());
  on_tray_menu_event(app, "quit", actions);
  EXPECT_EQ(app->exit_codes, std::vector<int>{0});
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "stop:tray"}));

  calls.clear();
  using K = TrayEvent::Kind;
  on_tray_icon_event(app, {K::click, MouseButton::left, ButtonState::pressed}, actions);
  on_tray_icon_event(app, {K::click, MouseButton::right, ButtonState::released}, actions);
  on_tray_icon_event(app, {K::double_click, MouseButton::left, ButtonState::released}, actions);
  on_tray_icon_event(app, {K::enter, MouseButton::left, ButtonState::released}, actions);
  EXPECT_TRUE(calls.empty());
  on_tray_icon_event(app, {K::click, MouseButton::left, ButtonState::released}, actions);
  EXPECT_EQ(calls, std::vector<std::string>{"show"});
}

}  // namespace
}  // namespace palvorn
