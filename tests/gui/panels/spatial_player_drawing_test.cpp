// The spatial player's map as a display list at 1200 x 800: colours, glow
// order, radii, height markers, grid, listener arcs and the compass.
#include "gui/panels/spatial_player_drawing.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/base/logging.h"
#include "gui/gui_test_environment.h"

namespace qiro::gui {
namespace {

// Collects pointers to the items of one role in list order, so index 0 is the first such item
// built; the pointers are only valid while the frame that owns the list is alive.
std::vector<const DisplayItem*> with_role(const DisplayList& items, ItemRole role) {
  std::vector<const DisplayItem*> found;
  for (const DisplayItem& item : items)
    if (item.role == role) found.push_back(&item);
  return found;
}

// Colour and length come from the same helpers the panel uses, so each test checks what
// build_frame does with them rather than fixing them by hand.
FrameSource source(const QString& name, MapPoint position = {0.0, 0.0, 0.0}) {
  return {name, position, source_colour(name), name_length(name)};
}

// At 1200 x 800 the listener sits at the canvas centre (600, 400) and one metre is 50 px unless a
// scale is passed.
Frame frame_of(std::vector<FrameSource> sources, MapPoint listener = {0.0, 0.0, 0.0}, double azimuth = 0.0,
               double scale = 50.0) {
  FrameInput input;
  input.width = 1200;
  input.height = 800;
  input.scale = scale;
  input.listener = listener;
  input.azimuth = azimuth;
  input.sources = sources;
  return build_frame(input);
}

TEST(SpatialPlayerDrawing, SourceColoursGlowOrderAndRadii) {
  struct Case {
    QString name;
    const char* colour;
    double radius;
  };
  // Radius is 15 plus the sine of the name's code-point length: "Piano" has five, and 15 + sin(5)
  // = 15 - 0.9589 gives 14.0411. Colour comes from a keyword in the lower-cased name, and a name
  // with no keyword gets "#00d4ff".
  const Case cases[] = {
      {"Rain Kick", "#4080ff", 15 + std::sin(9.0)},  // "rain" is tested before "kick"
      {"Bass Kick", "#ff40ff", 15 + std::sin(9.0)},
      {"Pads", "#ffff40", 15 + std::sin(4.0)},
      {"Voice", "#00d4ff", 15 + std::sin(5.0)},
      {"Piano", "#00d4ff", 14.0411},
      {"Café", "#00d4ff", 14.2432},  // four code points
      {"\u00c9L\u00c9PHANT KICK", "#ff4040", 15 + std::sin(13.0)},
      {"\u212AICK", "#ff4040", 15 + std::sin(4.0)},  // the Kelvin sign lower-cases to "k"
  };
  for (const Case& c : cases) {
    const Frame frame = frame_of({source(c.name, {1.0, 0.0, 2.0})});
    const auto sprites = with_role(frame.items, ItemRole::Source);
    ASSERT_EQ(sprites.size(), 1u) << c.name.toStdString();
    const DisplayItem& sprite = *sprites[0];
    // Map x goes right and map z goes up the canvas: x = 600 + 1 * 50 = 650 and y = 400 - 2 * 50 =
    // 300.
    EXPECT_EQ(sprite.a, QPointF(650.0, 300.0));
    EXPECT_NEAR(sprite.radius, c.radius, 5e-5) << c.name.toStdString();
    const QColor colour(c.colour);
    // The three glow rings come first, widest and darkest last, and the core disc is drawn over
    // them.
    const std::vector<Disc> expected{{sprite.radius + 5, darkened(colour, 0.4)},
                                     {sprite.radius + 10, darkened(colour, 0.3)},
                                     {sprite.radius + 15, darkened(colour, 0.2)},
                                     {sprite.radius, colour}};
    EXPECT_EQ(sprite.discs, expected) << c.name.toStdString();
    const auto names = with_role(frame.items, ItemRole::SourceName);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0]->text, c.name);
    // The name sits 8 px above the top edge of the core disc.
    EXPECT_EQ(names[0]->a, QPointF(650.0, 300.0 - sprite.radius - 8.0));
  }
  // Each channel is scaled and rounded down: 0x40 * 0.4 = 25.6 gives 0x19, and 0x80 * 0.4 = 51.2
  // gives 0x33.
  EXPECT_EQ(darkened(QColor("#4080ff"), 0.4).name(), "#193366");
}

struct MarkerCase {
  const char* label;
  double height;
  double length;  // signed canvas length of a source's marker
  std::size_t dashes;
};

class HeightMarkerTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(HeightMarkerTest, SourceAndListenerMarkersGoOppositeWays) {
  const MarkerCase& c = GetParam();
  // Source and listener share the height, so both markers start at the centre row y = 400 and can
  // be compared dash by dash.
  const Frame frame = frame_of({source("Pad", {0.0, c.height, 0.0})}, {0.0, c.height, 0.0});
  const auto source_marker = with_role(frame.items, ItemRole::SourceMarker);
  const auto listener_marker = with_role(frame.items, ItemRole::ListenerMarker);
  ASSERT_EQ(source_marker.size(), c.dashes);
  ASSERT_EQ(listener_marker.size(), c.dashes);
  // With no dashes there is nothing to index, so the checks below would fail on an empty list.
  if (c.dashes == 0) return;
  const double n = static_cast<double>(c.dashes);
  for (std::size_t k = 0; k < c.dashes; ++k) {
    // Dash k fills the first 60% of its slot, from k/n to (k + 0.6)/n of the marker length. A
    // source above the listener's plane runs down the canvas and the listener's marker runs up.
    EXPECT_NEAR(source_marker[k]->a.y(), 400.0 + c.length * k / n, 1e-9);
    EXPECT_NEAR(source_marker[k]->b.y(), 400.0 + c.length * (k + 0.6) / n, 1e-9);
    EXPECT_NEAR(listener_marker[k]->b.y(), 400.0 - c.length * (k + 0.6) / n, 1e-9);
  }
  EXPECT_EQ(source_marker[0]->fill, darkened(QColor("#ffff40"), 0.6));
  // "Pad" matches the same keyword as "Pads", so its marker is the pad colour at 0.6. The
  // listener's marker is green above the plane and red below.
  EXPECT_EQ(listener_marker[0]->fill, QColor(c.height > 0 ? "#88ff88" : "#ff8888"));
}

// Here a marker is half the height in pixels, height * 50 / 2: 2 m gives 50 px and -0.11 m gives
// -2.75 px. At 0.1 m nothing is drawn, and -0.11 m still gets three dashes.
INSTANTIATE_TEST_SUITE_P(SpatialPlayerDrawing, HeightMarkerTest,
                         ::testing::Values(MarkerCase{"TwoMetresUp", 2.0, 50.0, 10},
                                           MarkerCase{"TwoMetresDown", -2.0, -50.0, 10},
                                           MarkerCase{"TenCentimetres", 0.1, 0.0, 0},
                                           MarkerCase{"ElevenCentimetresDown", -0.11, -2.75, 3}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SpatialPlayerDrawing, MarkersOfFarSourcesListOnlyDashesOnTheCanvas) {
  // Both markers would run for hundreds of thousands of pixels, so the list must stop at the
  // canvas edges rather than hold every dash.
  const Frame frame = frame_of({source("Drone", {0.0, 10000.0, 0.0})}, {0.0, -10000.0, 0.0});
  for (ItemRole role : {ItemRole::SourceMarker, ItemRole::ListenerMarker}) {
    const auto dashes = with_role(frame.items, role);
    EXPECT_GT(dashes.size(), 70u);
    EXPECT_LE(dashes.size(), 81u);  // 400 px of canvas at 5 px per dash
    for (const DisplayItem* dash : dashes) {
      EXPECT_GE(std::max(dash->a.y(), dash->b.y()), 0.0);
      EXPECT_LE(std::min(dash->a.y(), dash->b.y()), 800.0);
    }
  }
  // At x = 100000 the source lies far outside the canvas, so neither its sprite nor its marker is
  // listed.
  const auto off_canvas = frame_of({source("Far", {100000.0, 5.0, 0.0})});
  EXPECT_TRUE(with_role(off_canvas.items, ItemRole::SourceMarker).empty());
  EXPECT_TRUE(with_role(off_canvas.items, ItemRole::Source).empty());
}

TEST(SpatialPlayerDrawing, NonFiniteSourcesAreSkippedAndNamed) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Frame frame = frame_of({source("Kick"), source("Ghost", {nan, 0.0, 0.0}),
                                source("Sky", {0.0, std::numeric_limits<double>::infinity(), 0.0}), source("Pad")});
  // Sources with a NaN or infinite coordinate are left out of the list, and their input indexes
  // are reported in input order while the finite ones on either side are still drawn.
  EXPECT_EQ(frame.skipped_sources, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(with_role(frame.items, ItemRole::Source).size(), 2u);
}

TEST(SpatialPlayerDrawing, LighterGridLinesFollowTheCentre) {
  // Counts grid lines that are vertical (both ends share x) or horizontal and drawn in the lighter
  // grey.
  const auto lighter = [](const Frame& frame, bool vertical) {
    std::size_t count = 0;
    for (const DisplayItem* line : with_role(frame.items, ItemRole::Grid))
      if ((line->a.x() == line->b.x()) == vertical && line->fill == QColor("#666666")) ++count;
    return count;
  };
  const Frame initial = frame_of({});
  // At 50 px per metre, 1200 / 50 and 800 / 50 give 24 vertical and 16 horizontal lines.
  EXPECT_EQ(with_role(initial.items, ItemRole::Grid).size(), 24u + 16u);
  // The lighter lines are counted from the centre line, not from the canvas edge.
  EXPECT_EQ(lighter(initial, true), 5u);
  EXPECT_EQ(lighter(initial, false), 3u);
  // A 10% zoom moves the lines off the 50 px pitch, and only one lighter line stays in each
  // direction.
  const Frame zoomed = frame_of({}, {0, 0, 0}, 0.0, 50.0 * 1.1);
  EXPECT_EQ(lighter(zoomed, true), 1u);
  EXPECT_EQ(lighter(zoomed, false), 1u);
}

TEST(SpatialPlayerDrawing, ListenerArcsHeadingAndColours) {
  // The listener maps to (600 + 2 * 50, 400 - 1 * 50) = (700, 350).
  const Frame frame = frame_of({}, {2.0, 0.0, 1.0}, 90.0);
  const auto arcs = with_role(frame.items, ItemRole::ListenerArc);
  ASSERT_EQ(arcs.size(), 3u);
  // The arcs are "#c85a8e" darkened by 0.6, 0.45 and 0.3, so they fade outward: 0xc8 * 0.6 = 120
  // gives 0x78.
  const char* colours[] = {"#783655", "#59283f", "#3c1b2a"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(arcs[i]->fill.name(), colours[i]);
    ASSERT_EQ(arcs[i]->points.size(), 21u);
    // Azimuth 90 faces +x: the middle of each arc lies to the right.
    EXPECT_NEAR(arcs[i]->points[10].x(), 700.0 + 18.0 + 6.0 * i, 1e-9);
    EXPECT_NEAR(arcs[i]->points[10].y(), 350.0, 1e-9);
  }
  const auto heading = with_role(frame.items, ItemRole::Heading);
  ASSERT_EQ(heading.size(), 1u);
  // The heading line runs 20 px from the listener along the azimuth, ending at x = 700 + 20.
  EXPECT_NEAR(heading[0]->b.x(), 720.0, 1e-9);
  EXPECT_NEAR(heading[0]->b.y(), 350.0, 1e-9);
  EXPECT_TRUE(heading[0]->round_cap);
  // This is "#c85a8e" darkened by 0.8: 0x8e * 0.8 = 113.6 rounds down to 0x71.
  EXPECT_EQ(heading[0]->fill.name(), "#a04871");
}

// tip is the needle's point around a compass centre of (80, 80) with a 35 px needle, where azimuth
// 0 points up the canvas.
struct CompassCase {
  const char* label;
  double azimuth;
  const char* facing;
  std::vector<QString> bright;
  const char* degrees;
  QPointF tip;
};

class CompassTest : public ::testing::TestWithParam<CompassCase> {};

TEST_P(CompassTest, LabelLettersDegreesAndNeedle) {
  const CompassCase& c = GetParam();
  // The listener stays at the origin so only the azimuth changes the compass.
  const Frame frame = frame_of({}, {0, 0, 0}, c.azimuth);
  std::vector<QString> texts;
  for (const DisplayItem* item : with_role(frame.items, ItemRole::CompassText)) texts.push_back(item->text);
  EXPECT_EQ(texts, (std::vector<QString>{"LISTENING", QString("Facing: ") + c.facing, c.degrees}));
  std::vector<QString> bright;
  for (const DisplayItem* letter : with_role(frame.items, ItemRole::CompassLetter)) {
    if (letter->font.bold) bright.push_back(letter->text);
    // Letters that make up the facing label are bold and white, and the others are grey.
    EXPECT_EQ(letter->fill, letter->font.bold ? QColor("#ffffff") : QColor("#b2b2b2"));
  }
  EXPECT_EQ(bright, c.bright);
  const auto needle = with_role(frame.items, ItemRole::CompassNeedle);
  ASSERT_EQ(needle.size(), 2u);  // shadow, then the needle
  EXPECT_NEAR(needle[1]->points[0].x(), c.tip.x(), 1e-9);
  EXPECT_NEAR(needle[1]->points[0].y(), c.tip.y(), 1e-9);
  // The shadow is the needle moved by (2, 2) and comes first in the list, so it is painted
  // underneath.
  EXPECT_EQ(needle[0]->points[0], needle[1]->points[0] + QPointF(2.0, 2.0));
}

// Degrees are brought into 0 to 359 before the label and tip are found: -500 + 720 = 220. The tip
// at 220 degrees is (80 + 35 sin 220, 80 - 35 cos 220), which is (80 - 35 sin 40, 80 + 35 cos 40).
INSTANTIATE_TEST_SUITE_P(SpatialPlayerDrawing, CompassTest,
                         ::testing::Values(CompassCase{"North", 0.0, "N", {"N"}, "0\u00b0", {80.0, 45.0}},
                                           CompassCase{"East", 90.0, "E", {"E"}, "90\u00b0", {115.0, 80.0}},
                                           CompassCase{"MinusThirty",
                                                       -30.0,
                                                       "NW",
                                                       {"N", "W"},
                                                       "330\u00b0",
                                                       {80.0 - 35.0 * 0.5, 80.0 - 35.0 * std::sqrt(3.0) / 2.0}},
                                           CompassCase{"ThreeHundred",
                                                       300.0,
                                                       "NW",
                                                       {"N", "W"},
                                                       "300\u00b0",
                                                       {80.0 - 35.0 * std::sqrt(3.0) / 2.0, 80.0 - 35.0 * 0.5}},
                                           CompassCase{"MinusFiveHundred",
                                                       -500.0,
                                                       "SW",
                                                       {"S", "W"},
                                                       "220\u00b0",
                                                       {80.0 - 35.0 * std::sin(40.0 * M_PI / 180.0),
                                                        80.0 + 35.0 * std::cos(40.0 * M_PI / 180.0)}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SpatialPlayerDrawing, DarkeningIsComputedInDoubleAsWritten) {
  // In double, 0.6 - 0.15 is just under 0.45, so 0xc8 * 0.45 lands just under 90 and rounds down
  // to 0x59 rather than 0x5a.
  EXPECT_EQ(darkened(QColor("#c85a8e"), 0.6 - 0.15).name(), "#59283f");
  EXPECT_EQ(darkened(QColor("#00d4ff"), 0.6).name(), "#007f99");
  EXPECT_EQ(darkened(QColor("#0a0a0a"), 0.8).name(), "#080808");
  EXPECT_EQ(name_length("Caf\u00e9"), 4);
  // Length counts code points, so the note emoji counts once even though it takes two UTF-16
  // units.
  EXPECT_EQ(name_length("\U0001F3B5 Kick"), 6);
}

TEST(SpatialPlayerDrawing, PainterDrawsTheListIntoAnImage) {
  std::vector<FrameSource> sources{source("Kick", {2.0, 1.0, 2.0}), source("Rain", {-2.0, 0.0, -2.0})};
  const Frame frame = frame_of(sources);
  QImage image(1200, 800, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor("#1a1a2e"));
  CanvasPainter painter;
  // The second paint over the same image draws from the painter's caches, so the pixels checked
  // below must match the first pass.
  for (int pass = 0; pass < 2; ++pass) {  // the second pass draws from the caches
    QPainter p(&image);
    painter.paint(p, frame.items);
  }
  // Kick maps to (700, 300) with radius about 14.24, so x = 706 is inside its core but clear of
  // the marker at its centre line.
  EXPECT_EQ(image.pixelColor(706, 300), QColor("#ff4040"));  // Kick's core, beside its height marker
  EXPECT_EQ(image.pixelColor(500, 500), QColor("#4080ff"));  // Rain's core
  // The needle runs from the compass centre (80, 80) up to (80, 45), so (80, 75) lies on its
  // shaft.
  EXPECT_EQ(image.pixelColor(80, 75), QColor("#00d4ff"));    // the needle points up
}

}  // namespace
}  // namespace qiro::gui
