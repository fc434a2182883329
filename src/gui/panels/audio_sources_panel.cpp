#include "gui/panels/audio_sources_panel.h"

#include <fmt/format.h>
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
#include <chrono>
#include <cmath>
#include <numbers>
#include <unordered_map>
#include <utility>

#include "core/audio_engine.h"
#include "core/base/logging.h"
#include "core/base/paths.h"
#include "gui/drag_drop.h"
#include "gui/error_dialogs.h"
#include "gui/icons.h"
#include "gui/spatial_view.h"
#include "gui/theme.h"
#include "gui/theme_helpers.h"
#include "gui/time_text.h"
#include "integration/sampler_bridge.h"

namespace qiro::gui {

namespace {

Logger& logger() { return get_logger("gui.panels.audio_sources_panel"); }

constexpr const char* kTreeStyle = "Sources.Treeview";

struct Column {
  const char* heading;
  int width;
  int minimum_width;
};
constexpr std::array<Column, 3> kColumns{{{"Name", 180, 100}, {"Duration", 70, 60}, {"Position", 80, 70}}};

const TextPrompt kSourceNamePrompt{"Source Name", "Name for this audio source:", {}, 140, 170};
const TextPrompt kRenamePrompt{"Rename Source", "Enter new name for source:", {}, 120, 150};

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// The list's own tree style: the list box background, lighter than inputs.
void define_tree_style() {
  const QString tree = style_selector("QTreeView", kTreeStyle);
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

// A position from event data or a list record: three numbers, or none.
std::optional<std::array<double, 3>> position_of(const Value* value) {
  if (value == nullptr || !value->is_list() || value->as_list().size() != 3) return std::nullopt;
  std::array<double, 3> position{};
  for (std::size_t i = 0; i < 3; ++i) {
    const Value& coordinate = value->as_list()[i];
    if (!coordinate.is_number()) return std::nullopt;
    position[i] = coordinate.to_double();
  }
  return position;
}

std::string text_or(const ValueMap& record, const char* key, const std::string& fallback) {
  const Value* value = record.get(key);
  return value != nullptr && !value->is_null() ? value->str() : fallback;
}

double number_or_zero(const ValueMap& record, const char* key) {
  const Value* value = record.get(key);
  return value != nullptr && value->is_number() ? value->to_double() : 0.0;
}

std::string source_id_of(const QTreeWidgetItem* row) { return row->data(0, Qt::UserRole).toString().toStdString(); }

}  // namespace

AudioSourcesPanel::AudioSourcesPanel(SamplerBridge* audio_bridge, QWidget* parent, SourcesPanelHost host)
    : DockablePanel("audio_sources", "Audio Sources", parent),
      StatefulComponent("AudioSourcesPanel"),
      audio_bridge_(audio_bridge),
      host_(std::move(host)),
      clock_(wall_clock_seconds) {
  default_width = 350;
  default_height = 400;
  register_handlers();
}

AudioSourcesPanel::~AudioSourcesPanel() {
  cleanup_state_subscriptions();
  // The window (and the tree with it) goes in the base's destructor, after
  // this object's own part: no selection signal may reach it then.
  if (tree_) tree_->blockSignals(true);
}

void AudioSourcesPanel::set_spatial_view(SpatialView* spatial_view) { spatial_view_ = spatial_view; }

void AudioSourcesPanel::set_clock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(wall_clock_seconds); }

// ------------------------------------------------------------------ events

void AudioSourcesPanel::register_handlers() {
  const auto external = [this](const char* what) {
    return [this, what](const StateChange& change) {
      if (change.component == component_name()) return;
      drop_cached_list();
      log_event(what, change);
      smart_refresh_tree();
    };
  };
  register_state_handler("on_source_added", external("External source added"));
  register_state_handler("on_source_removed", external("External source removed"));
  register_state_handler("on_source_renamed", [this](const StateChange& change) {
    log_event("Source renamed", change);
    if (change.source_id) redraw_row(*change.source_id);
  });
  register_state_handler("on_source_modified", [this](const StateChange& change) {
    log_event("Source modified", change);
    const Value* affects = change.data.get("affects_display");
    if (affects != nullptr && affects->is_bool() && !affects->as_bool()) {
      count_avoided("Modification doesn't affect display");
      return;
    }
    if (change.source_id) refresh_duration(*change.source_id);
  });
  // An edit (trim, silence) or its undo changes the length the row shows.
  register_state_handler("on_audio_data_edited", [this](const StateChange& change) {
    log_event("Audio edited", change);
    if (change.source_id) refresh_duration(*change.source_id);
  });
  register_state_handler("on_source_position_changed", [this](const StateChange& change) {
    if (change.source_id) update_position_column(*change.source_id, change.data.get("position"));
  });
  register_state_handler("on_project_loaded", [this](const StateChange& change) {
    log_event("Project loaded", change);
    smart_refresh_tree();
  });
  register_state_handler("on_project_closed", [this](const StateChange& change) {
    log_event("Project closed", change);
    clear_sources();
  });
  for (StateEvent event : {StateEvent::SOURCE_ADDED, StateEvent::SOURCE_REMOVED, StateEvent::SOURCE_RENAMED,
                           StateEvent::SOURCE_MODIFIED, StateEvent::SOURCE_POSITION_CHANGED,
                           StateEvent::AUDIO_DATA_EDITED, StateEvent::PROJECT_LOADED, StateEvent::PROJECT_CLOSED})
    subscribe_to_state(event);
}

void AudioSourcesPanel::log_event(const char* what, const StateChange& change) const {
  if (change.source_id)
    logger().debug("\U0001F4E1 {} ({})", what, *change.source_id);
  else
    logger().debug("\U0001F4E1 {}", what);
}

// -------------------------------------------------------------- the list

const SourceEntry* AudioSourcesPanel::find_source(const std::string& source_id) const {
  const auto found =
      std::find_if(sources_.begin(), sources_.end(), [&](const SourceEntry& e) { return e.id == source_id; });
  return found != sources_.end() ? &*found : nullptr;
}

SourceEntry* AudioSourcesPanel::entry_of(const std::string& source_id) {
  return const_cast<SourceEntry*>(find_source(source_id));
}

Value AudioSourcesPanel::get_source_list_data() {
  const auto generate = [this] {
    TransparentAudioEngine* registry = host_.audio_engine ? host_.audio_engine() : nullptr;
    // The panel's names win over the store's records.
    std::unordered_map<std::string, const std::string*> listed_names;
    for (const SourceEntry& entry : sources_) listed_names.emplace(entry.id, &entry.name);
    Value list = Value::list();
    if (audio_bridge_ == nullptr) return list;
    const OrderedMap<std::string, ValueMap> samples = audio_bridge_->loaded_samples();
    list.as_list().reserve(samples.size());
    for (const auto& [id, record] : samples) {
      Value position = Value::tuple({0, 0, 0});
      if (const AudioSource* source = registry != nullptr ? registry->get_source(id) : nullptr)
        position = Value::position(source->position[0], source->position[1], source->position[2]);
      const auto listed = listed_names.find(id);
      list.as_list().push_back(
          Value::map({{"id", id},
                      {"name", listed != listed_names.end() ? *listed->second : text_or(record, "name", "Unknown")},
                      {"duration", number_or_zero(record, "duration")},
                      {"position", position},
                      {"filepath", text_or(record, "filepath", "")}}));
    }
    return list;
  };
  return get_cached_state(kSourceListKey, generate, kSourceListMaxAge).value_or(Value::list());
}

void AudioSourcesPanel::drop_cached_list() {
  state_manager().invalidate_cache({component_name() + "_" + kSourceListKey});
}

void AudioSourcesPanel::smart_refresh_tree() {
  const double now = clock_();
  std::vector<std::string> listed;
  listed.reserve(sources_.size());
  for (const SourceEntry& entry : sources_) listed.push_back(entry.id);
  std::vector<std::string> stored =
      audio_bridge_ != nullptr ? audio_bridge_->get_sources() : std::vector<std::string>{};
  std::sort(listed.begin(), listed.end());
  std::sort(stored.begin(), stored.end());
  if (listed == stored && now - last_full_refresh_ < kRebuildInterval) {
    count_avoided("Source list unchanged");
    return;
  }
  full_rebuild();
  last_full_refresh_ = now;
}

void AudioSourcesPanel::full_rebuild() {
  const Value list = get_source_list_data();
  std::vector<SourceEntry> rebuilt;
  rebuilt.reserve(list.as_list().size());
  for (const Value& item : list.as_list()) {
    const ValueMap& record = item.as_map();
    SourceEntry entry;
    entry.id = text_or(record, "id", "");
    entry.name = text_or(record, "name", "Unknown");
    entry.duration = number_or_zero(record, "duration");
    entry.position = position_of(record.get("position")).value_or(std::array<double, 3>{});
    entry.filepath = text_or(record, "filepath", "");
    rebuilt.push_back(std::move(entry));
  }
  sources_ = std::move(rebuilt);
  draw_rows();
  count_update("Tree fully refreshed");
  update_button_states();
}

void AudioSourcesPanel::draw_rows() {
  if (!tree_) return;
  {
    // Deleting the selected row would make Qt select a neighbour and report
    // a selection nobody made.
    const QSignalBlocker quiet(tree_.data());
    tree_->clear();
    QList<QTreeWidgetItem*> rows;
    rows.reserve(static_cast<qsizetype>(sources_.size()));
    for (const SourceEntry& entry : sources_) rows.push_back(make_row(entry));
    tree_->addTopLevelItems(rows);
  }
  ++row_generation_;
  // The rows are new: nothing is selected any more.
  selected_source_id_.reset();
}

QTreeWidgetItem* AudioSourcesPanel::make_row(const SourceEntry& entry) const {
  auto* row = new QTreeWidgetItem(
      QStringList{qtext(entry.name), format_duration(entry.duration), format_position(entry.position)});
  row->setData(0, Qt::UserRole, qtext(entry.id));
  if (!entry.filepath.empty()) row->setToolTip(0, qtext(entry.filepath));
  return row;
}

QTreeWidgetItem* AudioSourcesPanel::row_of(const std::string& source_id) const {
  if (!tree_) return nullptr;
  const QString id = qtext(source_id);
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = tree_->topLevelItem(i);
    if (row->data(0, Qt::UserRole).toString() == id) return row;
  }
  return nullptr;
}

void AudioSourcesPanel::redraw_row(const std::string& source_id) {
  const SourceEntry* entry = find_source(source_id);
  if (entry == nullptr) return;
  QTreeWidgetItem* row = row_of(source_id);
  if (row == nullptr) {
    smart_refresh_tree();
    return;
  }
  row->setText(0, qtext(entry->name));
  row->setText(1, format_duration(entry->duration));
  row->setText(2, format_position(entry->position));
  count_update("Updated source " + source_id);
}

void AudioSourcesPanel::refresh_duration(const std::string& source_id) {
  SourceEntry* entry = entry_of(source_id);
  if (entry == nullptr) return;
  if (audio_bridge_ != nullptr && audio_bridge_->has_sample(source_id)) {
    entry->duration = audio_bridge_->get_audio_duration(source_id);
    drop_cached_list();
  }
  redraw_row(source_id);
}

void AudioSourcesPanel::update_position_column(const std::string& source_id, const Value* position_value) {
  const std::optional<std::array<double, 3>> position = position_of(position_value);
  if (!position) return;
  SourceEntry* entry = entry_of(source_id);
  if (entry == nullptr) return;
  entry->position = *position;
  // A cached list read now would bring the old place back on the next rebuild.
  drop_cached_list();
  QTreeWidgetItem* row = row_of(source_id);
  if (row == nullptr) return;
  const QString text = format_position(*position);
  if (row->text(2) == text) {
    count_avoided("Position unchanged");
    return;
  }
  row->setText(2, text);
  count_update("Position updated for " + source_id);
}

void AudioSourcesPanel::manual_refresh_sources() {
  QTreeWidgetItem* selected = nullptr;
  if (tree_ && !tree_->selectedItems().isEmpty()) selected = tree_->selectedItems().front();
  const std::size_t rows_before = row_generation_;
  smart_refresh_tree();
  // Without a rebuild the remembered row is still there; after one it is gone.
  if (selected != nullptr && tree_ && row_generation_ == rows_before) {
    tree_->setCurrentItem(selected);
    tree_->scrollToItem(selected);
  }
  logger().debug("Manually refreshed audio sources panel - {} sources", sources_.size());
}

// ----------------------------------------------------------------- adding

void AudioSourcesPanel::add_sources() {
  const std::vector<FileFilter> filters{{"Audio Files", "*.wav *.mp3 *.flac *.ogg *.m4a"},
                                        {"WAV files", "*.wav"},
                                        {"MP3 files", "*.mp3"},
                                        {"FLAC files", "*.flac"},
                                        {"All files", "*.*"}};
  const QStringList files = dialog_backend().open_file_names(dialog_parent(), "Select Audio Files", filters, true);
  if (files.isEmpty()) return;
  add_files(files, "Loading Audio Files");
}

void AudioSourcesPanel::handle_dropped_files(const QStringList& paths) {
  logger().info("Files dropped: {} files", paths.size());
  add_files(paths, "Loading Dropped Files");
}

void AudioSourcesPanel::add_files(const QStringList& paths, const QString& dialog_title) {
  if (paths.isEmpty()) return;
  if (paths.size() == 1) {
    add_source(paths.front());
    return;
  }
  const auto count = paths.size();
  // Closed by its destructor as well, should an add throw.
  LoadingDialog loading(dialog_parent(), dialog_title, QString("Loading %1 audio files...").arg(count));
  for (qsizetype i = 0; i < count; ++i) {
    loading.update_message(
        QString("Loading file %1 of %2...\n%3").arg(i + 1).arg(count).arg(qtext(file_name_of(paths[i].toStdString()))));
    add_source(paths[i]);
  }
  loading.close();
}

std::optional<std::string> AudioSourcesPanel::add_source(const QString& filepath) {
  const std::string path = filepath.toStdString();
  const std::string default_name = stem_of(file_name_of(path));
  TextPrompt prompt = kSourceNamePrompt;
  prompt.proposal = qtext(default_name);
  const std::optional<QString> typed = ask_text(prompt, dialog_parent());
  // A name typed on add is kept exactly as typed, blanks included.
  const std::string name = typed && !typed->trimmed().isEmpty() ? typed->toStdString() : default_name;

  const std::array<double, 3> place = default_position(sources_.size());
  const std::optional<std::string> id =
      audio_bridge_ != nullptr
          ? audio_bridge_->add_audio_to_project(path, Value::position(place[0], place[1], place[2]), std::nullopt, name)
          : std::nullopt;
  if (!id) {
    logger().error("Failed to load {}", path);  // the store has shown why
    return std::nullopt;
  }
  if (host_.update_duration) host_.update_duration();
  smart_refresh_tree();
  drop_cached_list();
  count_update("Added source: " + name);
  update_button_states();
  return id;
}

std::array<double, 3> AudioSourcesPanel::default_position(std::size_t n) {
  const auto tenth = [](double value) { return std::round(value * 10.0) / 10.0; };
  const double angle = static_cast<double>((60 * n) % 360) * std::numbers::pi / 180.0;
  const double y = n % 3 == 1 ? 1.0 : (n % 3 == 2 ? -0.5 : 0.0);
  return {tenth(3.0 * std::cos(angle)), y, tenth(3.0 * std::sin(angle))};
}

// ------------------------------------------------------ removing, renaming

void AudioSourcesPanel::remove_source() {
  if (!tree_ || tree_->selectedItems().isEmpty()) return;
  // A copy: the store's call below rebuilds the list and the rows.
  const std::string id = source_id_of(tree_->selectedItems().front());
  if (find_source(id) == nullptr) return;
  if (audio_bridge_ != nullptr) audio_bridge_->remove_source(id);
  if (spatial_view_) spatial_view_->remove_source(id);
  muted_sources_.erase(id);
  soloed_sources_.erase(id);
  if (selected_source_id_ == id) selected_source_id_.reset();
  emit_state_change(StateEvent::SOURCE_REMOVED, id);
  smart_refresh_tree();
  drop_cached_list();
  count_update("Removed source: " + id);
  update_button_states();
  after_sources_changed();
}

void AudioSourcesPanel::clear_sources() {
  std::vector<std::string> ids;
  ids.reserve(sources_.size());
  for (const SourceEntry& entry : sources_) ids.push_back(entry.id);
  for (const std::string& id : ids) {
    if (audio_bridge_ != nullptr) audio_bridge_->remove_source(id);
    if (spatial_view_) spatial_view_->remove_source(id);
    emit_state_change(StateEvent::SOURCE_REMOVED, id);
  }
  sources_.clear();
  draw_rows();
  muted_sources_.clear();
  soloed_sources_.clear();
  selected_source_id_.reset();
  drop_cached_list();
  count_update("Cleared all sources");
  update_button_states();
  after_sources_changed();
}

void AudioSourcesPanel::rename_selected_source() {
  if (!selected_source_id_) return;
  const std::string id = *selected_source_id_;
  const SourceEntry* entry = find_source(id);
  if (entry == nullptr) return;
  TextPrompt prompt = kRenamePrompt;
  prompt.proposal = qtext(entry->name);
  const std::optional<QString> typed = ask_text(prompt, dialog_parent());
  if (!typed || typed->trimmed().isEmpty()) return;
  const std::string new_name = typed->trimmed().toStdString();

  // The list may have changed while the dialog was open.
  SourceEntry* current = entry_of(id);
  if (current == nullptr || current->name == new_name) return;
  const bool taken = std::any_of(sources_.begin(), sources_.end(),
                                 [&](const SourceEntry& other) { return other.id != id && other.name == new_name; });
  if (taken) {
    show_warning("Duplicate Name",
                 qtext("A source named '" + new_name + "' already exists. Please choose a different name."),
                 dialog_parent());
    return;
  }
  const std::string old_name = current->name;
  current->name = new_name;
  if (QTreeWidgetItem* row = row_of(id)) row->setText(0, qtext(new_name));
  // `current` is not used past here: the calls below announce the change.
  if (audio_bridge_ != nullptr) audio_bridge_->rename_source(id, new_name);
  if (spatial_view_) spatial_view_->rename_source(id, new_name);
  emit_state_change(StateEvent::SOURCE_RENAMED, id, ValueMap{{"old_name", old_name}, {"new_name", new_name}});
  drop_cached_list();
  logger().info("Renamed source '{}' to '{}'", old_name, new_name);
}

void AudioSourcesPanel::after_sources_changed() {
  if (host_.update_duration) host_.update_duration();
}

// -------------------------------------------------------------- selection

void AudioSourcesPanel::on_selection_changed() {
  if (!tree_) return;
  const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
  if (selected.isEmpty()) {
    selected_source_id_.reset();
    if (remove_button_) remove_button_->setEnabled(false);
    if (rename_button_) rename_button_->setEnabled(false);
    return;
  }
  if (remove_button_) remove_button_->setEnabled(true);
  const std::string id = source_id_of(selected.front());
  if (find_source(id) == nullptr) return;
  selected_source_id_ = id;
  if (rename_button_) rename_button_->setEnabled(true);
  emit_state_change(StateEvent::SELECTION_CHANGED, id,
                    ValueMap{{"component", "audio_sources_panel"}, {"source_id", id}});
  if (spatial_view_) spatial_view_->select_source(id);
}

void AudioSourcesPanel::on_double_click(QTreeWidgetItem* row) {
  if (row == nullptr || !tree_) return;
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
  if (!row->isSelected()) tree_->setCurrentItem(row);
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
  menu->exec(tree_->viewport()->mapToGlobal(viewport_point));
}

bool AudioSourcesPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched != nullptr && watched == filtered_viewport_) {
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease || type == QEvent::MouseButtonDblClick) {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::RightButton || mouse->button() == Qt::MiddleButton) {
        // The tree's own handling would change the selection below the rows.
        if (type == QEvent::MouseButtonPress) show_context_menu(mouse->position().toPoint());
        return true;
      }
    }
    return false;
  }
  return DockablePanel::eventFilter(watched, event);
}

// ---------------------------------------------------------------- display

void AudioSourcesPanel::update_button_states() {
  if (clear_button_) clear_button_->setEnabled(!sources_.empty());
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
  if (total == 0) return;
  const double percent = static_cast<double>(updates_avoided_) / static_cast<double>(total) * 100.0;
  performance_label_->setText(qtext(fmt::format("Efficiency: {:.0f}% updates avoided", percent)));
}

QString AudioSourcesPanel::format_duration(double seconds) { return format_minutes_seconds(seconds); }

QString AudioSourcesPanel::format_position(const std::array<double, 3>& position) {
  return qtext(fmt::format("{:.1f}, {:.1f}, {:.1f}", position[0], position[1], position[2]));
}

QWidget* AudioSourcesPanel::dialog_parent() const { return window(); }

// ----------------------------------------------------------------- content

void AudioSourcesPanel::setup_content() {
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
      drop->set_rejection_hook([this] {
        if (host_.update_status)
          host_.update_status("No supported audio files in that drop (WAV, MP3, FLAC, OGG, M4A)");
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
  TransparentAudioEngine* registry = host_.audio_engine ? host_.audio_engine() : nullptr;
  if (!host_.audio_engine) {
    logger().info("audio_bridge or main_window not available yet");
  } else if (registry == nullptr) {
    logger().info("Main window or audio engine not available yet");
  } else if (registry->sources().empty()) {
    logger().info("No sources found in audio engine yet");
  } else {
    logger().info("Panel initialized with {} existing sources - refreshing", registry->sources().size());
    smart_refresh_tree();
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
  filtered_viewport_ = tree_->viewport();
  tree_->viewport()->installEventFilter(this);
  auto* rename_key = new QShortcut(QKeySequence(Qt::Key_F2), tree_);
  rename_key->setContext(Qt::WindowShortcut);
  QObject::connect(rename_key, &QShortcut::activated, this, [this] { rename_selected_source(); });

  area->addWidget(tree_);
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
  for (QPushButton* button : {remove_button_.data(), clear_button_.data(), rename_button_.data()}) {
    set_style_declarations(button, {{"color", Theme::TEXT_DISABLED}}, ":disabled");
    button->setEnabled(false);
    row->addWidget(button);
  }
  row->addStretch(1);
  static_cast<QVBoxLayout*>(parent->layout())->addLayout(row);
}

}  // namespace qiro::gui
