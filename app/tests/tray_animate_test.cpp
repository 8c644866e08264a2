// The animation thread's passes, driven by a fake clock (a sleeper that only records) and a
// recording icon setter: spinning while Syncing is shown, coasting to rest, and a still picture
// only when the kind changes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "animate.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;

struct Scene {
  std::optional<IconKind> kind = IconKind::Normal;
  std::vector<Rgba> pictures;
  std::vector<milliseconds> sleeps;
  IconAnimator animator{[this] { return kind; }, [this](const Rgba& rgba) { pictures.push_back(rgba); }};

  // Runs passes as the thread would: sleep (recorded, not waited), then a pass.
  void ticks(int n) {
    int left = n;
    tray::animate(animator, [&](milliseconds d) {
      if (left-- == 0) return false;
      sleeps.push_back(d);
      return true;
    });
  }
  // Passes until the logo rests, within a hang guard.
  int until_rest() {
    int n = 0;
    while (!animator.spin().at_rest() && n < 1000) {
      ticks(1);
      ++n;
    }
    EXPECT_TRUE(animator.spin().at_rest());
    return n;
  }
};

TEST(TrayAnimate, FirstPassSetsTheStillPictureOfTheKind) {
  Scene s;
  s.kind = IconKind::SignedOut;
  s.ticks(1);
  EXPECT_EQ(s.sleeps, std::vector<milliseconds>{milliseconds(120)});
  ASSERT_EQ(s.pictures.size(), 1u);
  EXPECT_EQ(s.pictures[0], icons::paint(IconKind::SignedOut, 0));
  // The same kind again sets nothing.
  s.ticks(5);
  EXPECT_EQ(s.pictures.size(), 1u);
}

TEST(TrayAnimate, KindChangesAtRest) {
  Scene s;
  s.ticks(1);
  s.kind = IconKind::Paused;
  s.ticks(1);
  ASSERT_EQ(s.pictures.size(), 2u);
  EXPECT_EQ(s.pictures[1], icons::paint(IconKind::Paused, 0));
  // Two changes between ticks: only the kind read counts, and it is the one shown.
  s.kind = IconKind::Normal;
  s.kind = IconKind::Paused;
  s.ticks(1);
  EXPECT_EQ(s.pictures.size(), 2u);
}

TEST(TrayAnimate, NotRegisteredDoesNothing) {
  Scene s;
  s.kind.reset();
  s.ticks(3);
  EXPECT_TRUE(s.pictures.empty());
  s.kind = IconKind::Syncing;
  s.ticks(1);
  ASSERT_EQ(s.pictures.size(), 1u);
  EXPECT_EQ(s.animator.spin().bottom.mode, OrbitMode::Run);
}

TEST(TrayAnimate, SyncingForOneTickSpinsOneTurnThenSetsTheStillPictureOnce) {
  Scene s;
  s.ticks(1);
  s.kind = IconKind::Syncing;
  s.ticks(1);
  EXPECT_EQ(s.sleeps.back(), milliseconds(120));  // decided before Syncing was read
  s.kind = IconKind::Normal;
  std::size_t before = s.pictures.size();
  int passes = s.until_rest();
  // Every moving pass set a frame after a 40 ms sleep; the last pass set the still picture.
  EXPECT_EQ(s.pictures.size(), before + static_cast<std::size_t>(passes));
  EXPECT_EQ(s.pictures.back(), icons::paint(IconKind::Normal, 0));
  for (std::size_t i = s.sleeps.size() - static_cast<std::size_t>(passes); i < s.sleeps.size(); ++i)
    EXPECT_EQ(s.sleeps[i], milliseconds(40));
  s.ticks(3);
  EXPECT_EQ(s.pictures.size(), before + static_cast<std::size_t>(passes));
  EXPECT_EQ(s.sleeps.back(), milliseconds(120));
}

TEST(TrayAnimate, BadgeWaitsUntilTheLogoRests) {
  Scene s;
  s.kind = IconKind::Syncing;
  s.ticks(60);
  s.kind = IconKind::Paused;
  s.ticks(2);
  s.kind = IconKind::Offline;
  std::size_t before = s.pictures.size();
  s.until_rest();
  const Rgba paused = icons::paint(IconKind::Paused, 0), offline = icons::paint(IconKind::Offline, 0);
  for (std::size_t i = 0; i + 1 < s.pictures.size(); ++i) {
    EXPECT_NE(s.pictures[i], paused) << i;
    EXPECT_NE(s.pictures[i], offline) << i;
  }
  EXPECT_GT(s.pictures.size(), before);
  EXPECT_EQ(s.pictures.back(), offline);
}

TEST(TrayAnimate, StillPictureIsSetAfterASpinEvenForTheSameKind) {
  Scene s;
  s.ticks(1);  // Normal shown
  s.kind = IconKind::Syncing;
  s.ticks(30);
  s.kind = IconKind::Normal;
  s.until_rest();
  EXPECT_EQ(s.pictures.back(), icons::paint(IconKind::Normal, 0));
  EXPECT_EQ(s.animator.last_still(), IconKind::Normal);
}

TEST(TrayAnimate, SyncingAgainWhileCoastingKeepsSpinning) {
  Scene s;
  s.kind = IconKind::Syncing;
  s.ticks(40);
  s.kind = IconKind::Normal;
  s.ticks(3);
  float phase = s.animator.spin().bottom.phase;
  s.kind = IconKind::Syncing;
  std::size_t before = s.pictures.size();
  s.ticks(50);
  EXPECT_EQ(s.pictures.size(), before + 50);
  EXPECT_GT(s.animator.spin().bottom.phase, phase);
  EXPECT_EQ(s.animator.spin().bottom.mode, OrbitMode::Run);
  EXPECT_FALSE(s.animator.last_still());
}

}  // namespace
}  // namespace vesk
