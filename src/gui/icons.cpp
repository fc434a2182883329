/*
 * Draws each named icon with QPainter on a transparent square ARGB image, with every shape given
 * as a fraction of the image width, so one recipe serves every size. draw_icon parses the colour,
 * wraps the image in an IconCanvas for the length of the drawing and lets draw_named choose the
 * shapes. get_icon keeps each drawn image in a function-static map for the rest of the process,
 * and get_qicon wraps the cached image for widgets.
 */
#include "gui/icons.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <cmath>
#include <numbers>
#include <string>
#include <unordered_map>

#include "core/base/logging.h"

namespace qiro::gui {

namespace {

// Drawing coordinates name pixel centres and rectangles include both corner
// pixels, so a shape given in whole pixels covers exactly those pixels.
class IconCanvas {
 public:
  // s_ is the image width and also serves as the vertical scale, so icons are meant to be square.
  // The half-pixel translate puts whole coordinates on pixel centres, and the canvas starts in
  // fill mode: no pen, brush in the icon colour.
  IconCanvas(QImage& image, QColor colour) : painter_(&image), colour_(colour), s_(image.width()) {
    painter_.setRenderHint(QPainter::Antialiasing);
    painter_.translate(0.5, 0.5);
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(colour_);
  }

  // Converts a fraction of the icon size into a coordinate: at(0.25) on a 24-pixel icon is 6.
  double at(double fraction) const { return fraction * s_; }

  void rectangle(double x0, double y0, double x1, double y1) { painter_.drawRect(box(x0, y0, x1, y1)); }
  void rectangle_outline(double x0, double y0, double x1, double y1, double width) {
    outline_pen(width);
    // A stroke is centred on its path, so the path moves in by half the pen width; for a 2-pixel
    // pen it moves 1 pixel, and the outline's outer edge meets the edge a filled rectangle would
    // have.
    const double inset = width / 2.0;
    painter_.drawRect(box(x0, y0, x1, y1).adjusted(inset, inset, -inset, -inset));
    // Each outline and line call ends by restoring fill mode, so the next shape is filled with no
    // pen.
    fill_mode();
  }
  void polygon(std::initializer_list<QPointF> points) { painter_.drawPolygon(QPolygonF(points)); }
  void polygon(const QPolygonF& points) { painter_.drawPolygon(points); }
  void line(QPointF from, QPointF to, double width, const QColor& colour) {
    painter_.setPen(QPen(colour, width, Qt::SolidLine, Qt::FlatCap));
    painter_.drawLine(from, to);
    fill_mode();
  }
  void line(QPointF from, QPointF to, double width) { line(from, to, width, colour_); }
  void ellipse(double x0, double y0, double x1, double y1) { painter_.drawEllipse(box(x0, y0, x1, y1)); }
  void circle_outline(QPointF centre, double radius, double width) {
    outline_pen(width);
    // The path radius is cut by half the pen width, so the ring's outer edge sits at radius + 0.5,
    // the same edge a filled disc of that radius has under the pixel-centre convention.
    const double r = radius + 0.5 - width / 2.0;
    painter_.drawEllipse(centre, r, r);
    fill_mode();
  }
  // Makes a disc fully transparent.
  void clear_disc(QPointF centre, double radius) {
    // Clear mode writes transparent pixels instead of blending, so it punches a hole through
    // shapes already drawn; SourceOver is then restored for any later drawing.
    painter_.setCompositionMode(QPainter::CompositionMode_Clear);
    painter_.drawEllipse(centre, radius + 0.5, radius + 0.5);
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }

 private:
  static QRectF box(double x0, double y0, double x1, double y1) {
    // Widening by half a pixel on each side covers both corner pixels in full: box(0, 0, 3, 3)
    // spans -0.5 to 3.5, which the 0.5 translate turns into 0 to 4, i.e. exactly four pixels.
    return QRectF(QPointF(x0 - 0.5, y0 - 0.5), QPointF(x1 + 0.5, y1 + 0.5));
  }
  void outline_pen(double width) {
    painter_.setPen(QPen(colour_, width, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    painter_.setBrush(Qt::NoBrush);
  }
  void fill_mode() {
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(colour_);
  }

  // The painter is active on the image for the canvas's whole lifetime, so the image is complete
  // only once the canvas is destroyed.
  QPainter painter_;
  QColor colour_;
  int s_;
};

// Accepts "#RRGGBB" or "RRGGBB", giving an opaque colour such as (26, 43, 60) for "#1A2B3C".
// Anything else is logged and replaced by the theme accent, so a bad colour still yields a visible
// icon.
QColor parse_colour(const QString& text) {
  QString hex = text.startsWith('#') ? text.mid(1) : text;
  bool ok_r = false, ok_g = false, ok_b = false;
  const int r = hex.mid(0, 2).toInt(&ok_r, 16);
  const int g = hex.mid(2, 2).toInt(&ok_g, 16);
  const int b = hex.mid(4, 2).toInt(&ok_b, 16);
  // The length check follows the parses because mid() on a short string just returns fewer
  // characters, which may still parse; a three-digit "#FFF" is rejected here by its length.
  if (hex.size() != 6 || !ok_r || !ok_g || !ok_b) {
    get_logger("gui.icons").warning("Invalid icon colour: {}", text.toStdString());
    return QColor(Theme::ACCENT_PRIMARY);
  }
  return QColor(r, g, b, 255);
}

void draw_speaker(IconCanvas& c) {
  c.polygon({{c.at(0.2), c.at(0.35)},
             {c.at(0.4), c.at(0.35)},
             {c.at(0.6), c.at(0.2)},
             {c.at(0.6), c.at(0.8)},
             {c.at(0.4), c.at(0.65)},
             {c.at(0.2), c.at(0.65)}});
}

void draw_named(IconCanvas& c, const QString& name) {
  auto p = [&](double fx, double fy) { return QPointF(c.at(fx), c.at(fy)); };
  if (name == "play") {
    c.polygon({p(0.2, 0.2), p(0.2, 0.8), p(0.8, 0.5)});
  } else if (name == "pause") {
    c.rectangle(c.at(0.25), c.at(0.25), c.at(0.4), c.at(0.75));
    c.rectangle(c.at(0.6), c.at(0.25), c.at(0.75), c.at(0.75));
  } else if (name == "stop") {
    c.rectangle(c.at(0.25), c.at(0.25), c.at(0.75), c.at(0.75));
  } else if (name == "add") {
    c.rectangle(c.at(0.2), c.at(0.425), c.at(0.8), c.at(0.575));
    c.rectangle(c.at(0.425), c.at(0.2), c.at(0.575), c.at(0.8));
  } else if (name == "remove") {
    c.rectangle(c.at(0.2), c.at(0.425), c.at(0.8), c.at(0.575));
  } else if (name == "close") {
    c.line(p(0.25, 0.25), p(0.75, 0.75), 3);
    c.line(p(0.75, 0.25), p(0.25, 0.75), 3);
  } else if (name == "folder") {
    c.rectangle(c.at(0.2), c.at(0.3), c.at(0.5), c.at(0.5));
    c.rectangle(c.at(0.2), c.at(0.5), c.at(0.8), c.at(0.8));
  } else if (name == "save") {
    c.rectangle_outline(c.at(0.2), c.at(0.2), c.at(0.8), c.at(0.8), 2);
    c.rectangle(c.at(0.3), c.at(0.2), c.at(0.7), c.at(0.45));
  } else if (name == "export") {
    c.rectangle(c.at(0.42), c.at(0.5), c.at(0.58), c.at(0.8));
    c.polygon({p(0.5, 0.2), p(0.2, 0.5), p(0.8, 0.5)});
  } else if (name == "settings") {
    // Twelve points 30 degrees apart alternate between 0.4 and 0.2 of the size from the centre,
    // which gives a six-toothed star.
    QPolygonF star;
    for (int i = 0; i < 12; ++i) {
      const double angle = i * 30.0 * std::numbers::pi / 180.0;
      const double r = c.at(i % 2 == 0 ? 0.4 : 0.2);
      star << QPointF(c.at(0.5) + r * std::cos(angle), c.at(0.5) + r * std::sin(angle));
    }
    c.polygon(star);
    // The hole is punched after the star is filled, so it cuts through the star.
    c.clear_disc(p(0.5, 0.5), c.at(0.15));
  } else if (name == "volume") {
    draw_speaker(c);
  } else if (name == "mute") {
    draw_speaker(c);
    const QColor red(Theme::ERROR);
    // The cross always uses the theme's error colour, whatever colour was asked for.
    c.line(p(0.5, 0.15), p(0.85, 0.85), 3, red);
    c.line(p(0.85, 0.15), p(0.5, 0.85), 3, red);
  } else if (name == "spatial") {
    // Three concentric 2-pixel rings around a filled centre dot.
    for (double radius : {0.15, 0.3, 0.45}) c.circle_outline(p(0.5, 0.5), c.at(radius), 2);
    const double dot = c.at(0.08);
    c.ellipse(c.at(0.5) - dot, c.at(0.5) - dot, c.at(0.5) + dot, c.at(0.5) + dot);
  } else {
    // Any unknown name falls through to a filled circle, so the result is never an empty image.
    c.ellipse(c.at(0.2), c.at(0.2), c.at(0.8), c.at(0.8));
  }
}

}  // namespace

QImage draw_icon(const QString& name, int size, const QString& color) {
  QImage image(size, size, QImage::Format_ARGB32);
  // The fill gives a fully transparent background, so only drawn shapes show.
  image.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the image is returned.
    IconCanvas canvas(image, parse_colour(color));
    draw_named(canvas, name);
  }
  return image;
}

const QImage& get_icon(const QString& name, int size, const QString& color) {
  // Entries are never evicted, and unordered_map keeps element addresses stable across rehashing,
  // so returned references stay valid. There is no locking, which is why callers must stay on one
  // thread.
  static std::unordered_map<std::string, QImage> cache;
  // The key holds the colour text exactly as given, so "#ff0000" and "#FF0000" become two entries
  // with identical pixels.
  const std::string key = name.toStdString() + "_" + std::to_string(size) + "_" + color.toStdString();
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, draw_icon(name, size, color)).first;
  return it->second;
}

QIcon get_qicon(const QString& name, int size, const QString& color) {
  // Each call builds a new pixmap from the cached image.
  return QIcon(QPixmap::fromImage(get_icon(name, size, color)));
}

}  // namespace qiro::gui
