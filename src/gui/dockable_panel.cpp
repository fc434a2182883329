/*
 * Manages floating tool-window panels and their saved layout. A DockablePanel creates its window
 * on first show, fades it in, hides it instead of destroying it when closed, and snaps it next to
 * another visible panel once the user stops moving it. A PanelManager holds panels by id and gives
 * each one a pointer back to itself. It applies saved state when a panel registers, and rewrites
 * panel_layout.json in the user data folder on every move, resize, show or hide. Saved states are
 * read once, in the manager's constructor.
 */
#include "gui/dockable_panel.h"

#include <QCloseEvent>
#include <QIcon>
#include <QVBoxLayout>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/base/atomic_file.h"
#include "core/base/logging.h"
#include "core/base/paths.h"
#include "core/documents/panel_layout.h"
#include "core/state_manager.h"
#include "gui/theme.h"

namespace qiro::gui {

namespace {

Logger& logger() { return get_logger("gui.dockable_panel"); }

// One icon path is shared by every panel through this function-local static. It stays empty,
// meaning no icon, until set_icon_path is called.
std::filesystem::path& icon_path() {
  static std::filesystem::path path;
  return path;
}

// A null pointer, a string or any other non-bool, non-number value counts as false. A number is
// true when it is non-zero, so 0.5 gives true.
bool truthy(const Value* value) {
  if (value == nullptr) return false;
  if (value->is_bool()) return value->as_bool();
  if (value->is_number()) return value->to_double() != 0.0;
  return false;
}

int whole_or(const Value& state, const char* key, int fallback) {
  const Value* value = state.get(key);
  if (value == nullptr || !value->is_number()) return fallback;
  const double number = value->to_double();
  if (!std::isfinite(number) || std::abs(number) > std::numeric_limits<int>::max()) return fallback;
  return static_cast<int>(number);
}

}  // namespace

DockablePanel::DockablePanel(QString panel_id, QString title, QWidget* parent_window, bool enable_transitions)
    : panel_id_(std::move(panel_id)),
      title_(std::move(title)),
      parent_window_(parent_window),
      enable_transitions_(enable_transitions) {
  fade_timer_.setSingleShot(true);
  // A timeout carries no argument, so the step to run is kept in next_fade_step_.
  connect(&fade_timer_, &QTimer::timeout, this, [this] { fade_step(next_fade_step_); });
  move_settle_timer_.setSingleShot(true);
  // Each Move event restarts this single-shot timer, so snapping runs only after kMoveSettleMs
  // have passed with no further movement.
  move_settle_timer_.setInterval(kMoveSettleMs);
  connect(&move_settle_timer_, &QTimer::timeout, this, &DockablePanel::snap_to_nearest_target);
}

DockablePanel::~DockablePanel() {
  fade_timer_.stop();
  move_settle_timer_.stop();
  // window_ is a guarded pointer, so a window already deleted elsewhere is skipped here.
  if (!window_.isNull()) {
    window_->removeEventFilter(this);
    delete window_.data();
  }
}

void DockablePanel::set_icon_path(const std::filesystem::path& path) { icon_path() = path; }

void DockablePanel::create_window() {
  // The window is created once; later calls, including every show(), return here.
  if (!window_.isNull()) return;
  QWidget* parent = !tk_parent_.isNull() ? tk_parent_.data() : parent_window_.data();
  window_ = new QWidget(parent, Qt::Tool);
  window_->setWindowTitle(title_);
  window_->setAttribute(Qt::WA_StyledBackground);
  window_->resize(default_width, default_height);
  window_->move(default_x, default_y);
  // Recording the initial placement makes the first Move event from it look program-placed, so
  // snap_to_nearest_target ignores it.
  last_placed_position_ = QPoint(default_x, default_y);
  std::error_code ignored;
  // The error_code overload keeps a missing or unreadable icon path from throwing.
  if (!icon_path().empty() && std::filesystem::exists(icon_path(), ignored)) {
    const QIcon icon(QString::fromStdString(icon_path().string()));
    if (!icon.isNull()) window_->setWindowIcon(icon);
  }
  Theme::apply_to_widget(window_, Theme::BACKGROUND_SECONDARY, Theme::TEXT_PRIMARY);
  content_frame_ = new QFrame(window_);
  set_style_declarations(content_frame_, {{"background-color", Theme::BACKGROUND_SECONDARY}, {"border", "0px"}});
  auto* layout = new QVBoxLayout(window_);
  layout->setContentsMargins(5, 5, 5, 5);
  layout->addWidget(content_frame_);
  filtered_window_ = window_.data();
  window_->installEventFilter(this);
  // Runs last, so content_frame_ and its layout already exist for the content to be placed in.
  setup_content();
}

bool DockablePanel::eventFilter(QObject* watched, QEvent* event) {
  // Only the panel's own window is handled. Every case except Close returns false, so Qt still
  // processes the event normally.
  if (watched != filtered_window_) return false;
  switch (event->type()) {
    case QEvent::Close:
      // The title bar's close button hides the panel; it is never destroyed.
      event->ignore();
      hide();
      return true;
    case QEvent::Move:
      if (is_visible_) move_settle_timer_.start();
      // Each Move, Resize or Show event makes the manager write every panel's state to disk.
      on_configure();
      return false;
    case QEvent::Resize:
    case QEvent::Show:
      on_configure();
      return false;
    default:
      return false;
  }
}

void DockablePanel::on_configure() {
  if (manager_ != nullptr) manager_->save_panel_states();
}

void DockablePanel::map_and_raise() {
  window_->show();
  window_->raise();
}

void DockablePanel::show() {
  create_window();
  if (is_visible_) {
    window_->raise();
    return;
  }
  is_visible_ = true;
  // Opacity is set to 0 before the window is mapped, so it never appears at full opacity first. If
  // show() runs again after hide() while a fade timer is still pending, animating_ is still true:
  // the window maps without a new fade, and the pending step carries on because is_visible_ is
  // true again.
  if (enable_transitions_ && !animating_) {
    if (set_window_opacity(0.0)) {
      map_and_raise();
      animating_ = true;
      fade_step(0);
    } else {
      map_and_raise();
    }
  } else {
    map_and_raise();
  }
  Q_EMIT visibility_changed(true);
}

void DockablePanel::fade_step(int step) {
  // Ends the fade when the panel was hidden or destroyed between timer ticks.
  if (!is_visible_ || window_.isNull()) {
    stop_fade();
    return;
  }
  const double remaining = 1.0 - static_cast<double>(step) / kFadeSteps;
  // Uses the ease-out curve 1 - (1 - t)^3 with t = step / kFadeSteps, so halfway (t = 0.5) gives
  // 0.875. The last step sets exactly 1.0.
  const double opacity = step >= kFadeSteps ? 1.0 : 1.0 - remaining * remaining * remaining;
  if (!set_window_opacity(opacity) || step >= kFadeSteps) {
    stop_fade();
    return;
  }
  next_fade_step_ = step + 1;
  fade_timer_.start(kFadeStepMs);
}

void DockablePanel::stop_fade() {
  fade_timer_.stop();
  animating_ = false;
}

bool DockablePanel::set_window_opacity(double opacity) {
  if (window_.isNull()) return false;
  window_->setWindowOpacity(opacity);
  return true;
}

void DockablePanel::hide() {
  if (!window_.isNull()) window_->hide();
  // The window is hidden and a pending snap is cancelled even when the panel was already hidden.
  // The signal is sent only on a real change from visible to hidden.
  const bool was_visible = is_visible_;
  is_visible_ = false;
  move_settle_timer_.stop();
  if (manager_ != nullptr && !manager_->is_closing()) manager_->save_panel_states();
  if (was_visible) Q_EMIT visibility_changed(false);
}

void DockablePanel::toggle() {
  if (is_visible_)
    hide();
  else
    show();
}

PanelGeometry DockablePanel::get_geometry() const {
  // A hidden panel reports a default PanelGeometry, not its window's last position.
  if (window_.isNull() || !is_visible_) return {};
  return {window_->x(), window_->y(), window_->width(), window_->height()};
}

void DockablePanel::set_geometry(int x, int y, int width, int height) {
  if (window_.isNull()) return;
  window_->resize(width, height);
  window_->move(x, y);
  last_placed_position_ = QPoint(x, y);
}

Value DockablePanel::get_state() const {
  const bool shown = is_visible_ && !window_.isNull();
  // A hidden panel saves the default geometry, so its last on-screen position is not kept.
  // "visible" always equals is_visible_.
  const PanelGeometry g = shown ? get_geometry() : default_geometry();
  return Value::map(
      {{"visible", shown ? true : is_visible_}, {"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}});
}

void DockablePanel::apply_state(const Value& state) {
  // A missing or false "visible" hides the panel. Otherwise the panel is shown and each geometry
  // field falls back to its default on its own, so {"visible": 1, "x": "a"} places the panel at
  // default_x.
  if (!truthy(state.get("visible"))) {
    hide();
    return;
  }
  show();
  if (!window_.isNull())
    set_geometry(whole_or(state, "x", default_x), whole_or(state, "y", default_y),
                 whole_or(state, "width", default_width), whole_or(state, "height", default_height));
}

// Unlike hide(), this deletes the window and drops state subscriptions when the panel is also a
// StatefulComponent. It does not save state. A later show() builds a new window through
// create_window.
void DockablePanel::destroy() {
  stop_fade();
  move_settle_timer_.stop();
  if (auto* component = dynamic_cast<StatefulComponent*>(this)) component->cleanup_state_subscriptions();
  if (!window_.isNull()) {
    window_->removeEventFilter(this);
    delete window_.data();
  }
  window_ = nullptr;
  content_frame_ = nullptr;
  const bool was_visible = is_visible_;
  is_visible_ = false;
  if (was_visible) Q_EMIT visibility_changed(false);
}

void DockablePanel::snap_to_nearest_target() {
  if (manager_ == nullptr || !is_visible_ || window_.isNull()) return;
  const QPoint current = window_->pos();
  if (current == last_placed_position_) return;  // placed by the program, not moved by the user
  last_placed_position_ = current;
  const std::vector<SnapTarget> targets = manager_->find_snap_targets(this);
  const SnapTarget* nearest = nullptr;
  // Picks the target nearest by |dx| + |dy|. On a tie, the earlier target is kept because the
  // comparison is strict.
  int best = 0;
  for (const SnapTarget& target : targets) {
    const int distance = std::abs(target.x - current.x()) + std::abs(target.y - current.y());
    if (nearest == nullptr || distance < best) {
      nearest = &target;
      best = distance;
    }
  }
  // set_geometry records the new position, so a Move this causes ends at the early return above
  // instead of snapping again. A distance of 0 means the panel is already in place.
  if (nearest != nullptr && best > 0) set_geometry(nearest->x, nearest->y, window_->width(), window_->height());
}

// The panels are close on one axis when an edge meets the other's opposite edge, or their left or
// top edges line up, within d pixels. They must also overlap on the other axis, where touching
// counts. Example: m at x=205, t at x=0 with width 200 and d=10 gives |205 - 200| = 5, which is
// close enough if their y ranges overlap.
bool can_snap(const PanelGeometry& m, const PanelGeometry& t, int d) {
  const bool horizontally_close =
      std::abs(m.x - (t.x + t.width)) <= d || std::abs(m.x + m.width - t.x) <= d || std::abs(m.x - t.x) <= d;
  const bool vertically_close =
      std::abs(m.y - (t.y + t.height)) <= d || std::abs(m.y + m.height - t.y) <= d || std::abs(m.y - t.y) <= d;
  const bool horizontal_overlap = !(m.x + m.width < t.x || t.x + t.width < m.x);
  const bool vertical_overlap = !(m.y + m.height < t.y || t.y + t.height < m.y);
  return (horizontally_close && vertical_overlap) || (vertically_close && horizontal_overlap);
}

// Of six placements, returns the one nearest the panel's current position by |dx| + |dy|, with
// ties going to the earlier one. Continuing the example, with m.y=50, "right of the target" is
// (200, 50) at distance 5.
QPoint snap_position(const PanelGeometry& m, const PanelGeometry& t) {
  const QPoint candidates[] = {
      {t.x + t.width, m.y},   // right of the target
      {t.x - m.width, m.y},   // left of it
      {m.x, t.y + t.height},  // below it
      {m.x, t.y - m.height},  // above it
      {t.x, m.y},             // left edges aligned
      {m.x, t.y},             // top edges aligned
  };
  QPoint best = candidates[0];
  int best_distance = std::numeric_limits<int>::max();
  for (const QPoint& c : candidates) {
    const int distance = std::abs(c.x() - m.x) + std::abs(c.y() - m.y);
    if (distance < best_distance) {
      best = c;
      best_distance = distance;
    }
  }
  return best;
}

PanelManager::PanelManager(QWidget* main_window, QObject* parent)
    : QObject(parent), main_window_(main_window), config_file_(user_data_folder() / "panel_layout.json") {
  std::error_code ignored;
  // A folder that cannot be created is not reported here; the failure shows up later as a save
  // warning.
  std::filesystem::create_directory(user_data_folder(), ignored);
  load_panel_states();
}

void PanelManager::register_panel(const QString& panel_id, DockablePanel* panel) {
  const std::string id = panel_id.toStdString();
  // An id registered again replaces the earlier panel.
  panels_.set(id, panel);
  panel->set_manager(this);
  // Applying the state may show the panel, and the resulting save writes only panels registered so
  // far. The in-memory panel_states_ keeps the other ids.
  if (const Value* state = panel_states_.get(id)) panel->apply_state(*state);
}

DockablePanel* PanelManager::panel(const QString& panel_id) const {
  const QPointer<DockablePanel>* found = panels_.get(panel_id.toStdString());
  // QPointer yields null for a panel that has been deleted, so callers get nullptr.
  return found != nullptr ? found->data() : nullptr;
}

std::vector<DockablePanel*> PanelManager::panels() const {
  std::vector<DockablePanel*> out;
  for (const auto& [id, panel] : panels_)
    if (!panel.isNull()) out.push_back(panel.data());
  return out;
}

void PanelManager::show_panel(const QString& panel_id) {
  if (DockablePanel* p = panel(panel_id)) p->show();
}
void PanelManager::hide_panel(const QString& panel_id) {
  if (DockablePanel* p = panel(panel_id)) p->hide();
}
void PanelManager::toggle_panel(const QString& panel_id) {
  if (DockablePanel* p = panel(panel_id)) p->toggle();
}
bool PanelManager::is_panel_visible(const QString& panel_id) const {
  const DockablePanel* p = panel(panel_id);
  return p != nullptr && p->is_visible();
}

std::vector<SnapTarget> PanelManager::find_snap_targets(const DockablePanel* moving_panel) const {
  std::vector<SnapTarget> targets;
  // A hidden moving panel yields no targets, since its geometry would be the default.
  if (moving_panel == nullptr || !moving_panel->is_visible()) return targets;
  const PanelGeometry moving = moving_panel->get_geometry();
  for (const auto& [id, panel] : panels_) {
    if (panel.isNull() || panel.data() == moving_panel || !panel->is_visible()) continue;
    const PanelGeometry target = panel->get_geometry();
    if (!can_snap(moving, target, snap_distance)) continue;
    const QPoint position = snap_position(moving, target);
    targets.push_back({QString::fromStdString(id), position.x(), position.y()});
  }
  return targets;
}

void PanelManager::save_panel_states() {
  // Save failures are logged and not thrown, so a failing disk never interrupts window events. The
  // write goes through write_file_atomically.
  try {
    ValueMap states;
    for (const auto& [id, panel] : panels_)
      if (!panel.isNull()) states.set(id, panel->get_state());
    write_file_atomically(config_file_, write_panel_layout(states));
  } catch (const std::exception& e) {
    logger().warning("Could not save panel states: {}", e.what());
  }
}

void PanelManager::load_panel_states() {
  panel_states_.clear();
  std::error_code error;
  // A missing file leaves no saved states. A file that cannot be read or parsed also ends with
  // none, after a warning.
  if (!std::filesystem::exists(config_file_, error)) return;
  try {
    panel_states_ = read_panel_layout(read_file(config_file_));
  } catch (const std::exception& e) {
    logger().warning("Could not load panel states: {}", e.what());
    panel_states_.clear();
  }
}

}  // namespace qiro::gui
