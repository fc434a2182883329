/*
 * Implements the transport panel's controls on top of replaceable hooks. The play/pause button,
 * the stop button and the timeline slider do nothing themselves: each calls whatever hook is
 * stored in hooks_ at that moment. The constructor installs default hooks that only update the
 * panel's own state and text. The state setters store their values first and then refresh the
 * widgets, and every refresh returns early while the widget pointers are still null, so callers
 * may use them before setup_content has built anything. setup_content creates the widgets, binds
 * the slider to timeline_var and finally applies the stored play-button state.
 */
#include "gui/panels/transport_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <utility>

#include "core/base/logging.h"
#include "gui/icons.h"
#include "gui/real_value_binding.h"
#include "gui/theme_helpers.h"
#include "gui/time_text.h"

namespace qiro::gui {

namespace {

Logger& logger() { return get_logger("gui.panels.transport_panel"); }

const char* const kIconColour = "#FFFFFF";

}  // namespace

TransportPanel::TransportPanel(QWidget* parent_window, bool enable_transitions)
    : DockablePanel("transport", "Transport", parent_window, enable_transitions), hooks_(default_hooks()) {
  default_width = 500;
  default_height = 120;
}

QString TransportPanel::format_time(double seconds) { return format_minutes_seconds(seconds); }

TransportControls::Hooks TransportPanel::default_hooks() {
  Hooks hooks;
  hooks.play = [this] {
    show_playing(true);
    logger().debug("Playing...");
  };
  hooks.pause = [this] {
    show_playing(false);
    logger().debug("Paused");
  };
  // The timeline is reset through set_timeline, which moves timeline_var without calling the
  // timeline hook, and then the text is redrawn from the zeroed time.
  hooks.stop = [this] {
    show_playing(false);
    current_time_ = 0.0;
    set_timeline(0.0);
    update_time_display();
    logger().debug("Stopped");
  };
  // While no duration is known (zero or negative) a slider move leaves current_time_ as it is;
  // otherwise, for example, 25 percent of 200 s sets it to 50 s.
  hooks.on_timeline_change = [this](double percent) {
    if (total_time_ <= 0.0) return;
    current_time_ = percent / 100.0 * total_time_;
    update_time_display();
  };
  return hooks;
}

void TransportPanel::set_hooks(Hooks hooks) {
  // An empty hook in the argument keeps the current one, so a caller can replace only play, for
  // instance.
  if (hooks.play) hooks_.play = std::move(hooks.play);
  if (hooks.pause) hooks_.pause = std::move(hooks.pause);
  if (hooks.stop) hooks_.stop = std::move(hooks.stop);
  if (hooks.on_timeline_change) hooks_.on_timeline_change = std::move(hooks.on_timeline_change);
}

void TransportPanel::show_playing(bool playing) {
  is_playing_ = playing;
  show_play_button_state();
}

void TransportPanel::show_play_available(bool available, const QString& reason) {
  play_available_ = available;
  unavailable_reason_ = available ? QString() : reason;
  show_play_button_state();
}

void TransportPanel::show_play_button_state() {
  if (play_button_ == nullptr) return;
  // Enabled while play is available or while playing, so a running playback can still be paused
  // after play has become unavailable.
  play_button_->setEnabled(play_available_ || is_playing_);
  play_button_->setToolTip(unavailable_reason_);
  play_button_->setText(is_playing_ ? " Pause" : " Play");
  play_button_->setIcon(get_qicon(is_playing_ ? "pause" : "play", kIconSize, kIconColour));
  play_button_->set_background(is_playing_ ? Theme::SUCCESS : Theme::BUTTON_NORMAL);
}

void TransportPanel::update_time_display() {
  // The text is stored in time_text_ as well, so setup_content can create the label already
  // showing the current times.
  time_text_ = format_time(current_time_) + " / " + format_time(total_time_);
  if (time_label_ != nullptr) time_label_->setText(time_text_);
}

void TransportPanel::set_duration(double seconds) {
  total_time_ = seconds;
  update_time_display();
}

void TransportPanel::on_play_button() {
  // The hook in place now, so hooks replaced after the build take effect.
  const auto& hook = is_playing_ ? hooks_.pause : hooks_.play;
  if (hook) hook();
}

void TransportPanel::setup_content() {
  QFrame* content = content_frame();
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(10, 10, 10, 10);
  buttons->setSpacing(3);
  const ButtonOptions options{12, 8, Theme::FONT_NORMAL, {}};
  play_button_ = create_themed_button(
      content, " Play", [this] { on_play_button(); }, get_qicon("play", kIconSize, kIconColour), "normal", options);
  stop_button_ = create_themed_button(
      content, " Stop",
      [this] {
        if (hooks_.stop) hooks_.stop();
      },
      get_qicon("stop", kIconSize, kIconColour), "normal", options);
  play_button_->setIconSize(QSize(kIconSize, kIconSize));
  stop_button_->setIconSize(QSize(kIconSize, kIconSize));
  buttons->addWidget(play_button_);
  buttons->addWidget(stop_button_);
  row->addLayout(buttons);

  time_label_ = create_themed_label(content, time_text_, "normal", {Theme::FONT_LARGE, Theme::TEXT_PRIMARY, {}});
  auto* time_box = new QHBoxLayout();
  time_box->setContentsMargins(20, 10, 20, 10);
  time_box->addWidget(time_label_);
  row->addLayout(time_box);

  timeline_ = new QSlider(Qt::Horizontal, content);
  timeline_->setObjectName("transport_timeline");
  Theme::use_style(timeline_, configure_slider_style("Transport.Horizontal.TScale"));
  timeline_->setCursor(Qt::PointingHandCursor);
  RealValueBinding::Options timeline_options;
  timeline_options.low = 0.0;
  timeline_options.high = 100.0;
  timeline_options.single_step = 1.0;
  timeline_options.page_step = 10.0;
  // The binding is not stored by the panel; its callback reads timeline_var after the change and
  // hands the hook a percent between 0 and 100.
  new RealValueBinding(timeline_var, timeline_, nullptr, timeline_options, [this] {
    if (hooks_.on_timeline_change) hooks_.on_timeline_change(timeline_var.get());
  });
  auto* timeline_box = new QHBoxLayout();
  timeline_box->setContentsMargins(10, 10, 10, 10);
  timeline_box->addWidget(timeline_);
  row->addLayout(timeline_box, 1);

  // Applies any state set before the widgets existed, such as playing or an unavailable reason.
  show_play_button_state();
}

}  // namespace qiro::gui
