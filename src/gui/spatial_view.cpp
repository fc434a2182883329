/*
 * Keeps a record of each source's name, position and volume, plus the listener's spawn position,
 * and passes position changes on to the audio engine and to the spatial player panel. Moves go
 * through update_source_position, which needs an existing record and then informs the engine and
 * the player in that order. add_source informs only the engine, and remove_source tells neither.
 * Both outside objects are optional: the engine pointer and the main window may be null, and each
 * call checks them again.
 */
#include "gui/spatial_view.h"

#include "core/audio_engine.h"
#include "core/base/logging.h"
#include "core/base/py_format.h"
#include "gui/dockable_panel.h"
#include "gui/modular_main_window.h"

namespace qiro::gui {

namespace {

Logger& logger() { return get_logger("gui.spatial_view"); }

}  // namespace

void ObservableReal::set(double value) {
  // Exact equality decides, so storing the same value emits nothing; NaN compares unequal to
  // itself, so setting NaN emits every time.
  if (value == value_) return;
  value_ = value;
  Q_EMIT changed(value_);
}

SpatialView::SpatialView(QObject* parent) : QObject(parent) {}

void SpatialView::add_source(const std::string& source_id, const std::string& name, const Value& position) {
  // Volume always starts at 1.0. The position reaches the engine but not the spatial player,
  // unlike update_source_position.
  sources.set(source_id, SourceRecord{name, position, 1.0});
  if (audio_engine != nullptr) audio_engine->set_source_position(source_id, position);
}

void SpatialView::remove_source(const std::string& source_id) {
  // An unknown id changes nothing. The selection is cleared only when it named the removed source,
  // and the engine is not told.
  if (!sources.erase(source_id)) return;
  if (selected_source == source_id) selected_source.reset();
}

void SpatialView::rename_source(const std::string& source_id, const std::string& new_name) {
  SourceRecord* record = sources.get(source_id);
  if (record == nullptr) return;
  // The old name is copied because the next line overwrites the record and the log needs both
  // names.
  const std::string old_name = record->name;
  record->name = new_name;
  logger().debug("Spatial view: renamed source '{}' to '{}'", old_name, new_name);
}

void SpatialView::select_source(const std::string& source_id) { selected_source = source_id; }

void SpatialView::update_source_position(const std::string& source_id, const Value& position) {
  SourceRecord* record = sources.get(source_id);
  // An unknown id only logs a warning: no record is created and nothing is forwarded.
  if (record == nullptr) {
    logger().warning("Source {} not found in spatial view", source_id);
    return;
  }
  record->position = position;
  if (audio_engine != nullptr) audio_engine->set_source_position(source_id, position);
  // The player is looked up on every call; a panel that does not implement SpatialPlayerLink
  // yields null and is skipped.
  if (SpatialPlayerLink* player = spatial_player()) {
    player->update_source_position(source_id, position);
    player->request_render();
  }
  logger().debug("Position updated: {} \u2192 {}", source_id, position.str());
}

void SpatialView::set_listener_position(double x, double y, double z) {
  logger().info("Setting listener spawn position to ({}, {}, {})", format_real(x), format_real(y), format_real(z));
  // Each axis emits changed() only if it differs, so watchers may see anywhere from zero to three
  // signals.
  listener_x.set(x);
  listener_y.set(y);
  listener_z.set(z);
}

Value SpatialView::get_listener_position() const {
  return Value::position(listener_x.get(), listener_y.get(), listener_z.get());
}

SpatialPlayerLink* SpatialView::spatial_player() const {
  if (main_window == nullptr) return nullptr;
  // dynamic_cast yields null both for a null panel and for a panel of another type.
  return dynamic_cast<SpatialPlayerLink*>(main_window->spatial_player_panel());
}

}  // namespace qiro::gui
