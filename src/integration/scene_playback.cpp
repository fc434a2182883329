/*
 * Keeps a spatial audio engine in step with the scene model. The constructor reads the saved
 * player settings, gives the renderer to the engine, registers handlers for the model's source
 * events and loads the current scene once. Moves and level changes are applied to existing layers
 * in place, while every other change rebuilds the whole layer list through reload. The transport
 * keeps a playing_ flag beside the engine's own state, so that a reload can resume playback. Play
 * and pause emit their events only when that flag changes, and stop always emits. Renderer and
 * head choices are written to a JSON settings file after each change.
 */
#include "integration/scene_playback.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/logging.h"
#include "core/base/paths.h"
#include "core/export_settings.h"
#include "integration/scene_model.h"

namespace qiro {

namespace {

Logger& logger() { return get_logger("integration.scene_playback"); }

// A source that fails this still gets a layer, with loaded false, but is not given to the engine.
bool finite(const ScenePosition& xyz) {
  return std::isfinite(xyz[0]) && std::isfinite(xyz[1]) && std::isfinite(xyz[2]);
}

}  // namespace

ScenePlayback::ScenePlayback(SceneModel& scene, AudioOutput& output, int buffer_size)
    : StatefulComponent(kComponentName),
      scene_(scene),
      engine_(std::make_unique<NativeSpatialAudioEngine>(output, 48000, buffer_size)),
      order_(ExportSettings{}.order) {
  // Settings are read before set_renderer so the engine starts with the persisted renderer; the
  // head itself is loaded later, by ensure_head.
  read_settings();
  engine_->set_renderer(renderer_);
  register_state_handler("on_source_position_changed",
                         [this](const StateChange& change) { follow_move(change.source_id); });
  const auto reload_on = [this](const StateChange&) { reload_logged(); };
  register_state_handler("on_source_added", reload_on);
  register_state_handler("on_source_removed", reload_on);
  register_state_handler("on_source_renamed", reload_on);
  register_state_handler("on_project_loaded", reload_on);
  register_state_handler("on_audio_data_edited", reload_on);
  const auto levels = [this](const StateChange& change) { follow_levels(change.source_id); };
  register_state_handler("on_source_muted", levels);
  register_state_handler("on_source_unmuted", levels);
  register_state_handler("on_source_modified", levels);
  for (StateEvent event : {StateEvent::SOURCE_POSITION_CHANGED, StateEvent::SOURCE_ADDED, StateEvent::SOURCE_REMOVED,
                           StateEvent::SOURCE_RENAMED, StateEvent::PROJECT_LOADED, StateEvent::AUDIO_DATA_EDITED,
                           StateEvent::SOURCE_MUTED, StateEvent::SOURCE_UNMUTED, StateEvent::SOURCE_MODIFIED})
    subscribe_to_state(event);
  // Loads the scene that exists at construction; a failure here is only logged.
  reload_logged();
}

ScenePlayback::~ScenePlayback() {
  // Subscriptions go first, so no event handler reaches the engine after its cleanup.
  cleanup_state_subscriptions();
  engine_->cleanup();
}

const char* ScenePlayback::unavailable_reason() { return "No audio output device: playback is unavailable"; }

const PlaybackLayer* ScenePlayback::layer(std::string_view source_id) const {
  const auto found = std::find_if(layers_.begin(), layers_.end(),
                                  [&](const PlaybackLayer& layer) { return layer.source_id == source_id; });
  return found != layers_.end() ? &*found : nullptr;
}

// Everything is built in locals and layers_ is assigned only after load_sources returns, so a
// throw from the engine leaves the previous layers in place.
std::size_t ScenePlayback::reload() {
  std::vector<PlaybackLayer> layers;
  std::vector<SpatialSourceData> load_list;
  std::set<std::string> names;
  for (const SceneSource& source : scene_.sources()) {
    AudioBufferPtr audio = scene_.audio(source.id);
    if (!audio) continue;  // nothing to play
    std::string name = source.name;
    // Suffixes are built from the source's own name: three sources named "Kick" become "Kick",
    // "Kick (2)" and "Kick (3)", the third trying "Kick (2)" before settling on n = 3.
    for (int n = 2; names.contains(name); ++n) name = fmt::format("{} ({})", source.name, n);
    names.insert(name);
    const bool loaded = finite(source.position);
    if (loaded) {
      const ScenePosition& xyz = source.position;
      load_list.push_back({name, std::move(audio), Value::list({xyz[0], xyz[1], xyz[2]}), Value(source.id),
                           scene_.sample_rate(source.id).value_or(0), source.volume, source.muted, source.soloed});
    }
    layers.push_back({source.id, std::move(name), loaded});
  }
  // Also an empty list: the engine always holds exactly the scene.
  const std::size_t count = engine_->load_sources(load_list);
  layers_ = std::move(layers);
  // Restarts the engine when the transport counts as playing but the engine is no longer playing
  // after the load.
  resume_if_playing();
  return count;
}

void ScenePlayback::reload_logged() {
  try {
    reload();
  } catch (const std::exception& e) {
    logger().error("Failed to refresh sources: {}", e.what());
  }
}

void ScenePlayback::follow_move(const std::optional<std::string>& source_id) {
  // One source named, or several moved by one action.
  for (const PlaybackLayer& layer : layers_) {
    // Without an id (several sources moved by one action), every layer is checked.
    if (source_id && layer.source_id != *source_id) continue;
    const SceneSource* source = scene_.find(layer.source_id);
    if (source == nullptr || !finite(source->position)) continue;
    if (!layer.loaded) {
      // Kept out while its place was not finite: it joins now.
      reload_logged();
      // reload_logged replaces layers_, which this loop iterates by reference, so the loop must
      // end here. The reload also places every other source at its current position.
      return;
    }
    // Counts only the moves the engine accepted.
    if (engine_->update_layer_position(layer.layer_name, source->position)) ++layer_moves_;
  }
}

void ScenePlayback::follow_levels(const std::optional<std::string>& source_id) {
  for (const PlaybackLayer& layer : layers_) {
    if (source_id && layer.source_id != *source_id) continue;
    const SceneSource* source = scene_.find(layer.source_id);
    // Unloaded layers are skipped; the next reload takes their levels from the model.
    if (source == nullptr || !layer.loaded) continue;
    engine_->set_layer_levels(layer.layer_name, {source->volume, source->muted, source->soloed});
  }
}

void ScenePlayback::resume_if_playing() {
  if (playing_ && !engine_->is_playing()) engine_->play();
}

std::filesystem::path ScenePlayback::settings_file() { return user_data_folder() / "player.json"; }

void ScenePlayback::read_settings() {
  std::error_code error;
  const std::filesystem::path file = settings_file();
  // No settings file keeps the defaults.
  if (!std::filesystem::is_regular_file(file, error)) return;
  try {
    const Value settings = json_loads(read_file(file));
    if (!settings.is_map()) throw std::runtime_error("not an object");
    if (const Value* renderer = settings.get("renderer"); renderer && renderer->is_text())
      renderer_ = renderer->as_text() == "panning" ? SpatialRenderer::Panning : SpatialRenderer::Binaural;
    if (const Value* head = settings.get("head_file"); head && head->is_text()) head_file_ = head->as_text();
  } catch (const std::exception& e) {
    // A malformed file is ignored with a warning rather than stopping construction.
    logger().warning("Ignored the player settings in {}: {}", file.string(), e.what());
  }
}

// Failures, including creating the folder, are logged as warnings; the choice still holds in
// memory.
void ScenePlayback::write_settings() const {
  try {
    std::filesystem::create_directories(settings_file().parent_path());
    ValueMap settings{{"renderer", renderer_ == SpatialRenderer::Panning ? "panning" : "binaural"},
                      {"head_file", head_file_}};
    write_file_atomically(settings_file(), json_dumps(Value(std::move(settings)), JsonLayout::Indented) + "\n");
  } catch (const std::exception& e) {
    logger().warning("Could not save the player settings: {}", e.what());
  }
}

void ScenePlayback::set_renderer(SpatialRenderer renderer) {
  renderer_ = renderer;
  // The head is ensured before the engine is switched, so binaural rendering starts with a
  // decoder.
  if (renderer_ == SpatialRenderer::Binaural) ensure_head();
  engine_->set_renderer(renderer_);
  write_settings();
}

void ScenePlayback::choose_head(const std::string& file) {
  // The head is loaded into a local first: if this throws, head_, head_file_, the engine and the
  // settings file keep the previous choice.
  BinauralHead head = load_binaural_head(file, order_, engine_->sample_rate(), engine_->buffer_size());
  engine_->set_binaural_head(head.decoder);
  head_ = std::move(head);
  head_file_ = file;
  write_settings();
}

void ScenePlayback::ensure_head() {
  // Does nothing once a decoder exists or while panning is used.
  if (head_.decoder || renderer_ != SpatialRenderer::Binaural) return;
  try {
    head_ = load_binaural_head(head_file_, order_, engine_->sample_rate(), engine_->buffer_size());
  } catch (const std::exception& e) {
    logger().error("Cannot use the chosen head, using the default one: {}", e.what());
    // Falls back to the default head, but head_file_ keeps the user's choice, so it is saved and
    // tried again next time.
    head_ = load_binaural_head("", order_, engine_->sample_rate(), engine_->buffer_size());
  }
  engine_->set_binaural_head(head_.decoder);
}

std::string ScenePlayback::describe() const {
  if (renderer_ == SpatialRenderer::Panning) return "Panning (light): one gain pair per ear and buffer";
  std::string head;
  if (head_.decoder) {
    head = head_.synthetic ? std::string("synthetic head") : std::filesystem::path(head_.file).filename().string();
  } else {
    head = std::filesystem::path(head_file_.empty() ? std::string(kDefaultHeadFile) : head_file_).filename().string();
  }
  const int order = head_.decoder ? head_.order : order_;
  return fmt::format("Binaural ({}, order {}): heard as an export made with distance gain on", head, order);
}

bool ScenePlayback::play() {
  if (!can_play()) return false;
  ensure_head();
  engine_->play();
  // Also when the device refused the stream: the engine then says why.
  if (!can_play()) return false;
  if (!playing_) {
    playing_ = true;
    emit_state_change(StateEvent::PLAYBACK_STARTED, std::nullopt, {{"time", time()}});
  }
  return true;
}

void ScenePlayback::pause() {
  engine_->pause();
  if (!playing_) return;
  playing_ = false;
  emit_state_change(StateEvent::PLAYBACK_PAUSED, std::nullopt, {{"time", time()}});
}

void ScenePlayback::stop() {
  engine_->stop();
  playing_ = false;
  // Emits even when already stopped.
  emit_state_change(StateEvent::PLAYBACK_STOPPED, std::nullopt, {{"time", time()}});
}

void ScenePlayback::seek(double seconds) {
  // A non-finite time is ignored.
  if (std::isfinite(seconds)) engine_->seek(seconds);
}

}  // namespace qiro
