/*
 * Shows and edits the position of one active source and the listener spawn position, both held in
 * a shared scene model. Scene events (add, remove, rename, move, selection, project load) go to
 * handlers that refresh the combo's id/name list, pick or clear the active source, and copy its
 * position into x_var, y_var and z_var. Edits on the bound sliders and entries go back through
 * on_position_change to scene->move_source. List, index and feedback texts are kept even before
 * setup_content builds the widgets, so widget writes check for null and setup_content copies the
 * kept state in. updating_display_ stops display writes from being echoed back to the scene as
 * moves.
 */
#include "gui/panels/source_properties_panel.h"

#include <fmt/format.h>

#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include "core/base/logging.h"
#include "core/base/py_format.h"
#include "gui/real_value_binding.h"
#include "gui/theme_helpers.h"
#include "integration/scene_model.h"

namespace qiro::gui {

namespace {

Logger& logger() { return get_logger("gui.panels.source_properties_panel"); }

const char* const kComponent = "SourcePropertiesPanel";
const char* const kHintColour = Theme::TEXT_HINT;

// Sets a flag for as long as it lives.
class FlagGuard {
 public:
  // Restores the earlier value rather than false, so a nested guard leaves an outer guard's true
  // in place.
  explicit FlagGuard(bool& flag) : flag_(flag), before_(flag) { flag_ = true; }
  ~FlagGuard() { flag_ = before_; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  bool& flag_;
  bool before_;
};

QFont fixed_font(int point_size) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSize(point_size);
  return font;
}

QFont default_font(int point_size) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSize(point_size);
  return font;
}

QLabel* hint_label(QWidget* parent, const QString& text, const QFont& font) {
  QLabel* label = create_themed_label(parent, text, "normal", {std::nullopt, kHintColour, {}});
  label->setFont(font);
  return label;
}

// The width of `characters` zero digits in the widget's own font. If '0' advances 7 px, 8
// characters give 56 px.
int char_width(const QWidget* widget, int characters) {
  return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * characters;
}

// Hands the rules to Theme::define_style under a fixed name and returns that name, which
// setup_content then passes to Theme::use_style.
QString combobox_style() {
  const QString name = "Properties.TCombobox";
  const QString combo = style_selector("QComboBox", name);
  Theme::define_style(
      name.toStdString(),
      QString("%1 { background-color: %2; color: %3; border: 0px; padding: 3px 6px; }\n"
              "%1 QAbstractItemView { background-color: %2; color: %3; border: 1px solid %4;"
              " selection-background-color: %5; selection-color: #FFFFFF; outline: 0px; }\n")
          .arg(combo, Theme::BACKGROUND_INPUT, Theme::TEXT_PRIMARY, Theme::BORDER, Theme::ACCENT_PRIMARY));
  return name;
}

QString scroll_area_style() {
  const QString name = "Properties.TScrollArea";
  const QString area = style_selector("QScrollArea", name);
  Theme::define_style(name.toStdString(), QString("%1 { background-color: %2; border: 0px; }\n"
                                                  "%1 > QWidget > QWidget { background-color: %2; }\n")
                                              .arg(area, Theme::BACKGROUND_SECONDARY));
  return name;
}

}  // namespace

// Axes as everywhere in the program: y is height, z is ahead.
const std::array<SourcePropertiesPanel::AxisRow, 3> SourcePropertiesPanel::kSourceRows{{
    {"X (Left \u2190 \u2192 Right):", -10.0, 10.0},
    {"Y (Down \u2190 \u2192 Up):", -4.0, 4.0},
    {"Z (Back \u2190 \u2192 Front):", -10.0, 10.0},
}};

const std::array<SourcePropertiesPanel::AxisRow, 3> SourcePropertiesPanel::kListenerRows{{
    {"X:", -10.0, 10.0},
    {"Y:", -4.0, 4.0},
    {"Z:", -10.0, 10.0},
}};

SourcePropertiesPanel::SourcePropertiesPanel(PanelContext context, QWidget* parent_window, bool enable_transitions)
    : DockablePanel("source_properties", "Spatial Positioning", parent_window, enable_transitions),
      StatefulComponent(kComponent),
      context_(std::move(context)) {
  default_width = 350;
  default_height = 500;
  // The listener values are seeded from the scene before any widget exists, so sliders built later
  // start at the model's spawn point.
  const ScenePosition& listener = context_.scene->listener();
  listener_x.set(listener[0]);
  listener_y.set(listener[1]);
  listener_z.set(listener[2]);
  // An empty function installs the default random generator.
  set_random_offset({});
  subscribe_to_events();
}

SourcePropertiesPanel::~SourcePropertiesPanel() {
  // No event may reach the panel while its members go.
  cleanup_state_subscriptions();
}

void SourcePropertiesPanel::set_random_offset(RandomOffset random_offset) {
  // The default is a Mersenne twister seeded from random_device, drawing uniformly from [-0.5,
  // 0.5). A test can pass fixed values instead.
  if (!random_offset) {
    random_offset = [engine = std::mt19937(std::random_device{}()),
                     offset = std::uniform_real_distribution<double>(-0.5, 0.5)]() mutable { return offset(engine); };
  }
  random_offset_ = std::move(random_offset);
}

void SourcePropertiesPanel::subscribe_to_events() {
  // The lambdas capture this, which is why the destructor drops the subscriptions before the
  // members go.
  register_state_handler("on_source_added", [this](const StateChange& c) { on_source_added(c); });
  register_state_handler("on_source_removed", [this](const StateChange& c) { on_source_removed(c); });
  register_state_handler("on_source_renamed", [this](const StateChange& c) { on_source_renamed(c); });
  register_state_handler("on_source_position_changed", [this](const StateChange& c) { on_source_position_changed(c); });
  register_state_handler("on_selection_changed", [this](const StateChange& c) { on_selection_changed(c); });
  register_state_handler("on_project_loaded", [this](const StateChange& c) { on_project_loaded(c); });
  for (StateEvent event :
       {StateEvent::SOURCE_ADDED, StateEvent::SOURCE_REMOVED, StateEvent::SOURCE_RENAMED,
        StateEvent::SOURCE_POSITION_CHANGED, StateEvent::SELECTION_CHANGED, StateEvent::PROJECT_LOADED})
    subscribe_to_state(event);
}

// ------------------------------------------------------------------ events

namespace {

void log_received(const char* what, const StateChange& change) {
  if (change.source_id)
    logger().debug("\U0001F4E1 {} ({})", what, *change.source_id);
  else
    logger().debug("\U0001F4E1 {}", what);
}

}  // namespace

void SourcePropertiesPanel::on_source_added(const StateChange& change) {
  log_received("Source added", change);
  smart_refresh_source_list();
}

void SourcePropertiesPanel::on_source_removed(const StateChange& change) {
  log_received("Source removed", change);
  // Only a removal that takes away the active source clears the display. Any other removal just
  // refreshes the list.
  if (current_source_id_ && context_.scene->find(*current_source_id_) == nullptr) {
    current_source_id_.reset();
    clear_display();
  }
  smart_refresh_source_list();
}

void SourcePropertiesPanel::on_source_renamed(const StateChange& change) {
  log_received("Source renamed", change);
  smart_refresh_source_list();
}

void SourcePropertiesPanel::on_source_position_changed(const StateChange& change) {
  if (!current_source_id_) return;
  // A move of one source names it; a move of several leaves the id out.
  if (change.source_id && change.source_id != current_source_id_) {
    count_avoided("Position change for non-selected source");
    return;
  }
  log_received("Position change", change);
  // No value means the active source is no longer in the scene, and then nothing is shown.
  if (const std::optional<Position> position = model_position()) {
    // Exact comparison against what the sliders already hold, so a move this panel itself sent is
    // not shown twice.
    if (*position == current_position()) {
      count_avoided("Position already shown");
      return;
    }
    show_position(*position);
  }
}

void SourcePropertiesPanel::on_selection_changed(const StateChange& change) {
  // An event without an id, or naming the source already active, is dropped, so
  // on_source_selected's own scene->select call causes no second selection here.
  if (!change.source_id || change.source_id == current_source_id_) return;
  log_received("Selection change", change);
  auto index_of = [&] {
    for (std::size_t i = 0; i < combo_entries_.size(); ++i)
      if (combo_entries_[i].first == *change.source_id) return static_cast<int>(i);
    return -1;
  };
  int index = index_of();
  // The id may belong to a source the combo does not list yet. The list is rebuilt once and
  // searched again, and a still-missing id is ignored.
  if (index < 0) {
    smart_refresh_source_list();
    index = index_of();
  }
  if (index < 0) return;
  choose_source(index);
}

void SourcePropertiesPanel::on_project_loaded(const StateChange& change) {
  log_received("Project loaded", change);
  // A loaded project may replace every source, so the active one is checked exactly as on a
  // removal.
  if (current_source_id_ && context_.scene->find(*current_source_id_) == nullptr) {
    current_source_id_.reset();
    clear_display();
  }
  smart_refresh_source_list();
}

// ------------------------------------------------------------- source list

std::vector<std::pair<std::string, std::string>> SourcePropertiesPanel::compute_source_list() const {
  std::vector<std::pair<std::string, std::string>> list;
  // The combo follows the scene's source order, one (id, name) pair per source.
  list.reserve(context_.scene->sources().size());
  for (const SceneSource& source : context_.scene->sources()) list.emplace_back(source.id, source.name);
  return list;
}

void SourcePropertiesPanel::smart_refresh_source_list() {
  try {
    std::vector<std::pair<std::string, std::string>> list = compute_source_list();
    // A rebuild is skipped when the names match position by position and the active source is
    // still listed. After a reload with the same names, only the stored ids are replaced.
    bool same_names = list.size() == combo_entries_.size();
    for (std::size_t i = 0; same_names && i < list.size(); ++i) same_names = list[i].second == combo_entries_[i].second;
    auto listed = [&](const std::string& id) {
      for (const auto& entry : list)
        if (entry.first == id) return true;
      return false;
    };
    const bool active_listed = !current_source_id_ || listed(*current_source_id_);
    if (same_names && active_listed) {
      combo_entries_ = std::move(list);  // the same names may stand for new ids
      count_avoided("Source list unchanged");
      return;
    }
    const std::size_t count = list.size();
    // Rebuilds the combo with its signals blocked.
    set_combo_entries(std::move(list));
    if (current_source_id_) {
      int index = -1;
      // Keeps the last match, so if an id occurs twice the later entry wins.
      for (std::size_t i = 0; i < combo_entries_.size(); ++i)
        if (combo_entries_[i].first == *current_source_id_) index = static_cast<int>(i);
      if (index >= 0) {
        set_combo_index(index);
      } else {
        // The active source is gone without its removal being seen here.
        current_source_id_.reset();
        clear_display();
      }
    }
    // With no active source the first entry is chosen and selected in the scene. An empty list
    // sets index -1, which leaves the combo blank.
    if (!current_source_id_) {
      if (combo_entries_.empty()) {
        set_combo_index(-1);
      } else {
        set_combo_index(0);
        on_source_selected();
      }
    }
    count_update(fmt::format("Source combo refreshed with {} sources", count));
  } catch (const std::exception& e) {
    // The error is only logged; the combo keeps whatever entries were set before the throw.
    logger().error("Error in smart_refresh_source_list: {}", e.what());
  }
}

void SourcePropertiesPanel::manual_refresh_sources() {
  // Remembers the name shown before the refresh. Afterwards the first entry with that name is
  // chosen again, so a source recreated under the same name stays selected.
  const std::optional<std::string> shown_name =
      combo_index_ >= 0 && combo_index_ < static_cast<int>(combo_entries_.size())
          ? std::optional<std::string>(combo_entries_[static_cast<std::size_t>(combo_index_)].second)
          : std::nullopt;
  smart_refresh_source_list();
  if (shown_name) {
    int index = -1;
    for (std::size_t i = 0; i < combo_entries_.size() && index < 0; ++i)
      if (combo_entries_[i].second == *shown_name) index = static_cast<int>(i);
    if (index >= 0)
      choose_source(index);
    else
      logger().debug("Previous selection '{}' no longer available", *shown_name);
  }
  logger().debug("Manually refreshed source positioning panel");
}

void SourcePropertiesPanel::set_combo_entries(std::vector<std::pair<std::string, std::string>> entries) {
  combo_entries_ = std::move(entries);
  // Before setup_content there is no combo; the entries are only kept until it copies them in.
  if (combo_ == nullptr) return;
  const QSignalBlocker quiet(combo_);
  combo_->clear();
  for (const auto& [id, name] : combo_entries_) combo_->addItem(QString::fromStdString(name));
}

void SourcePropertiesPanel::set_combo_index(int index) {
  // combo_index_, not the widget, is what on_source_selected reads.
  combo_index_ = index;
  if (combo_ == nullptr) return;
  const QSignalBlocker quiet(combo_);
  combo_->setCurrentIndex(index);
}

void SourcePropertiesPanel::choose_source(int index) {
  set_combo_index(index);
  on_source_selected();
}

void SourcePropertiesPanel::on_source_selected() {
  // The index is checked against a fresh list from the scene; an index outside it does nothing.
  const auto list = compute_source_list();
  if (combo_index_ < 0 || combo_index_ >= static_cast<int>(list.size())) return;
  const std::string id = list[static_cast<std::size_t>(combo_index_)].first;
  // Reselecting the active id returns without touching the display or the scene.
  if (current_source_id_ == id) {
    count_avoided("Same source reselected");
    return;
  }
  current_source_id_ = id;
  // The id is set first because update_feedback returns early without one. A source the scene no
  // longer has is shown at the origin.
  show_position(model_position().value_or(Position{0.0, 0.0, 0.0}));
  context_.scene->select(id);
  count_update("Source selected: " + id);
}

// --------------------------------------------------------------- positions

std::optional<SourcePropertiesPanel::Position> SourcePropertiesPanel::model_position() const {
  // No value when there is no active source or the scene no longer has it.
  const SceneSource* source = current_source_id_ ? context_.scene->find(*current_source_id_) : nullptr;
  return source != nullptr ? std::optional<Position>(source->position) : std::nullopt;
}

SourcePropertiesPanel::Position SourcePropertiesPanel::current_position() const {
  return {x_var.get(), y_var.get(), z_var.get()};
}

void SourcePropertiesPanel::show_position(const Position& position) {
  {
    // While the flag is set, on_position_change returns at once, so these writes are never sent
    // back to the scene as a move.
    const FlagGuard guard(updating_display_);
    x_var.set(position[0]);
    y_var.set(position[1]);
    z_var.set(position[2]);
    update_feedback();
  }
  count_update("Position display updated");
}

void SourcePropertiesPanel::clear_display() {
  const FlagGuard guard(updating_display_);
  x_var.set(0.0);
  y_var.set(0.0);
  z_var.set(0.0);
  // The "--" texts are kept, so a panel built later still shows the cleared state.
  distance_text_ = angle_text_ = coordinates_text_ = "--";
  if (distance_label_ != nullptr) {
    distance_label_->setText(distance_text_);
    angle_label_->setText(angle_text_);
    coordinates_label_->setText(coordinates_text_);
  }
}

void SourcePropertiesPanel::update_feedback() {
  if (!current_source_id_) return;
  const auto [x, y, z] = current_position();
  // Example: (3, 0, 4) gives "5.0 m", an angle of atan2(3, 4) = 36.87° shown as "37°", and "(3.0,
  // 0.0, 4.0)". (-1, 0, 0) gives -90° and (0, 0, -1) gives 180°.
  const double distance = std::sqrt(x * x + y * y + z * z);
  // 0 degrees straight ahead (+z), +90 to the right (+x), +-180 behind.
  const double angle = std::atan2(x, z) * 180.0 / std::numbers::pi;
  distance_text_ = QString::fromStdString(fmt::format("{:.1f} m", distance));
  angle_text_ = QString::fromStdString(fmt::format("{:.0f}\u00b0", angle));
  coordinates_text_ = QString::fromStdString(fmt::format("({:.1f}, {:.1f}, {:.1f})", x, y, z));
  if (distance_label_ != nullptr) {
    distance_label_->setText(distance_text_);
    angle_label_->setText(angle_text_);
    coordinates_label_->setText(coordinates_text_);
  }
}

void SourcePropertiesPanel::on_position_change() {
  if (updating_display_ || !current_source_id_) return;
  const std::string id = *current_source_id_;
  const Position position = current_position();
  const std::optional<Position> previous = model_position();
  // A source already gone from the scene gets no move.
  if (!previous) return;
  // Only a change of at least kMinimumChange on some axis counts. Smaller slider jitter on all
  // three axes is dropped.
  if (std::abs(position[0] - (*previous)[0]) < kMinimumChange &&
      std::abs(position[1] - (*previous)[1]) < kMinimumChange &&
      std::abs(position[2] - (*previous)[2]) < kMinimumChange) {
    count_avoided("Position unchanged");
    return;
  }
  update_feedback();
  // The feedback is updated before the scene is told, so the labels never lag the move.
  context_.scene->move_source(id, position);
  count_update("Position changed: " + position_value(position).str());
}

void SourcePropertiesPanel::begin_drag() {
  // The flag makes begin and end idempotent: one begin_gesture per press and release pair, and an
  // end with no begin does nothing.
  if (dragging_) return;
  dragging_ = true;
  context_.scene->begin_gesture();
}

void SourcePropertiesPanel::end_drag() {
  if (!dragging_) return;
  dragging_ = false;
  context_.scene->end_gesture();
}

void SourcePropertiesPanel::on_listener_change() {
  // Every listener edit is passed on as a whole, with no threshold and no gesture.
  const ScenePosition listener{listener_x.get(), listener_y.get(), listener_z.get()};
  logger().info("Setting listener spawn position to ({}, {}, {})", format_real(listener[0]), format_real(listener[1]),
                format_real(listener[2]));
  context_.scene->set_listener(listener);
  count_update(fmt::format("Listener spawn position: ({:.1f}, {:.1f}, {:.1f})", listener[0], listener[1], listener[2]));
}

void SourcePropertiesPanel::separate_overlapping_sources() {
  const std::vector<SceneSource>& scene = context_.scene->sources();
  // Fewer than two sources cannot overlap.
  if (scene.size() < 2) return;
  std::vector<std::string> ids;
  std::vector<Position> original;
  ids.reserve(scene.size());
  original.reserve(scene.size());
  for (const SceneSource& source : scene) {
    ids.push_back(source.id);
    original.push_back(source.position);
  }
  // Works on a copy and compares against the originals at the end, so the scene receives one
  // batched move and no partial states.
  std::vector<Position> working = original;

  // One push can bring a pair close to a third source, so up to kSeparationPasses passes run,
  // stopping early after a pass that moves nothing.
  for (int pass = 0; pass < kSeparationPasses; ++pass) {
    bool moved = false;
    for (std::size_t i = 0; i < working.size(); ++i) {
      for (std::size_t j = i + 1; j < working.size(); ++j) {
        Position& a = working[i];
        Position& b = working[j];
        const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
        const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
        if (distance > kMinimumChange && distance < kSeparationDistance) {
          // Both move along their common line until they are exactly 1.5 m apart.
          const double push = (kSeparationDistance - distance) / 2.0 / distance;
          a = {a[0] - dx * push, a[1] - dy * push, a[2] - dz * push};
          b = {b[0] + dx * push, b[1] + dy * push, b[2] + dz * push};
          moved = true;
        } else if (distance < kMinimumChange) {
          // On one spot there is no line to push along: nudge sideways first.
          b[0] += random_offset_();
          // Only x and y are nudged. The next pass then has a line to separate them along, but if
          // the passes run out they may stay close.
          b[1] += random_offset_();
          moved = true;
        }
      }
    }
    if (!moved) break;
  }

  std::vector<std::pair<std::string, ScenePosition>> moves;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const Position& now = working[k];
    const Position& before = original[k];
    // Sources that moved at most kMinimumChange on every axis are left out of the batch.
    if (std::abs(now[0] - before[0]) <= kMinimumChange && std::abs(now[1] - before[1]) <= kMinimumChange &&
        std::abs(now[2] - before[2]) <= kMinimumChange)
      continue;
    moves.emplace_back(ids[k], now);
  }
  if (moves.empty()) {
    count_update("No overlapping sources found");
    return;
  }
  // All separated sources move in one call.
  context_.scene->move_sources(moves);
  count_update(fmt::format("Separated {} overlapping sources", moves.size()));
}

// ------------------------------------------------------------- bookkeeping

void SourcePropertiesPanel::count_update(const std::string& reason) {
  // These counters only feed the debug log and the efficiency label.
  ++updates_performed_;
  logger().debug("Update: {}", reason);
}

void SourcePropertiesPanel::count_avoided(const std::string& reason) {
  ++updates_avoided_;
  logger().debug("Avoided: {}", reason);
}

void SourcePropertiesPanel::refresh_performance_label() {
  const int total = updates_performed_ + updates_avoided_;
  // Before anything has been counted, the label keeps its earlier text.
  if (total == 0) return;
  // Example: 3 performed and 1 avoided give 0.25, shown as "25% updates avoided".
  const double share = static_cast<double>(updates_avoided_) / total;
  performance_text_ = QString::fromStdString(fmt::format("State efficiency: {:.0f}% updates avoided", share * 100.0));
  // The text is kept even without a label, so setup_content can show it later.
  if (performance_label_ != nullptr) performance_label_->setText(performance_text_);
}

// ----------------------------------------------------------------- widgets

void SourcePropertiesPanel::setup_content() {
  QFrame* content = content_frame();
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QHBoxLayout();
  header->setContentsMargins(10, 5, 10, 5);
  header->setSpacing(10);
  header->addWidget(create_themed_label(content, "Active Source:", "title"));
  combo_ = new QComboBox(content);
  combo_->setObjectName("active_source_combo");
  combo_->setEditable(false);
  // 20 characters wide by preference; narrower when the layout presets make
  // the panel narrow.
  combo_->setMinimumContentsLength(20);
  combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // Never narrower than 8 zero digits, however narrow the panel gets.
  combo_->setMinimumWidth(char_width(combo_, 8));
  Theme::use_style(combo_, combobox_style());
  // activated fires only on user choices, so the index changes made under a signal blocker
  // elsewhere never arrive here.
  connect(combo_, &QComboBox::activated, this, [this](int index) { choose_source(index); });
  header->addWidget(combo_, 1);
  layout->addLayout(header);

  scroll_area_ = new QScrollArea(content);
  scroll_area_->setObjectName("properties_scroll_area");
  scroll_area_->setFrameShape(QFrame::NoFrame);
  scroll_area_->setWidgetResizable(true);
  scroll_area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_area_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  Theme::use_style(scroll_area_, scroll_area_style());
  QFrame* sections = create_themed_frame(scroll_area_);
  auto* section_layout = new QVBoxLayout(sections);
  section_layout->setContentsMargins(10, 0, 10, 5);
  section_layout->setSpacing(4);
  section_layout->addWidget(build_source_section(sections));
  section_layout->addWidget(build_listener_section(sections));
  section_layout->addWidget(build_management_section(sections));
  section_layout->addWidget(build_feedback_section(sections));
  section_layout->addStretch(1);
  scroll_area_->setWidget(sections);
  layout->addWidget(scroll_area_, 1);

  performance_label_ = hint_label(content, performance_text_, fixed_font(8));
  performance_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  performance_label_->setContentsMargins(10, 2, 10, 2);
  layout->addWidget(performance_label_);

  // The widgets show what the panel already holds.
  set_combo_entries(combo_entries_);
  set_combo_index(combo_index_);
  // No null check is needed: build_feedback_section, called above, has set all three labels.
  distance_label_->setText(distance_text_);
  angle_label_->setText(angle_text_);
  coordinates_label_->setText(coordinates_text_);

  // Fires every kPerformanceRefreshMs but rewrites the label only while the panel is visible.
  performance_timer_ = new QTimer(window());
  performance_timer_->setInterval(kPerformanceRefreshMs);
  connect(performance_timer_, &QTimer::timeout, this, [this] {
    if (is_visible()) refresh_performance_label();
  });
  performance_timer_->start();

  // Fills the combo from the scene and, with no active source, selects the first one.
  smart_refresh_source_list();
}

namespace {

// One "label, slider, entry" row bound to `value`.
struct BoundRow {
  QSlider* slider;
  QLineEdit* entry;
};

// The label gets a minimum width in characters, the slider a third of slider_width (120 gives 40
// px), and the entry 8 characters plus 12 px. The binding gets the low and high bounds, the wheel
// step and on_user_change.
BoundRow add_bound_row(QGridLayout* grid, int row, QWidget* parent, const QString& text, int label_chars,
                       int slider_width, ObservableReal& value, double low, double high,
                       std::function<void()> on_user_change) {
  QLabel* label = create_themed_label(parent, text);
  label->setMinimumWidth(char_width(label, label_chars));
  auto* slider = new QSlider(Qt::Horizontal, parent);
  // It fills the row; a narrow panel may take it down to a third of its length.
  slider->setMinimumWidth(slider_width / 3);
  slider->setCursor(Qt::PointingHandCursor);
  auto* entry = new QLineEdit(parent);
  entry->setFixedWidth(char_width(entry, 8) + 12);
  RealValueBinding::Options options;
  options.low = low;
  options.high = high;
  options.wheel_step = SourcePropertiesPanel::kWheelStep;
  new RealValueBinding(value, slider, entry, options, std::move(on_user_change));
  grid->addWidget(label, row, 0);
  grid->addWidget(slider, row, 1);
  grid->addWidget(entry, row, 2);
  return {slider, entry};
}

QGroupBox* section(QWidget* parent, const QString& title) {
  auto* box = new QGroupBox(title, parent);
  box->setFont(Theme::FONT_BOLD.font());
  return box;
}

// Tight rows, so all four sections fit the panel's default height.
template <class Layout>
Layout* compact(Layout* layout) {
  layout->setContentsMargins(8, 4, 8, 6);
  layout->setSpacing(4);
  return layout;
}

}  // namespace

QWidget* SourcePropertiesPanel::build_source_section(QWidget* parent) {
  QGroupBox* box = section(parent, "Precision 3D Positioning");
  auto* layout = compact(new QVBoxLayout(box));
  layout->addWidget(hint_label(box, "Tip: Use mouse wheel for fine adjustments", default_font(8)));
  auto* grid = compact(new QGridLayout());
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setColumnStretch(1, 1);
  // Same order as kSourceRows, so X and Z get -10 to 10 and Y gets -4 to 4.
  ObservableReal* values[] = {&x_var, &y_var, &z_var};
  for (int axis = 0; axis < 3; ++axis) {
    const AxisRow& row = kSourceRows[static_cast<std::size_t>(axis)];
    const BoundRow widgets = add_bound_row(grid, axis, box, QString::fromUtf8(row.label), 18, 120, *values[axis],
                                           row.low, row.high, [this] { on_position_change(); });
    // Keeps each axis's slider and entry.
    source_bindings_[static_cast<std::size_t>(axis)] = {widgets.slider, widgets.entry};
    // A drag from press to release is one move of the source.
    connect(widgets.slider, &QSlider::sliderPressed, this, [this] { begin_drag(); });
    connect(widgets.slider, &QSlider::sliderReleased, this, [this] { end_drag(); });
  }
  layout->addLayout(grid);
  return box;
}

QWidget* SourcePropertiesPanel::build_listener_section(QWidget* parent) {
  QGroupBox* box = section(parent, "Listener Spawn Position");
  auto* grid = compact(new QGridLayout(box));
  grid->setColumnStretch(1, 1);
  ObservableReal* values[] = {&listener_x, &listener_y, &listener_z};
  for (int axis = 0; axis < 3; ++axis) {
    const AxisRow& row = kListenerRows[static_cast<std::size_t>(axis)];
    const BoundRow widgets = add_bound_row(grid, axis, box, QString::fromUtf8(row.label), 8, 140, *values[axis],
                                           row.low, row.high, [this] { on_listener_change(); });
    listener_bindings_[static_cast<std::size_t>(axis)] = {widgets.slider, widgets.entry};
  }
  return box;
}

QWidget* SourcePropertiesPanel::build_management_section(QWidget* parent) {
  QGroupBox* box = section(parent, "Source Management");
  auto* row = compact(new QHBoxLayout(box));
  separate_button_ = create_themed_button(
      box, "Separate Sources", [this] { separate_overlapping_sources(); }, {}, "normal");
  separate_button_->setMinimumWidth(char_width(separate_button_, 20));
  row->addWidget(separate_button_);
  QLabel* note = hint_label(box, "Untangles overlapping sources", default_font(9));
  note->setWordWrap(true);  // wraps rather than widening a narrow panel
  row->addWidget(note, 1);
  return box;
}

QWidget* SourcePropertiesPanel::build_feedback_section(QWidget* parent) {
  QGroupBox* box = section(parent, "Real-time Feedback");
  auto* grid = compact(new QGridLayout(box));
  grid->setColumnStretch(1, 1);
  // Pointers to the label members, so the loop stores each new label in its member.
  QLabel** values[] = {&distance_label_, &angle_label_, &coordinates_label_};
  const char* captions[] = {"Distance from listener:", "Angle:", "Coordinates:"};
  for (int row = 0; row < 3; ++row) {
    grid->addWidget(create_themed_label(box, captions[row]), row, 0);
    QLabel* value = create_themed_label(box, {});
    value->setFont(fixed_font(10));
    grid->addWidget(value, row, 1);
    *values[row] = value;
  }
  return box;
}

}  // namespace qiro::gui
