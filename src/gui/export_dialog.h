#pragma once
// The window in which the user exports the scene: the file name, its format
// (the .qiro file, an AmbiX WAV, a binaural WAV with the head chosen here or
// a loudspeaker WAV of the layout chosen here),
// the ambisonic order, the export rate, the loudness (off, the sources
// evened out, or a LUFS target), distance gain,
// how sources of different length are aligned, and one export name per
// source (the layer name players show).
//
// The export-name rows are built when the dialog opens; a muted source's row
// says it is muted and not exported. Positions, volumes, mutes and the
// listener are read when Export is pressed, together with every source's
// stored buffer, and handed as one job to the main window's ExportRunner.
// The order starts at the project's export order, and the order exported
// with is handed back to be kept in the project. While the export runs,
// Cancel stops it (nothing is left on disk); closing the window instead lets
// the export finish (the window reports the result), and the dialog's own
// updates stop with it. A written file is reported in the dialog (file,
// format, duration, peak) with a button that shows its folder; the dialog
// stays open until closed.
//
// The buttons sit below the scrolling area, so they stay in sight at every
// window size.
//
// Threads: GUI thread only; the runner's signals arrive there.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/loudness.h"
#include "core/scene_render.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QVBoxLayout;

namespace qiro {
class SamplerBridge;
class SceneModel;
struct SceneExportResult;
}  // namespace qiro

namespace qiro::gui {

class ExportRunner;

class ExportDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kTitle = "Export to QIRO";

  // Opens a folder in the desktop's file manager (by default through Qt's
  // desktop services).
  using FolderOpener = std::function<void(const QString& folder)>;

  // Reads the sources (in the scene's order, with names, positions and
  // volumes) and the listener from the scene model, and the sample rates and
  // buffers from the store; the runner carries the export out. The model
  // outlives the dialog.
  ExportDialog(QWidget* parent, const SceneModel* scene, SamplerBridge* store, ExportRunner* runner);

  void set_folder_opener(FolderOpener opener);

  // Selects the project's saved order (when it is one of the offered ones)
  // and calls `keep_order` with the order of every export started from now.
  using KeepOrder = std::function<void(int order)>;
  void use_project_order(std::int64_t saved_order, KeepOrder keep_order);

  // The settings as shown.
  QString filename() const;
  int order() const;
  // Off, even out (the default) or a LUFS target.
  LoudnessChoice loudness() const;
  // Whether the sources are evened out (the loudness choice "even").
  bool normalize() const;
  bool distance_gain() const;
  QString length_handling() const;
  int sample_rate() const;
  RenderFormat format() const;
  // The binaural head: a SOFA file, or empty for the default head.
  QString hrtf_path() const;
  // Whether the head is used: for a binaural file, and for the loudness
  // target of a .qiro or AmbiX file (measured on the binaural render).
  bool uses_head() const;
  // The loudspeaker layout ("stereo", "5.1", "7.1", "7.1.4").
  QString speaker_layout() const;

  // The Browse button: a save box on the current file name.
  void browse();
  // The Export button: checks, reads the scene and starts the export.
  void start_export();
  // The Cancel button: stops this dialog's running export, or closes.
  void cancel();
  // The head's Browse button: an open box for a .sofa file.
  void browse_hrtf();

  // Widgets.
  QLineEdit* filename_entry() const { return filename_entry_; }
  QPushButton* browse_button() const { return browse_button_; }
  QPushButton* export_button() const { return export_button_; }
  QPushButton* cancel_button() const { return cancel_button_; }
  QComboBox* loudness_combo() const { return loudness_combo_; }
  QCheckBox* distance_gain_check() const { return distance_gain_check_; }
  QRadioButton* order_button(int order) const;
  QRadioButton* length_button(const QString& handling) const;
  QRadioButton* rate_button(int sample_rate) const;
  QRadioButton* format_button(RenderFormat format) const;
  QRadioButton* default_head_button() const { return default_head_button_; }
  QRadioButton* sofa_head_button() const { return sofa_head_button_; }
  QLineEdit* sofa_entry() const { return sofa_entry_; }
  QPushButton* sofa_browse_button() const { return sofa_browse_button_; }
  QComboBox* layout_combo() const { return layout_combo_; }
  // The export-name entry of a source (none for a source listed after opening).
  QLineEdit* export_name_entry(const std::string& source_id) const;
  // The caption of a source's row: "Export as:", or kMutedCaption.
  QLabel* export_name_caption(const std::string& source_id) const;
  static constexpr const char* kMutedCaption = "Muted - not exported";
  QWidget* progress_section() const { return progress_section_; }
  QLabel* progress_label() const { return progress_label_; }
  QProgressBar* progress_bar() const { return progress_bar_; }
  // The written file's report, and the button that shows its folder.
  QLabel* result_label() const { return result_label_; }
  QPushButton* show_folder_button() const { return show_folder_button_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* build_location_section(QWidget* parent);
  QWidget* build_format_section(QWidget* parent);
  QWidget* build_quality_section(QWidget* parent);
  QWidget* build_names_section(QWidget* parent);
  QWidget* build_audio_section(QWidget* parent);
  QWidget* build_progress_section(QWidget* parent);
  QWidget* build_buttons(QWidget* parent);
  void on_length_handling_chosen(const QString& handling);
  void on_format_chosen(RenderFormat format);
  void update_head_row();
  void show_progress_section();
  void back_to_settings();
  void on_started(int job);
  void on_progress(int job, int percent, const QString& label);
  void on_finished(int job, const SceneExportResult& result);

  const SceneModel* scene_;
  SamplerBridge* store_;
  QPointer<ExportRunner> runner_;
  FolderOpener open_folder_;
  QString written_path_;  // the file the last export wrote
  int sample_rate_default_ = 44100;
  int job_ = 0;  // the export this dialog started and waits for; 0 for none

  QScrollArea* scroll_area_ = nullptr;
  // The area's viewport as the event filter sees it (identity only, never cast).
  const QObject* filtered_viewport_ = nullptr;
  QLineEdit* filename_entry_ = nullptr;
  QPushButton* browse_button_ = nullptr;
  std::vector<std::pair<RenderFormat, QRadioButton*>> format_buttons_;
  QRadioButton* default_head_button_ = nullptr;
  QRadioButton* sofa_head_button_ = nullptr;
  QLineEdit* sofa_entry_ = nullptr;
  QPushButton* sofa_browse_button_ = nullptr;
  QWidget* head_row_ = nullptr;
  QComboBox* layout_combo_ = nullptr;
  QWidget* layout_row_ = nullptr;
  std::vector<std::pair<int, QRadioButton*>> order_buttons_;
  std::vector<std::pair<QString, QRadioButton*>> length_buttons_;
  std::vector<std::pair<int, QRadioButton*>> rate_buttons_;
  QComboBox* loudness_combo_ = nullptr;
  QCheckBox* distance_gain_check_ = nullptr;
  // One row per source listed at opening: source id, its caption and entry.
  struct NameRow {
    std::string id;
    QLabel* caption = nullptr;
    QLineEdit* entry = nullptr;
  };
  std::vector<NameRow> name_rows_;
  KeepOrder keep_order_;
  QWidget* progress_section_ = nullptr;
  QLabel* progress_label_ = nullptr;
  QProgressBar* progress_bar_ = nullptr;
  QLabel* result_label_ = nullptr;
  QPushButton* show_folder_button_ = nullptr;
  QPushButton* export_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
};

}  // namespace qiro::gui
