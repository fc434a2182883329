#pragma once
// The panel where one source at a time is placed precisely in 3D, the
// listener's spawn position is set, sources sitting too close together are
// moved apart, and distance, angle and coordinates of the active source are
// read back.
//
// Axes as everywhere in the program: +x right, +y up, +z ahead. The angle
// shown is atan2(x, z): 0 degrees ahead, +90 to the right, +-180 behind.
//
// Edits go to the scene model: a typed coordinate, a wheel step or a key step
// is one move, and a slider drag from press to release is one move (one undo
// step). The model's position events, whatever made them (this panel, an
// undo, another view), bring the sliders and texts in line; the panel keeps
// no position of its own beyond what the sliders show.
//
// Every handler works before the panel's window exists: the combo box's
// list, the active source and the feedback texts are kept here and the
// widgets only show them.
//
// Threads: GUI thread only.

#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/state_manager.h"
#include "gui/dockable_panel.h"
#include "gui/observable_real.h"
#include "gui/panel_context.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSlider;
class QTimer;

namespace qiro::gui {

class SourcePropertiesPanel : public DockablePanel, public StatefulComponent {
  Q_OBJECT
 public:
  using Position = std::array<double, 3>;
  // A uniform random offset in [-0.5, 0.5], for sources on one spot.
  using RandomOffset = std::function<double()>;

  static constexpr double kMinimumChange = 0.01;
  static constexpr double kSeparationDistance = 1.5;
  static constexpr int kSeparationPasses = 10;
  static constexpr double kWheelStep = 0.1;
  static constexpr int kPerformanceRefreshMs = 5000;

  // One row of the source position or listener section.
  struct AxisRow {
    const char* label;
    double low;
    double high;
  };
  static const std::array<AxisRow, 3> kSourceRows;
  static const std::array<AxisRow, 3> kListenerRows;

  SourcePropertiesPanel(PanelContext context, QWidget* parent_window, bool enable_transitions = true);
  ~SourcePropertiesPanel() override;

  // The active source's position, in metres, as the sliders show it.
  ObservableReal x_var{0.0};
  ObservableReal y_var{2.0};
  ObservableReal z_var{0.0};
  // The listener's spawn position as the listener sliders show it; edits go
  // to the scene model.
  ObservableReal listener_x{0.0};
  ObservableReal listener_y{0.0};
  ObservableReal listener_z{0.0};

  // Replaces the random source of the separation (tests script it).
  void set_random_offset(RandomOffset random_offset);

  // (id, name) for each source in the scene's order.
  std::vector<std::pair<std::string, std::string>> compute_source_list() const;
  void smart_refresh_source_list();
  void manual_refresh_sources();
  // Picks the combo entry `index` as the user would and runs the selection handler.
  void choose_source(int index);
  void on_source_selected();
  // The user edited the source position (sliders, entries, wheel).
  void on_position_change();
  // A slider drag of the source position begins or ends: the moves between
  // are one undo step.
  void begin_drag();
  void end_drag();
  // The user edited the listener spawn position.
  void on_listener_change();
  // "Separate Sources".
  void separate_overlapping_sources();
  // Writes the performance label now (the timer does it every 5 s while shown).
  void refresh_performance_label();

  const std::optional<std::string>& current_source_id() const { return current_source_id_; }
  const std::vector<std::pair<std::string, std::string>>& combo_entries() const { return combo_entries_; }
  int combo_index() const { return combo_index_; }
  const QString& distance_text() const { return distance_text_; }
  const QString& angle_text() const { return angle_text_; }
  const QString& coordinates_text() const { return coordinates_text_; }
  const QString& performance_text() const { return performance_text_; }
  int updates_performed() const { return updates_performed_; }
  int updates_avoided() const { return updates_avoided_; }

  // Widgets; none until the panel's window is built.
  QComboBox* combo_box() const { return combo_; }
  QScrollArea* scroll_area() const { return scroll_area_; }
  QSlider* source_slider(int axis) const { return source_bindings_[axis].slider; }
  QLineEdit* source_entry(int axis) const { return source_bindings_[axis].entry; }
  QSlider* listener_slider(int axis) const { return listener_bindings_[axis].slider; }
  QLineEdit* listener_entry(int axis) const { return listener_bindings_[axis].entry; }
  QPushButton* separate_button() const { return separate_button_; }
  QLabel* performance_label() const { return performance_label_; }

 protected:
  void setup_content() override;

 private:
  struct RowWidgets {
    QSlider* slider = nullptr;
    QLineEdit* entry = nullptr;
  };

  void subscribe_to_events();
  void on_source_added(const StateChange& change);
  void on_source_removed(const StateChange& change);
  void on_source_renamed(const StateChange& change);
  void on_source_position_changed(const StateChange& change);
  void on_selection_changed(const StateChange& change);
  void on_project_loaded(const StateChange& change);
  // The active source's position in the scene.
  std::optional<Position> model_position() const;

  void set_combo_entries(std::vector<std::pair<std::string, std::string>> entries);
  void set_combo_index(int index);
  void show_position(const Position& position);
  void clear_display();
  void update_feedback();
  Position current_position() const;

  void count_update(const std::string& reason);
  void count_avoided(const std::string& reason);

  QWidget* build_source_section(QWidget* parent);
  QWidget* build_listener_section(QWidget* parent);
  QWidget* build_management_section(QWidget* parent);
  QWidget* build_feedback_section(QWidget* parent);

  PanelContext context_;
  std::optional<std::string> current_source_id_;
  bool updating_display_ = false;
  bool dragging_ = false;
  RandomOffset random_offset_;

  std::vector<std::pair<std::string, std::string>> combo_entries_;
  int combo_index_ = -1;
  QString distance_text_ = "0.0 m";
  QString angle_text_ = QString::fromUtf8("0\u00b0");
  QString coordinates_text_ = "(0.0, 0.0, 0.0)";
  QString performance_text_;
  int updates_performed_ = 0;
  int updates_avoided_ = 0;

  QComboBox* combo_ = nullptr;
  QScrollArea* scroll_area_ = nullptr;
  std::array<RowWidgets, 3> source_bindings_{};
  std::array<RowWidgets, 3> listener_bindings_{};
  QPushButton* separate_button_ = nullptr;
  QLabel* distance_label_ = nullptr;
  QLabel* angle_label_ = nullptr;
  QLabel* coordinates_label_ = nullptr;
  QLabel* performance_label_ = nullptr;
  QTimer* performance_timer_ = nullptr;
};

}  // namespace qiro::gui
