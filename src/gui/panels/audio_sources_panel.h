#pragma once
// The dockable panel in which the user adds audio files as sources, sees them
// listed with duration and position, selects one, renames it and removes one
// or all of them.
//
// `sources()` is the program's list of the scene's sources in display order
// (the spatial player and the export read it). It follows the sample store
// through state events whether or not the panel's widgets exist yet: a panel
// created but never shown keeps its list current, and its rows are drawn when
// its content is first built.
//
// The store emits synchronously, so the list is rebuilt inside every store
// call that adds or removes a source. Code here never keeps a reference to an
// entry across a store call or a dialog; it finds the entry again by id.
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

#include "core/base/value.h"
#include "core/state_manager.h"
#include "gui/dockable_panel.h"

class QMenu;
class QPoint;

namespace qiro {
class SamplerBridge;
class TransparentAudioEngine;
}  // namespace qiro

namespace qiro::gui {

class SpatialView;

// One source as the list shows it.
struct SourceEntry {
  std::string id;
  std::string name;
  double duration = 0.0;             // seconds
  std::array<double, 3> position{};  // metres (x right, y up, z ahead)
  std::string filepath;              // shown as the name cell's tooltip
};

// What the panel asks of the main window. Any part may be left empty (a panel
// without a main window); the panel then skips it.
struct SourcesPanelHost {
  // The source registry, whose positions the list shows.
  std::function<TransparentAudioEngine*()> audio_engine;
  // After the sources change: the transport shows the new total length.
  std::function<void()> update_duration;
  // A short message in the status bar.
  std::function<void(const QString&)> update_status;
};

class AudioSourcesPanel : public DockablePanel, public StatefulComponent {
  Q_OBJECT
 public:
  // A refresh that finds the same ids skips the rebuild within this time.
  static constexpr double kRebuildInterval = 1.0;   // seconds
  static constexpr double kSourceListMaxAge = 2.0;  // seconds
  static constexpr int kPerformanceIntervalMs = 5000;
  static constexpr const char* kSourceListKey = "source_list";

  using Clock = std::function<double()>;

  AudioSourcesPanel(SamplerBridge* audio_bridge, QWidget* parent, SourcesPanelHost host = {});
  ~AudioSourcesPanel() override;

  void set_spatial_view(SpatialView* spatial_view);
  SpatialView* spatial_view() const { return spatial_view_; }
  // Seconds of wall-clock time; replaced by tests of the rebuild interval.
  void set_clock(Clock clock);

  // ---- the list, for readers outside the panel
  const std::vector<SourceEntry>& sources() const { return sources_; }
  const SourceEntry* find_source(const std::string& source_id) const;
  const std::optional<std::string>& selected_source_id() const { return selected_source_id_; }
  // The store's sources as records {id, name, duration, position, filepath},
  // served through the state manager's cache ("AudioSourcesPanel_source_list").
  Value get_source_list_data();

  bool get_source_mute_state(const std::string& source_id) const { return muted_sources_.contains(source_id); }
  bool get_source_solo_state(const std::string& source_id) const { return soloed_sources_.contains(source_id); }
  std::set<std::string> get_all_muted_sources() const { return muted_sources_; }
  std::set<std::string> get_all_soloed_sources() const { return soloed_sources_; }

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
  void smart_refresh_tree();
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
  void full_rebuild();
  // Replaces every row by the rows of `sources_`, without selection signals.
  void draw_rows();
  QTreeWidgetItem* make_row(const SourceEntry& entry) const;
  QTreeWidgetItem* row_of(const std::string& source_id) const;
  SourceEntry* entry_of(const std::string& source_id);
  void redraw_row(const std::string& source_id);
  // Reads the source's length from the store again, then redraws its row.
  void refresh_duration(const std::string& source_id);
  void update_position_column(const std::string& source_id, const Value* position);
  void on_selection_changed();
  void on_double_click(QTreeWidgetItem* item);
  void show_context_menu(const QPoint& viewport_point);
  void update_button_states();
  void drop_cached_list();
  void count_update(const std::string& reason);
  void count_avoided(const std::string& reason);
  void log_event(const char* what, const StateChange& change) const;
  void after_sources_changed();
  QWidget* dialog_parent() const;

  SamplerBridge* audio_bridge_;
  SourcesPanelHost host_;
  QPointer<SpatialView> spatial_view_;
  Clock clock_;

  std::vector<SourceEntry> sources_;
  std::optional<std::string> selected_source_id_;
  std::set<std::string> muted_sources_;
  std::set<std::string> soloed_sources_;
  long long updates_performed_ = 0;
  long long updates_avoided_ = 0;
  double last_full_refresh_ = 0.0;
  // Counts the times every row was replaced (rows from before are gone).
  std::size_t row_generation_ = 0;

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
