#pragma once
// Dockable panels: every working area is a separate top-level tool window
// with the window system's own title bar, created on first show, shown,
// hidden and toggled, fading in when shown. PanelManager keeps the panels by
// id, computes magnetic snap positions and persists every panel's visibility
// and geometry in ~/.qiro_studio/panel_layout.json.
//
// Geometry is always the window's frame position (top-left corner of the
// decorated window on screen) and its client size: that is what move() and
// resize() take, so a saved layout reads back without drifting.

#include <QFrame>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/ordered_map.h"
#include "core/base/value.h"

namespace qiro::gui {

class PanelManager;

struct PanelGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PanelGeometry&) const = default;
};

class DockablePanel : public QObject {
  Q_OBJECT
 public:
  static constexpr int kFadeSteps = 8;
  static constexpr int kFadeDurationMs = 180;
  static constexpr int kFadeStepMs = kFadeDurationMs / kFadeSteps;  // 22
  // A move counts as finished once the window has not moved for this long.
  static constexpr int kMoveSettleMs = 250;

  DockablePanel(QString panel_id, QString title, QWidget* parent_window, bool enable_transitions = true);
  ~DockablePanel() override;

  const QString& panel_id() const { return panel_id_; }
  const QString& title() const { return title_; }
  QWidget* parent_window() const { return parent_window_; }
  void set_parent_window(QWidget* parent) { parent_window_ = parent; }
  // The widget the panel's window is created under (the parent window when unset).
  void set_tk_parent(QWidget* parent) { tk_parent_ = parent; }
  PanelManager* manager() const { return manager_; }
  void set_manager(PanelManager* manager) { manager_ = manager; }
  QWidget* window() const { return window_; }
  QFrame* content_frame() const { return content_frame_; }
  bool is_visible() const { return is_visible_; }
  bool is_animating() const { return animating_; }
  bool enable_transitions() const { return enable_transitions_; }

  int default_x = 100;
  int default_y = 100;
  int default_width = 300;
  int default_height = 400;

  void create_window();
  void show();
  void hide();
  void toggle();
  // Frame position and client size of a visible window; zeros otherwise.
  PanelGeometry get_geometry() const;
  void set_geometry(int x, int y, int width, int height);
  PanelGeometry default_geometry() const { return {default_x, default_y, default_width, default_height}; }
  // {"visible", "x", "y", "width", "height"}
  Value get_state() const;
  void apply_state(const Value& state);
  void destroy();

  // Snaps the window to the nearest snap target, if any (see PanelManager).
  void snap_to_nearest_target();

  // Where the panel's icon file is looked up (set once by the main window).
  static void set_icon_path(const std::filesystem::path& path);

 Q_SIGNALS:
  // After every change of is_visible (show, hide, the window's close button).
  void visibility_changed(bool visible);

 protected:
  // Builds the panel's widgets in content_frame(); empty here.
  virtual void setup_content() {}
  // Sets the window's opacity; false when the window system refuses it.
  virtual bool set_window_opacity(double opacity);
  void on_configure();
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Whether an event filter's `watched` is this panel's window (by identity).
  bool is_panel_window(const QObject* watched) const { return watched != nullptr && watched == filtered_window_; }

 private:
  void fade_step(int step);
  void stop_fade();
  void map_and_raise();

  QString panel_id_;
  QString title_;
  QPointer<QWidget> parent_window_;
  QPointer<QWidget> tk_parent_;
  PanelManager* manager_ = nullptr;
  QPointer<QWidget> window_;
  // The window as the event filter sees it: compared, never dereferenced,
  // so a window half torn down is never cast to QWidget.
  const QObject* filtered_window_ = nullptr;
  QFrame* content_frame_ = nullptr;
  bool is_visible_ = false;
  bool enable_transitions_ = true;
  bool animating_ = false;
  QTimer fade_timer_;
  int next_fade_step_ = 0;
  QTimer move_settle_timer_;
  QPoint last_placed_position_;
};

// One snap candidate: the target panel's id and the moving panel's new position.
struct SnapTarget {
  QString panel_id;
  int x = 0;
  int y = 0;
  bool operator==(const SnapTarget&) const = default;
};

// The snap test between two rectangles within `distance` pixels, and the
// chosen snap position (nearest of six candidates, earlier wins ties).
bool can_snap(const PanelGeometry& moving, const PanelGeometry& target, int distance);
QPoint snap_position(const PanelGeometry& moving, const PanelGeometry& target);

class PanelManager : public QObject {
  Q_OBJECT
 public:
  static constexpr int kSnapDistance = 20;

  // Creates ~/.qiro_studio when missing and reads the saved layout.
  explicit PanelManager(QWidget* main_window, QObject* parent = nullptr);

  QWidget* main_window() const { return main_window_; }
  int snap_distance = kSnapDistance;
  const std::filesystem::path& config_file() const { return config_file_; }

  void register_panel(const QString& panel_id, DockablePanel* panel);
  DockablePanel* panel(const QString& panel_id) const;
  std::vector<DockablePanel*> panels() const;
  const OrderedMap<std::string, Value>& panel_states() const { return panel_states_; }

  void show_panel(const QString& panel_id);
  void hide_panel(const QString& panel_id);
  void toggle_panel(const QString& panel_id);
  bool is_panel_visible(const QString& panel_id) const;

  std::vector<SnapTarget> find_snap_targets(const DockablePanel* moving_panel) const;

  void save_panel_states();
  void load_panel_states();

  // While the application closes, hides do not rewrite the layout file.
  void set_closing(bool closing) { closing_ = closing; }
  bool is_closing() const { return closing_; }

 private:
  QPointer<QWidget> main_window_;
  OrderedMap<std::string, QPointer<DockablePanel>> panels_;
  OrderedMap<std::string, Value> panel_states_;
  std::filesystem::path config_file_;
  bool closing_ = false;
};

}  // namespace qiro::gui
