/*
 * Turns a FrameInput (canvas size, scale, listener pose, sources, time) into a flat list of lines,
 * ovals, paths, polygons, texts and sprites, and paints that list with a QPainter. build_frame
 * adds its parts in a fixed order (axes and legends, grid, listener, sources, compass), and paint
 * draws items in list order, so each part covers the ones before it. A map point (x, z) lands at
 * (cx + x·scale, cy − z·scale), and height y is shown by dashed markers. CanvasPainter keeps its
 * sprite and text caches across paint calls, and each cache is emptied whole when it reaches its
 * cap.
 */
#include "gui/panels/spatial_player_drawing.h"

#include <fmt/format.h>

#include <QFont>
#include <QHash>
#include <QPaintDevice>
#include <QPainter>
#include <QPixmap>
#include <QStaticText>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <numbers>
#include <unordered_map>
#include <utility>

#include "core/base/logging.h"

namespace qiro::gui {

namespace {

Logger& logger() { return get_logger("gui.panels.spatial_player"); }

constexpr double kPi = std::numbers::pi;

const QColor kWhite(0xff, 0xff, 0xff);
const QColor kAccent(0x00, 0xd4, 0xff);
const QColor kListenerColour(0xc8, 0x5a, 0x8e);
const QColor kAbove(0x88, 0xff, 0x88);
const QColor kBelow(0xff, 0x88, 0x88);
const QColor kGridLine(0x44, 0x44, 0x44);
const QColor kGridLineMajor(0x66, 0x66, 0x66);

// The compass sits at a fixed spot near the top-left corner whatever the canvas size; the letter
// and text positions in add_compass are hard-coded around this same point, so moving one means
// moving the others.
constexpr QPointF kCompassCentre(80.0, 80.0);
constexpr double kCompassRadius = 35.0;
// Sources this far outside the canvas are not drawn at all (their names are
// the widest part that could still reach in).
constexpr double kCullMargin = 500.0;
// Markers never list more dashes than this, however far a source is.
constexpr long long kMaxDashes = 100000;

// Each builder fills only the fields its kind uses; for lines and texts the colour travels in
// fill, which paint uses as the pen colour.
DisplayItem line(ItemRole role, QPointF a, QPointF b, const QColor& colour, double width) {
  DisplayItem item;
  item.kind = ItemKind::Line;
  item.role = role;
  item.a = a;
  item.b = b;
  item.fill = colour;
  item.width = width;
  return item;
}

// A default-constructed QColor for fill or outline means none: paint checks isValid and then uses
// NoBrush or NoPen.
DisplayItem oval(ItemRole role, QPointF centre, double radius, const QColor& fill, const QColor& outline,
                 double width) {
  DisplayItem item;
  item.kind = ItemKind::Oval;
  item.role = role;
  item.a = centre;
  item.radius = radius;
  item.fill = fill;
  item.outline = outline;
  item.width = width;
  return item;
}

// paint centres the text on `at` unless the item's anchor carries alignment flags; this builder
// leaves anchor at its default.
DisplayItem text(ItemRole role, QPointF at, QString content, const QColor& colour, CanvasFont font) {
  DisplayItem item;
  item.kind = ItemKind::Text;
  item.role = role;
  item.a = at;
  item.text = std::move(content);
  item.fill = colour;
  item.font = font;
  return item;
}

DisplayItem polygon(ItemRole role, std::vector<QPointF> corners, const QColor& fill, const QColor& outline,
                    double width) {
  DisplayItem item;
  item.kind = ItemKind::Polygon;
  item.role = role;
  item.points = std::move(corners);
  item.fill = fill;
  item.outline = outline;
  item.width = width;
  return item;
}

// The angle is in radians with screen y pointing down, so 0 points right, −π/2 points up and
// growing angles turn clockwise on screen.
QPointF polar(QPointF centre, double radius, double angle) {
  return {centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle)};
}

// A dashed height marker from (x, y0) over the signed canvas length `length`
// (positive goes down the screen): n = max(3, |length| / 5 truncated) dashes,
// dash k covering k / n to (k + 0.6) / n of it. Only dashes that reach the
// canvas are listed: a source kilometres up would otherwise list a hundred
// thousand dashes per frame.
void add_marker(DisplayList& items, ItemRole role, double x, double y0, double length, const QColor& colour,
                const FrameInput& input) {
  // A marker whose column is more than 2 px outside the canvas is dropped whole.
  if (x < -2.0 || x > input.width + 2.0) return;
  // For example, length 37 gives trunc(7.4) = 7 dashes of step about 5.29, while length 8 gives
  // trunc(1.6) = 1, which is raised to 3.
  const double n = std::max(3.0, std::trunc(std::fabs(length) / 5.0));
  const double step = length / n;
  double first = 0.0;
  double last = n - 1.0;
  // Dash k spans y0 + step·k to y0 + step·(k + 0.6). Keeping only the k whose span meets [0,
  // height], with y0 = −100, step 10, height 600 and n = 50, gives first = ceil(9.4) = 10 (that
  // dash starts at y = 0) and last = min(49, 70) = 49.
  if (step > 0.0) {
    first = std::max(first, std::ceil((0.0 - y0) / step - 0.6));
    last = std::min(last, std::floor((input.height - y0) / step));
  } else if (step < 0.0) {
    // With a negative step the inequalities flip, so the top and bottom edges swap roles.
    first = std::max(first, std::ceil((input.height - y0) / step - 0.6));
    last = std::min(last, std::floor((0.0 - y0) / step));
  }
  // The negated comparison also rejects NaN bounds, not just an empty range.
  if (!(first <= last)) return;
  // In the example above, count = 49 − 10 + 1 = 40; the clamp caps any marker at kMaxDashes + 1
  // dashes.
  const long long count = static_cast<long long>(std::min(last - first, static_cast<double>(kMaxDashes))) + 1;
  for (long long i = 0; i < count; ++i) {
    const double k = first + static_cast<double>(i);
    items.push_back(line(role, {x, y0 + length * k / n}, {x, y0 + length * (k + 0.6) / n}, colour, 2.0));
  }
}

// The red line through the centre row is the x axis and the green one through the centre column
// the z axis. The legends sit relative to the canvas edges, so they follow a resize, and this part
// runs outside guarded.
void add_axes_and_legends(DisplayList& items, const FrameInput& input, int cx, int cy) {
  const QColor red(0xff, 0x44, 0x44);
  const QColor green(0x44, 0xff, 0x44);
  const double w = input.width;
  const double h = input.height;
  items.push_back(line(ItemRole::Axis, {0.0, double(cy)}, {w, double(cy)}, red, 2.0));
  items.push_back(line(ItemRole::Axis, {double(cx), 0.0}, {double(cx), h}, green, 2.0));
  const CanvasFont bold10{"Arial", 10, true};
  items.push_back(text(ItemRole::Legend, {w - 40, cy - 15.0}, "RIGHT (+X)", red, bold10));
  items.push_back(text(ItemRole::Legend, {40.0, cy - 15.0}, "LEFT (-X)", red, bold10));
  items.push_back(text(ItemRole::Legend, {cx + 50.0, 20.0}, "FRONT (+Z)", green, bold10));
  items.push_back(text(ItemRole::Legend, {cx + 50.0, h - 20}, "BACK (-Z)", green, bold10));
  items.push_back(text(ItemRole::Legend, {w - 100, h - 60}, "ELEVATION (Y):", kWhite, {"Arial", 9, true}));
  items.push_back(text(ItemRole::Legend, {w - 100, h - 45}, "\u2191 Above (+Y)", kAbove, {"Arial", 8, false}));
  items.push_back(text(ItemRole::Legend, {w - 100, h - 30}, "\u2193 Below (-Y)", kBelow, {"Arial", 8, false}));
  items.push_back(
      text(ItemRole::Legend, {w - 100, h - 15}, "Dotted line = height", QColor(0xcc, 0xcc, 0xcc), {"Arial", 8, false}));
}

// Lines `spacing` apart through the centre; those whose whole-pixel offset
// from the centre is a multiple of five spacings are lighter.
void add_grid(DisplayList& items, const FrameInput& input, int cx, int cy) {
  // One grid line per scene unit, because a unit maps to `scale` pixels.
  const double spacing = input.scale;
  // A spacing below one pixel, or NaN, draws no grid; this also keeps the loops below from running
  // without end.
  if (!(spacing >= 1.0)) return;
  const double major = 5.0 * spacing;
  // With scale 50, major is 250: a line at cx + 250 has offset 250 and fmod 0, so it is lighter,
  // and so is the centre line (offset 0).
  const auto colour_at = [major](double offset) {
    return std::fmod(std::trunc(offset), major) == 0.0 ? kGridLineMajor : kGridLine;
  };
  // Starting one spacing before cx's remainder keeps the lines aligned on the centre, and the `if`
  // drops any start left of the canvas. With cx = 400 and spacing 50 the lines fall at 0, 50, …
  // and the one at 150 (offset −250) is major.
  for (double x = std::fmod(double(cx), spacing) - spacing; x < input.width; x += spacing) {
    if (x >= 0.0) items.push_back(line(ItemRole::Grid, {x, 0.0}, {x, double(input.height)}, colour_at(x - cx), 1.0));
  }
  for (double y = std::fmod(double(cy), spacing) - spacing; y < input.height; y += spacing) {
    if (y >= 0.0) items.push_back(line(ItemRole::Grid, {0.0, y}, {double(input.width), y}, colour_at(y - cy), 1.0));
  }
}

void add_listener(DisplayList& items, const FrameInput& input, int cx, int cy) {
  const QPointF centre(cx + input.listener[0] * input.scale, cy - input.listener[2] * input.scale);
  // A 13 px grey ring with no fill under a 12 px filled disc gives the listener a thin outline.
  items.push_back(oval(ItemRole::Listener, centre, 13.0, QColor(), QColor(0x66, 0x66, 0x66), 1.0));
  items.push_back(oval(ItemRole::Listener, centre, 12.0, kListenerColour, QColor(), 1.0));

  // Azimuth 0 maps to −90°, which is up the screen, and azimuth 90 maps to 0, which is right (+x).
  const double heading = (input.azimuth - 90.0) * kPi / 180.0;
  // Three 60° arcs centred on the heading at radii 18, 24 and 30, darkened by 0.6, 0.45 and 0.3,
  // so they fade outward; 21 points put one every 3°.
  for (int i = 0; i < 3; ++i) {
    DisplayItem arc;
    arc.kind = ItemKind::Path;
    arc.role = ItemRole::ListenerArc;
    arc.fill = darkened(kListenerColour, 0.6 - 0.15 * i);
    arc.width = 2.0;
    const double radius = 18.0 + 6.0 * i;
    arc.points.reserve(21);
    for (int j = 0; j <= 20; ++j) {
      const double angle = heading - kPi / 6.0 + (kPi / 3.0) * j / 20.0;
      arc.points.push_back(polar(centre, radius, angle));
    }
    items.push_back(std::move(arc));
  }

  DisplayItem heading_line =
      line(ItemRole::Heading, centre, polar(centre, 20.0, heading), darkened(kListenerColour, 0.8), 2.0);
  heading_line.round_cap = true;
  items.push_back(std::move(heading_line));

  // The listener's height is y. Markers appear only above 0.1 in size: y = 2 at scale 50 draws a
  // 50 px marker up the screen.
  const double height = input.listener[1];
  if (std::fabs(height) > 0.1) {
    // Up the screen for a positive height: the opposite of a source's marker.
    const double length = std::fabs(height) * input.scale * 0.5;
    add_marker(items, ItemRole::ListenerMarker, centre.x(), centre.y(), height > 0 ? -length : length,
               height > 0 ? kAbove : kBelow, input);
  }
}

void add_sources(Frame& frame, const FrameInput& input, int cx, int cy) {
  const CanvasFont name_font{"Arial", 10, false};
  for (std::size_t i = 0; i < input.sources.size(); ++i) {
    const FrameSource& source = input.sources[i];
    // Same mapping as the listener: +x to the right, +z up the screen.
    const double x = cx + source.position[0] * input.scale;
    const double y = cy - source.position[2] * input.scale;
    const double height = source.position[1];
    // Sources with a non-finite coordinate are listed in skipped_sources by their index in
    // input.sources and not drawn; culled sources are skipped silently instead.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(height)) {
      frame.skipped_sources.push_back(i);
      continue;
    }
    if (x < -kCullMargin || y < -kCullMargin || x > input.width + kCullMargin || y > input.height + kCullMargin) {
      continue;
    }
    // The radius stays within 15 ± 1; adding the name length to the phase keeps discs with
    // different names out of step.
    const double r = source_radius(input.time, source.name_length);
    DisplayItem sprite;
    sprite.kind = ItemKind::Sprite;
    sprite.role = ItemRole::Source;
    sprite.a = {x, y};
    sprite.radius = r;
    sprite.fill = source.colour;
    // Each larger glow disc over the smaller one, then the core.
    sprite.discs = {{r + 5.0, darkened(source.colour, 0.4)},
                    {r + 10.0, darkened(source.colour, 0.3)},
                    {r + 15.0, darkened(source.colour, 0.2)},
                    {r, source.colour}};
    frame.items.push_back(std::move(sprite));
    // The name is centred 8 px above the disc's top edge.
    frame.items.push_back(text(ItemRole::SourceName, {x, y - r - 8.0}, source.name, kWhite, name_font));
    // A positive length runs down the screen, so a source above the listener plane gets a marker
    // below its disc, in its own darkened colour rather than kAbove or kBelow.
    if (std::fabs(height) > 0.1) {
      add_marker(frame.items, ItemRole::SourceMarker, x, y, height * input.scale * 0.5, darkened(source.colour, 0.6),
                 input);
    }
  }
}

void add_compass(DisplayList& items, const FrameInput& input) {
  const CompassReading reading = compass_reading(input.azimuth);
  // A dark 45 px disc with an accent ring forms the face, a 35 px ring marks the needle's reach,
  // and the ticks run from 20 to 40 px.
  items.push_back(oval(ItemRole::Compass, kCompassCentre, 45.0, darkened(QColor(0x0a, 0x0a, 0x0a), 0.8),
                       darkened(kAccent, 0.6), 3.0));
  items.push_back(oval(ItemRole::Compass, kCompassCentre, kCompassRadius, QColor(), darkened(kAccent, 0.8), 2.0));
  const QColor tick = darkened(kWhite, 0.3);
  for (int quarter = 0; quarter < 4; ++quarter) {
    const double angle = -kPi / 2.0 + quarter * kPi / 2.0;  // up, right, down, left
    items.push_back(
        line(ItemRole::Compass, polar(kCompassCentre, 20.0, angle), polar(kCompassCentre, 40.0, angle), tick, 1.0));
  }

  // Azimuth 0 points up and 90 to the right (+x), like the heading line.
  const double phi = input.azimuth * kPi / 180.0 - kPi / 2.0;
  // The tip lies on the 35 px ring along phi; the two base corners at 15 px and ±2.5 rad (about
  // 143°) lie behind the centre, which gives a long, narrow arrow.
  std::vector<QPointF> needle{polar(kCompassCentre, kCompassRadius, phi), polar(kCompassCentre, 15.0, phi + 2.5),
                              polar(kCompassCentre, 15.0, phi - 2.5)};
  // The shadow is the same triangle shifted by (2, 2) and pushed first, so the needle paints over
  // it.
  std::vector<QPointF> shadow = needle;
  for (QPointF& corner : shadow) corner += QPointF(2.0, 2.0);
  items.push_back(polygon(ItemRole::CompassNeedle, std::move(shadow), darkened(QColor(0, 0, 0), 0.5), QColor(), 1.0));
  items.push_back(polygon(ItemRole::CompassNeedle, std::move(needle), kAccent, kWhite, 1.0));

  const std::pair<QString, QPointF> letters[] = {
      {"N", {80.0, 25.0}}, {"E", {135.0, 80.0}}, {"S", {80.0, 135.0}}, {"W", {25.0, 80.0}}};
  for (const auto& [letter, at] : letters) {
    // A letter is lit when the reading's label contains it: azimuth 45 reads "NE", so both N and E
    // are bright.
    const bool bright = reading.label.contains(letter);
    items.push_back(text(ItemRole::CompassLetter, at, letter, bright ? kWhite : darkened(kWhite, 0.7),
                         bright ? CanvasFont{"Arial", 12, true} : CanvasFont{"Arial", 10, false}));
  }
  items.push_back(text(ItemRole::CompassText, {80.0, 10.0}, "LISTENING", darkened(kAccent, 0.9), {"Arial", 10, true}));
  items.push_back(text(ItemRole::CompassText, {80.0, 130.0}, "Facing: " + reading.label, kWhite, {"Arial", 10, true}));
  // The degrees are already normalised to [0, 360), so, for example, 45.4 shows as "45°".
  items.push_back(text(ItemRole::CompassText, {80.0, 145.0},
                       QString::fromStdString(fmt::format("{:.0f}\u00b0", reading.degrees)), kAccent,
                       {"Arial", 9, true}));
}

// Only std::exception is caught and logged with the part's name; items the part pushed before
// throwing stay in the list.
template <class Part>
void guarded(const char* what, Part&& part) {
  try {
    part();
  } catch (const std::exception& e) {
    logger().error("{} drawing error: {}", what, e.what());
  }
}

}  // namespace

QColor darkened(const QColor& colour, double alpha) {
  const auto scaled = [alpha](int component) { return static_cast<int>(component * alpha); };
  return QColor(scaled(colour.red()), scaled(colour.green()), scaled(colour.blue()));
}

// Words are tried in table order, ignoring case, and the first match wins: "Bass Pad" is magenta
// because "bass" comes before "pad". A name matching none gets the accent colour.
QColor source_colour(const QString& name) {
  const QString lower = name.toLower();
  static const std::pair<const char*, QColor> kRules[] = {{"rain", QColor(0x40, 0x80, 0xff)},
                                                          {"bass", QColor(0xff, 0x40, 0xff)},
                                                          {"kick", QColor(0xff, 0x40, 0x40)},
                                                          {"melody", QColor(0x40, 0xff, 0x40)},
                                                          {"pad", QColor(0xff, 0xff, 0x40)}};
  for (const auto& [word, colour] : kRules) {
    if (lower.contains(QLatin1String(word))) return colour;
  }
  return kAccent;
}

double source_radius(double time, int length) { return 15.0 + std::sin(time * 0.8 + length); }

// Counts code points rather than UTF-16 units: one letter followed by a surrogate pair has size 3
// and counts 2. A lone surrogate counts as one.
int name_length(const QString& name) {
  int count = 0;
  for (qsizetype i = 0; i < name.size(); ++i) {
    if (name[i].isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) ++i;
    ++count;
  }
  return count;
}

CompassReading compass_reading(double azimuth_degrees) {
  // fmod keeps the sign, so −30 becomes 330 after the addition and falls under 337.5, reading
  // "NW".
  double a = std::fmod(azimuth_degrees, 360.0);
  if (a < 0.0) a += 360.0;
  // Adding 360 to a tiny negative value can round to exactly 360.0, and this folds it back to 0.
  if (a >= 360.0) a -= 360.0;
  static const std::pair<double, const char*> kBounds[] = {{22.5, "N"},  {67.5, "NE"},  {112.5, "E"}, {157.5, "SE"},
                                                           {202.5, "S"}, {247.5, "SW"}, {292.5, "W"}, {337.5, "NW"}};
  // Angles from 337.5 up to 360 pass every bound and keep this "N".
  const char* label = "N";  // from 337.5 on
  for (const auto& [bound, name] : kBounds) {
    if (a < bound) {
      label = name;
      break;
    }
  }
  return {QString(label), a};
}

bool CanvasFont::operator==(const CanvasFont& other) const {
  // Families are compared by content, so equal names stored at different addresses still match;
  // family must not be null.
  return point_size == other.point_size && bold == other.bold && std::strcmp(family, other.family) == 0;
}

Frame build_frame(const FrameInput& input) {
  Frame frame;
  // Integer halves, so a width of 801 puts cx at 400. The reserve is only an estimate of items per
  // source.
  const int cx = input.width / 2;
  const int cy = input.height / 2;
  frame.items.reserve(64 + input.sources.size() * 3);
  add_axes_and_legends(frame.items, input, cx, cy);
  guarded("Grid", [&] { add_grid(frame.items, input, cx, cy); });
  guarded("Listener", [&] { add_listener(frame.items, input, cx, cy); });
  guarded("Sources", [&] { add_sources(frame, input, cx, cy); });
  guarded("Compass", [&] { add_compass(frame.items, input); });
  return frame;
}

// ------------------------------------------------------------------ painting

namespace {

// Records up to four discs (radius and rgb()) plus the device pixel ratio; unused slots stay zero
// from `{}`, so the defaulted equality compares like with like.
struct SpriteKey {
  std::array<std::pair<double, QRgb>, 4> discs{};
  std::size_t count = 0;
  double pixel_ratio = 1.0;
  bool operator==(const SpriteKey&) const = default;
};

// Mixes in the pixel ratio, the count and then each used disc's radius and colour, in order.
struct SpriteKeyHash {
  std::size_t operator()(const SpriteKey& key) const noexcept {
    std::size_t seed = std::hash<double>()(key.pixel_ratio) ^ key.count;
    for (std::size_t i = 0; i < key.count; ++i) {
      seed = seed * 1000003u ^ std::hash<double>()(key.discs[i].first);
      seed = seed * 1000003u ^ key.discs[i].second;
    }
    return seed;
  }
};

// A cache that reaches its cap is cleared whole rather than trimmed.
constexpr std::size_t kMaxCachedSprites = 4096;
constexpr qsizetype kMaxCachedTexts = 8192;

}  // namespace

// fonts and texts are parallel: texts[i] holds the laid-out strings for fonts[i].
struct CanvasPainter::Caches {
  std::unordered_map<SpriteKey, QPixmap, SpriteKeyHash> sprites;
  // One font per distinct CanvasFont, and the laid-out texts of each.
  std::vector<std::pair<CanvasFont, QFont>> fonts;
  std::vector<QHash<QString, QStaticText>> texts;

  // A linear scan over a handful of fonts; on a miss it appends both the font and an empty text
  // cache, keeping the two vectors the same length.
  std::size_t font_index(const CanvasFont& spec) {
    for (std::size_t i = 0; i < fonts.size(); ++i) {
      if (fonts[i].first == spec) return i;
    }
    QFont font(QString::fromLatin1(spec.family), spec.point_size, spec.bold ? QFont::Bold : QFont::Normal);
    fonts.emplace_back(spec, font);
    texts.emplace_back();
    return fonts.size() - 1;
  }

  const QPixmap& sprite(const DisplayItem& item, double pixel_ratio) {
    SpriteKey key;
    key.pixel_ratio = pixel_ratio;
    key.count = std::min(item.discs.size(), key.discs.size());
    for (std::size_t i = 0; i < key.count; ++i) key.discs[i] = {item.discs[i].radius, item.discs[i].fill.rgb()};
    if (auto found = sprites.find(key); found != sprites.end()) return found->second;
    if (sprites.size() >= kMaxCachedSprites) sprites.clear();

    double extent = 0.0;
    for (const Disc& disc : item.discs) extent = std::max(extent, disc.radius);
    // With r = 15 the largest disc is 30, so at ratio 2 the side is (60 + 2)·2 = 124 pixels,
    // leaving a 1-pixel margin in logical units.
    const int side = static_cast<int>(std::ceil((2.0 * extent + 2.0) * pixel_ratio));
    QPixmap image(side, side);
    image.setDevicePixelRatio(pixel_ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The centre is in logical pixels (124 / 2 / 2 = 31), because the painter works at the
    // pixmap's device pixel ratio.
    const double centre = side / pixel_ratio / 2.0;
    for (const Disc& disc : item.discs) {
      painter.setBrush(disc.fill);
      painter.drawEllipse(QPointF(centre, centre), disc.radius, disc.radius);
    }
    painter.end();
    // Returns the stored pixmap, not the local one that was moved from.
    return sprites.emplace(key, std::move(image)).first->second;
  }

  const QStaticText& static_text(const DisplayItem& item) {
    const std::size_t index = font_index(item.font);
    QHash<QString, QStaticText>& cache = texts[index];
    auto found = cache.constFind(item.text);
    if (found != cache.constEnd()) return *found;
    if (cache.size() >= kMaxCachedTexts) cache.clear();
    QStaticText laid_out(item.text);
    // PlainText keeps a source name from being read as rich text, and prepare lays out with the
    // cached font once, not on every paint.
    laid_out.setTextFormat(Qt::PlainText);
    laid_out.setPerformanceHint(QStaticText::AggressiveCaching);
    laid_out.prepare(QTransform(), fonts[index].second);
    return *cache.insert(item.text, laid_out);
  }
};

CanvasPainter::CanvasPainter() : caches_(std::make_unique<Caches>()) {}

CanvasPainter::~CanvasPainter() = default;

void CanvasPainter::paint(QPainter& painter, const DisplayList& items) {
  // Falls back to ratio 1 when the painter has no device, and sprites are cached per ratio.
  const double pixel_ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  for (const DisplayItem& item : items) {
    switch (item.kind) {
      case ItemKind::Line: {
        // Lines along the axes need no smoothing (the grid, the axes, markers).
        const bool straight = item.a.x() == item.b.x() || item.a.y() == item.b.y();
        painter.setRenderHint(QPainter::Antialiasing, !straight);
        painter.setPen(QPen(item.fill, item.width, Qt::SolidLine, item.round_cap ? Qt::RoundCap : Qt::FlatCap));
        painter.drawLine(item.a, item.b);
        break;
      }
      case ItemKind::Path:
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(item.fill, item.width, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
        painter.drawPolyline(item.points.data(), static_cast<int>(item.points.size()));
        break;
      case ItemKind::Oval:
      case ItemKind::Polygon:
        painter.setRenderHint(QPainter::Antialiasing, true);
        // Pen and brush persist between items, so every oval and polygon sets both itself.
        painter.setPen(item.outline.isValid() ? QPen(item.outline, item.width) : QPen(Qt::NoPen));
        painter.setBrush(item.fill.isValid() ? QBrush(item.fill) : QBrush(Qt::NoBrush));
        if (item.kind == ItemKind::Oval) {
          painter.drawEllipse(item.a, item.radius, item.radius);
        } else {
          painter.drawPolygon(item.points.data(), static_cast<int>(item.points.size()));
        }
        break;
      case ItemKind::Text: {
        const QStaticText& laid_out = caches_->static_text(item);
        // static_text has already registered this font, so this call only finds its index.
        painter.setFont(caches_->fonts[caches_->font_index(item.font)].second);
        painter.setPen(item.fill);
        const QSizeF size = laid_out.size();
        // Centred by default: a 60×14 text at (100, 50) starts at (70, 43), and AlignLeft moves
        // the x to 100.
        QPointF top_left = item.a - QPointF(size.width() / 2.0, size.height() / 2.0);
        if (item.anchor & Qt::AlignLeft) top_left.setX(item.a.x());
        if (item.anchor & Qt::AlignRight) top_left.setX(item.a.x() - size.width());
        if (item.anchor & Qt::AlignTop) top_left.setY(item.a.y());
        if (item.anchor & Qt::AlignBottom) top_left.setY(item.a.y() - size.height());
        painter.drawStaticText(top_left, laid_out);
        break;
      }
      case ItemKind::Sprite: {
        const QPixmap& image = caches_->sprite(item, pixel_ratio);
        // Half the logical width, so the sprite's centre lands on item.a: a 124-pixel image at
        // ratio 2 is offset by 31.
        const double half = image.width() / pixel_ratio / 2.0;
        painter.drawPixmap(item.a - QPointF(half, half), image);
        break;
      }
    }
  }
}

}  // namespace qiro::gui
