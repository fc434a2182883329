#pragma once
// The dockable panel in which the user adds audio files as sources, sees them
// listed with duration and position, selects one, renames it and removes one
// or all of them.
//
// The rows show the scene model's sources in its order; the panel keeps no
// copy of a source. Every change goes through the model (add, remove, Clear
// All, rename, select), and the rows follow the model's events whether the
// change came from here, another panel, an undo or a project load. A panel
// created but never shown draws its rows when its content is first built.
//
// Threads: GUI thread only.

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTreeWidget>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/state_manager.h"
#include "gui/dockable_panel.h"
#include "gui/panel_context.h"

class QMenu;
class QPoint;

namespace qiro {
struct UnloadedSource;
}  // namespace qiro

namespace qiro::gui {

class AudioSourcesPanel : public DockablePanel, public StatefulComponent {
  Q_OBJECT
 public:
  static constexpr int kPerformanceIntervalMs = 5000;

  AudioSourcesPanel(PanelContext context, QWidget* parent);
  ~AudioSourcesPanel() override;

  // ---- the scene as the panel shows it
  // The selected source (the scene's selection, which the rows show).
  const std::optional<std::string>& selected_source_id() const;
  bool get_source_mute_state(const std::string& source_id) const;
  bool get_source_solo_state(const std::string& source_id) const;
  std::set<std::string> get_all_muted_sources() const;
  std::set<std::string> get_all_soloed_sources() const;

  // ---- commands
  // The Add Audio Files command: a file box, then add_source for each file.
  void add_sources();
  // Asks for a name and adds one file at the next place of the placement
  // ring; the new id, or none when the store could not load the file.
  std::optional<std::string> add_source(const QString& filepath);
  // Dropped files, once the drop event has returned.
  void handle_dropped_files(const QStringList& paths);
  void remove_source();
  void clear_sources();
  void rename_selected_source();
  // Draws every row again from the model, keeping the selected source selected.
  void manual_refresh_sources();

  // The context menu for a point of the tree's viewport: the row at that
  // height is selected and its menu returned; none below the last row.
  std::unique_ptr<QMenu> context_menu_at(const QPoint& viewport_point);
  // Writes the efficiency text into the performance label now.
  void refresh_performance_display();

  // ---- texts and placement
  static QString format_duration(double seconds);
  static QString format_position(const std::array<double, 3>& position);
  // Place n of the default placement ring (six places, three metres out).
  static std::array<double, 3> default_position(std::size_t n);

  // ---- refresh bookkeeping
  long long updates_performed() const { return updates_performed_; }
  long long updates_avoided() const { return updates_avoided_; }

  // ---- widgets; all none until the content is built
  QTreeWidget* tree() const { return tree_; }
  QPushButton* add_button() const { return add_button_; }
  QPushButton* remove_button() const { return remove_button_; }
  QPushButton* clear_button() const { return clear_button_; }
  QPushButton* rename_button() const { return rename_button_; }
  QLabel* hint_label() const { return hint_label_; }
  QLabel* performance_label() const { return performance_label_; }

 protected:
  void setup_content() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void register_handlers();
  void build_tree(QWidget* parent);
  void build_controls(QWidget* parent);

  // Loads several files one by one behind a loading dialog (one file: none).
  void add_files(const QStringList& paths, const QString& dialog_title);
  // Replaces every row by the model's sources, without selection signals.
  void draw_rows();
  // A greyed row for a project's source that is not in the scene (its file
  // is missing), with the file's path as its tooltip.
  static QTreeWidgetItem* make_unloaded_row(const UnloadedSource& unloaded);
  QTreeWidgetItem* make_row(const std::string& source_id) const;
  void fill_row(QTreeWidgetItem* row, const std::string& source_id) const;
  QTreeWidgetItem* row_of(const std::string& source_id) const;
  void on_source_added(const StateChange& change);
  void on_source_removed(const StateChange& change);
  // Redraws the source's row (every row when no id is given).
  void redraw(const std::optional<std::string>& source_id, const char* reason);
  void show_selection(const std::optional<std::string>& source_id);
  void on_selection_changed();
  void on_double_click(QTreeWidgetItem* item);
  void show_context_menu(const QPoint& viewport_point);
  void update_button_states();
  void count_update(const std::string& reason);
  void count_avoided(const std::string& reason);
  void log_event(const char* what, const StateChange& change) const;
  QWidget* dialog_parent() const;

  PanelContext context_;
  long long updates_performed_ = 0;
  long long updates_avoided_ = 0;

  // Children of the panel's window; they go when the window goes.
  QPointer<QTreeWidget> tree_;
  // The tree's viewport as the event filter sees it (identity only, never cast).
  const QObject* filtered_viewport_ = nullptr;
  QPointer<QPushButton> add_button_;
  QPointer<QPushButton> remove_button_;
  QPointer<QPushButton> clear_button_;
  QPointer<QPushButton> rename_button_;
  QPointer<QLabel> hint_label_;
  QPointer<QLabel> performance_label_;
};

}  // namespace qiro::gui
