#pragma once
// The spatial player's map as a display list: one frame is built as a list of
// shapes and texts (kind, colour, width, font, anchor) and painted by the
// canvas. Building is pure, so tests assert the list, and a frame whose list
// equals the one on screen is not painted again.
//
// Map coordinates: with (cx, cy) the canvas centre (half the size, truncated),
// a point (x, y, z) is drawn at (cx + x * scale, cy - z * scale): +x to the
// right, +z (ahead) up the screen; the height y is shown by dashed markers.
// Angles on the canvas grow clockwise, because canvas y grows downward, so an
// azimuth a (0 ahead, 90 toward +x) points along a - 90 degrees.
//
// The canvas has no transparency: a colour meant to be partly transparent
// with opacity a is drawn darkened instead (each component times a,
// truncated), computed in double exactly as written (0.6 - 0.15 is not 0.45).
//
// Threads: GUI thread only.

#include <QColor>
#include <QPointF>
#include <QString>
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

class QPainter;

namespace qiro::gui {

using MapPoint = std::array<double, 3>;

// The colour with each component multiplied by `alpha` and truncated.
QColor darkened(const QColor& colour, double alpha);

// The source colour by name: the Unicode-lower-cased name is tested for
// "rain", "bass", "kick", "melody" and "pad", in that order; else the accent.
QColor source_colour(const QString& name);
// Disc radius: 15 + sin(time * 0.8 + name length), the length in code points.
double source_radius(double time, int name_length);
// Code points of a name ("Café" is 4).
int name_length(const QString& name);

// The compass text for an azimuth in degrees, brought into [0, 360) first.
struct CompassReading {
  QString label;   // "N", "NE", ... "NW"
  double degrees;  // in [0, 360)
};
CompassReading compass_reading(double azimuth_degrees);

struct CanvasFont {
  const char* family = "Arial";
  int point_size = 10;
  bool bold = false;
  bool operator==(const CanvasFont& other) const;
};

enum class ItemKind {
  Line,     // a to b
  Path,     // a smoothed line through `points`
  Oval,     // circle around a; fill and outline
  Polygon,  // `points`; fill and outline
  Text,     // `text` anchored at a
  Sprite,   // `discs` around a, painted from a cached image
};

// What an item shows, for the painter's choices and for tests.
enum class ItemRole {
  Axis,
  Legend,
  Grid,
  Listener,
  ListenerArc,
  Heading,
  ListenerMarker,
  Source,
  SourceName,
  SourceMarker,
  Compass,
  CompassNeedle,
  CompassLetter,
  CompassText,
};

struct Disc {
  double radius = 0.0;
  QColor fill;
  bool operator==(const Disc&) const = default;
};

struct DisplayItem {
  ItemKind kind = ItemKind::Line;
  ItemRole role = ItemRole::Axis;
  QPointF a;
  QPointF b;
  std::vector<QPointF> points;
  double radius = 0.0;
  QColor fill;     // invalid: no fill; lines, paths and texts are drawn in it
  QColor outline;  // invalid: no outline (ovals and polygons)
  double width = 1.0;
  bool round_cap = false;
  QString text;
  CanvasFont font;
  Qt::Alignment anchor = Qt::AlignCenter;
  std::vector<Disc> discs;  // drawn in order, the last on top
  bool operator==(const DisplayItem&) const = default;
};

using DisplayList = std::vector<DisplayItem>;

// One displayed source as a frame needs it; colour and length are worked out
// once per name.
struct FrameSource {
  QString name;
  MapPoint position{0.0, 0.0, 0.0};
  QColor colour;
  int name_length = 0;
};

struct FrameInput {
  int width = 0;
  int height = 0;
  double scale = 50.0;
  MapPoint listener{0.0, 0.0, 0.0};
  double azimuth = 0.0;  // degrees, any value
  double time = 0.0;     // animation phase
  std::span<const FrameSource> sources;
};

struct Frame {
  DisplayList items;
  // Indices of sources left out because a coordinate is not finite.
  std::vector<std::size_t> skipped_sources;
};

// Axes and legends, grid, listener, sources and compass, in that order. A
// failing part is logged ("Grid drawing error: ...") and the rest is drawn.
Frame build_frame(const FrameInput& input);

// Paints display lists. Each source's glow and core come from one image
// cached per (colour, radius); texts are laid out once per (text, font).
class CanvasPainter {
 public:
  CanvasPainter();
  ~CanvasPainter();
  CanvasPainter(const CanvasPainter&) = delete;
  CanvasPainter& operator=(const CanvasPainter&) = delete;

  void paint(QPainter& painter, const DisplayList& items);

 private:
  struct Caches;
  std::unique_ptr<Caches> caches_;
};

}  // namespace qiro::gui
