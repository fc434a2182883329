#pragma once
// The transport: a play/pause button, a stop button, the time display and a
// timeline for the whole scene. It does no audio work: each control calls a
// replaceable hook, read at the moment the control is used. The default
// hooks only update the panel's own display; the main window puts its
// playback commands in their place and drives the display from then on.
//
// Everything works before the panel's window exists (only the stored state
// changes then); the widgets show that state once built.
//
// Threads: GUI thread only.

#include <QString>

#include "gui/dockable_panel.h"
#include "gui/observable_real.h"
#include "gui/transport_link.h"

class QLabel;
class QSlider;

namespace qiro::gui {

class RealValueBinding;
class ThemedButton;

class TransportPanel : public DockablePanel, public TransportControls {
  Q_OBJECT
 public:
  static constexpr int kIconSize = 20;

  explicit TransportPanel(QWidget* parent_window, bool enable_transitions = true);

  // "M:SS": 75.9 -> "1:15", 3600 -> "60:00".
  static QString format_time(double seconds);

  // TransportControls. Hooks left empty in `hooks` keep the current ones.
  void set_hooks(Hooks hooks) override;
  bool is_playing() const override { return is_playing_; }
  void show_playing(bool playing) override;
  double total_time() const override { return total_time_; }
  void set_current_time(double seconds) override { current_time_ = seconds; }
  // Moves the timeline without calling the timeline hook.
  void set_timeline(double percent) override { timeline_var.set(percent); }
  void update_time_display() override;
  void set_duration(double seconds) override;
  void show_play_available(bool available, const QString& reason) override;
  bool play_available() const { return play_available_; }

  double current_time() const { return current_time_; }
  const Hooks& hooks() const { return hooks_; }
  // The time display's text, also before the label exists.
  const QString& time_text() const { return time_text_; }

  // The timeline's value in percent of the total time (0 to 100).
  ObservableReal timeline_var{0.0};

  // Widgets; none until the panel's window is built.
  ThemedButton* play_button() const { return play_button_; }
  ThemedButton* stop_button() const { return stop_button_; }
  QLabel* time_label() const { return time_label_; }
  QSlider* timeline() const { return timeline_; }

 protected:
  void setup_content() override;

 private:
  Hooks default_hooks();
  void show_play_button_state();
  void on_play_button();

  bool is_playing_ = false;
  bool play_available_ = true;
  QString unavailable_reason_;
  double current_time_ = 0.0;
  double total_time_ = 0.0;
  QString time_text_ = "0:00 / 0:00";
  Hooks hooks_;

  ThemedButton* play_button_ = nullptr;
  ThemedButton* stop_button_ = nullptr;
  QLabel* time_label_ = nullptr;
  QSlider* timeline_ = nullptr;
};

}  // namespace qiro::gui
