#pragma once
// The scene model: the one owner of the scene. It holds the ordered sources
// (id, name, file, position, volume, mute, solo), the selection and the
// listener's spawn position, and it is the only writer to the sample store
// (the sources' audio) and to the source registry (what the preview and the
// transport play). Panels, Save, the export and the player read the scene
// here and change it only through the operations below.
//
// One user action is one call: it changes the store, the registry and the
// model together, emits exactly one state event and records exactly one undo
// step (SceneHistory) that restores what the action changed. Undo and redo
// apply the step the same way and emit one event each. Old audio (of removed
// sources, from before an edit) lives only in the undo and redo stacks,
// within a byte budget; what the budget cuts, and an edit that cannot be
// undone because its old audio alone is over the budget, are told once
// through the notice hook (the status line).
//
// The event rule:
//  - the model is the only emitter of the SOURCE_* events, AUDIO_DATA_EDITED,
//    SELECTION_CHANGED and PROJECT_LOADED; one emission per action, made
//    after every part of the scene has changed, so an observer reads a whole
//    scene;
//  - its events carry the component "SceneModel", and "UndoRedo" when an
//    undo or a redo made the change;
//  - observers only show what changed (panels redraw, the player moves or
//    reloads a layer, the Edit menu updates, the project is marked
//    modified); nothing applies data on an event.
//  Events and their data:
//    SOURCE_ADDED             id; {"name", "filepath", "position", "index"}
//    SOURCE_REMOVED           id; {"name", "index"}
//    SOURCE_RENAMED           id; {"old_name", "new_name"}
//    SOURCE_POSITION_CHANGED  id; {"position", "old_position"}
//    SOURCE_MUTED/_UNMUTED    id; {"muted"}
//    SOURCE_MODIFIED          id; {"volume"} or {"soloed"}
//    AUDIO_DATA_EDITED        id; {"frames", "duration"} (never audio)
//    SELECTION_CHANGED        id or none; {"source_id"}
//    PROJECT_LOADED           no id; {"source_count"}: the whole scene was
//                             replaced (New, Open, recovery)
//  An action on several sources at once (Clear All, Separate Sources, the
//  undo of Clear All) emits its one event without an id and with
//  {"source_ids": [...]}: observers read the model again.
//
// Positions are metres, +x right, +y up, +z ahead, kept as reals; a position
// or a volume that is not finite is refused (the operation returns false).
//
// Threads: every operation runs on one thread (the GUI thread in the
// application), outside the state manager's lock; events are emitted there.

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/audio_buffer.h"
#include "core/base/value.h"
#include "core/state_manager.h"
#include "integration/scene_history.h"

namespace qiro {

class SamplerBridge;
class TransparentAudioEngine;

using ScenePosition = std::array<double, 3>;

// One source of the scene.
struct SceneSource {
  std::string id;
  std::string name;
  std::string filepath;  // the audio file, as it was read
  ScenePosition position{0.0, 0.0, 0.0};
  double volume = 1.0;
  bool muted = false;   // the user's own mute; a solo elsewhere never sets it
  bool soloed = false;  // while any source is soloed, only soloed ones sound
  // The edits that made its audio from the file's, oldest first, as records
  // (integration/audio_edits.h): a project keeps them and a load does them
  // again.
  std::vector<Value> edits{};

  bool operator==(const SceneSource&) const = default;
};

// One source of a whole-scene load (a project being opened).
struct SceneSourceToLoad {
  std::string filepath;  // where to read the audio
  std::string name;
  ScenePosition position{0.0, 0.0, 0.0};
  double volume = 1.0;
  bool muted = false;
  // Edit records done again, in order, on the decoded audio.
  std::vector<Value> edits{};
  // The source as the project had it (opaque here): a source that does not
  // load is kept in this form and written back unchanged.
  Value saved{};
};

// A source of a loaded project that is not in the scene: its file was
// missing and the user skipped it, or it could not be read or edited. It is
// neither heard nor exported; Save writes it back as it was.
struct UnloadedSource {
  std::size_t index = 0;  // its place in the project's list
  SceneSourceToLoad source;
};

// The caller's part of a whole-scene load; each hook runs on the calling
// thread, in list order, and may be empty.
struct SceneLoadHooks {
  // Before source i is read or reported.
  std::function<void(std::size_t index)> reaching;
  // Source i's file does not exist: a path to read instead, or none to skip
  // the source. Without this hook the missing file fails as a bad file does.
  std::function<std::optional<std::string>(std::size_t index)> locate_missing;
  // After source i (its edits done again): its new id, or none (failed or
  // skipped). False cancels the load.
  std::function<bool(std::size_t index, const std::optional<std::string>& id)> added;
  // An exception while reading source i (or doing its edits again) goes
  // here and the load goes on; without this hook it ends the load (and
  // propagates).
  std::function<void(std::size_t index, const std::exception& error)> failed;
  // Called about every 20 ms while a file is being decoded.
  std::function<void()> idle;
};

struct SceneLoadResult {
  // False when a hook cancelled: the scene is then exactly as it was.
  bool complete = false;
  // Per source of the request: its id in the new scene, or none.
  std::vector<std::optional<std::string>> ids;
};

class SceneModel {
 public:
  static constexpr const char* kComponentName = "SceneModel";
  static constexpr const char* kUndoComponentName = "UndoRedo";

  // The store and the registry live at least as long as the model.
  SceneModel(SamplerBridge& store, TransparentAudioEngine& registry);
  ~SceneModel();
  SceneModel(const SceneModel&) = delete;
  SceneModel& operator=(const SceneModel&) = delete;

  // ---- reading
  const std::vector<SceneSource>& sources() const { return sources_; }
  const SceneSource* find(std::string_view source_id) const;
  std::optional<std::size_t> index_of(std::string_view source_id) const;
  // The stored audio of a source (shared, not copied); none when unknown.
  AudioBufferPtr audio(std::string_view source_id) const;
  std::optional<int> sample_rate(std::string_view source_id) const;
  // Seconds of the stored audio; 0 when unknown.
  double duration(std::string_view source_id) const;
  // Not muted, and soloed whenever any source is.
  bool is_audible(std::string_view source_id) const;
  bool any_soloed() const;
  const std::optional<std::string>& selection() const { return selection_; }
  // The loaded project's sources that are not in the scene, in list order.
  const std::vector<UnloadedSource>& unloaded_sources() const { return unloaded_; }
  const ScenePosition& listener() const { return listener_; }
  SamplerBridge& store() const { return store_; }
  TransparentAudioEngine& registry() const { return registry_; }

  // ---- user actions (one event, one undo step each)
  // Reads the file into the store and appends the source; none when the
  // file cannot be read (the store's error box says why).
  std::optional<std::string> add_source(const std::string& filepath, const std::string& name,
                                        const ScenePosition& position);
  bool remove_source(std::string_view source_id);
  // Removes every source ("Clear All"); false when there was none.
  bool clear_sources();
  bool rename_source(std::string_view source_id, const std::string& new_name);
  bool move_source(std::string_view source_id, const ScenePosition& position);
  // Several sources moved by one action (Separate Sources).
  bool move_sources(const std::vector<std::pair<std::string, ScenePosition>>& moves);
  bool set_volume(std::string_view source_id, double volume);
  bool set_muted(std::string_view source_id, bool muted);
  bool set_soloed(std::string_view source_id, bool soloed);
  // Replaces the source's audio with an edited version of it; `edit`, the
  // record of the edit that made it, joins the source's edits (and leaves
  // them again when the step is undone).
  bool replace_audio(std::string_view source_id, AudioBufferPtr audio, std::optional<Value> edit = std::nullopt);

  // Between these two calls (a slider drag from press to release, a drag on
  // the player's map), consecutive moves or volume changes of one source
  // make one undo step.
  void begin_gesture();
  void end_gesture();

  // ---- not undoable
  // Emits SELECTION_CHANGED when the selection changes; an unknown id clears it.
  void select(const std::optional<std::string>& source_id);
  // The listener's spawn position, which the export encodes around.
  void set_listener(const ScenePosition& position);

  // ---- the whole scene (New, Open, recovery): never undoable, and both
  // undo stacks are emptied
  // Empties the scene.
  void reset();
  // Reads every file (decoded in parallel) into a scene built beside the
  // current one, does each source's edits again, and puts the scene in
  // place only when the load completes; a cancelled load leaves the current
  // scene, selection and history as they were. The sources that did not
  // load become the unloaded sources.
  SceneLoadResult load(const std::vector<SceneSourceToLoad>& sources, const SceneLoadHooks& hooks = {});

  // ---- undo and redo
  static constexpr const char* kOlderStepsDropped =
      "Older undo steps were dropped to keep the undo memory within its budget";
  static constexpr const char* kEditNotUndoable =
      "This edit cannot be undone: its audio is larger than the undo memory budget";
  // The smaller of 1 GiB and a quarter of the physical memory.
  static std::size_t default_undo_budget();
  bool can_undo() const { return history_.can_undo(); }
  bool can_redo() const { return history_.can_redo(); }
  std::optional<std::string> undo_description() const { return history_.undo_description(); }
  std::optional<std::string> redo_description() const { return history_.redo_description(); }
  bool undo();
  bool redo();
  const SceneHistory& history() const { return history_; }
  std::size_t undo_budget() const { return history_.budget(); }
  void set_undo_budget(std::size_t bytes);
  // Bytes of old audio only the undo and redo stacks keep alive.
  std::size_t retained_audio_bytes() const { return history_.retained_bytes(); }

  // ---- hooks (both may be empty)
  // A line for the status bar about the undo history.
  void set_notice_hook(std::function<void(const std::string&)> notice) { notice_ = std::move(notice); }
  // After any change of what Undo and Redo offer.
  void set_history_hook(std::function<void()> changed) { history_changed_ = std::move(changed); }

 private:
  class AddStep;
  class RemoveStep;
  class ClearStep;
  class RenameStep;
  class MoveStep;
  class MoveManyStep;
  class VolumeStep;
  class MuteStep;
  class SoloStep;
  class AudioStep;

  // A source taken out of the scene with everything needed to put it back.
  struct Taken {
    std::size_t index = 0;
    SceneSource source;
    ValueMap record;  // the store's record, audio included
  };

  SceneSource* find_mutable(std::string_view source_id);
  // The primitives every action and every undo step is made of. None of
  // them emits or records anything.
  void register_source(const SceneSource& source, const ValueMap& record);
  void put_back(Taken taken);
  std::optional<Taken> take(std::string_view source_id);
  void apply_position(SceneSource& source, const ScenePosition& position);
  void apply_name(SceneSource& source, const std::string& name);
  void apply_volume(SceneSource& source, double volume);
  // Writes every source's audibility (mute and solo together) to the registry.
  void sync_audibility();
  bool apply_audio(std::string_view source_id, const AudioBufferPtr& audio);
  // Removes every source from the store and the registry.
  void drop_all();
  // Does a freshly loaded source's edits again on its stored audio. When one
  // cannot be done, the source leaves the store and the error goes to
  // `failed` (or propagates without it); false then.
  bool replay_edits(const std::string& id, const std::vector<Value>& edits,
                    const std::function<void(const std::exception&)>& failed);

  // Pushes an applied step; a `continuing` step joins the one before it
  // while a gesture lasts. Tells what the budget cut.
  void record(std::unique_ptr<SceneCommand> step, bool continuing = false);
  void tell(const char* notice);
  void history_changed();
  // The sample storages of the scene's audio now.
  std::unordered_set<const SampleStorage*> live_audio() const;
  void announce(StateEvent event, const std::optional<std::string>& source_id, ValueMap data,
                const char* component = kComponentName);

  SamplerBridge& store_;
  TransparentAudioEngine& registry_;
  std::vector<SceneSource> sources_;
  std::optional<std::string> selection_;
  std::vector<UnloadedSource> unloaded_;
  ScenePosition listener_{0.0, 0.0, 0.0};
  SceneHistory history_;
  std::function<void(const std::string&)> notice_;
  std::function<void()> history_changed_;
  bool told_steps_dropped_ = false;  // since the stacks were last emptied
  bool gesture_open_ = false;
  bool gesture_recorded_ = false;  // a step was recorded since the gesture began
};

// A position as a Value triple of reals, as events and records carry it.
Value position_value(const ScenePosition& position);
// Three numbers (a list or a tuple) as a position; none for anything else.
std::optional<ScenePosition> scene_position_of(const Value& value);

}  // namespace qiro
