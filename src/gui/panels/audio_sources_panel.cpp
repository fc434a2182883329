/*
 * Lists the scene's audio sources in a three-column tree (name, length, position), with greyed
 * rows for sources the project names but could not load, and lets the user add files by dialog or
 * drop, remove, clear and rename them. Every change goes through the scene model; the panel
 * redraws only when the scene's state events arrive, patching one row where it can and rebuilding
 * the whole tree otherwise. Selection flows both ways: a click selects in the scene, and the
 * scene's selection event highlights the row with signals blocked, so nothing echoes back. Counts
 * of redraws done and avoided feed an efficiency label refreshed on a timer. The tree and buttons
 * exist only after setup_content, and methods that touch them return early or fall back while they
 * are null.
 */
#include "gui/panels/audio_sources_panel.h"

#include <fmt/format.h>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>

#include "core/base/logging.h"
#include "core/base/paths.h"
#include "gui/drag_drop.h"
#include "gui/error_dialogs.h"
#include "gui/icons.h"
#include "gui/theme.h"
#include "gui/theme_helpers.h"
#include "gui/time_text.h"
#include "integration/scene_model.h"

namespace qiro::gui {

namespace {

Logger& logger() { return get_logger("gui.panels.audio_sources_panel"); }

// Name under which define_tree_style registers the tree's stylesheet and under which build_tree
// applies it.
constexpr const char* kTreeStyle = "Sources.Treeview";

struct Column {
  const char* heading;
  int width;
  int minimum_width;
};
// width is each section's starting size; minimum_width is a floor that the sectionResized handler
// in build_tree keeps per column, since Qt's own minimum is a single value for all sections.
constexpr std::array<Column, 3> kColumns{{{"Name", 180, 100}, {"Duration", 70, 60}, {"Position", 80, 70}}};

// The proposal is left empty here and filled on each call: with the file's default name on add,
// and with the current name on rename.
const TextPrompt kSourceNamePrompt{"Source Name", "Name for this audio source:", {}, 140, 170};
const TextPrompt kRenamePrompt{"Rename Source", "Enter new name for source:", {}, 120, 150};

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// The list's own tree style: the list box background, lighter than inputs.
void define_tree_style() {
  const QString tree = style_selector("QTreeView", kTreeStyle);
  // %1 opens every rule, so each rule reaches only trees given this style, not every QTreeView in
  // the window.
  Theme::define_style(kTreeStyle, QString("%1 { background-color: %2; color: %3; border: 0px; }\n"
                                          "%1::item:selected { background-color: %4; color: #FFFFFF; }\n"
                                          "%1 QHeaderView::section { background-color: %5; color: %3; border: 0px;"
                                          " padding: 3px; }\n"
                                          "%1::corner { background-color: %6; border: 0px; }\n")
                                      .arg(tree, Theme::BACKGROUND_LISTBOX, Theme::TEXT_PRIMARY, Theme::ACCENT_PRIMARY,
                                           Theme::BACKGROUND_TERTIARY, Theme::BACKGROUND_SECONDARY));
}

QString context_menu_style() {
  return QString(
             "QMenu { background-color: %1; color: %2; border: 0px; }\n"
             "QMenu::item { padding: 4px 24px 4px 16px; }\n"
             "QMenu::item:selected { background-color: %3; color: #FFFFFF; }\n"
             "QMenu::separator { height: 1px; background: %4; margin: 4px 6px; }\n")
      .arg(Theme::BACKGROUND_SECONDARY, Theme::TEXT_PRIMARY, Theme::ACCENT_PRIMARY, Theme::BORDER);
}

// Rows are matched by the id stored in column 0 under Qt::UserRole, never by name. Unloaded rows
// carry no such data.
std::string source_id_of(const QTreeWidgetItem* row) { return row->data(0, Qt::UserRole).toString().toStdString(); }

}  // namespace

AudioSourcesPanel::AudioSourcesPanel(PanelContext context, QWidget* parent)
    : DockablePanel("audio_sources", "Audio Sources", parent),
      StatefulComponent("AudioSourcesPanel"),
      context_(std::move(context)) {
  default_width = 350;
  default_height = 400;
  // Handlers are registered and subscribed before the content exists; each of them copes with a
  // null tree until setup_content runs.
  register_handlers();
}

AudioSourcesPanel::~AudioSourcesPanel() {
  // Subscriptions go first, so no scene event is dispatched to the panel once teardown has begun.
  cleanup_state_subscriptions();
  // The window (and the tree with it) goes in the base's destructor, after
  // this object's own part: no selection signal may reach it then.
  if (tree_) tree_->blockSignals(true);
}

// ------------------------------------------------------------------ events

void AudioSourcesPanel::register_handlers() {
  register_state_handler("on_source_added", [this](const StateChange& change) { on_source_added(change); });
  register_state_handler("on_source_removed", [this](const StateChange& change) { on_source_removed(change); });
  register_state_handler("on_source_renamed", [this](const StateChange& change) {
    log_event("Source renamed", change);
    // redraw compares the shown texts, so a rename that changes nothing visible counts as an
    // avoided update.
    redraw(change.source_id, "Renamed");
  });
  // An edit (trim, silence) or its undo changes the length the row shows.
  register_state_handler("on_audio_data_edited", [this](const StateChange& change) {
    log_event("Audio edited", change);
    redraw(change.source_id, "Audio edited");
  });
  register_state_handler("on_source_position_changed",
                         [this](const StateChange& change) { redraw(change.source_id, "Position updated"); });
  register_state_handler("on_selection_changed",
                         [this](const StateChange& change) { show_selection(change.source_id); });
  register_state_handler("on_project_loaded", [this](const StateChange& change) {
    log_event("Project loaded", change);
    // A loaded project may bring both sources and unloaded entries, so every row is rebuilt rather
    // than patched.
    draw_rows();
    count_update("Tree fully refreshed");
    update_button_states();
  });
  // Seven events, one for each handler registered above; the handlers are in place before any
  // event can arrive.
  for (StateEvent event : {StateEvent::SOURCE_ADDED, StateEvent::SOURCE_REMOVED, StateEvent::SOURCE_RENAMED,
                           StateEvent::SOURCE_POSITION_CHANGED, StateEvent::AUDIO_DATA_EDITED,
                           StateEvent::SELECTION_CHANGED, StateEvent::PROJECT_LOADED})
    subscribe_to_state(event);
}

void AudioSourcesPanel::log_event(const char* what, const StateChange& change) const {
  if (change.source_id)
    logger().debug("\U0001F4E1 {} ({})", what, *change.source_id);
  else
    logger().debug("\U0001F4E1 {}", what);
}

void AudioSourcesPanel::on_source_added(const StateChange& change) {
  log_event("Source added", change);
  // One source added: its row goes in at its place; anything else redraws.
  const std::size_t index =
      change.source_id ? context_.scene->index_of(*change.source_id).value_or(SIZE_MAX) : SIZE_MAX;
  // The bound test comes first, so with no id row_of is never reached and the empty optional is
  // never dereferenced. An index equal to the row count appends: with 3 rows, index 3 inserts at
  // the end, while index 5 falls back to a full redraw. A row that already holds the id also
  // forces a redraw, so a repeated event never adds a second row.
  const bool one_row =
      tree_ && index <= static_cast<std::size_t>(tree_->topLevelItemCount()) && row_of(*change.source_id) == nullptr;
  if (one_row) {
    // The insertion must not emit a selection change that would reach on_selection_changed and
    // select in the scene.
    const QSignalBlocker quiet(tree_.data());
    tree_->insertTopLevelItem(static_cast<int>(index), make_row(*change.source_id));
  } else {
    draw_rows();
  }
  count_update("Source added");
  update_button_states();
}

void AudioSourcesPanel::on_source_removed(const StateChange& change) {
  log_event("Source removed", change);
  QTreeWidgetItem* row = change.source_id ? row_of(*change.source_id) : nullptr;
  // An event without an id, or for a source with no row, is answered by rebuilding every row from
  // the scene.
  if (row == nullptr) {
    draw_rows();
  } else {
    // Deleting the selected row would make Qt select a neighbour and report
    // a selection nobody made.
    const QSignalBlocker quiet(tree_.data());
    delete row;
  }
  // Qt moves the highlight to a neighbour; the rows show the scene's selection.
  show_selection(context_.scene->selection());
  count_update("Source removed");
}

// ------------------------------------------------------------------- rows

const std::optional<std::string>& AudioSourcesPanel::selected_source_id() const { return context_.scene->selection(); }

bool AudioSourcesPanel::get_source_mute_state(const std::string& source_id) const {
  // An unknown id reads as not muted; the solo query below does the same.
  const SceneSource* source = context_.scene->find(source_id);
  return source != nullptr && source->muted;
}

bool AudioSourcesPanel::get_source_solo_state(const std::string& source_id) const {
  const SceneSource* source = context_.scene->find(source_id);
  return source != nullptr && source->soloed;
}

std::set<std::string> AudioSourcesPanel::get_all_muted_sources() const {
  // A std::set keeps the ids sorted and unique, whatever the scene's order.
  std::set<std::string> ids;
  for (const SceneSource& source : context_.scene->sources())
    if (source.muted) ids.insert(source.id);
  return ids;
}

std::set<std::string> AudioSourcesPanel::get_all_soloed_sources() const {
  std::set<std::string> ids;
  for (const SceneSource& source : context_.scene->sources())
    if (source.soloed) ids.insert(source.id);
  return ids;
}

void AudioSourcesPanel::draw_rows() {
  // A no-op before build_tree; callers update the buttons themselves afterwards.
  if (!tree_) return;
  {
    // The blocker covers the clear, the refill and the re-highlight, so none of them reaches
    // on_selection_changed or the scene.
    const QSignalBlocker quiet(tree_.data());
    tree_->clear();
    QList<QTreeWidgetItem*> rows;
    rows.reserve(static_cast<qsizetype>(context_.scene->sources().size()));
    // Loaded sources come first in scene order and unloaded entries after them, so a loaded
    // source's row index equals its scene index, which on_source_added relies on.
    for (const SceneSource& source : context_.scene->sources()) rows.push_back(make_row(source.id));
    for (const UnloadedSource& unloaded : context_.scene->unloaded_sources())
      rows.push_back(make_unloaded_row(unloaded));
    tree_->addTopLevelItems(rows);
    // A selected id without a row leaves the tree with nothing highlighted.
    if (const std::optional<std::string>& selected = context_.scene->selection()) {
      if (QTreeWidgetItem* row = row_of(*selected)) tree_->setCurrentItem(row);
    }
  }
}

QTreeWidgetItem* AudioSourcesPanel::make_row(const std::string& source_id) const {
  auto* row = new QTreeWidgetItem();
  // The id is stored before fill_row, so a row stays findable by row_of even when its source
  // cannot be found and its texts stay empty.
  row->setData(0, Qt::UserRole, qtext(source_id));
  fill_row(row, source_id);
  return row;
}

QTreeWidgetItem* AudioSourcesPanel::make_unloaded_row(const UnloadedSource& unloaded) {
  // Greyed and out of reach of the buttons: the source is neither heard nor
  // exported, and the project keeps it as it was.
  auto* row = new QTreeWidgetItem();
  // NoItemFlags makes the row unselectable and gives it no stored id, so selection, remove and
  // rename never act on it.
  row->setFlags(Qt::NoItemFlags);
  row->setText(0, qtext(unloaded.source.name));
  row->setText(1, "missing");
  row->setText(2, format_position(unloaded.source.position));
  for (int column = 0; column < 3; ++column) {
    row->setForeground(column, QColor(Theme::TEXT_DISABLED));
    // The file path appears as the tooltip on all three columns.
    row->setToolTip(column, qtext(unloaded.source.filepath));
  }
  return row;
}

void AudioSourcesPanel::fill_row(QTreeWidgetItem* row, const std::string& source_id) const {
  const SceneSource* source = context_.scene->find(source_id);
  // An unknown id leaves the row exactly as it was.
  if (source == nullptr) return;
  row->setText(0, qtext(source->name));
  // The length is asked from the scene each time rather than stored, so it follows trims and
  // inserted silence.
  row->setText(1, format_duration(context_.scene->duration(source_id)));
  row->setText(2, format_position(source->position));
  row->setToolTip(0, qtext(source->filepath));
}

QTreeWidgetItem* AudioSourcesPanel::row_of(const std::string& source_id) const {
  if (!tree_) return nullptr;
  const QString id = qtext(source_id);
  // A linear search over the top-level rows, comparing stored ids.
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = tree_->topLevelItem(i);
    if (row->data(0, Qt::UserRole).toString() == id) return row;
  }
  return nullptr;
}

void AudioSourcesPanel::redraw(const std::optional<std::string>& source_id, const char* reason) {
  if (!tree_) return;
  // With no id, every row is refilled and the whole pass counts as one update, even if nothing
  // visible changed.
  if (!source_id) {
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
      QTreeWidgetItem* row = tree_->topLevelItem(i);
      fill_row(row, source_id_of(row));
    }
    count_update(reason);
    return;
  }
  QTreeWidgetItem* row = row_of(*source_id);
  // A source with no row is skipped without counting either way.
  if (row == nullptr) return;
  const QStringList before{row->text(0), row->text(1), row->text(2)};
  fill_row(row, *source_id);
  // Only the three shown texts are compared. Example: a position moving from x 1.04 to 1.01 shows
  // "1.0" both times, so the update counts as avoided.
  if (QStringList{row->text(0), row->text(1), row->text(2)} == before) {
    count_avoided(std::string(reason) + ": nothing shown changed");
    return;
  }
  count_update(std::string(reason) + " for " + *source_id);
}

void AudioSourcesPanel::manual_refresh_sources() {
  draw_rows();
  // draw_rows has already re-highlighted the scene's selection; this scrolls it into view.
  if (tree_ && !tree_->selectedItems().isEmpty()) tree_->scrollToItem(tree_->selectedItems().front());
  update_button_states();
  logger().debug("Manually refreshed audio sources panel - {} sources", context_.scene->sources().size());
}

// ----------------------------------------------------------------- adding

void AudioSourcesPanel::add_sources() {
  const std::vector<FileFilter> filters{{"Audio Files", "*.wav *.mp3 *.flac *.ogg *.m4a"},
                                        {"WAV files", "*.wav"},
                                        {"MP3 files", "*.mp3"},
                                        {"FLAC files", "*.flac"},
                                        {"All files", "*.*"}};
  const QStringList files = dialog_backend().open_file_names(dialog_parent(), "Select Audio Files", filters, true);
  // An empty list, such as a cancelled dialog, adds nothing.
  if (files.isEmpty()) return;
  add_files(files, "Loading Audio Files");
}

void AudioSourcesPanel::handle_dropped_files(const QStringList& paths) {
  logger().info("Files dropped: {} files", paths.size());
  add_files(paths, "Loading Dropped Files");
}

void AudioSourcesPanel::add_files(const QStringList& paths, const QString& dialog_title) {
  if (paths.isEmpty()) return;
  // A single file is added without a loading dialog.
  if (paths.size() == 1) {
    add_source(paths.front());
    return;
  }
  const auto count = paths.size();
  // Closed by its destructor as well, should an add throw.
  LoadingDialog loading(dialog_parent(), dialog_title, QString("Loading %1 audio files...").arg(count));
  for (qsizetype i = 0; i < count; ++i) {
    // Shows progress such as "Loading file 2 of 5..." with the file's name on a second line. Each
    // add still asks for a name, so one prompt appears per file.
    loading.update_message(
        QString("Loading file %1 of %2...\n%3").arg(i + 1).arg(count).arg(qtext(file_name_of(paths[i].toStdString()))));
    add_source(paths[i]);
  }
  loading.close();
}

std::optional<std::string> AudioSourcesPanel::add_source(const QString& filepath) {
  const std::string path = filepath.toStdString();
  // The default name is the stem of the file name, used when the prompt is cancelled or left
  // blank.
  const std::string default_name = stem_of(file_name_of(path));
  TextPrompt prompt = kSourceNamePrompt;
  prompt.proposal = qtext(default_name);
  const std::optional<QString> typed = ask_text(prompt, dialog_parent());
  // A name typed on add is kept exactly as typed, blanks included.
  const std::string name = typed && !typed->trimmed().isEmpty() ? typed->toStdString() : default_name;

  // Placement depends on how many sources the scene already holds, so each new source lands on the
  // next default spot. Unlike rename, no name uniqueness check is made here.
  const std::optional<std::string> id =
      context_.scene->add_source(path, name, default_position(context_.scene->sources().size()));
  // The logger records only the path; the reason for the failure is reported by the scene model.
  if (!id) logger().error("Failed to load {}", path);  // the store has shown why
  return id;
}

std::array<double, 3> AudioSourcesPanel::default_position(std::size_t n) {
  const auto tenth = [](double value) { return std::round(value * 10.0) / 10.0; };
  // Six spots 60 degrees apart on a circle of radius 3 in the x–z plane, with y cycling 0, 1, -0.5
  // and x and z rounded to a tenth. Example: n = 1 gives angle 60°, x = 1.5, z = 2.598 rounded to
  // 2.6, y = 1.0, so (1.5, 1.0, 2.6); n = 2 gives (-1.5, -0.5, 2.6); n = 6 repeats n = 0's (3.0,
  // 0.0, 0.0).
  const double angle = static_cast<double>((60 * n) % 360) * std::numbers::pi / 180.0;
  const double y = n % 3 == 1 ? 1.0 : (n % 3 == 2 ? -0.5 : 0.0);
  return {tenth(3.0 * std::cos(angle)), y, tenth(3.0 * std::sin(angle))};
}

// ------------------------------------------------------ removing, renaming

void AudioSourcesPanel::remove_source() {
  // Acts on the tree's highlighted row. The row itself goes only when the scene's removal event
  // reaches on_source_removed.
  if (!tree_ || tree_->selectedItems().isEmpty()) return;
  context_.scene->remove_source(source_id_of(tree_->selectedItems().front()));
}

// The rows are cleared through the scene's events, not here.
void AudioSourcesPanel::clear_sources() { context_.scene->clear_sources(); }

void AudioSourcesPanel::rename_selected_source() {
  const std::optional<std::string> selected = selected_source_id();
  if (!selected) return;
  const std::string id = *selected;
  const SceneSource* source = context_.scene->find(id);
  if (source == nullptr) return;
  TextPrompt prompt = kRenamePrompt;
  prompt.proposal = qtext(source->name);
  const std::optional<QString> typed = ask_text(prompt, dialog_parent());
  // A cancelled or blank entry leaves the name unchanged. Unlike on add, the typed name is
  // trimmed.
  if (!typed || typed->trimmed().isEmpty()) return;
  const std::string new_name = typed->trimmed().toStdString();

  // The scene may have changed while the dialog was open.
  const SceneSource* current = context_.scene->find(id);
  // The lookup is repeated because the pointer taken before the dialog may no longer be valid; an
  // unchanged name does nothing.
  if (current == nullptr || current->name == new_name) return;
  const auto& all = context_.scene->sources();
  // The source being renamed is excluded, so only another source with the same name blocks the
  // rename.
  const bool taken = std::any_of(all.begin(), all.end(),
                                 [&](const SceneSource& other) { return other.id != id && other.name == new_name; });
  if (taken) {
    show_warning("Duplicate Name",
                 qtext("A source named '" + new_name + "' already exists. Please choose a different name."),
                 dialog_parent());
    return;
  }
  const std::string old_name = current->name;
  // Logged only when the scene accepts the rename; the row is redrawn from its rename event.
  if (context_.scene->rename_source(id, new_name)) logger().info("Renamed source '{}' to '{}'", old_name, new_name);
}

// -------------------------------------------------------------- selection

void AudioSourcesPanel::on_selection_changed() {
  if (!tree_) return;
  const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
  // Buttons follow the tree's highlight before the scene is told anything.
  update_button_states();
  // An emptied highlight does not clear the scene's selection.
  if (selected.isEmpty()) return;
  context_.scene->select(source_id_of(selected.front()));
}

void AudioSourcesPanel::show_selection(const std::optional<std::string>& source_id) {
  if (!tree_) return;
  // Blocked, so highlighting the row does not run on_selection_changed and select again in the
  // scene.
  const QSignalBlocker quiet(tree_.data());
  QTreeWidgetItem* row = source_id ? row_of(*source_id) : nullptr;
  if (row != nullptr) {
    tree_->setCurrentItem(row);
  } else {
    // No selection, or one without a row, clears both the current item and the highlight.
    tree_->setCurrentItem(nullptr);
    tree_->clearSelection();
  }
  update_button_states();
}

void AudioSourcesPanel::on_double_click(QTreeWidgetItem* row) {
  if (row == nullptr || !tree_) return;
  // rename_selected_source reads the scene's selection, so the clicked row is selected first.
  tree_->setFocus();
  // Selecting a row that is not selected yet runs the selection handler.
  if (!row->isSelected()) tree_->setCurrentItem(row);
  rename_selected_source();
}

std::unique_ptr<QMenu> AudioSourcesPanel::context_menu_at(const QPoint& viewport_point) {
  if (!tree_) return nullptr;
  // Only the height counts: a point right of the columns still finds its row.
  QTreeWidgetItem* row = tree_->itemAt(QPoint(0, viewport_point.y()));
  if (row == nullptr) return nullptr;
  // The menu's actions act on the selection, so the row under the pointer becomes selected first.
  if (!row->isSelected()) tree_->setCurrentItem(row);
  // The menu is parented to the tree and is deleted when the returned pointer goes out of scope.
  auto menu = std::make_unique<QMenu>(tree_);
  menu->setTearOffEnabled(false);
  menu->setStyleSheet(context_menu_style());
  QObject::connect(menu->addAction("Rename"), &QAction::triggered, this, [this] { rename_selected_source(); });
  QObject::connect(menu->addAction("Remove"), &QAction::triggered, this, [this] { remove_source(); });
  menu->addSeparator();
  QObject::connect(menu->addAction("Clear All Sources"), &QAction::triggered, this, [this] { clear_sources(); });
  return menu;
}

void AudioSourcesPanel::show_context_menu(const QPoint& viewport_point) {
  std::unique_ptr<QMenu> menu = context_menu_at(viewport_point);
  if (!menu || !tree_) return;
  // exec blocks until the menu closes; the viewport point is mapped to screen coordinates for the
  // menu's position.
  menu->exec(tree_->viewport()->mapToGlobal(viewport_point));
}

bool AudioSourcesPanel::eventFilter(QObject* watched, QEvent* event) {
  // The viewport is recognised by pointer identity only; every other object goes to the base
  // class's filter.
  if (watched != nullptr && watched == filtered_viewport_) {
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease || type == QEvent::MouseButtonDblClick) {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::RightButton || mouse->button() == Qt::MiddleButton) {
        // The tree's own handling would change the selection below the rows.
        if (type == QEvent::MouseButtonPress) show_context_menu(mouse->position().toPoint());
        // Release and double-click of the right and middle buttons are swallowed as well;
        // left-button events pass on to the tree.
        return true;
      }
    }
    // Other event types on the viewport pass on to the tree.
    return false;
  }
  return DockablePanel::eventFilter(watched, event);
}

// ---------------------------------------------------------------- display

void AudioSourcesPanel::update_button_states() {
  // Only loaded sources enable Clear All; the greyed unloaded rows do not.
  if (clear_button_) clear_button_->setEnabled(!context_.scene->sources().empty());
  // Remove and Rename follow the tree's highlight, which unloaded rows can never hold.
  const bool has_selection = tree_ && !tree_->selectedItems().isEmpty();
  if (remove_button_) remove_button_->setEnabled(has_selection);
  if (rename_button_) rename_button_->setEnabled(has_selection);
}

void AudioSourcesPanel::count_update(const std::string& reason) {
  ++updates_performed_;
  logger().debug("Update: {}", reason);
}

void AudioSourcesPanel::count_avoided(const std::string& reason) {
  ++updates_avoided_;
  logger().debug("Avoided: {}", reason);
}

void AudioSourcesPanel::refresh_performance_display() {
  if (!performance_label_) return;
  const long long total = updates_performed_ + updates_avoided_;
  // With no update counted yet, the label keeps its last text. Example: 30 done and 10 avoided
  // give "Efficiency: 25% updates avoided".
  if (total == 0) return;
  const double percent = static_cast<double>(updates_avoided_) / static_cast<double>(total) * 100.0;
  performance_label_->setText(qtext(fmt::format("Efficiency: {:.0f}% updates avoided", percent)));
}

QString AudioSourcesPanel::format_duration(double seconds) { return format_minutes_seconds(seconds); }

QString AudioSourcesPanel::format_position(const std::array<double, 3>& position) {
  // One decimal per axis: (1.5, 1.0, 2.6) shows as "1.5, 1.0, 2.6".
  return qtext(fmt::format("{:.1f}, {:.1f}, {:.1f}", position[0], position[1], position[2]));
}

// Dialogs are parented to the panel's top-level window.
QWidget* AudioSourcesPanel::dialog_parent() const { return window(); }

// ----------------------------------------------------------------- content

void AudioSourcesPanel::setup_content() {
  // The frame's vertical layout must exist before build_tree and build_controls, which add to it
  // through parent->layout().
  QFrame* frame = content_frame();
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* button_row = new QHBoxLayout;
  button_row->setContentsMargins(10, 10, 10, 10);
  ButtonOptions accent_options;
  accent_options.padx = 12;
  accent_options.pady = 8;
  // Qt already leaves a gap between a button's icon and its text: no
  // leading blank in the texts.
  add_button_ = create_themed_button(
      frame, "Add Audio Files", [this] { add_sources(); }, get_qicon("folder", 18, "#FFFFFF"), "accent",
      accent_options);
  button_row->addWidget(add_button_, 1);
  hint_label_ = create_themed_label(frame, "", "small");
  // In a narrow panel (the compact layout's 300 pixels) the hint takes two
  // lines instead of holding the window wider.
  hint_label_->setWordWrap(true);
  button_row->addWidget(hint_label_);
  layout->addLayout(button_row);
  // The hint says whether file drops can be used at all.
  if (is_available()) {
    hint_label_->setText("  (or drag files here)");
    logger().info("Enabling drag-and-drop on Audio Sources panel");
    // Dropped files are loaded after the drop event has returned, so the
    // file manager is not kept waiting through dialogs and decoding.
    DragDropHandler* drop = enable_drop_target(
        frame,
        [this](const QStringList& paths) {
          QMetaObject::invokeMethod(
              this, [this, paths] { handle_dropped_files(paths); }, Qt::QueuedConnection);
        },
        default_audio_types());
    if (drop != nullptr) {
      // Drops that hold no supported file report through the status callback, when the context
      // provides one.
      drop->set_rejection_hook([this] {
        if (context_.show_status)
          context_.show_status("No supported audio files in that drop (WAV, MP3, FLAC, OGG, M4A)");
      });
    }
  } else {
    hint_label_->setText("  (drag-and-drop needs the toolkit's file drop support)");
  }

  performance_label_ = create_themed_label(frame, "", "small");
  performance_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  performance_label_->setContentsMargins(10, 0, 10, 0);
  layout->addWidget(performance_label_);

  build_tree(frame);
  build_controls(frame);
  update_button_states();

  // Parented to the window, so the timer lives and dies with it; the label refreshes only while
  // the panel is visible.
  auto* performance_timer = new QTimer(window());
  performance_timer->setInterval(kPerformanceIntervalMs);
  QObject::connect(performance_timer, &QTimer::timeout, this, [this] {
    if (is_visible()) refresh_performance_display();
  });
  performance_timer->start();

  logger().info("Panel setup_content complete - checking for existing sources...");
  // Sources that arrived before the widgets existed.
  draw_rows();
  update_button_states();
  if (context_.scene->sources().empty()) {
    logger().info("No sources found in the scene yet");
  } else {
    logger().info("Panel initialized with {} existing sources", context_.scene->sources().size());
  }
}

void AudioSourcesPanel::build_tree(QWidget* parent) {
  define_tree_style();
  auto* area = new QVBoxLayout;
  area->setContentsMargins(10, 5, 10, 5);
  tree_ = new QTreeWidget(parent);
  tree_->setColumnCount(static_cast<int>(kColumns.size()));
  QStringList headings;
  for (const Column& column : kColumns) headings << column.heading;
  tree_->setHeaderLabels(headings);
  tree_->setRootIsDecorated(false);
  tree_->setUniformRowHeights(true);
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  tree_->setFont(Theme::FONT_NORMAL.font());
  Theme::use_style(tree_, kTreeStyle);

  QHeaderView* header = tree_->header();
  header->setStretchLastSection(false);
  // Qt's single floor for every section is the duration column's minimum of 60 pixels.
  header->setMinimumSectionSize(kColumns[1].minimum_width);
  for (std::size_t i = 0; i < kColumns.size(); ++i) header->resizeSection(static_cast<int>(i), kColumns[i].width);
  // The name takes the width the panel has, the position is never cut off
  // (its text can be wider than its nominal 80 pixels) and the duration is
  // the user's to resize: no horizontal scrolling in a panel of usual width.
  // The position column is sized once for the widest usual text rather than
  // to its contents, which would lay out every row's text on each move.
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  header->setSectionResizeMode(1, QHeaderView::Interactive);
  header->setSectionResizeMode(2, QHeaderView::Interactive);
  // Measured from the widest usual text plus 12 pixels of margin; the larger of this and the
  // nominal 80 pixels is used.
  const int position_width = tree_->fontMetrics().horizontalAdvance("-99.9, -99.9, -99.9") + 12;
  header->resizeSection(2, std::max(kColumns[2].width, position_width));
  // Qt has one minimum for every section; each column keeps its own.
  QObject::connect(header, &QHeaderView::sectionResized, tree_, [header](int index, int, int size) {
    if (index >= 0 && index < static_cast<int>(kColumns.size()) && size < kColumns[index].minimum_width)
      header->resizeSection(index, kColumns[index].minimum_width);
  });

  QObject::connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this] { on_selection_changed(); });
  QObject::connect(tree_, &QTreeWidget::itemDoubleClicked, this,
                   [this](QTreeWidgetItem* row, int) { on_double_click(row); });
  // Kept for identity checks in eventFilter, which handles right and middle clicks before the tree
  // sees them.
  filtered_viewport_ = tree_->viewport();
  tree_->viewport()->installEventFilter(this);
  auto* rename_key = new QShortcut(QKeySequence(Qt::Key_F2), tree_);
  // WindowShortcut: F2 renames from anywhere in the window, not only while the tree has focus.
  rename_key->setContext(Qt::WindowShortcut);
  QObject::connect(rename_key, &QShortcut::activated, this, [this] { rename_selected_source(); });

  area->addWidget(tree_);
  // Index 1 gives the tree all the spare height in the frame's layout.
  static_cast<QVBoxLayout*>(parent->layout())->addLayout(area, 1);
}

void AudioSourcesPanel::build_controls(QWidget* parent) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(10, 5, 10, 5);
  row->setSpacing(2);
  ButtonOptions options;
  options.padx = 10;
  options.pady = 6;
  const QString icon_colour = Theme::TEXT_PRIMARY;
  remove_button_ = create_themed_button(
      parent, "Remove", [this] { remove_source(); }, get_qicon("remove", 16, icon_colour), "normal", options);
  clear_button_ = create_themed_button(
      parent, "Clear All", [this] { clear_sources(); }, get_qicon("close", 16, icon_colour), "normal", options);
  rename_button_ = create_themed_button(
      parent, "Rename", [this] { rename_selected_source(); }, {}, "normal", options);
  // Every button starts disabled with a greyed text; update_button_states enables them from the
  // scene and the highlight.
  for (QPushButton* button : {remove_button_.data(), clear_button_.data(), rename_button_.data()}) {
    set_style_declarations(button, {{"color", Theme::TEXT_DISABLED}}, ":disabled");
    button->setEnabled(false);
    row->addWidget(button);
  }
  row->addStretch(1);
  static_cast<QVBoxLayout*>(parent->layout())->addLayout(row);
}

}  // namespace qiro::gui
