/*
 * Turns a play position and duration into drawable shapes and turns a click back into a time.
 * layout_timeline returns the track, the played bar, the knob, the ticks and the labels for a
 * given canvas size. timeline_time_at maps a click's x back to seconds. The widget stores position
 * and duration and repaints only when either changes. It paints the layout in order: background,
 * track, played bar, knob, ticks, labels. Left clicks hand the raw x to the click handler, which
 * can pass it to timeline_time_at.
 */
#include "gui/panels/preview_timeline.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "gui/theme.h"

namespace qiro::gui {

std::optional<TimelineDrawing> layout_timeline(int width, int height, double position, double duration) {
  if (width <= 1) return std::nullopt;
  const double w = width;
  // Integer division: heights 50 and 51 both give y = 25, so the track runs from 22 to 28.
  const double y = height / 2;  // whole pixels, as the rows below expect
  TimelineDrawing drawing;
  drawing.track = QRectF(QPointF(kTimelineMargin, y - 3), QPointF(w - kTimelineMargin, y + 3));
  // A source without length has no place on the line: no knob, no ticks.
  if (!(duration > 0.0)) return drawing;

  const double span = w - 2 * kTimelineMargin;
  // Example: width 220 gives span 200, and position 3 of 12 s gives x = 10 + 0.25 × 200 = 60.
  const double x = kTimelineMargin + position / duration * span;
  // At position 0, x equals the margin, so there is no played bar at all rather than an empty one.
  if (x > kTimelineMargin) drawing.played = QRectF(QPointF(kTimelineMargin, y - 3), QPointF(x, y + 3));
  drawing.knob = QPointF(x, y);

  // A duration of 12.7 gives last_second 12, so 13 ticks for seconds 0 to 12, each placed at i /
  // duration of the span.
  const int last_second = static_cast<int>(std::trunc(duration));
  // At 12.7 s only seconds 0, 5 and 10 are labelled; at 9.5 s every second from 0 to 9 is.
  const bool every_second = duration < 10.0;
  drawing.ticks.reserve(static_cast<std::size_t>(last_second) + 1);
  for (int i = 0; i <= last_second; ++i) {
    const double tick_x = kTimelineMargin + i / duration * span;
    drawing.ticks.emplace_back(tick_x, y + 5, tick_x, y + 10);
    if (every_second || i % 5 == 0) drawing.labels.push_back({QPointF(tick_x, height - 8), i});
  }
  return drawing;
}

std::optional<double> timeline_time_at(double x, int width, double duration) {
  // At 20 pixels wide or less the span is zero or negative, and the division below would be
  // meaningless.
  if (width <= 2 * kTimelineMargin || !(duration > 0.0)) return std::nullopt;
  const double fraction = (x - kTimelineMargin) / (width - 2 * kTimelineMargin);
  // Example: width 220, 12 s, click at x 110 gives fraction 0.5, so 6 s. A click left of the
  // margin gives 0, and one right of the track gives the full duration.
  return duration * std::clamp(fraction, 0.0, 1.0);
}

PreviewTimeline::PreviewTimeline(QWidget* parent) : QWidget(parent) {
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Qt then does not clear the background, so paintEvent must fill the whole rect itself first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFont(Theme::FONT_SMALL.font());
  setCursor(Qt::PointingHandCursor);
}

void PreviewTimeline::set_time(double position, double duration) {
  // Exact comparison: only an identical pair skips the repaint.
  if (position == position_ && duration == duration_) return;
  position_ = position;
  duration_ = duration;
  update();
}

// Each second is laid out once and cached under its number. Entries are never removed, so the
// cache grows to the largest set of labelled seconds seen.
const QStaticText& PreviewTimeline::label_text(int second) {
  auto found = label_texts_.find(second);
  if (found == label_texts_.end()) {
    QStaticText text(QString("%1s").arg(second));
    text.setTextFormat(Qt::PlainText);
    text.prepare(QTransform(), font());
    found = label_texts_.emplace(second, std::move(text)).first;
  }
  return found->second;
}

void PreviewTimeline::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(Theme::BACKGROUND_SECONDARY));
  const std::optional<TimelineDrawing> drawing = layout_timeline(width(), height(), position_, duration_);
  if (!drawing) return;

  painter.setPen(QPen(QColor(Theme::BORDER), 1));
  painter.setBrush(QColor(Theme::SLIDER_TRACK));
  painter.drawRect(drawing->track);
  if (drawing->played) painter.fillRect(*drawing->played, QColor(Theme::ACCENT_PRIMARY));
  if (drawing->knob) {
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(QColor("#FFFFFF"), 2));
    painter.setBrush(QColor(Theme::ACCENT_PRIMARY));
    painter.drawEllipse(*drawing->knob, kTimelineKnobRadius, kTimelineKnobRadius);
    painter.setRenderHint(QPainter::Antialiasing, false);
  }
  // No ticks means the duration was not above 0, and then there are no labels either.
  if (drawing->ticks.empty()) return;
  painter.setPen(QPen(QColor(Theme::TEXT_SECONDARY), 1));
  painter.drawLines(drawing->ticks.data(), static_cast<int>(drawing->ticks.size()));
  painter.setFont(font());
  for (const TimelineLabel& label : drawing->labels) {
    const QStaticText& text = label_text(label.second);
    const QSizeF size = text.size();
    // The label point is the text's centre, so half the prepared size is taken off to get its
    // top-left corner.
    painter.drawStaticText(label.centre - QPointF(size.width() / 2, size.height() / 2), text);
  }
}

void PreviewTimeline::mousePressEvent(QMouseEvent* event) {
  // The event still goes to QWidget after the handler runs.
  if (event->button() == Qt::LeftButton && on_click_) on_click_(event->position().x());
  QWidget::mousePressEvent(event);
}

}  // namespace qiro::gui
