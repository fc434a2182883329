#include "gui/icons.h"

#include <gtest/gtest.h>

#include <QColor>

#include "gui/theme.h"
#include "gui_test_environment.h"

namespace qiro::gui {
namespace {

QColor at(const QImage& image, double fx, double fy) {
  const int s = image.width();
  return image.pixelColor(static_cast<int>(fx * s), static_cast<int>(fy * s));
}

TEST(IconsTest, PlayIsATriangleInTheRequestedColour) {
  const QImage& icon = get_icon("play", 32, "#FF8000");
  ASSERT_EQ(icon.size(), QSize(32, 32));
  EXPECT_TRUE(icon.hasAlphaChannel());
  EXPECT_EQ(at(icon, 0.4, 0.5), QColor(255, 128, 0, 255));  // inside
  EXPECT_EQ(at(icon, 0.1, 0.1).alpha(), 0);                 // outside the drawing
  EXPECT_EQ(at(icon, 0.7, 0.25).alpha(), 0);                // beside the slanted edge
}

TEST(IconsTest, ShapesCoverTheirTabledAreas) {
  struct Case {
    const char* name;
    double inside_x, inside_y;
    double outside_x, outside_y;
  };
  const Case cases[] = {
      {"pause", 0.3, 0.5, 0.5, 0.5},                                           // between the bars
      {"stop", 0.5, 0.5, 0.15, 0.5},        {"add", 0.5, 0.3, 0.3, 0.3},       // vertical bar, not a corner
      {"remove", 0.3, 0.5, 0.5, 0.3},       {"folder", 0.3, 0.35, 0.7, 0.35},  // tab, and beside the tab
      {"save", 0.5, 0.3, 0.5, 0.6},                                            // label, and the hollow body
      {"export", 0.5, 0.7, 0.3, 0.7},       {"spatial", 0.5, 0.5, 0.5, 0.28},  // dot, and between two rings
      {"no-such-icon", 0.5, 0.5, 0.1, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QImage& icon = get_icon(c.name, 40, "#00FF00");
    EXPECT_EQ(at(icon, c.inside_x, c.inside_y), QColor(0, 255, 0, 255));
    EXPECT_EQ(at(icon, c.outside_x, c.outside_y).alpha(), 0);
  }
}

TEST(IconsTest, SettingsHasATransparentHole) {
  for (int size : {16, 24, 48}) {
    const QImage& icon = get_icon("settings", size, Theme::ACCENT_PRIMARY);
    EXPECT_EQ(at(icon, 0.5, 0.5).alpha(), 0) << size;
    EXPECT_EQ(at(icon, 0.8, 0.5).alpha(), 255) << size;  // on the ring of points
  }
}

TEST(IconsTest, MuteCrossIsRedWhateverColourIsAsked) {
  const QImage& icon = get_icon("mute", 40, "#FFFFFF");
  // The middle of the first stroke, right of the speaker.
  const QColor cross = icon.pixelColor(27, 20);
  EXPECT_EQ(cross.alpha(), 255);
  EXPECT_EQ(cross, QColor(Theme::ERROR));
  EXPECT_EQ(at(icon, 0.3, 0.5), QColor(255, 255, 255, 255));  // the speaker stays white
}

TEST(IconsTest, CacheIsKeyedByTheExactColourText) {
  const QImage& first = get_icon("play", 16, "#FFFFFF");
  const QImage& again = get_icon("play", 16, "#FFFFFF");
  const QImage& lower = get_icon("play", 16, "#ffffff");
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(first.cacheKey(), again.cacheKey());
  EXPECT_NE(&first, &lower);
  EXPECT_EQ(first, lower);  // drawn again, same pixels
  EXPECT_NE(&get_icon("play", 20, "#FFFFFF"), &first);
}

}  // namespace
}  // namespace qiro::gui
