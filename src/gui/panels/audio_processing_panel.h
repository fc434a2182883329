#pragma once
// The dockable panel in which the user edits one source's audio before
// placing it (peak or RMS normalisation, gain, trimming to a length or of
// the silence at both ends, inserted silence) and previews that source on
// its own through the source registry.
//
// Rows stand for source ids, never names: two sources of the same name are
// two rows, each editing its own source.
//
// Edits. Each builds a new buffer (integration/audio_edits.h) and hands it to
// the scene model's replace_audio, which records it for undo. The stored
// buffer is never changed in place: it is the undo record's old audio.
// Entries take a decimal number ("+3", " -6.5 "); "nan", "inf", a trim
// length under one frame and a frame count beyond int64 count as invalid.
// An invalid entry or a failed edit leaves the audio as it was and emits
// nothing.
//
// Preview. The panel keeps its own clock (100 ms steps on a GUI timer) and
// plays through the registry's single-source preview. Loading or clearing a
// preview, and writing an edit, first stop the registry's preview and the
// clock, so the stream is always reopened at the rate of the source it plays
// and the clock always runs over the audio the registry holds. After an edit
// of the previewed source (the panel's own, or its undo or redo) the preview
// reloads the new audio.
//
// Threads: GUI thread only.

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>

#include "core/base/audio_buffer.h"
#include "core/state_manager.h"
#include "gui/dockable_panel.h"
#include "gui/panel_context.h"
#include "gui/panels/preview_timeline.h"
#include "gui/theme_helpers.h"
#include "integration/audio_edits.h"

class QBoxLayout;
class QMenu;
class QPoint;

namespace qiro::gui {

class AudioProcessingPanel : public DockablePanel, public StatefulComponent {
  Q_OBJECT
 public:
  static constexpr double kClockStep = 0.1;  // seconds added per clock update
  static constexpr int kClockIntervalMs = 100;
  static constexpr int kIconSize = 16;

  AudioProcessingPanel(PanelContext context, QWidget* parent_window, bool enable_transitions = true);
  ~AudioProcessingPanel() override;

  // The registry that plays the preview (the context's at first); none: the
  // preview buttons only change the panel's own state.
  void set_audio_engine(TransparentAudioEngine* audio_engine) { audio_engine_ = audio_engine; }
  TransparentAudioEngine* audio_engine() const { return audio_engine_; }

  // ---- the list
  // Rebuilds the rows from the scene and highlights no row. The selection
  // and the preview stay, unless their source has left the scene: then
  // both are cleared. Does nothing before the content exists.
  void refresh_sources();
  // The same rebuild; then the selected row is highlighted again, without
  // reloading its preview.
  void manual_refresh_sources();
  // The context menu for a point of the list's viewport: the row nearest to
  // it (the last one below the rows) is selected and its menu returned; none
  // for an empty list.
  std::unique_ptr<QMenu> context_menu_at(const QPoint& viewport_point);

  // ---- edits of the selected source
  void normalize_peak();
  void normalize_rms();
  void apply_gain();
  // Writes `db_text` ("-6", "+3", ...) into the gain entry and applies it.
  void quick_gain(const QString& db_text);
  void trim_to_length();
  void trim_silence();
  void add_silence();

  // ---- preview
  void preview_play();
  void preview_pause();
  void preview_stop();
  void preview_restart();
  // One step of the preview clock (the timer calls it every 100 ms while playing).
  void update_preview_position();
  // A click on the timeline at `x` pixels.
  void seek_preview_at(double x);

  // ---- state
  const std::optional<std::string>& selected_source() const { return selected_source_; }
  const std::optional<std::string>& preview_source() const { return preview_source_; }
  const AudioBufferPtr& preview_audio() const { return preview_audio_; }
  double audio_duration() const { return audio_duration_; }
  double current_position() const { return current_position_; }
  bool is_playing() const { return is_playing_; }
  bool clock_running() const { return clock_.isActive(); }
  // "{position}s / {duration}s", two decimals each.
  QString time_text() const;

  // ---- widgets; none until the content is built
  QListWidget* source_list() const { return source_list_; }
  QLabel* selection_label() const { return selection_label_; }
  QLabel* info_label() const { return info_label_; }
  QLabel* time_label() const { return time_label_; }
  PreviewTimeline* timeline() const { return timeline_; }
  QLineEdit* peak_entry() const { return peak_entry_; }
  QLineEdit* rms_entry() const { return rms_entry_; }
  QLineEdit* gain_entry() const { return gain_entry_; }
  QLineEdit* length_entry() const { return length_entry_; }
  QLineEdit* silence_position_entry() const { return silence_position_entry_; }
  QLineEdit* silence_duration_entry() const { return silence_duration_entry_; }
  ThemedButton* play_button() const { return play_button_; }
  ThemedButton* pause_button() const { return pause_button_; }
  ThemedButton* stop_button() const { return stop_button_; }
  ThemedButton* restart_button() const { return restart_button_; }

 protected:
  void setup_content() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Target {
    std::string id;
    AudioBufferPtr audio;
    int sample_rate = 0;
    std::string name;  // what the user calls it
  };

  void subscribe_to_events();
  void on_source_removed(const StateChange& change);
  void on_selection_changed(const StateChange& change);
  void on_audio_data_edited(const StateChange& change);

  // Replaces the rows by the store's sources, without selection signals.
  void rebuild_rows();
  QListWidgetItem* row_of(const std::string& source_id) const;
  void highlight_quietly(QListWidgetItem* row);
  void on_list_selection();
  void select_source(const std::string& source_id);
  void clear_selection();
  std::string display_name(const std::string& source_id) const;

  // False after the "No Source" box.
  bool require_selection();
  // The selected source with its audio (and rate when `needs_rate`); none
  // when the store lacks them.
  std::optional<Target> edit_target(bool needs_rate) const;
  void apply_gain_text(const QString& typed);
  // Stops the preview, then stores `audio`, made by `edit`, as the target's
  // audio; false, after an error box, when the scene did not take it.
  bool write_back(const Target& target, const AudioBufferPtr& audio, const audio_edits::Edit& edit);
  void show_invalid(const QString& message);

  void load_preview(const std::string& source_id);
  void clear_preview();
  // Stops the registry's preview and the clock; the position stays.
  void halt_preview();
  void start_clock();
  void update_buttons();
  void redraw_time();
  QWidget* dialog_parent() const;

  void build_sources_column(QWidget* parent, QBoxLayout* into);
  void build_options_column(QWidget* parent, QBoxLayout* into);
  void build_preview_section(QWidget* parent, QBoxLayout* into);

  PanelContext context_;
  TransparentAudioEngine* audio_engine_ = nullptr;

  std::optional<std::string> selected_source_;
  std::optional<std::string> preview_source_;
  AudioBufferPtr preview_audio_;
  double audio_duration_ = 0.0;
  double current_position_ = 0.0;
  bool is_playing_ = false;
  QTimer clock_;

  QPointer<QListWidget> source_list_;
  // The list's viewport as the event filter sees it (identity only, never cast).
  const QObject* filtered_viewport_ = nullptr;
  QPointer<QLabel> selection_label_;
  QPointer<QLabel> info_label_;
  QPointer<QLabel> time_label_;
  QPointer<PreviewTimeline> timeline_;
  QPointer<QLineEdit> peak_entry_;
  QPointer<QLineEdit> rms_entry_;
  QPointer<QLineEdit> gain_entry_;
  QPointer<QLineEdit> length_entry_;
  QPointer<QLineEdit> silence_position_entry_;
  QPointer<QLineEdit> silence_duration_entry_;
  QPointer<ThemedButton> play_button_;
  QPointer<ThemedButton> pause_button_;
  QPointer<ThemedButton> stop_button_;
  QPointer<ThemedButton> restart_button_;
};

// A number typed into an entry: a decimal with blanks around it and an
// optional sign; none for anything else, "nan" and "inf" included.
std::optional<double> parse_entry_number(const QString& text);

}  // namespace qiro::gui
