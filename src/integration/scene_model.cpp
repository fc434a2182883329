/*
 * Keeps the scene's ordered list of sources in step with the sample store (`store_`) and the
 * playback registry (`registry_`), and makes every user change undoable. Each user action first
 * changes the scene through a small set of primitives (`take`, `put_back`, `apply_position`,
 * `apply_name`, `apply_volume`, `apply_audio`, `sync_audibility`). It then records a
 * `SceneCommand` subclass in `history_` and announces a `StateEvent`. The step classes call the
 * same primitives for undo and redo and announce with `kUndoComponentName`. Removed sources live
 * inside their steps as `Taken` values (source, store record, index), so the history holds their
 * audio within its budget. `begin_gesture` and `end_gesture` bracket a drag so that its moves or
 * volume changes merge into one step, and `load` builds a new scene in the store beside the old
 * one before replacing it.
 */
#include "integration/scene_model.h"

#include <unistd.h>

#include <functional>
#include <stdexcept>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/audio_engine.h"
#include "core/base/failure_reasons.h"
#include "core/base/logging.h"
#include "integration/audio_edits.h"
#include "integration/sample_record.h"
#include "integration/sampler_bridge.h"

namespace qiro {

namespace {

Logger& logger() { return get_logger("integration.scene_model"); }

// Builds a list `Value` of the ids in the given order; it fills the "source_ids" field of events
// that cover several sources at once.
Value id_list(const std::vector<std::string>& ids) {
  std::vector<Value> items;
  items.reserve(ids.size());
  for (const std::string& id : ids) items.emplace_back(id);
  return Value::list(std::move(items));
}

// True only when all three coordinates are finite: {0, NaN, 1} or {inf, 0, 0} gives false, and the
// callers then reject the whole change.
bool finite(const ScenePosition& position) {
  return std::all_of(position.begin(), position.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

Value position_value(const ScenePosition& position) { return Value::position(position[0], position[1], position[2]); }

// Accepts only a list of exactly three numbers; a list of two, or [1, 2, "x"], gives nullopt
// rather than a partly filled position.
std::optional<ScenePosition> scene_position_of(const Value& value) {
  if (!value.is_list() || value.as_list().size() != 3) return std::nullopt;
  ScenePosition position{};
  for (std::size_t i = 0; i < 3; ++i) {
    const Value& coordinate = value.as_list()[i];
    if (!coordinate.is_number()) return std::nullopt;
    position[i] = coordinate.to_double();
  }
  return position;
}

// ------------------------------------------------------------------ steps

namespace {

// Appends only when the record yields audio, so a record taken with no audio (an empty map from
// `take`) adds nothing to the list.
void append_audio_of(const ValueMap& record, std::vector<AudioBufferPtr>& out) {
  if (AudioBufferPtr audio = sample_record::audio_data(record)) out.push_back(std::move(audio));
}

}  // namespace

// Undoing an add takes the source out and keeps it in `taken_`, with its id, store record and
// index, so that redo can put the same source back at the same place. While the add stays undone,
// this step is what holds the source's audio for the history budget.
class SceneModel::AddStep : public SceneCommand {
 public:
  AddStep(SceneModel& model, std::string id) : model_(model), id_(std::move(id)) {}
  std::string description() const override { return "Add Source"; }
  void undo() override {
    // `take` gives nullopt when the source is already gone; then there is nothing to hold and
    // nothing is announced.
    taken_ = model_.take(id_);
    if (taken_) model_.announce(StateEvent::SOURCE_REMOVED, id_, removed_data(*taken_), kUndoComponentName);
  }
  void redo() override {
    // Redo does nothing unless an undo has taken the source first.
    if (!taken_) return;
    // The payload is built before `put_back` moves the source out of `taken_`; read afterwards,
    // the name, path and position would be moved-from.
    const ValueMap data = added_data(*taken_);
    model_.put_back(std::move(*taken_));
    taken_.reset();
    model_.announce(StateEvent::SOURCE_ADDED, id_, data, kUndoComponentName);
  }

  void held_audio(std::vector<AudioBufferPtr>& out) const override {
    if (taken_) append_audio_of(taken_->record, out);
  }

  // Payload of `SOURCE_ADDED`, with the same fields that `add_source` announces; "index" is the
  // place in `sources_` that the source takes.
  static ValueMap added_data(const Taken& taken) {
    return ValueMap{{"name", taken.source.name},
                    {"filepath", taken.source.filepath},
                    {"position", position_value(taken.source.position)},
                    {"index", static_cast<std::int64_t>(taken.index)}};
  }
  static ValueMap removed_data(const Taken& taken) {
    return ValueMap{{"name", taken.source.name}, {"index", static_cast<std::int64_t>(taken.index)}};
  }

 private:
  SceneModel& model_;
  std::string id_;
  std::optional<Taken> taken_;  // held while the add is undone
};

// Starts out holding the `Taken` that `remove_source` already took, so the removed audio stays
// alive in the history. Undo gives it back to the scene, and redo takes it again by id.
class SceneModel::RemoveStep : public SceneCommand {
 public:
  // Members initialise in declaration order, so `id_` copies `taken.source.id` before `taken_`
  // moves `taken`; putting `taken_` first would copy a moved-from id.
  RemoveStep(SceneModel& model, Taken taken) : model_(model), id_(taken.source.id), taken_(std::move(taken)) {}
  std::string description() const override { return "Remove Source"; }
  void undo() override {
    if (!taken_) return;
    const ValueMap data = AddStep::added_data(*taken_);
    model_.put_back(std::move(*taken_));
    taken_.reset();
    model_.announce(StateEvent::SOURCE_ADDED, id_, data, kUndoComponentName);
  }
  void redo() override {
    taken_ = model_.take(id_);
    if (taken_) model_.announce(StateEvent::SOURCE_REMOVED, id_, AddStep::removed_data(*taken_), kUndoComponentName);
  }
  void held_audio(std::vector<AudioBufferPtr>& out) const override {
    if (taken_) append_audio_of(taken_->record, out);
  }

 private:
  SceneModel& model_;
  std::string id_;
  std::optional<Taken> taken_;  // held while the removal stands
};

class SceneModel::ClearStep : public SceneCommand {
 public:
  // `ids_` follows `taken_`, lowest index first, and both undo and redo reuse it.
  ClearStep(SceneModel& model, std::vector<Taken> taken) : model_(model), taken_(std::move(taken)) {
    for (const Taken& t : taken_) ids_.push_back(t.source.id);
  }
  std::string description() const override { return "Clear All Sources"; }
  void undo() override {
    // Lowest index first, so every source lands at its old place.
    for (Taken& taken : taken_) model_.put_back(std::move(taken));
    // Clears the moved-from entries so `held_audio` reports nothing while the sources are back in
    // the scene.
    taken_.clear();
    model_.announce(StateEvent::SOURCE_ADDED, std::nullopt, ValueMap{{"source_ids", id_list(ids_)}},
                    kUndoComponentName);
  }
  void redo() override {
    // Takes from the highest index down so each recorded index is still right when undo puts the
    // sources back lowest first. For ids a, b, c at 0, 1, 2, c is taken at 2, b at 1 and a at 0.
    // Taking a first would give b index 0 too, and b would land before a. Ids no longer in the
    // scene are skipped.
    taken_.clear();
    for (auto it = ids_.rbegin(); it != ids_.rend(); ++it) {
      if (std::optional<Taken> taken = model_.take(*it)) taken_.push_back(std::move(*taken));
    }
    // Restores lowest-first order for the next undo.
    std::reverse(taken_.begin(), taken_.end());
    model_.announce(StateEvent::SOURCE_REMOVED, std::nullopt, ValueMap{{"source_ids", id_list(ids_)}},
                    kUndoComponentName);
  }
  void held_audio(std::vector<AudioBufferPtr>& out) const override {
    for (const Taken& taken : taken_) append_audio_of(taken.record, out);
  }

 private:
  SceneModel& model_;
  std::vector<std::string> ids_;
  std::vector<Taken> taken_;  // held while the clear stands, lowest index first
};

class SceneModel::RenameStep : public SceneCommand {
 public:
  RenameStep(SceneModel& model, std::string id, std::string before, std::string after)
      : model_(model), id_(std::move(id)), before_(std::move(before)), after_(std::move(after)) {}
  std::string description() const override { return "Rename Source"; }
  void undo() override { apply(after_, before_); }
  void redo() override { apply(before_, after_); }

 private:
  // `from` and `to` swap between undo and redo, so the event always reports the name before and
  // after this run. A source that no longer exists makes the step a no-op.
  void apply(const std::string& from, const std::string& to) {
    SceneSource* source = model_.find_mutable(id_);
    if (source == nullptr) return;
    model_.apply_name(*source, to);
    model_.announce(StateEvent::SOURCE_RENAMED, id_, ValueMap{{"old_name", from}, {"new_name", to}},
                    kUndoComponentName);
  }

  SceneModel& model_;
  std::string id_;
  std::string before_;
  std::string after_;
};

class SceneModel::MoveStep : public SceneCommand {
 public:
  MoveStep(SceneModel& model, std::string id, ScenePosition before, ScenePosition after)
      : model_(model), id_(std::move(id)), before_(before), after_(after) {}
  std::string description() const override { return "Move Source"; }
  void undo() override { apply(after_, before_); }
  void redo() override { apply(before_, after_); }
  // Only another `MoveStep` for the same source is taken in. The step keeps its own `before_` and
  // adopts the newer `after_`, so the moves A→B and B→C of one drag become a single step A→C.
  bool absorb(const SceneCommand& next) override {
    const auto* move = dynamic_cast<const MoveStep*>(&next);
    if (move == nullptr || move->id_ != id_) return false;
    after_ = move->after_;
    return true;
  }
  // After a drag that returns to where it began, absorbing leaves `before_ == after_`, and
  // `end_gesture` then drops the step.
  bool changes_nothing() const override { return before_ == after_; }

 private:
  void apply(const ScenePosition& from, const ScenePosition& to) {
    SceneSource* source = model_.find_mutable(id_);
    if (source == nullptr) return;
    model_.apply_position(*source, to);
    model_.announce(StateEvent::SOURCE_POSITION_CHANGED, id_,
                    ValueMap{{"position", position_value(to)}, {"old_position", position_value(from)}},
                    kUndoComponentName);
  }

  SceneModel& model_;
  std::string id_;
  ScenePosition before_;
  ScenePosition after_;
};

class SceneModel::MoveManyStep : public SceneCommand {
 public:
  struct Move {
    std::string id;
    ScenePosition before;
    ScenePosition after;
  };
  MoveManyStep(SceneModel& model, std::vector<Move> moves) : model_(model), moves_(std::move(moves)) {}
  std::string description() const override { return "Separate Sources"; }
  void undo() override { apply(false); }
  void redo() override { apply(true); }

 private:
  // Sources that no longer exist are skipped, and only the ids actually moved are announced. The
  // event is still sent when none were moved.
  void apply(bool forward) {
    std::vector<std::string> ids;
    for (const Move& move : moves_) {
      SceneSource* source = model_.find_mutable(move.id);
      if (source == nullptr) continue;
      model_.apply_position(*source, forward ? move.after : move.before);
      ids.push_back(move.id);
    }
    model_.announce(StateEvent::SOURCE_POSITION_CHANGED, std::nullopt, ValueMap{{"source_ids", id_list(ids)}},
                    kUndoComponentName);
  }

  SceneModel& model_;
  std::vector<Move> moves_;
};

class SceneModel::VolumeStep : public SceneCommand {
 public:
  VolumeStep(SceneModel& model, std::string id, double before, double after)
      : model_(model), id_(std::move(id)), before_(before), after_(after) {}
  std::string description() const override { return "Change Volume"; }
  void undo() override { apply(before_); }
  void redo() override { apply(after_); }
  // Merges like `MoveStep::absorb`: a drag of a volume control from 0.5 through 0.7 to 0.8 becomes
  // one step 0.5→0.8.
  bool absorb(const SceneCommand& next) override {
    const auto* volume = dynamic_cast<const VolumeStep*>(&next);
    if (volume == nullptr || volume->id_ != id_) return false;
    after_ = volume->after_;
    return true;
  }
  bool changes_nothing() const override { return before_ == after_; }

 private:
  void apply(double volume) {
    SceneSource* source = model_.find_mutable(id_);
    if (source == nullptr) return;
    model_.apply_volume(*source, volume);
    model_.announce(StateEvent::SOURCE_MODIFIED, id_, ValueMap{{"volume", volume}}, kUndoComponentName);
  }

  SceneModel& model_;
  std::string id_;
  double before_;
  double after_;
};

class SceneModel::MuteStep : public SceneCommand {
 public:
  // Only the new state is stored; `set_muted` records a step only when the flag flips, so the
  // opposite of `muted_` is the state before.
  MuteStep(SceneModel& model, std::string id, bool muted) : model_(model), id_(std::move(id)), muted_(muted) {}
  std::string description() const override { return muted_ ? "Mute Source" : "Unmute Source"; }
  void undo() override { apply(!muted_); }
  void redo() override { apply(muted_); }

 private:
  void apply(bool muted) {
    SceneSource* source = model_.find_mutable(id_);
    if (source == nullptr) return;
    source->muted = muted;
    // Muting changes what the registry must silence, so the registry is brought in line after
    // every flag change.
    model_.sync_audibility();
    model_.announce(muted ? StateEvent::SOURCE_MUTED : StateEvent::SOURCE_UNMUTED, id_, ValueMap{{"muted", muted}},
                    kUndoComponentName);
  }

  SceneModel& model_;
  std::string id_;
  bool muted_;
};

class SceneModel::SoloStep : public SceneCommand {
 public:
  // As with `MuteStep`, undo applies the opposite of `soloed_`. One solo flag can silence or
  // unsilence every other source, hence `sync_audibility`.
  SoloStep(SceneModel& model, std::string id, bool soloed) : model_(model), id_(std::move(id)), soloed_(soloed) {}
  std::string description() const override { return soloed_ ? "Solo Source" : "Unsolo Source"; }
  void undo() override { apply(!soloed_); }
  void redo() override { apply(soloed_); }

 private:
  void apply(bool soloed) {
    SceneSource* source = model_.find_mutable(id_);
    if (source == nullptr) return;
    source->soloed = soloed;
    model_.sync_audibility();
    model_.announce(StateEvent::SOURCE_MODIFIED, id_, ValueMap{{"soloed", soloed}}, kUndoComponentName);
  }

  SceneModel& model_;
  std::string id_;
  bool soloed_;
};

// Holds the buffers from before and after an edit. `edit_`, when given, is the entry that
// `replace_audio` appended to the source's `edits` list. Undo pops the last entry and redo pushes
// it again, so that list stays in step with the audio that `replay_edits` rebuilds on load.
class SceneModel::AudioStep : public SceneCommand {
 public:
  AudioStep(SceneModel& model, std::string id, AudioBufferPtr before, AudioBufferPtr after, std::optional<Value> edit)
      : model_(model),
        id_(std::move(id)),
        before_(std::move(before)),
        after_(std::move(after)),
        edit_(std::move(edit)) {}
  std::string description() const override { return "Edit Audio"; }
  void undo() override {
    if (edit_) {
      // An empty `edits` list is left alone rather than popped.
      if (SceneSource* source = model_.find_mutable(id_); source != nullptr && !source->edits.empty())
        source->edits.pop_back();
    }
    apply(before_);
  }
  void redo() override {
    if (edit_) {
      if (SceneSource* source = model_.find_mutable(id_)) source->edits.push_back(*edit_);
    }
    apply(after_);
  }
  // Both buffers are reported. The one the scene currently plays costs nothing in `SceneHistory`'s
  // count, because `live_audio` lists its storage.
  void held_audio(std::vector<AudioBufferPtr>& out) const override {
    out.push_back(before_);
    out.push_back(after_);
  }

 private:
  void apply(const AudioBufferPtr& audio) {
    // `apply_audio` refuses an unknown source or a buffer the store rejects; then no event is
    // sent.
    if (!model_.apply_audio(id_, audio)) return;
    model_.announce(
        StateEvent::AUDIO_DATA_EDITED, id_,
        ValueMap{{"frames", static_cast<std::int64_t>(audio->frames())}, {"duration", model_.duration(id_)}},
        kUndoComponentName);
  }

  SceneModel& model_;
  std::string id_;
  AudioBufferPtr before_;
  AudioBufferPtr after_;
  std::optional<Value> edit_;
};

// ------------------------------------------------------------------ model

SceneModel::SceneModel(SamplerBridge& store, TransparentAudioEngine& registry)
    : store_(store), registry_(registry), history_([this] { return live_audio(); }, default_undo_budget()) {}

// A quarter of physical memory, capped at 1 GiB: 2 GiB of RAM gives 512 MiB, and 16 GiB gives 1
// GiB. When `sysconf` reports no value (-1 or 0), the cap itself is used.
std::size_t SceneModel::default_undo_budget() {
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return kGiB;
  return std::min(kGiB, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) / 4);
}

// Collects the sample storages of the audio the store holds for each source now in the scene. The
// set is keyed by storage, so several buffers that share one storage appear once, and the history
// does not count any of them.
std::unordered_set<const SampleStorage*> SceneModel::live_audio() const {
  std::unordered_set<const SampleStorage*> live;
  for (const SceneSource& source : sources_) {
    if (const AudioBufferPtr audio = store_.get_source_audio(source.id)) live.insert(audio->storage().get());
  }
  return live;
}

// The notice appears only when the new budget cut steps, but listeners are always told, since the
// budget itself changed.
void SceneModel::set_undo_budget(std::size_t bytes) {
  if (history_.set_budget(bytes) > 0) tell(kOlderStepsDropped);
  history_changed();
}

SceneModel::~SceneModel() = default;

// Linear search by id. The pointer stays valid only until `sources_` is next inserted into or
// erased from.
const SceneSource* SceneModel::find(std::string_view source_id) const {
  const auto found =
      std::find_if(sources_.begin(), sources_.end(), [&](const SceneSource& s) { return s.id == source_id; });
  return found != sources_.end() ? &*found : nullptr;
}

// Reuses the const search and removes const from its result, which points into this model's own
// vector.
SceneSource* SceneModel::find_mutable(std::string_view source_id) {
  return const_cast<SceneSource*>(std::as_const(*this).find(source_id));
}

// `sources_` is contiguous, so the pointer difference from `data()` is the element's index.
std::optional<std::size_t> SceneModel::index_of(std::string_view source_id) const {
  const SceneSource* source = find(source_id);
  if (source == nullptr) return std::nullopt;
  return static_cast<std::size_t>(source - sources_.data());
}

// Ids not in the scene are answered with nothing before the store is asked, so samples the store
// holds outside the scene stay hidden here.
AudioBufferPtr SceneModel::audio(std::string_view source_id) const {
  if (find(source_id) == nullptr) return nullptr;
  return store_.get_source_audio(std::string(source_id));
}

std::optional<int> SceneModel::sample_rate(std::string_view source_id) const {
  if (find(source_id) == nullptr) return std::nullopt;
  return store_.get_source_sample_rate(std::string(source_id));
}

double SceneModel::duration(std::string_view source_id) const {
  if (find(source_id) == nullptr) return 0.0;
  return store_.get_audio_duration(std::string(source_id));
}

bool SceneModel::any_soloed() const {
  return std::any_of(sources_.begin(), sources_.end(), [](const SceneSource& s) { return s.soloed; });
}

// Audible means not muted, and either soloed itself or no source is soloed. With A soloed and B
// neither muted nor soloed, B is silent.
bool SceneModel::is_audible(std::string_view source_id) const {
  const SceneSource* source = find(source_id);
  return source != nullptr && !source->muted && (source->soloed || !any_soloed());
}

// ------------------------------------------------------------- primitives

void SceneModel::register_source(const SceneSource& source, const ValueMap& record) {
  // When the registry refuses a source, it is logged and left unregistered, without a volume; the
  // other primitives check `get_source` before touching the registry for this reason.
  if (!registry_.add_source(source.id, record, position_value(source.position))) {
    logger().warning("Source registry could not take {}", source.id);
    return;
  }
  registry_.set_source_volume(source.id, source.volume);
}

// The store gets the record back first, because registering reads that record. The index is
// clamped to the current size: a source recorded at index 5 in a scene now holding 3 lands at 3,
// the end.
void SceneModel::put_back(Taken taken) {
  store_.restore_sample(taken.source.id, taken.record);
  register_source(taken.source, taken.record);
  const std::size_t index = std::min(taken.index, sources_.size());
  sources_.insert(sources_.begin() + static_cast<std::ptrdiff_t>(index), std::move(taken.source));
  // A source coming back may be soloed or muted, which changes what every other source should
  // sound like.
  sync_audibility();
}

// Removes a source from the scene, the store and the registry, and returns everything needed to
// put it back at the same index.
std::optional<SceneModel::Taken> SceneModel::take(std::string_view source_id) {
  const std::optional<std::size_t> index = index_of(source_id);
  if (!index) return std::nullopt;
  // The id is copied before the source is moved, because `source_id` may view that very source's
  // id (`clear_sources` passes `sources_.back().id`) and would read a moved-from string
  // afterwards.
  const std::string id(source_id);
  Taken taken;
  taken.index = *index;
  taken.source = std::move(sources_[*index]);
  sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(*index));
  // A source the store no longer has yields an empty record, which holds no audio for the history.
  taken.record = store_.take_sample(id).value_or(ValueMap{});
  if (registry_.get_source(id) != nullptr) registry_.remove_source(id);
  if (selection_ == id) selection_.reset();
  // Taking away the last soloed source makes the others audible again.
  sync_audibility();
  return taken;
}

void SceneModel::apply_position(SceneSource& source, const ScenePosition& position) {
  source.position = position;
  if (registry_.get_source(source.id) != nullptr) registry_.set_source_position(source.id, position_value(position));
}

void SceneModel::apply_name(SceneSource& source, const std::string& name) {
  source.name = name;
  store_.rename_source(source.id, name);
}

void SceneModel::apply_volume(SceneSource& source, double volume) {
  source.volume = volume;
  if (registry_.get_source(source.id) != nullptr) registry_.set_source_volume(source.id, volume);
}

// Calls `set_source_mute` only for registered sources whose registry state differs from what mute
// and solo now require.
void SceneModel::sync_audibility() {
  const bool solo = any_soloed();
  for (const SceneSource& source : sources_) {
    const bool silent = source.muted || (solo && !source.soloed);
    if (registry_.get_source(source.id) != nullptr && registry_.is_source_muted(source.id) != silent)
      registry_.set_source_mute(source.id, silent);
  }
}

// Changes the store first and refreshes the registry only once the store has accepted the buffer;
// on any refusal the scene is unchanged and false is returned.
bool SceneModel::apply_audio(std::string_view source_id, const AudioBufferPtr& audio) {
  if (!audio || find(source_id) == nullptr) return false;
  const std::string id(source_id);
  if (!store_.update_source_audio(id, audio)) return false;
  registry_.refresh_source_audio(id, audio);
  return true;
}

// Removes sources from the scene, the registry and the store without recording a step; the callers
// clear the history right after.
void SceneModel::drop_all() {
  for (const SceneSource& source : sources_) {
    if (registry_.get_source(source.id) != nullptr) registry_.remove_source(source.id);
    store_.remove_sample(source.id);
  }
  sources_.clear();
  selection_.reset();
}

// Pushes a step and reports the outcome. A step merges only when it is continuing, a gesture is
// open, and this gesture has already recorded a step. The first move of a drag is therefore pushed
// on its own, instead of being taken into whatever step was on top before the drag.
void SceneModel::record(std::unique_ptr<SceneCommand> step, bool continuing) {
  const SceneCommand* pushed = step.get();
  const bool merge = continuing && gesture_open_ && gesture_recorded_;
  const std::size_t cut = history_.push(std::move(step), merge);
  // Set even when the step merged, so every later step of the gesture merges too.
  if (gesture_open_) gesture_recorded_ = true;
  if (cut > 0) {
    // The step just recorded went too: its own old audio is over the budget.
    if (!merge && !history_.top_is(pushed)) {
      tell(kEditNotUndoable);
    } else if (!told_steps_dropped_) {
      told_steps_dropped_ = true;
      tell(kOlderStepsDropped);
    }
  }
  history_changed();
}

// Logs the notice and, when a notice callback is set, passes it on.
void SceneModel::tell(const char* notice) {
  logger().info("{}", notice);
  if (notice_) notice_(notice);
}

void SceneModel::history_changed() {
  if (history_changed_) history_changed_();
}

// Opens a gesture; nothing merges until its first step is recorded.
void SceneModel::begin_gesture() {
  gesture_open_ = true;
  gesture_recorded_ = false;
}

void SceneModel::end_gesture() {
  // A drag that ended where it began leaves no step.
  if (gesture_recorded_ && history_.drop_top_if_unchanged()) history_changed();
  // Closes the gesture even when nothing was recorded, so the next action starts a fresh step.
  gesture_open_ = false;
  gesture_recorded_ = false;
}

// Steps pass `kUndoComponentName` as the component; the user actions below leave the argument out.
void SceneModel::announce(StateEvent event, const std::optional<std::string>& source_id, ValueMap data,
                          const char* component) {
  state_manager().emit(event, source_id, std::move(data), std::string(component));
}

// ------------------------------------------------------------- user actions

std::optional<std::string> SceneModel::add_source(const std::string& filepath, const std::string& name,
                                                  const ScenePosition& position) {
  // A non-finite position is refused before anything enters the store.
  if (!finite(position)) return std::nullopt;
  const std::optional<std::string> id = store_.add_audio_to_project(filepath, std::nullopt, name);
  if (!id) return std::nullopt;
  SceneSource source{*id, name, filepath, position};
  // The source joins the scene even when the store has no info for it, but then it stays
  // unregistered.
  if (const std::optional<ValueMap> stored = store_.get_sample_info(*id)) register_source(source, *stored);
  sources_.push_back(source);
  sync_audibility();
  // The step is recorded, and `history_changed` fires, before the `SOURCE_ADDED` event goes out.
  record(std::make_unique<AddStep>(*this, *id));
  announce(StateEvent::SOURCE_ADDED, *id,
           ValueMap{{"name", name},
                    {"filepath", filepath},
                    {"position", position_value(position)},
                    {"index", static_cast<std::int64_t>(sources_.size() - 1)}});
  return id;
}

// The taken source moves into the `RemoveStep`, so the history now holds its record and audio. The
// payload and id are copied first because `taken` is moved.
bool SceneModel::remove_source(std::string_view source_id) {
  std::optional<Taken> taken = take(source_id);
  if (!taken) return false;
  const ValueMap data = AddStep::removed_data(*taken);
  const std::string id = taken->source.id;
  record(std::make_unique<RemoveStep>(*this, std::move(*taken)));
  announce(StateEvent::SOURCE_REMOVED, id, data);
  return true;
}

bool SceneModel::clear_sources() {
  if (sources_.empty()) return false;
  // The ids are gathered first because `sources_` is empty by the time of the announcement.
  std::vector<std::string> ids;
  for (const SceneSource& source : sources_) ids.push_back(source.id);
  std::vector<Taken> taken;
  // Each pass takes the current last source, so the loop shrinks `sources_` and ends. Taking from
  // the back gives the indices `ClearStep` needs, as in its redo.
  while (!sources_.empty()) {
    if (std::optional<Taken> last = take(sources_.back().id)) taken.push_back(std::move(*last));
  }
  std::reverse(taken.begin(), taken.end());
  record(std::make_unique<ClearStep>(*this, std::move(taken)));
  announce(StateEvent::SOURCE_REMOVED, std::nullopt, ValueMap{{"source_ids", id_list(ids)}});
  return true;
}

bool SceneModel::rename_source(std::string_view source_id, const std::string& new_name) {
  SceneSource* source = find_mutable(source_id);
  // Renaming to the same name records no step and returns false.
  if (source == nullptr || source->name == new_name) return false;
  const std::string old_name = source->name;
  apply_name(*source, new_name);
  record(std::make_unique<RenameStep>(*this, source->id, old_name, new_name));
  announce(StateEvent::SOURCE_RENAMED, source->id, ValueMap{{"old_name", old_name}, {"new_name", new_name}});
  return true;
}

bool SceneModel::move_source(std::string_view source_id, const ScenePosition& position) {
  SceneSource* source = find_mutable(source_id);
  if (source == nullptr || !finite(position) || source->position == position) return false;
  const ScenePosition old_position = source->position;
  apply_position(*source, position);
  // Marked as continuing, so the moves of one drag between `begin_gesture` and `end_gesture` merge
  // into one `MoveStep`.
  record(std::make_unique<MoveStep>(*this, source->id, old_position, position), true);
  announce(StateEvent::SOURCE_POSITION_CHANGED, source->id,
           ValueMap{{"position", position_value(position)}, {"old_position", position_value(old_position)}});
  return true;
}

// Applies several moves as one undoable step. Entries that are unknown, non-finite or unchanged
// are skipped, and if none remain, nothing is recorded and false is returned.
bool SceneModel::move_sources(const std::vector<std::pair<std::string, ScenePosition>>& moves) {
  std::vector<MoveManyStep::Move> applied;
  std::vector<std::string> ids;
  for (const auto& [id, position] : moves) {
    SceneSource* source = find_mutable(id);
    if (source == nullptr || !finite(position) || source->position == position) continue;
    // The old position is captured before `apply_position` overwrites it.
    applied.push_back({source->id, source->position, position});
    apply_position(*source, position);
    ids.push_back(source->id);
  }
  if (applied.empty()) return false;
  record(std::make_unique<MoveManyStep>(*this, std::move(applied)));
  announce(StateEvent::SOURCE_POSITION_CHANGED, std::nullopt, ValueMap{{"source_ids", id_list(ids)}});
  return true;
}

bool SceneModel::set_volume(std::string_view source_id, double volume) {
  SceneSource* source = find_mutable(source_id);
  // Non-finite or unchanged volumes are refused; accepted ones merge within a gesture like moves.
  if (source == nullptr || !std::isfinite(volume) || source->volume == volume) return false;
  const double old_volume = source->volume;
  apply_volume(*source, volume);
  record(std::make_unique<VolumeStep>(*this, source->id, old_volume, volume), true);
  announce(StateEvent::SOURCE_MODIFIED, source->id, ValueMap{{"volume", volume}});
  return true;
}

bool SceneModel::set_muted(std::string_view source_id, bool muted) {
  SceneSource* source = find_mutable(source_id);
  if (source == nullptr || source->muted == muted) return false;
  source->muted = muted;
  sync_audibility();
  record(std::make_unique<MuteStep>(*this, source->id, muted));
  announce(muted ? StateEvent::SOURCE_MUTED : StateEvent::SOURCE_UNMUTED, source->id, ValueMap{{"muted", muted}});
  return true;
}

bool SceneModel::set_soloed(std::string_view source_id, bool soloed) {
  SceneSource* source = find_mutable(source_id);
  if (source == nullptr || source->soloed == soloed) return false;
  source->soloed = soloed;
  sync_audibility();
  record(std::make_unique<SoloStep>(*this, source->id, soloed));
  announce(StateEvent::SOURCE_MODIFIED, source->id, ValueMap{{"soloed", soloed}});
  return true;
}

// Needs the current audio (it becomes the step's "before") and a new buffer. The edit entry is
// appended only after the store and registry accept the audio, so `edits` never describes audio
// that was refused.
bool SceneModel::replace_audio(std::string_view source_id, AudioBufferPtr audio, std::optional<Value> edit) {
  AudioBufferPtr before = this->audio(source_id);
  if (!before || !audio) return false;
  if (!apply_audio(source_id, audio)) return false;
  const std::string id(source_id);
  // `apply_audio` has just confirmed that the source exists, so `find_mutable` returns a source
  // here.
  if (edit) find_mutable(id)->edits.push_back(*edit);
  const auto frames = static_cast<std::int64_t>(audio->frames());
  record(std::make_unique<AudioStep>(*this, id, std::move(before), std::move(audio), std::move(edit)));
  announce(StateEvent::AUDIO_DATA_EDITED, id, ValueMap{{"frames", frames}, {"duration", duration(id)}});
  return true;
}

// ------------------------------------------------------------ not undoable

void SceneModel::select(const std::optional<std::string>& source_id) {
  // An id not in the scene clears the selection. When the result equals the current selection, no
  // event is sent; selection is never recorded in the history.
  std::optional<std::string> chosen = source_id;
  if (chosen && find(*chosen) == nullptr) chosen.reset();
  if (chosen == selection_) return;
  selection_ = chosen;
  announce(StateEvent::SELECTION_CHANGED, selection_,
           ValueMap{{"source_id", selection_ ? Value(*selection_) : Value()}});
}

void SceneModel::set_listener(const ScenePosition& position) {
  // A non-finite listener position is ignored silently, and nothing is announced or recorded.
  if (!finite(position)) return;
  listener_ = position;
}

// ------------------------------------------------------------ whole scene

void SceneModel::reset() {
  // Empties the scene, the unloaded list and the history, then reports an empty project.
  drop_all();
  unloaded_.clear();
  history_.clear();
  told_steps_dropped_ = false;
  history_changed();
  announce(StateEvent::PROJECT_LOADED, std::nullopt, ValueMap{{"source_count", 0}});
}

// Loads in two phases: every file goes into the store first, with its saved edits replayed, and
// only after the whole batch has gone through is the old scene dropped and replaced. A cancel or
// an exception removes the newly stored samples and leaves the old scene and its history as they
// were.
SceneLoadResult SceneModel::load(const std::vector<SceneSourceToLoad>& sources, const SceneLoadHooks& hooks) {
  std::vector<TransparentSamplerBridge::SourceToAdd> files;
  files.reserve(sources.size());
  for (const SceneSourceToLoad& source : sources) files.push_back({source.filepath, std::nullopt, source.name});

  // The new sources enter the store beside the current ones (their ids are
  // new) and join the scene only once the whole load has gone through.
  std::vector<std::string> stored;
  bool cancelled = false;
  TransparentSamplerBridge::BatchLoadHooks batch;
  batch.reaching = hooks.reaching;
  batch.locate_missing = hooks.locate_missing;
  batch.failed = hooks.failed;
  batch.idle = hooks.idle;
  // Called once per file `i`. A stored id is remembered for cleanup before its edits are replayed.
  // If the replay fails, the hook is told nullopt for that file, and `replay_edits` has already
  // removed it from the store. A hook returning false cancels, and the return value tells the
  // batch whether to go on.
  batch.added = [&](std::size_t i, const std::optional<std::string>& added) {
    std::optional<std::string> id = added;
    if (id) {
      stored.push_back(*id);
      std::function<void(const std::exception&)> failed;
      // With no failure hook, `failed` stays empty and `replay_edits` rethrows, which ends the
      // batch through the catch below.
      if (hooks.failed) failed = [&hooks, i](const std::exception& e) { hooks.failed(i, e); };
      if (!replay_edits(*id, sources[i].edits, failed)) id.reset();
    }
    if (hooks.added && !hooks.added(i, id)) cancelled = true;
    return !cancelled;
  };
  // Removes only what this load stored; samples of the current scene are untouched.
  const auto forget_new = [&] {
    for (const std::string& id : stored) store_.remove_sample(id);
  };

  SceneLoadResult result;
  try {
    result.ids = store_.add_audio_files(files, batch);
  } catch (...) {
    forget_new();
    throw;
  }
  // On cancel every id is reported as not loaded, and the scene and history are left as they were.
  if (cancelled) {
    forget_new();
    result.ids.assign(sources.size(), std::nullopt);
    return result;
  }

  // Only now does the old scene go. The history is cleared as well, because its steps refer to the
  // sources just dropped.
  drop_all();
  unloaded_.clear();
  history_.clear();
  told_steps_dropped_ = false;
  history_changed();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // A file whose edits failed was removed from the store by `replay_edits`. If file 2's edits
    // failed, `ids[2]` is reset here, and the file goes to `unloaded_` with its index and original
    // request.
    if (result.ids[i] && !store_.has_sample(*result.ids[i])) result.ids[i].reset();  // its edits failed
    if (!result.ids[i]) {
      unloaded_.push_back(UnloadedSource{i, sources[i]});
      continue;
    }
    const std::string& id = *result.ids[i];
    const std::optional<ValueMap> stored = store_.get_sample_info(id);
    // A stored id with no sample info is skipped and not listed in `unloaded_`.
    if (!stored) continue;
    SceneSource source;
    source.id = id;
    source.name = sources[i].name;
    // The file actually read: a located file replaces the missing one.
    const Value* read_path = stored->get(sample_record::kFilepath);
    source.filepath = read_path != nullptr && read_path->is_text() ? read_path->as_text() : sources[i].filepath;
    source.position = sources[i].position;
    source.volume = sources[i].volume;
    source.muted = sources[i].muted;
    source.edits = sources[i].edits;
    register_source(source, *stored);
    sources_.push_back(std::move(source));
  }
  // One audibility pass after all sources are registered, rather than one per source.
  sync_audibility();
  result.complete = true;
  logger().info("Scene loaded with {} of {} sources", sources_.size(), sources.size());
  announce(StateEvent::PROJECT_LOADED, std::nullopt,
           ValueMap{{"source_count", static_cast<std::int64_t>(sources_.size())}});
  return result;
}

// Applies the saved edits in order to the stored audio, then stores the result; an empty list
// succeeds without touching the store. Any failure (no audio, no integer sample rate, an edit that
// throws, the store refusing) removes the sample. With a callback, the failure is reported and
// false is returned; without one, the exception is rethrown.
bool SceneModel::replay_edits(const std::string& id, const std::vector<Value>& edits,
                              const std::function<void(const std::exception&)>& failed) {
  if (edits.empty()) return true;
  try {
    const std::optional<ValueMap> record = store_.get_sample_info(id);
    AudioBufferPtr audio = record ? sample_record::audio_data(*record) : nullptr;
    const Value* rate = record ? record->get(sample_record::kSampleRate) : nullptr;
    if (!audio || rate == nullptr || !rate->is_int()) throw std::runtime_error("the source has no audio");
    for (const Value& edit : edits) {
      audio_edits::EditResult result =
          audio_edits::apply(*audio, static_cast<int>(rate->as_int()), audio_edits::edit_from_value(edit));
      // An edit that yields no audio leaves the previous buffer, and the next edit applies to
      // that.
      if (result.audio) audio = std::move(result.audio);
    }
    if (!store_.update_source_audio(id, audio)) throw std::runtime_error("the store refused the edited audio");
    return true;
  } catch (const std::exception& e) {
    logger().warning("{}", reason::with_reason("A source's edits could not be done again", reason::of_exception(e)));
    store_.remove_sample(id);
    if (!failed) throw;
    failed(e);
    return false;
  }
}

// ---------------------------------------------------------------- history

bool SceneModel::undo() {
  // Listeners hear of a history change only when a step was actually undone.
  if (!history_.undo()) return false;
  history_changed();
  return true;
}

bool SceneModel::redo() {
  if (!history_.redo()) return false;
  history_changed();
  return true;
}

}  // namespace qiro
