#pragma once
// The processing panel's preview timeline: a track, the played part, a knob
// at the play position and a tick for every whole second, labelled every
// 5 s (every second for sources under 10 s).
//
// `layout_timeline` computes what to draw as plain shapes, so the drawing
// rules are testable without looking at pixels; the widget paints them and
// reports clicks. The labels' texts are laid out once and kept, since a
// long source has hundreds of them and the timeline repaints every 100 ms
// while playing.
//
// Threads: GUI thread only.

#include <QLineF>
#include <QPointF>
#include <QRectF>
#include <QStaticText>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qiro::gui {

struct TimelineLabel {
  QPointF centre;
  int second = 0;
  QString text() const { return QString("%1s").arg(second); }
};

struct TimelineDrawing {
  QRectF track;                  // always drawn
  std::optional<QRectF> played;  // from the track's start to the knob, when the knob is right of it
  std::optional<QPointF> knob;   // centre, when the duration is above 0
  std::vector<QLineF> ticks;     // one per whole second, when the duration is above 0
  std::vector<TimelineLabel> labels;
};

// Margin left and right of the track, in pixels.
inline constexpr double kTimelineMargin = 10.0;
inline constexpr double kTimelineKnobRadius = 6.0;

// What a canvas of `width` x `height` shows for `position` of `duration`
// seconds; nothing at all for a canvas 1 pixel wide or less.
std::optional<TimelineDrawing> layout_timeline(int width, int height, double position, double duration);

// The time a click at `x` points to: duration x (x - 10) / (width - 20),
// kept within the source; none when the canvas is 20 pixels wide or less or
// the duration is not above 0.
std::optional<double> timeline_time_at(double x, int width, double duration);

class PreviewTimeline : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 50;

  explicit PreviewTimeline(QWidget* parent = nullptr);

  void set_time(double position, double duration);
  double position() const { return position_; }
  double duration() const { return duration_; }
  // Called with the x of a left click.
  void set_click_handler(std::function<void(double x)> handler) { on_click_ = std::move(handler); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  const QStaticText& label_text(int second);

  double position_ = 0.0;
  double duration_ = 0.0;
  std::function<void(double)> on_click_;
  std::unordered_map<int, QStaticText> label_texts_;
};

}  // namespace qiro::gui
